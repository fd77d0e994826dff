#!/usr/bin/python3
"""The snapshots and diff services of the real daemon, with Python's grpcio.

Runs inside the daemon's mount namespace (the test starts it with nsenter),
so that the mounts the snapshotter hands out can be mounted here. A busybox
tree is written into an active snapshot; Diff makes its layer (gzip, plain,
zstd); Apply unpacks the layers into fresh snapshots (the first through a
bind mount, the second straight into an overlay upper directory); they are
committed under their chain IDs; runc runs busybox on a view of the top.
The snapshots service's error table and List batching are checked too, and
mounts whose fields carry a NUL are refused.
Prints "ok" when every check passed.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import grpc
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../pyutil"))
from apicheck import check, failures, load  # noqa: E402

NS = (("hullbay-namespace", "e2e"),)
# Everything the scenario makes is held by this lease: the collector removes
# what nothing holds.
LEASED = NS + (("hullbay-lease", "diff-e2e"),)
SN = "overlayfs"


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


class Client:
    def __init__(self, msg, sock):
        self.msg = msg
        self.ch = grpc.insecure_channel("unix://" + sock)

    def call(self, svc, name, resp, req):
        f = self.ch.unary_unary("/%s/%s" % (svc, name), request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=self.msg(resp).FromString)
        return f(req, metadata=LEASED)

    def sn(self, rpc, resp, **kw):
        req = self.msg("hullbay.services.snapshots.v1.%s" % {
            "Prepare": "PrepareSnapshotRequest", "View": "ViewSnapshotRequest", "Mounts": "MountsRequest",
            "Commit": "CommitSnapshotRequest", "Remove": "RemoveSnapshotRequest", "Stat": "StatSnapshotRequest",
            "Cleanup": "CleanupRequest", "Usage": "UsageRequest"}[rpc])(**kw)
        return self.call("hullbay.services.snapshots.v1.Snapshots", rpc, resp, req)

    def prepare(self, key, parent="", snapshotter=SN):
        return list(self.sn("Prepare", "hullbay.services.snapshots.v1.PrepareSnapshotResponse", snapshotter=snapshotter,
                            key=key, parent=parent).mounts)

    def view(self, key, parent):
        return list(self.sn("View", "hullbay.services.snapshots.v1.ViewSnapshotResponse", snapshotter=SN, key=key,
                            parent=parent).mounts)

    def commit(self, name, key):
        self.sn("Commit", "google.protobuf.Empty", snapshotter=SN, name=name, key=key)

    def remove(self, key):
        self.sn("Remove", "google.protobuf.Empty", snapshotter=SN, key=key)

    def list(self, filters):
        f = self.ch.unary_stream("/hullbay.services.snapshots.v1.Snapshots/List",
                                 request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=self.msg(
                                     "hullbay.services.snapshots.v1.ListSnapshotsResponse").FromString)
        req = self.msg("hullbay.services.snapshots.v1.ListSnapshotsRequest")(snapshotter=SN, filters=filters)
        return [len(m.info) for m in f(req, metadata=LEASED)]

    def diff(self, left, right, media_type=""):
        req = self.msg("hullbay.services.diff.v1.DiffRequest")(media_type=media_type)
        req.left.extend(left)
        req.right.extend(right)
        return self.call("hullbay.services.diff.v1.Diff", "Diff", "hullbay.services.diff.v1.DiffResponse", req).diff

    def apply(self, desc, mounts):
        req = self.msg("hullbay.services.diff.v1.ApplyRequest")()
        req.diff.CopyFrom(desc)
        req.mounts.extend(mounts)
        return self.call("hullbay.services.diff.v1.Diff", "Apply", "hullbay.services.diff.v1.ApplyResponse",
                         req).applied


def expect_error(fn, code, text=None, what=""):
    try:
        fn()
        check(False, what + ": no error")
    except grpc.RpcError as e:
        check(e.code() == code, "%s: code %s, want %s (%s)" % (what, e.code(), code, e.details()))
        if text is not None:
            check(e.details() == text, "%s: text %r, want %r" % (what, e.details(), text))
        return e.details()
    return ""


class Mounted:
    """The mounts of a snapshot on a directory for the length of a block."""

    def __init__(self, mounts, target):
        self.target = target
        os.makedirs(target, exist_ok=True)
        for m in mounts:
            opts = ",".join(m.options)
            args = ["mount", "-t", m.type] if m.type != "bind" else ["mount", "--bind"]
            if m.type == "bind":
                args = ["mount", "-o", opts, m.source, target] if opts else ["mount", "--bind", m.source, target]
            else:
                args += ["-o", opts, m.source, target] if opts else [m.source, target]
            run(args)

    def __enter__(self):
        return self.target

    def __exit__(self, *a):
        run(["umount", "-R", self.target])


def chain_id(ids):
    c = ids[0]
    for d in ids[1:]:
        c = "sha256:" + hashlib.sha256((c + " " + d).encode()).hexdigest()
    return c


def scenario(c, work):
    msg = c.msg
    code = grpc.StatusCode
    create = c.ch.unary_unary("/hullbay.services.leases.v1.Leases/Create",
                              request_serializer=lambda m: m.SerializeToString(),
                              response_deserializer=msg("hullbay.services.leases.v1.CreateResponse").FromString)
    create(msg("hullbay.services.leases.v1.CreateRequest")(id="diff-e2e"), metadata=NS)
    # The lookup and error table.
    expect_error(lambda: c.prepare("x", snapshotter=""), code.INVALID_ARGUMENT,
                 "snapshotter argument missing: invalid argument", "empty snapshotter")
    expect_error(lambda: c.prepare("x", snapshotter="nope"), code.INVALID_ARGUMENT,
                 "snapshotter not loaded: nope: invalid argument", "unknown snapshotter")
    expect_error(lambda: c.sn("Cleanup", "google.protobuf.Empty", snapshotter=SN), code.UNIMPLEMENTED,
                 "snapshotter does not implement Cleanup method: not implemented", "Cleanup")

    # A busybox tree in an active snapshot.
    src = c.prepare("src-1")
    expect_error(lambda: c.prepare("src-1"), code.ALREADY_EXISTS, None, "Prepare twice")
    expect_error(lambda: c.sn("Stat", "hullbay.services.snapshots.v1.StatSnapshotResponse", snapshotter=SN,
                              key="missing"), code.NOT_FOUND, None, "Stat of a missing key")
    with Mounted(src, os.path.join(work, "m1")) as root:
        for d in ("bin", "proc", "dev", "sys", "tmp"):
            os.makedirs(os.path.join(root, d))
        shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
        for applet in ("sh", "cat", "echo"):
            os.symlink("busybox", os.path.join(root, "bin", applet))
    empty = c.view("empty-view", "")
    layer1 = c.diff(empty, src)
    check(layer1.media_type == "application/vnd.oci.image.layer.v1.tar+gzip", "default diff is gzip")
    plain1 = c.diff(empty, src, "application/vnd.oci.image.layer.v1.tar")
    check(plain1.media_type == "application/vnd.oci.image.layer.v1.tar", "plain diff")
    zstd1 = c.diff(empty, src, "application/vnd.oci.image.layer.v1.tar+zstd")
    check(zstd1.media_type == "application/vnd.oci.image.layer.v1.tar+zstd", "zstd diff")
    details = expect_error(lambda: c.diff(empty, src, "application/x.unknown"), code.UNIMPLEMENTED, None,
                           "unknown media type")
    check("application/x.unknown" in details, "the unknown type is named: " + details)
    diff_id1 = plain1.digest

    # Applied into a fresh snapshot: a bind mount (no parent), general road.
    ex1 = c.prepare("extract-1")
    applied = c.apply(layer1, ex1)
    check(applied.digest == diff_id1, "layer 1 applies to its diff ID")
    check(applied.media_type == "application/vnd.oci.image.layer.v1.tar", "applied type")
    chain1 = chain_id([diff_id1])
    c.commit(chain1, "extract-1")
    # The zstd blob reproduces the same tree.
    exz = c.prepare("extract-z")
    check(c.apply(zstd1, exz).digest == diff_id1, "the zstd layer applies to the same diff ID")
    c.remove("extract-z")

    # A second layer on top: one overlay mount, straight into its upper dir.
    src2 = c.prepare("src-2", chain1)
    with Mounted(src2, os.path.join(work, "m2")) as root:
        with open(os.path.join(root, "hello"), "w") as f:
            f.write("hello from the second layer\n")
    base_view = c.view("base-view", chain1)
    layer2 = c.diff(base_view, src2)
    diff_id2 = c.diff(base_view, src2, "application/vnd.oci.image.layer.v1.tar").digest
    ex2 = c.prepare("extract-2", chain1)
    check(len(ex2) == 1 and ex2[0].type == "overlay", "an overlay mount over a parent")
    check(c.apply(layer2, ex2).digest == diff_id2, "layer 2 applies to its diff ID")
    chain2 = chain_id([diff_id1, diff_id2])
    c.commit(chain2, "extract-2")

    expect_error(lambda: c.remove(chain1), code.FAILED_PRECONDITION, None, "removing a parent")
    expect_error(lambda: c.prepare("on-active", "src-2"), code.INVALID_ARGUMENT, None, "an active parent")

    # runc on a view of the top.
    top = c.view("run-view", chain2)
    bundle = os.path.join(work, "bundle")
    os.makedirs(bundle)
    with Mounted(top, os.path.join(bundle, "rootfs")):
        run(["runc", "spec"], cwd=bundle)
        with open(os.path.join(bundle, "config.json")) as f:
            spec = json.load(f)
        spec["process"]["terminal"] = False
        spec["process"]["args"] = ["sh", "-c", "cat /hello; echo busybox ok"]
        spec["root"] = {"path": "rootfs", "readonly": True}
        spec["linux"]["cgroupsPath"] = "/hullbay-diff-e2e-%d" % os.getpid()
        with open(os.path.join(bundle, "config.json"), "w") as f:
            json.dump(spec, f)
        cid = "hullbay-diff-e2e-%d" % os.getpid()
        out = subprocess.run(["runc", "run", "--bundle", bundle, cid], capture_output=True, text=True, timeout=120)
        subprocess.run(["runc", "delete", "-f", cid], capture_output=True)
        check(out.returncode == 0 and out.stdout == "hello from the second layer\nbusybox ok\n",
              "runc prints busybox's output: %r %r" % (out.stdout, out.stderr))

    # A mount field that carries a NUL is refused before anything is
    # mounted: cut at the NUL it would name another mount (here the first
    # directory, with the rest dropped).
    a, b = os.path.join(work, "nul-a"), os.path.join(work, "nul-b")
    os.makedirs(a)
    os.makedirs(b)
    with open(os.path.join(b, "f"), "w") as f:
        f.write("x")
    M = c.msg("hullbay.types.Mount")
    good_b = [M(type="bind", source=b, options=["rbind", "ro"])]
    check(c.diff([M(type="bind", source=a, options=["rbind", "ro"])], good_b).digest.startswith("sha256:"),
          "a diff of two bind mounts")
    nul = [("source", M(type="bind", source=a + "\0/../nul-b", options=["rbind", "ro"]),
            'mount source "%s\\x00/../nul-b" carries a NUL byte' % a),
           ("type", M(type="bind\0x", source=a, options=["rbind", "ro"]), 'mount type "bind\\x00x" carries a NUL byte'),
           ("option", M(type="bind", source=a, options=["rbind", "ro\0,rw"]), 'mount option "ro\\x00,rw" carries a NUL byte'),
           ("target", M(type="bind", source=a, target="x\0y", options=["rbind", "ro"]),
            'mount target "x\\x00y" carries a NUL byte')]
    for field, m, text in nul:
        for what, fn in (("Diff, NUL in the left mount's ", lambda: c.diff([m], good_b)),
                         ("Diff, NUL in the right mount's ", lambda: c.diff(good_b, [m])),
                         ("Apply, NUL in the mount's ", lambda: c.apply(layer2, [m]))):
            got = expect_error(fn, code.INVALID_ARGUMENT, None, what + field)
            check(got.endswith(": " + text), "%s%s: %r does not end in %r" % (what, field, got, text))
    check(os.listdir(a) == [], "nothing was applied into the directory before the NUL: %s" % os.listdir(a))

    # List in batches of 100.
    for i in range(250):
        c.sn("View", "hullbay.services.snapshots.v1.ViewSnapshotResponse", snapshotter=SN, key="list-%d" % i,
             parent=chain1, labels={"e2e": "list"})
    sizes = c.list(['labels."e2e"==list'])
    check(sizes == [100, 100, 50], "List sends 100, 100 and 50: %r" % sizes)
    check(c.list(['labels."e2e"==none']) == [], "a List matching nothing sends nothing")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    a = ap.parse_args()
    c = Client(load(a.descriptors), a.socket)
    work = tempfile.mkdtemp(prefix="hullbay-diff-e2e-")
    try:
        scenario(c, work)
    finally:
        subprocess.run(["umount", "-R", "-l", os.path.join(work, "bundle", "rootfs")], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
        c.ch.close()
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
