#!/usr/bin/python3
"""Stream processors from the daemon's configuration, and the collection of
a lease's snapshots, with Python's grpcio.

The daemon was configured (by the test) with three stream processors:
"b64" decodes base64 into a gzip layer and records its environment and
descriptor 3, "failing" copies a plain layer and then fails, "loop" returns
its own input type. Their programs write what they saw into RECORDS.
Prints "ok" when every check passed.
"""
import argparse
import base64
import gzip
import hashlib
import io
import os
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import grpc  # noqa: E402

import diff_e2e_client as dc  # noqa: E402
from diff_e2e_client import check  # noqa: E402

LEASE = "stream-e2e"
MD = dc.NS + (("hullbay-lease", LEASE),)


def tar_of(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


class Client(dc.Client):
    def write_blob(self, ref, data):
        req = self.msg("hullbay.services.content.v1.WriteContentRequest")
        f = self.ch.stream_stream("/hullbay.services.content.v1.Content/Write",
                                  request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=self.msg(
                                      "hullbay.services.content.v1.WriteContentResponse").FromString)
        list(f(iter([req(action=2, ref=ref, data=data, total=len(data), expected=sha(data))]), metadata=MD,
               timeout=60))

    def desc(self, media_type, data):
        return self.msg("hullbay.types.Descriptor")(media_type=media_type, digest=sha(data), size=len(data))

    def apply_with(self, desc, mounts, payloads=None):
        req = self.msg("hullbay.services.diff.v1.ApplyRequest")()
        req.diff.CopyFrom(desc)
        req.mounts.extend(mounts)
        for k, v in (payloads or {}).items():
            req.payloads[k].CopyFrom(v)
        return self.call("hullbay.services.diff.v1.Diff", "Apply", "hullbay.services.diff.v1.ApplyResponse",
                         req).applied

    def lease(self, rpc, **kw):
        names = {"Create": ("CreateRequest", "CreateResponse"), "Delete": ("DeleteRequest", "google.protobuf.Empty")}
        req, resp = names[rpc]
        resp = resp if resp.startswith("google.") else "hullbay.services.leases.v1." + resp
        f = self.ch.unary_unary("/hullbay.services.leases.v1.Leases/" + rpc,
                                request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=self.msg(resp).FromString)
        return f(self.msg("hullbay.services.leases.v1." + req)(**kw), metadata=dc.NS, timeout=60)


def failure(fn, what):
    """The details of the error fn fails with (any code)."""
    try:
        fn()
        check(False, what + ": no error")
    except grpc.RpcError as e:
        return e.details()
    return ""


def records(path):
    out = {}
    for name in os.listdir(path):
        with open(os.path.join(path, name), "rb") as f:
            out[name] = f.read()
    return out


def scenario(c, recs, snap_root):
    c.lease("Create", id=LEASE)
    dc.LEASED = MD

    layer = tar_of({"hello.txt": b"decoded by a stream processor\n"})
    diff_id = sha(layer)
    b64 = base64.b64encode(gzip.compress(layer))
    c.write_blob("b64-layer", b64)
    d = c.desc("application/x.b64-layer", b64)
    payload = c.msg("google.protobuf.Any")(type_url="example.com/x.Options", value=b"\x08\x2a\x12\x02hi")

    # The program decodes; the built-in handler takes the gzip it returns.
    mounts = c.prepare("sp-1")
    applied = c.apply_with(d, mounts, {"b64": payload})
    check(applied.digest == diff_id, "the decoded layer applies to its diff ID: %s" % applied.digest)
    check(len(mounts) == 1 and mounts[0].type == "bind", "a bind mount without a parent")
    with open(os.path.join(mounts[0].source, "hello.txt"), "rb") as f:
        check(f.read() == b"decoded by a stream processor\n", "the file is in the snapshot")
    seen = records(recs)
    check(seen.get("fd3") == payload.SerializeToString(),
          "descriptor 3 carries exactly the serialised Any: %r" % seen.get("fd3"))
    env = seen.get("env", b"").decode().splitlines()
    check("STREAM_PROCESSOR_MEDIATYPE=application/x.b64-layer" in env,
          "the input's media type wins over a configured one: %r" % [e for e in env if "MEDIATYPE" in e])
    check("FROM_CONFIG=yes" in env, "the configured environment reaches the program")
    for name in seen:
        os.unlink(os.path.join(recs, name))

    # Without a payload there is no descriptor 3.
    mounts = c.prepare("sp-2")
    check(c.apply_with(d, mounts).digest == diff_id, "again without a payload")
    check(records(recs).get("fd3") == b"absent", "no descriptor 3 without a payload: %r" % records(recs).get("fd3"))

    # A program that fails after a valid tar: Apply fails with its words,
    # after the layer was unpacked.
    c.write_blob("plain-layer", layer)
    mounts = c.prepare("sp-3")
    details = failure(lambda: c.apply_with(c.desc("application/x.failing", layer), mounts), "a failing processor")
    check("the processor broke down" in details, "its standard error is the error: %r" % details)
    check(os.path.exists(os.path.join(mounts[0].source, "hello.txt")), "unpacked before the failure")

    # A processor that returns its own input type runs into the chain bound.
    mounts = c.prepare("sp-4")
    details = failure(lambda: c.apply_with(c.desc("application/x.loop", layer), mounts), "a processor loop")
    check("too many stream processors" in details, "the chain bound: %r" % details)

    # The snapshots go with their lease: overlayfs removes them lazily, and
    # the collection's Cleanup takes their directories away.
    dirs = sorted(os.listdir(snap_root))
    check(len(dirs) >= 4, "the snapshots have directories: %r" % dirs)
    c.lease("Delete", id=LEASE, sync=True)
    left = sorted(os.listdir(snap_root))
    check(left == [], "Cleanup removed the orphaned directories: %r" % left)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--records", required=True)
    ap.add_argument("--snapshots", required=True)
    a = ap.parse_args()
    c = Client(dc.load(a.descriptors), a.socket)
    try:
        scenario(c, a.records, a.snapshots)
    finally:
        c.ch.close()
    if dc.failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
