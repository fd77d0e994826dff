#!/usr/bin/python3
"""A node agent's view of hullbay: the runtime interface (runtime.v1) driven
over the daemon's socket with stubs generated from hullbay's own schema.

    cri_client.py PYDIR SOCKET SCENARIO [ARGS...]

Each scenario checks what it does and exits 0, or prints its failures and
exits 1; results a caller compares go to stdout as one JSON object.
"""
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from cri.runtime.v1 import api_pb2 as pb  # noqa: E402
from cri.runtime.v1 import api_pb2_grpc as rpc  # noqa: E402

SOCKET = sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


def channel():
    ch = grpc.insecure_channel("unix:" + SOCKET)
    grpc.channel_ready_future(ch).result(timeout=30)
    return ch


CH = None
RT = None
IM = None


def connect():
    global CH, RT, IM
    CH = channel()
    RT = rpc.RuntimeServiceStub(CH)
    IM = rpc.ImageServiceStub(CH)


def code_of(fn, *args, **kw):
    """The gRPC status code of a call (OK when it succeeds)."""
    try:
        fn(*args, timeout=kw.pop("timeout", 120), **kw)
        return grpc.StatusCode.OK
    except grpc.RpcError as e:
        return e.code()


def config_digest(reg, repo, tag):
    req = urllib.request.Request(
        "http://%s/v2/%s/manifests/%s" % (reg, repo, tag),
        headers={"Accept": "application/vnd.oci.image.manifest.v1+json,"
                           "application/vnd.docker.distribution.manifest.v2+json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)["config"]["digest"], r.headers["Docker-Content-Digest"]


def pull(image):
    return IM.PullImage(pb.PullImageRequest(image=pb.ImageSpec(image=image)), timeout=300).image_ref


def pod_config(name, log_dir="", **kw):
    c = pb.PodSandboxConfig(
        metadata=pb.PodSandboxMetadata(name=name, uid="uid-" + name, namespace="default", attempt=0),
        hostname=kw.get("hostname", name), log_directory=log_dir,
        labels=kw.get("labels", {"app": name}))
    if "dns" in kw:
        c.dns_config.CopyFrom(kw["dns"])
    for k, v in kw.get("sysctls", {}).items():
        c.linux.sysctls[k] = v
    if "pid" in kw:
        c.linux.security_context.namespace_options.pid = kw["pid"]
    return c


def run_pod(name, log_dir="", **kw):
    cfg = pod_config(name, log_dir, **kw)
    return RT.RunPodSandbox(pb.RunPodSandboxRequest(config=cfg), timeout=120).pod_sandbox_id, cfg


def ctr_config(name, image, cmd, log_path="", **kw):
    """`cmd` gives the image's entrypoint (/bin/busybox) its arguments."""
    c = pb.ContainerConfig(metadata=pb.ContainerMetadata(name=name), image=pb.ImageSpec(image=image),
                           args=cmd, log_path=log_path, labels=kw.get("labels", {"c": name}))
    for k, v in kw.get("env", {}).items():
        c.envs.add(key=k, value=v.encode())
    if "memory" in kw:
        c.linux.resources.memory_limit_in_bytes = kw["memory"]
    for m in kw.get("mounts", []):
        c.mounts.add().CopyFrom(m)
    if "seccomp" in kw:
        c.linux.security_context.seccomp.CopyFrom(kw["seccomp"])
    if kw.get("readonly"):
        c.linux.security_context.readonly_rootfs = True
    if "user" in kw:
        c.linux.security_context.run_as_user.value = kw["user"]
    if "groups" in kw:
        c.linux.security_context.supplemental_groups.extend(kw["groups"])
    if "caps_add" in kw or "caps_drop" in kw:
        c.linux.security_context.capabilities.add_capabilities.extend(kw.get("caps_add", []))
        c.linux.security_context.capabilities.drop_capabilities.extend(kw.get("caps_drop", []))
    if kw.get("privileged"):
        c.linux.security_context.privileged = True
    if kw.get("no_new_privs"):
        c.linux.security_context.no_new_privs = True
    c.linux.security_context.masked_paths.extend(kw.get("masked", []))
    c.linux.security_context.readonly_paths.extend(kw.get("readonly_paths", []))
    if "pid" in kw:
        c.linux.security_context.namespace_options.pid = kw["pid"]
    return c


def create(pod, pod_cfg, cfg):
    return RT.CreateContainer(pb.CreateContainerRequest(pod_sandbox_id=pod, config=cfg, sandbox_config=pod_cfg),
                              timeout=120).container_id


def start(cid):
    RT.StartContainer(pb.StartContainerRequest(container_id=cid), timeout=120)


def status(cid):
    return RT.ContainerStatus(pb.ContainerStatusRequest(container_id=cid), timeout=30).status


def wait_state(cid, state, secs=30):
    end = time.time() + secs
    while time.time() < end:
        s = status(cid)
        if s.state == state:
            return s
        time.sleep(0.1)
    return status(cid)


def exec_sync(cid, cmd, timeout=30):
    # The image holds /bin/busybox alone (its entrypoint); its shell runs
    # the other applets itself.
    return RT.ExecSync(pb.ExecSyncRequest(container_id=cid, cmd=["/bin/busybox"] + cmd, timeout=timeout), timeout=timeout + 30)


def log_lines(path):
    try:
        with open(path) as f:
            return [l.rstrip("\n") for l in f]
    except FileNotFoundError:
        return []


def parse_line(l):
    ts, stream, tag, content = l.split(" ", 3) if l.count(" ") >= 3 else (l.split(" ") + ["", "", ""])[:4]
    return ts, stream, tag, content


# ---- scenarios ----

def basics(args):
    v = RT.Version(pb.VersionRequest(), timeout=30)
    check(v.runtime_name == "hullbay" and v.runtime_api_version == "v1", "version %s" % v)
    st = RT.Status(pb.StatusRequest(), timeout=30)
    conds = {c.type: c for c in st.status.conditions}
    check(conds["RuntimeReady"].status, "runtime ready")
    check(not conds["NetworkReady"].status and conds["NetworkReady"].reason, "network not ready, with a reason")
    rc = RT.RuntimeConfig(pb.RuntimeConfigRequest(), timeout=30)
    check(rc.linux.cgroup_driver == pb.CGROUPFS, "cgroupfs driver")
    try:
        RT.Attach(pb.AttachRequest(container_id="x"), timeout=30)
        check(False, "Attach answered")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.UNIMPLEMENTED and e.details() == "method Attach not implemented",
              "Attach: %s %s" % (e.code(), e.details()))
    fs = IM.ImageFsInfo(pb.ImageFsInfoRequest(), timeout=30)
    check(len(fs.image_filesystems) == 1 and fs.image_filesystems[0].fs_id.mountpoint, "image fs %s" % fs)


def images(args):
    reg, ctl = args[0], args[1:]
    ref = reg + "/library/busybox:v1"
    want_id, manifest = config_digest(reg, "library/busybox", "v1")
    got = pull(ref)
    check(got == want_id, "pull answers the config digest: %s, want %s" % (got, want_id))
    for name in (ref, want_id, want_id[len("sha256:"):], reg + "/library/busybox@" + manifest):
        st = IM.ImageStatus(pb.ImageStatusRequest(image=pb.ImageSpec(image=name)), timeout=30)
        check(st.image.id == want_id, "status by %s: %s" % (name, st.image.id))
    img = IM.ImageStatus(pb.ImageStatusRequest(image=pb.ImageSpec(image=ref)), timeout=30).image
    check(list(img.repo_tags) == [ref], "repo tags %s" % list(img.repo_tags))
    check(list(img.repo_digests) == [reg + "/library/busybox@" + manifest], "repo digests %s" % list(img.repo_digests))
    check(img.size > 0 and img.spec.image == want_id, "size and spec %s" % img)
    # The user of the image's config: a number as uid, a name as username.
    for tag, uid, name in (("uid", 1000, ""), ("named", None, "daemon")):
        pull(reg + "/library/busybox:" + tag)
        i = IM.ImageStatus(pb.ImageStatusRequest(image=pb.ImageSpec(image=reg + "/library/busybox:" + tag)),
                           timeout=30).image
        check((i.uid.value if i.HasField("uid") else None) == uid and i.username == name,
              "user of %s: uid %s username %r" % (tag, i.uid, i.username))
    # A short name is the orchestrator's normalised one.
    subprocess.run(ctl + ["tag", ref, "docker.io/library/busybox:latest"], check=True, capture_output=True)
    st = IM.ImageStatus(pb.ImageStatusRequest(image=pb.ImageSpec(image="busybox")), timeout=30)
    check(st.image.id == want_id and "docker.io/library/busybox:latest" in st.image.repo_tags,
          "short name: %s" % st.image)
    lst = IM.ListImages(pb.ListImagesRequest(), timeout=30).images
    check([i.id for i in lst].count(want_id) == 1, "one image per ID in the list")
    check(len(lst) == 3, "three images: %s" % [list(i.repo_tags) for i in lst])
    f = IM.ListImages(pb.ListImagesRequest(filter=pb.ImageFilter(image=pb.ImageSpec(image="busybox"))), timeout=30)
    check([i.id for i in f.images] == [want_id], "list filtered by name")
    # Removing removes every name; a second removal succeeds; several at
    # once too.
    ths = [threading.Thread(target=lambda: IM.RemoveImage(pb.RemoveImageRequest(image=pb.ImageSpec(image=ref)),
                                                           timeout=60)) for _ in range(4)]
    for t in ths:
        t.start()
    for t in ths:
        t.join()
    st = IM.ImageStatus(pb.ImageStatusRequest(image=pb.ImageSpec(image=want_id)), timeout=30)
    check(not st.HasField("image"), "removed: %s" % st)
    check(code_of(IM.RemoveImage, pb.RemoveImageRequest(image=pb.ImageSpec(image=ref))) == grpc.StatusCode.OK,
          "removing again succeeds")
    # Bad input.
    for bad in ("", "Busybox", "a b", "busybox:bad tag"):
        c = code_of(IM.PullImage, pb.PullImageRequest(image=pb.ImageSpec(image=bad)))
        check(c == grpc.StatusCode.INVALID_ARGUMENT, "pull %r: %s" % (bad, c))
    c = code_of(IM.PullImage, pb.PullImageRequest(image=pb.ImageSpec(image=reg + "/library/missing:v1")))
    check(c == grpc.StatusCode.NOT_FOUND, "pull of a missing image: %s" % c)
    # Credentials pass through to the registry (this one takes any).
    got = IM.PullImage(pb.PullImageRequest(image=pb.ImageSpec(image=ref),
                                           auth=pb.AuthConfig(username="u", password="secret-pw")),
                       timeout=300).image_ref
    check(got == want_id, "pull with credentials")
    print(json.dumps({"id": want_id}))


def pods(args):
    reg, logroot, ctl = args[0], args[1], args[2:]
    image = reg + "/library/busybox:v1"
    pull(image)
    logdir = os.path.join(logroot, "default_web_uid")
    dns = pb.DNSConfig(servers=["10.0.0.10"], searches=["svc.local"], options=["ndots:5"])
    pod, pcfg = run_pod("web", logdir, dns=dns, sysctls={"kernel.shm_rmid_forced": "1"},
                        labels={"app": "web", "tier": "front"})
    ps = RT.PodSandboxStatus(pb.PodSandboxStatusRequest(pod_sandbox_id=pod), timeout=30).status
    check(ps.state == pb.SANDBOX_READY and ps.metadata.name == "web", "pod ready %s" % ps)
    check(ps.network.ip == "", "no pod IP yet")
    # The pause image was made on the spot.
    pi = IM.ListImages(pb.ListImagesRequest(), timeout=30).images
    check(any(i.pinned for i in pi), "a pinned pause image in %s" % pi)

    c1 = create(pod, pcfg, ctr_config("app", image, ["sh", "-c", "echo hello; echo oops >&2; exec sleep 1000"],
                                      "app/0.log", env={"GREETING": "hi"}))
    start(c1)
    s = wait_state(c1, pb.CONTAINER_RUNNING)
    check(s.state == pb.CONTAINER_RUNNING and s.image_ref.startswith("sha256:"), "running %s" % s)
    check(s.log_path == os.path.join(logdir, "app/0.log"), "log path %s" % s.log_path)
    r = exec_sync(c1, ["hostname"])
    check(r.exit_code == 0 and r.stdout == b"web\n", "hostname %r" % r.stdout)
    r = exec_sync(c1, ["cat", "/etc/resolv.conf"])
    check(b"nameserver 10.0.0.10" in r.stdout and b"search svc.local" in r.stdout and b"options ndots:5" in r.stdout,
          "resolv.conf %r" % r.stdout)
    r = exec_sync(c1, ["cat", "/etc/hostname", "/proc/sys/kernel/shm_rmid_forced"])
    check(r.stdout == b"web\n1\n", "hostname file and sysctl %r" % r.stdout)
    r = exec_sync(c1, ["sh", "-c", "echo $GREETING; ip -o link show lo; ls /sys/class/net"])
    check(r.stdout.startswith(b"hi\n") and b"LOOPBACK" in r.stdout and b",UP" in r.stdout, "env and lo %r" % r.stdout)
    check(r.stdout.strip().endswith(b"lo"), "only a loopback device %r" % r.stdout)
    r = exec_sync(c1, ["sh", "-c", "echo out; echo err >&2; exit 3"])
    check(r.exit_code == 3 and r.stdout == b"out\n" and r.stderr == b"err\n", "exec exit %s" % r)
    c = code_of(RT.ExecSync, pb.ExecSyncRequest(container_id=c1, cmd=["/bin/busybox", "sleep", "30"], timeout=1))
    check(c == grpc.StatusCode.DEADLINE_EXCEEDED, "exec time-out %s" % c)
    # The pod's shared memory is one for all its containers.
    exec_sync(c1, ["sh", "-c", "echo shared > /dev/shm/x"])

    c2 = create(pod, pcfg, ctr_config("second", image, ["sh", "-c", "cat /dev/shm/x; exit 3"], "second/0.log"))
    start(c2)
    s2 = wait_state(c2, pb.CONTAINER_EXITED)
    check(s2.state == pb.CONTAINER_EXITED and s2.exit_code == 3 and s2.reason == "Error", "exit 3 %s" % s2)
    check(s2.finished_at >= s2.started_at > 0, "times")
    # Logs as the node agent reads them.
    lines = log_lines(os.path.join(logdir, "app/0.log"))
    got = sorted((parse_line(l)[1], parse_line(l)[2], parse_line(l)[3]) for l in lines)
    check(got == [("stderr", "F", "oops"), ("stdout", "F", "hello")], "app log %s" % lines)
    check(all(parse_line(l)[0].endswith("Z") and "T" in parse_line(l)[0] for l in lines), "timestamps %s" % lines)
    check([parse_line(l)[3] for l in log_lines(os.path.join(logdir, "second/0.log"))] == ["shared"],
          "second log %s" % log_lines(os.path.join(logdir, "second/0.log")))

    # OOM kills: reason and code.
    c3 = create(pod, pcfg, ctr_config("hog", image, ["sh", "-c", "tail /dev/zero"], memory=16 << 20))
    start(c3)
    s3 = wait_state(c3, pb.CONTAINER_EXITED, 60)
    check(s3.reason == "OOMKilled" and s3.exit_code == 137, "oom %s" % s3)

    # Stats, lists, filters.
    st = RT.ContainerStats(pb.ContainerStatsRequest(container_id=c1), timeout=30).stats
    check(st.memory.working_set_bytes.value > 0 and st.cpu.usage_core_nano_seconds.value > 0, "stats %s" % st)
    ls = RT.ListContainerStats(pb.ListContainerStatsRequest(filter=pb.ContainerStatsFilter(pod_sandbox_id=pod)),
                               timeout=30)
    check(len(ls.stats) == 3, "stats of the pod's containers")
    lc = RT.ListContainers(pb.ListContainersRequest(filter=pb.ContainerFilter(
        state=pb.ContainerStateValue(state=pb.CONTAINER_RUNNING))), timeout=30).containers
    check([c.id for c in lc] == [c1], "running containers %s" % lc)
    lc = RT.ListContainers(pb.ListContainersRequest(filter=pb.ContainerFilter(label_selector={"c": "second"})),
                           timeout=30).containers
    check([c.id for c in lc] == [c2], "by label")
    lp = RT.ListPodSandbox(pb.ListPodSandboxRequest(filter=pb.PodSandboxFilter(label_selector={"tier": "front"})),
                           timeout=30).items
    check([p.id for p in lp] == [pod], "pods by label")
    lp = RT.ListPodSandbox(pb.ListPodSandboxRequest(filter=pb.PodSandboxFilter(id=pod[:12])), timeout=30).items
    check([p.id for p in lp] == [pod], "pods by ID prefix")

    # The command line lists the namespace's containers as any other's
    # (quietly: IDs only, every state), and changes nothing by looking.
    ps = subprocess.run(ctl + ["ps", "-a", "-q", "--no-trunc"], check=True, capture_output=True, text=True).stdout
    check({pod, c1, c2, c3} <= set(ps.split()), "hullbayctl ps lists the pod and its containers: %r" % ps)
    check(status(c1).state == pb.CONTAINER_RUNNING and status(c2).state == pb.CONTAINER_EXITED,
          "states unchanged after a listing")

    # Log rotation: the file is made anew.
    os.rename(os.path.join(logdir, "app/0.log"), os.path.join(logdir, "app/0.log.1"))
    RT.ReopenContainerLog(pb.ReopenContainerLogRequest(container_id=c1), timeout=30)
    check(os.path.exists(os.path.join(logdir, "app/0.log")), "reopened log")

    # Updates.
    RT.UpdateContainerResources(pb.UpdateContainerResourcesRequest(
        container_id=c1, linux=pb.LinuxContainerResources(memory_limit_in_bytes=64 << 20)), timeout=30)
    check(status(c1).resources.linux.memory_limit_in_bytes == 64 << 20, "updated resources")

    # Stop: TERM, then KILL after the time-out.
    t0 = time.time()
    RT.StopContainer(pb.StopContainerRequest(container_id=c1, timeout=2), timeout=60)
    s1 = status(c1)
    check(s1.state == pb.CONTAINER_EXITED, "stopped %s" % s1)
    RT.StopContainer(pb.StopContainerRequest(container_id=c1, timeout=2), timeout=60)

    # Stop and removal of the pod, both twice.
    RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=pod), timeout=60)
    RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=pod), timeout=60)
    ps = RT.PodSandboxStatus(pb.PodSandboxStatusRequest(pod_sandbox_id=pod), timeout=30).status
    check(ps.state == pb.SANDBOX_NOTREADY, "pod not ready after stop")
    c = code_of(RT.CreateContainer, pb.CreateContainerRequest(pod_sandbox_id=pod, config=ctr_config(
        "late", image, ["true"]), sandbox_config=pcfg))
    check(c == grpc.StatusCode.FAILED_PRECONDITION, "container in a stopped pod: %s" % c)
    RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=pod), timeout=60)
    RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=pod), timeout=60)
    check(code_of(RT.PodSandboxStatus, pb.PodSandboxStatusRequest(pod_sandbox_id=pod)) == grpc.StatusCode.NOT_FOUND,
          "removed pod is not found")
    check(len(RT.ListContainers(pb.ListContainersRequest(), timeout=30).containers) == 0, "containers went too")
    print(json.dumps({"pod": pod}))


