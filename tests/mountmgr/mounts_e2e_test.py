#!/usr/bin/python3
"""The mounts service end to end, with Python's grpcio as the client.

Runs inside a private mount namespace (the test starts it under
`unshare -m --propagation private`). A temporary activation of an ext4
image made by mkfs and an overlay whose upper and work directories live on
that image, with a busybox tree unpacked by umoci as its lower directory;
runc runs busybox on the bind mount the service hands back; Info and List
read the activation back (also after the server restarts); Deactivate
undoes it, and the image keeps what the container wrote.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import grpc
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../pyutil"))
from apicheck import check, failures, load  # noqa: E402

NS = (("hullbay-namespace", "default"),)


class Client:
    def __init__(self, msg, sock):
        self.msg = msg
        self.ch = grpc.insecure_channel("unix://" + sock)
        svc = "/hullbay.services.mounts.v1.Mounts/"

        def unary(name, req, resp):
            return self.ch.unary_unary(svc + name, request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=msg(resp).FromString)

        self.activate = unary("Activate", None, "hullbay.services.mounts.v1.ActivateResponse")
        self.deactivate = unary("Deactivate", None, "google.protobuf.Empty")
        self.info = unary("Info", None, "hullbay.services.mounts.v1.InfoResponse")
        self.list = self.ch.unary_stream(svc + "List", request_serializer=lambda m: m.SerializeToString(),
                                         response_deserializer=msg("hullbay.services.mounts.v1.ListMessage").FromString)

    def close(self):
        self.ch.close()


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def busybox_tree(work):
    """An image with busybox-static, made and unpacked by umoci."""
    stage = os.path.join(work, "stage")
    os.makedirs(os.path.join(stage, "bin"))
    shutil.copy("/bin/busybox", os.path.join(stage, "bin", "busybox"))
    for applet in ("sh", "cat", "echo", "ls"):
        os.symlink("busybox", os.path.join(stage, "bin", applet))
    layout = os.path.join(work, "layout")
    run(["umoci", "init", "--layout", layout])
    run(["umoci", "new", "--image", layout + ":bb"])
    run(["umoci", "insert", "--image", layout + ":bb", stage, "/"])
    unpacked = os.path.join(work, "unpacked")
    run(["umoci", "unpack", "--image", layout + ":bb", unpacked])
    return os.path.join(unpacked, "rootfs")


class Server:
    def __init__(self, binary, state, root, sock):
        self.args = [binary, state, root, sock]
        self.sock = sock
        self.proc = None

    def start(self):
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"serving":
            raise RuntimeError("server did not start")

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
            self.proc = None


def scenario(msg, client, state, snaproot, work, restart):
    """The activation, runc, read-back and Deactivate; restart() restarts
    the server and gives a new client, or is None when the caller restarts
    it (then only the read-back before it is checked here)."""
    lower = busybox_tree(work)
    img = os.path.join(snaproot, "rw-%d.img" % os.getpid())
    bundle_rootfs = None
    try:
        req = msg("hullbay.services.mounts.v1.ActivateRequest")(name="c1", temporary=True)
        req.mounts.add(type="mkfs/ext4", source=img, options=["X-hullbay.mkfs.size=64m", "loop"])
        req.mounts.add(type="format/mkdir/overlay", source="overlay", options=[
            "X-hullbay.mkdir.path={{ mount 0 }}/upper:0755", "X-hullbay.mkdir.path={{ mount 0 }}/work:0755",
            "lowerdir=" + lower, "upperdir={{ mount 0 }}/upper", "workdir={{ mount 0 }}/work"])
        info = client.activate(req, metadata=NS).info
        check(len(info.active) == 2, "two active mounts")
        check(len(info.system) == 1 and info.system[0].type == "bind", "one bind system mount")
        t = os.path.join(state, "t")
        adir = os.path.dirname(info.active[0].mount_point)
        check(os.path.dirname(adir) == t, "the activation's directory is in t/: " + adir)
        check(info.active[0].mount_point == adir + "/2", "the image at t/<id>/2")
        check(info.active[1].mount_point == adir + "/1", "the overlay at t/<id>/1")
        check(info.system[0].source == adir + "/1" and list(info.system[0].options) == ["rbind"], "bind of t/<id>/1")
        check(os.path.getsize(img) == 64 << 20, "a 64 MiB image")
        check(mounted(adir + "/2") and mounted(adir + "/1"), "both mounted")
        check(os.path.isdir(adir + "/2/upper") and os.path.isdir(adir + "/2/work"), "directories made")

        # The bind as the root file system of a bundle that runc runs.
        bundle = os.path.join(work, "bundle")
        bundle_rootfs = os.path.join(bundle, "rootfs")
        os.makedirs(bundle_rootfs)
        run(["mount", "--rbind", info.system[0].source, bundle_rootfs])
        run(["runc", "spec"], cwd=bundle)
        with open(os.path.join(bundle, "config.json")) as f:
            spec = json.load(f)
        spec["process"]["terminal"] = False
        spec["process"]["args"] = ["sh", "-c", "echo ok > /f; cat /f"]
        spec["root"] = {"path": "rootfs", "readonly": False}
        spec["linux"]["cgroupsPath"] = "/hullbay-mountmgr-e2e-%d" % os.getpid()
        with open(os.path.join(bundle, "config.json"), "w") as f:
            json.dump(spec, f)
        cid = "hullbay-mountmgr-e2e-%d" % os.getpid()
        out = subprocess.run(["runc", "run", "--bundle", bundle, cid], capture_output=True, text=True, timeout=120)
        subprocess.run(["runc", "delete", "-f", cid], capture_output=True)
        check(out.returncode == 0 and out.stdout.strip() == "ok", "runc prints ok: %r %r" % (out.stdout, out.stderr))
        run(["umount", "-R", bundle_rootfs])
        bundle_rootfs = None

        def read_back(what):
            got = client.info(msg("hullbay.services.mounts.v1.InfoRequest")(name="c1"), metadata=NS).info
            listed = [m.info for m in client.list(msg("hullbay.services.mounts.v1.ListRequest")(), metadata=NS)]
            check(len(listed) == 1 and listed[0] == got, what + ": List gives the one activation")
            check([m.mount.type for m in got.active] == ["ext4", "overlay"], what + ": types")
            check([m.mount_point for m in got.active] == [adir + "/2", adir + "/1"], what + ": mount points")
            check(all(m.HasField("mounted_at") for m in got.active), what + ": mount times")
            check(all(m.mount.source == "" and not m.mount.options for m in got.active), what + ": nothing else")
            check(list(got.system) == list(info.system), what + ": the bind")

        read_back("info")
        if restart:
            client = restart()
            read_back("after a restart")

        client.deactivate(msg("hullbay.services.mounts.v1.DeactivateRequest")(name="c1"), metadata=NS)
        check(not mounted(adir + "/1") and not mounted(adir + "/2"), "both unmounted")
        check(not os.path.exists(adir), "t/<id> removed")
        try:
            client.info(msg("hullbay.services.mounts.v1.InfoRequest")(name="c1"), metadata=NS)
            check(False, "Info after Deactivate fails")
        except grpc.RpcError as e:
            check(e.code() == grpc.StatusCode.NOT_FOUND, "Info after Deactivate: not found")

        fsck = subprocess.run(["e2fsck", "-n", img], capture_output=True, text=True)
        check(fsck.returncode == 0, "e2fsck accepts the image: " + fsck.stdout + fsck.stderr)
        cat = subprocess.run(["debugfs", "-R", "cat /upper/f", img], capture_output=True, text=True)
        check(cat.stdout.strip() == "ok", "/f in the upper directory: %r" % cat.stdout)
    finally:
        if bundle_rootfs:
            subprocess.run(["umount", "-R", bundle_rootfs])
        if os.path.exists(img):
            os.unlink(img)
    return client


def cleanup(work):
    subprocess.run(["umount", "-R", "-l", work], capture_output=True)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            mp = line.split()[4]
            if mp.startswith(work):
                subprocess.run(["umount", "-l", mp], capture_output=True)
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--server", help="run this mounts server (else talk to --socket)")
    ap.add_argument("--socket", help="the daemon's gRPC socket")
    ap.add_argument("--state", help="the mount manager's state directory (daemon mode)")
    ap.add_argument("--snaproot", help="an allowed root for mkfs (daemon mode)")
    ap.add_argument("--phase", default="main", choices=["main", "after-restart"])
    a = ap.parse_args()
    msg = load(a.descriptors)

    work = tempfile.mkdtemp(prefix="hullbay-mountmgr-e2e-")
    server = None
    client = None
    try:
        if a.server:
            state = os.path.join(work, "state")
            snaproot = os.path.join(work, "snapshots")
            os.makedirs(state)
            os.makedirs(snaproot)
            server = Server(a.server, state, snaproot, os.path.join(work, "api.sock"))
            server.start()
            client = Client(msg, server.sock)

            def restart():
                server.stop()
                client.close()
                server.start()
                return Client(msg, server.sock)

            client = scenario(msg, client, state, snaproot, work, restart)
        else:
            client = Client(msg, a.socket)
            if a.phase == "main":
                client = scenario(msg, client, a.state, a.snaproot, work, None)
                # One to find again after the daemon restarts. It is made
                # under a lease: the daemon's collector removes activations
                # that nothing holds.
                create_lease = client.ch.unary_unary(
                    "/hullbay.services.leases.v1.Leases/Create", request_serializer=lambda m: m.SerializeToString(),
                    response_deserializer=msg("hullbay.services.leases.v1.CreateResponse").FromString)
                create_lease(msg("hullbay.services.leases.v1.CreateRequest")(id="kept-lease"), metadata=NS)
                req = msg("hullbay.services.mounts.v1.ActivateRequest")(name="kept", temporary=True,
                                                                         labels={"k": "v"})
                req.mounts.add(type="tmpfs", source="tmpfs")
                kept = client.activate(req, metadata=NS + (("hullbay-lease", "kept-lease"),)).info
                check(len(kept.active) == 1, "kept: one active mount")
            else:
                got = client.info(msg("hullbay.services.mounts.v1.InfoRequest")(name="kept"), metadata=NS).info
                check(len(got.active) == 1 and got.active[0].mount.type == "tmpfs", "kept after a restart")
                check(dict(got.labels) == {"k": "v"}, "kept: labels")
                client.deactivate(msg("hullbay.services.mounts.v1.DeactivateRequest")(name="kept"), metadata=NS)
    finally:
        if client:
            client.close()
        if server:
            server.stop()
        cleanup(work)

    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
