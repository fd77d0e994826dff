#!/usr/bin/python3
"""The runtime interface's pod cycle, timed (see cri_bench.cc).

    cri_bench.py PYDIR SOCKET REGISTRY HULLBAYCTL NAMESPACE CYCLES
"""
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from cri.runtime.v1 import api_pb2 as pb  # noqa: E402
from cri.runtime.v1 import api_pb2_grpc as rpc  # noqa: E402

SOCKET, REG, CTL, NS, CYCLES = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
IMAGE = REG + "/library/busybox:v1"
ch = grpc.insecure_channel("unix:" + SOCKET)
grpc.channel_ready_future(ch).result(timeout=30)
RT = rpc.RuntimeServiceStub(ch)
IM = rpc.ImageServiceStub(ch)


def cycle(name):
    cfg = pb.PodSandboxConfig(metadata=pb.PodSandboxMetadata(name=name, uid=name, namespace="bench"))
    pod = RT.RunPodSandbox(pb.RunPodSandboxRequest(config=cfg), timeout=120).pod_sandbox_id
    ccfg = pb.ContainerConfig(metadata=pb.ContainerMetadata(name="c"), image=pb.ImageSpec(image=IMAGE), args=["true"])
    cid = RT.CreateContainer(pb.CreateContainerRequest(pod_sandbox_id=pod, config=ccfg, sandbox_config=cfg),
                             timeout=120).container_id
    RT.StartContainer(pb.StartContainerRequest(container_id=cid), timeout=120)
    RT.StopContainer(pb.StopContainerRequest(container_id=cid, timeout=10), timeout=120)
    RT.RemoveContainer(pb.RemoveContainerRequest(container_id=cid), timeout=120)
    RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=pod), timeout=120)
    RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=pod), timeout=120)


def rate(clients, per_client):
    errors = []

    def worker(k):
        try:
            for i in range(per_client):
                cycle("p-%d-%d-%d" % (clients, k, i))
        except grpc.RpcError as e:
            errors.append(e)

    ths = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    t0 = time.monotonic()
    for t in ths:
        t.start()
    for t in ths:
        t.join()
    dt = time.monotonic() - t0
    if errors:
        raise errors[0]
    return clients * per_client / dt


def main():
    IM.PullImage(pb.PullImageRequest(image=pb.ImageSpec(image=IMAGE)), timeout=300)
    ctl = [CTL, "--address", SOCKET, "-n", NS + "-ctl"]
    subprocess.run(ctl + ["pull", "-q", IMAGE], check=True, capture_output=True)
    cycle("warm-up")
    subprocess.run(ctl + ["run", "--rm", IMAGE, "true"], check=True, capture_output=True)
    ours, theirs = [], []
    rounds = max(CYCLES // 4, 5)
    for i in range(rounds):
        # Alternating order, one of each per round.
        for side in ((0, 1) if i % 2 == 0 else (1, 0)):
            t0 = time.monotonic()
            if side == 0:
                cycle("one-%d" % i)
                ours.append(time.monotonic() - t0)
            else:
                subprocess.run(ctl + ["run", "--rm", IMAGE, "true"], check=True, capture_output=True)
                theirs.append(time.monotonic() - t0)
    one = rate(1, CYCLES)
    sixteen = rate(16, max(CYCLES // 8, 2))
    print("pod cycle (run pod, create+start+stop+remove one container, stop+remove pod)")
    print("  1 client:   %.1f pods/s" % one)
    print("  16 clients: %.1f pods/s (%.2fx the single client)" % (sixteen, sixteen / one))
    mo, mt = statistics.median(ours), statistics.median(theirs)
    print("one cycle: %.0f ms median over %d; hullbayctl run --rm %s true: %.0f ms; ratio %.2f" %
          (mo * 1000, rounds, "busybox", mt * 1000, mo / mt))


main()