def security(args):
    reg, workdir = args[0], args[1]
    image = reg + "/library/busybox:v1"
    pull(image)
    pod, pcfg = run_pod("sec")
    host = os.path.join(workdir, "host")
    os.makedirs(host, exist_ok=True)
    with open(os.path.join(host, "f"), "w") as f:
        f.write("from the host\n")
    link = os.path.join(workdir, "link")
    if not os.path.islink(link):
        os.symlink(host, link)
    ro = pb.Mount(container_path="/ro", host_path=link, readonly=True)
    rw = pb.Mount(container_path="/rw", host_path=host, propagation=pb.PROPAGATION_HOST_TO_CONTAINER)
    profile = os.path.join(workdir, "seccomp.json")
    with open(profile, "w") as f:
        json.dump({"defaultAction": "SCMP_ACT_ALLOW", "syscalls": [
            {"names": ["mkdirat", "mkdir"], "action": "SCMP_ACT_ERRNO"}]}, f)
    cases = [
        ("runtime default seccomp", dict(seccomp=pb.SecurityProfile(profile_type=pb.SecurityProfile.RuntimeDefault)),
         "grep Seccomp: /proc/self/status", "Seccomp:\t2\n"),
        ("localhost seccomp", dict(seccomp=pb.SecurityProfile(profile_type=pb.SecurityProfile.Localhost,
                                                           localhost_ref=profile)),
         "grep Seccomp: /proc/self/status; mkdir /tmp/d 2>/dev/null || echo refused", "Seccomp:\t2\nrefused\n"),
        ("no new privileges", dict(no_new_privs=True), "grep NoNewPrivs /proc/self/status", "NoNewPrivs:\t1\n"),
        ("masked and read-only paths", dict(masked=["/proc/cpuinfo"], readonly_paths=["/tmp"]),
         "head -c 5 /proc/cpuinfo; touch /tmp/x 2>/dev/null || echo ro", "ro\n"),
        ("privileged", dict(privileged=True),
         "grep Seccomp: /proc/self/status; mkdir -p /m && mount -t tmpfs t /m && echo mounted", "Seccomp:\t0\nmounted\n"),
        ("mounts", dict(mounts=[ro, rw]), "cat /ro/f; touch /ro/x 2>/dev/null && echo ro-writable; "
                                          "touch /rw/y && echo rw-ok; test -e /link && echo link-leaked",
         "from the host\nrw-ok\n"),
        ("readonly root", dict(readonly=True), "touch /x 2>/dev/null || echo ro", "ro\n"),
        ("user and groups", dict(user=1000, groups=[2000, 3000]), "id -u; id -G", "1000\n0 2000 3000\n"),
        ("drop all", dict(caps_drop=["ALL"]), "grep CapEff /proc/self/status", "CapEff:\t0000000000000000\n"),
        ("add one", dict(caps_drop=["ALL"], caps_add=["NET_ADMIN"]), "grep CapEff /proc/self/status",
         "CapEff:\t0000000000001000\n"),
        ("unconfined", dict(seccomp=pb.SecurityProfile(profile_type=pb.SecurityProfile.Unconfined)),
         "grep Seccomp: /proc/self/status", "Seccomp:\t0\n"),
        # The pod's PID namespace holds the pause process as its first.
        ("pod pid namespace", dict(), "grep -c pause /proc/1/cmdline", "1\n"),
        ("own pid namespace", dict(pid=pb.CONTAINER), "grep -c pause /proc/1/cmdline", "0\n"),
    ]
    out = {}
    for name, kw, script, want in cases:
        try:
            cid = create(pod, pcfg, ctr_config(name.replace(" ", "-"), image, ["sh", "-c", script + "; sleep 1000"],
                                               **kw))
            start(cid)
        except grpc.RpcError as e:
            check(False, "%s: %s %s" % (name, e.code(), e.details()))
            continue
        wait_state(cid, pb.CONTAINER_RUNNING)
        r = exec_sync(cid, ["sh", "-c", script])
        check(r.stdout.decode() == want, "%s: %r, want %r (stderr %r)" % (name, r.stdout, want, r.stderr))
        out[name] = r.stdout.decode()
    # Limits in the container's cgroup, read on the host.
    ns = args[2]
    cfg = ctr_config("limits", image, ["sleep", "1000"], memory=48 << 20)
    cfg.linux.resources.cpu_quota = 50000
    cfg.linux.resources.cpu_period = 100000
    cid = create(pod, pcfg, cfg)
    start(cid)
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        base = "/sys/fs/cgroup/%s/%s" % (ns, cid)
        files = {base + "/memory.max": str(48 << 20), base + "/cpu.max": "50000 100000"}
    else:
        files = {"/sys/fs/cgroup/memory/%s/%s/memory.limit_in_bytes" % (ns, cid): str(48 << 20),
                 "/sys/fs/cgroup/cpu/%s/%s/cpu.cfs_quota_us" % (ns, cid): "50000",
                 "/sys/fs/cgroup/cpu/%s/%s/cpu.cfs_period_us" % (ns, cid): "100000"}
    for path, want in files.items():
        with open(path) as f:
            got = f.read().strip()
        check(got == want, "%s: %r, want %r" % (path, got, want))
    out["limits"] = files

    # A pod on the host's network: its devices and name.
    hpcfg = pod_config("hostnet", hostname="")
    hpcfg.linux.security_context.namespace_options.network = pb.NODE
    hpod = RT.RunPodSandbox(pb.RunPodSandboxRequest(config=hpcfg), timeout=120).pod_sandbox_id
    hc = create(hpod, hpcfg, ctr_config("h", image, ["sleep", "1000"]))
    start(hc)
    # The host's network namespace itself (its devices come and go with
    # other programs' work, its identity does not).
    r = exec_sync(hc, ["sh", "-c", "hostname; readlink /proc/self/ns/net"])
    lines = r.stdout.decode().split()
    check(lines == [os.uname().nodename, os.readlink("/proc/self/ns/net")], "host network: %r" % r.stdout)
    RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=hpod), timeout=120)
    RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=hpod), timeout=120)

    # Bad input: each answered with its code, nothing left behind.
    before = len(RT.ListContainers(pb.ListContainersRequest(), timeout=30).containers)
    bad = [
        ("no metadata", pb.CreateContainerRequest(pod_sandbox_id=pod, config=pb.ContainerConfig(
            image=pb.ImageSpec(image=image))), grpc.StatusCode.INVALID_ARGUMENT),
        ("unknown pod", pb.CreateContainerRequest(pod_sandbox_id="nope", config=ctr_config("x", image, ["true"])),
         grpc.StatusCode.NOT_FOUND),
        ("missing host path", pb.CreateContainerRequest(pod_sandbox_id=pod, config=ctr_config(
            "x", image, ["true"], mounts=[pb.Mount(container_path="/m", host_path="/nonexistent/path")])),
         grpc.StatusCode.INVALID_ARGUMENT),
        ("missing seccomp profile", pb.CreateContainerRequest(pod_sandbox_id=pod, config=ctr_config(
            "x", image, ["true"], seccomp=pb.SecurityProfile(profile_type=pb.SecurityProfile.Localhost,
                                                           localhost_ref="/nonexistent.json"))),
         grpc.StatusCode.INVALID_ARGUMENT),
        ("unparsable seccomp profile", pb.CreateContainerRequest(pod_sandbox_id=pod, config=ctr_config(
            "x", image, ["true"], seccomp=pb.SecurityProfile(profile_type=pb.SecurityProfile.Localhost,
                                                           localhost_ref=os.path.join(host, "f")))),
         grpc.StatusCode.INVALID_ARGUMENT),
        ("missing image", pb.CreateContainerRequest(pod_sandbox_id=pod, config=ctr_config(
            "x", reg + "/library/none:v1", ["true"])), grpc.StatusCode.NOT_FOUND),
    ]
    for name, req, want in bad:
        c = code_of(RT.CreateContainer, req)
        check(c == want, "%s: %s, want %s" % (name, c, want))
    check(len(RT.ListContainers(pb.ListContainersRequest(), timeout=30).containers) == before, "nothing left")
    for name, cfg, want in [
            ("no metadata", pb.PodSandboxConfig(), grpc.StatusCode.INVALID_ARGUMENT),
            ("sysctl outside the pod", pod_config("s", sysctls={"vm.swappiness": "1"}), grpc.StatusCode.INVALID_ARGUMENT),
            ("log directory outside the root", pod_config("l", "/etc/x"), grpc.StatusCode.INVALID_ARGUMENT)]:
        c = code_of(RT.RunPodSandbox, pb.RunPodSandboxRequest(config=cfg))
        check(c == want, "pod %s: %s" % (name, c))
    check(len(RT.ListPodSandbox(pb.ListPodSandboxRequest(), timeout=30).items) == 1, "no pod left")
    for fn, req in [(RT.ContainerStatus, pb.ContainerStatusRequest(container_id="nope")),
                    (RT.StartContainer, pb.StartContainerRequest(container_id="nope")),
                    (RT.PodSandboxStatus, pb.PodSandboxStatusRequest(pod_sandbox_id="nope"))]:
        check(code_of(fn, req) == grpc.StatusCode.NOT_FOUND, "unknown ID: %s" % fn)
    check(code_of(RT.RemoveContainer, pb.RemoveContainerRequest(container_id="nope")) == grpc.StatusCode.OK,
          "removing an unknown container succeeds")
    RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=pod), timeout=120)
    RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=pod), timeout=120)
    print(json.dumps(out))


def load(args):
    reg, pods_n, per = args[0], int(args[1]), int(args[2])
    image = reg + "/library/busybox:v1"
    pull(image)
    errors = []

    def one(i):
        try:
            pod, pcfg = run_pod("load-%d" % i)
            ids = []
            for j in range(per):
                cid = create(pod, pcfg, ctr_config("c%d" % j, image, ["sleep", "1000"]))
                start(cid)
                ids.append(cid)
            for cid in ids:
                if status(cid).state != pb.CONTAINER_RUNNING:
                    errors.append("pod %d: %s not running" % (i, cid))
            for cid in ids:
                RT.StopContainer(pb.StopContainerRequest(container_id=cid, timeout=1), timeout=120)
                RT.RemoveContainer(pb.RemoveContainerRequest(container_id=cid), timeout=120)
            RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=pod), timeout=120)
            RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=pod), timeout=120)
        except grpc.RpcError as e:
            errors.append("pod %d: %s %s" % (i, e.code(), e.details()))

    ths = [threading.Thread(target=one, args=(i,)) for i in range(pods_n)]
    for t in ths:
        t.start()
    for t in ths:
        t.join()
    for e in errors:
        check(False, e)
    check(len(RT.ListPodSandbox(pb.ListPodSandboxRequest(), timeout=30).items) == 0, "every pod removed")
    check(len(RT.ListContainers(pb.ListContainersRequest(), timeout=30).containers) == 0, "every container removed")


def restart_before(args):
    """A pod with a container counting lines, one that has exited and one that
    exits while the daemon is down; their IDs as JSON."""
    reg, logroot = args[0], args[1]
    image = reg + "/library/busybox:v1"
    pull(image)
    logdir = os.path.join(logroot, "default_keep_uid")
    pod, pcfg = run_pod("keep", logdir)
    counter = create(pod, pcfg, ctr_config("counter", image, [
        "sh", "-c", "i=0; while true; do echo line $i; i=$((i+1)); sleep 0.05; done"], "counter.log"))
    start(counter)
    done = create(pod, pcfg, ctr_config("done", image, ["sh", "-c", "exit 4"], "done.log"))
    start(done)
    wait_state(done, pb.CONTAINER_EXITED)
    later = create(pod, pcfg, ctr_config("later", image, ["sh", "-c", "sleep 3; exit 7"], "later.log"))
    start(later)
    wait_state(counter, pb.CONTAINER_RUNNING)
    print(json.dumps({"pod": pod, "counter": counter, "done": done, "later": later, "logdir": logdir}))


def restart_after(args):
    ids = json.loads(args[0])
    ps = RT.PodSandboxStatus(pb.PodSandboxStatusRequest(pod_sandbox_id=ids["pod"]), timeout=30).status
    check(ps.state == pb.SANDBOX_READY, "pod kept ready %s" % ps)
    s = status(ids["counter"])
    check(s.state == pb.CONTAINER_RUNNING, "counter still running %s" % s)
    d = status(ids["done"])
    check(d.state == pb.CONTAINER_EXITED and d.exit_code == 4 and d.finished_at > 0, "exited one kept %s" % d)
    l = wait_state(ids["later"], pb.CONTAINER_EXITED, 30)
    check(l.state == pb.CONTAINER_EXITED and l.exit_code == 7, "exit while down %s" % l)
    # Lines keep coming, none lost across the restart.
    time.sleep(1)
    RT.StopContainer(pb.StopContainerRequest(container_id=ids["counter"], timeout=1), timeout=60)
    nums = []
    for line in log_lines(os.path.join(ids["logdir"], "counter.log")):
        ts, stream, tag, content = parse_line(line)
        if tag == "F" and content.startswith("line "):
            nums.append(int(content[5:]))
    check(len(nums) > 20 and nums == list(range(len(nums))), "counter lines without a gap: %s" % nums[-5:])
    RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=ids["pod"]), timeout=60)
    RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=ids["pod"]), timeout=60)


def auth(args):
    """A registry that wants basic credentials: refused without them or with
    wrong ones, served with AuthConfig's user name and password or its
    `auth` form."""
    reg, user, password = args
    ref = reg + "/library/busybox:v1"
    import base64
    for name, a in [("none", None), ("wrong", pb.AuthConfig(username=user, password="not-" + password))]:
        req = pb.PullImageRequest(image=pb.ImageSpec(image=ref))
        if a is not None:
            req.auth.CopyFrom(a)
        check(code_of(IM.PullImage, req) != grpc.StatusCode.OK, "pull with %s credentials refused" % name)
        st = IM.ImageStatus(pb.ImageStatusRequest(image=pb.ImageSpec(image=ref)), timeout=30)
        check(not st.HasField("image"), "no image after a refused pull (%s)" % name)
    for name, a in [("user and password", pb.AuthConfig(username=user, password=password)),
                    ("auth", pb.AuthConfig(auth=base64.b64encode(("%s:%s" % (user, password)).encode()).decode()))]:
        got = code_of(IM.PullImage, pb.PullImageRequest(image=pb.ImageSpec(image=ref), auth=a), timeout=300)
        check(got == grpc.StatusCode.OK, "pull with %s: %s" % (name, got))
        IM.RemoveImage(pb.RemoveImageRequest(image=pb.ImageSpec(image=ref)), timeout=60)


def prepare(args):
    """Pulls busybox and runs a pod; prints the pod's ID."""
    pull(args[0] + "/library/busybox:v1")
    pod, _ = run_pod("base")
    print(json.dumps({"pod": pod}))


def interrupted(args):
    """Calls that the test kills the daemon under: their outcome is not
    looked at."""
    what, reg = args[0], args[1]
    # The test kills the daemon a while after this line.
    print("calling", file=sys.stderr, flush=True)
    try:
        if what == "pod":
            run_pod("cut-%d" % os.getpid())
        else:
            pcfg = pod_config("base")
            create(args[2], pcfg, ctr_config("cut-%d" % os.getpid(), reg + "/library/busybox:v1", ["sleep", "1000"]))
    except grpc.RpcError:
        pass


def clear(args):
    """Stops and removes every pod and container there is, and checks that
    nothing is left."""
    for c in RT.ListContainers(pb.ListContainersRequest(), timeout=60).containers:
        RT.StopContainer(pb.StopContainerRequest(container_id=c.id, timeout=1), timeout=120)
        RT.RemoveContainer(pb.RemoveContainerRequest(container_id=c.id), timeout=120)
    for p in RT.ListPodSandbox(pb.ListPodSandboxRequest(), timeout=60).items:
        RT.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=p.id), timeout=120)
        RT.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=p.id), timeout=120)
    check(not RT.ListPodSandbox(pb.ListPodSandboxRequest(), timeout=60).items, "pods left")
    check(not RT.ListContainers(pb.ListContainersRequest(), timeout=60).containers, "containers left")


SCENARIOS = {f.__name__: f for f in (auth, prepare, interrupted, clear, basics, images, pods, security, load, restart_before, restart_after)}

if __name__ == "__main__":
    connect()
    SCENARIOS[sys.argv[3]](sys.argv[4:])
    if failures:
        sys.exit(1)
