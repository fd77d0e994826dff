#!/usr/bin/python3
"""Every public RPC of the daemon under bad input, from Python's grpcio.

Usage: flood_client.py --descriptors API_DESC --socket SOCKET PHASE [SECONDS]
Phases (each prints "ok" when every check passed):
  seed    good records in namespace "good": a namespace with labels, a
          lease, a blob, an image, a committed snapshot, a container and a
          sandbox record
  flood   16 threads for SECONDS send every method of every public service
          requests built from its descriptor with bad values (empty, huge
          and non-UTF-8 strings, NUL bytes, paths, bad digests, filters,
          field masks and Any values) under bad, missing and other
          namespaces; the daemon must answer every one (no UNAVAILABLE) and
          still serve afterwards, with the records of "seed" intact. Prints
          the count of answers by code and the methods answered UNKNOWN.
  verify  the records of "seed" are all there, with their data (run after
          the daemon restarted)
"""
import argparse
import hashlib
import os
import random
import sys
import threading
import time

import grpc
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../pyutil"))
from apicheck import check, failures, load_pool  # noqa: E402
from google.protobuf.descriptor import FieldDescriptor as FD  # noqa: E402

GOOD = (("hullbay-namespace", "good"),)
LEASED = GOOD + (("hullbay-lease", "good-lease"),)
BLOB = b"the good blob survives\n"
DGST = "sha256:" + hashlib.sha256(BLOB).hexdigest()


def methods(pool, fds):
    out = []
    for fd in fds.file:
        for s in fd.service:
            full = (fd.package + "." if fd.package else "") + s.name
            if not (full.startswith("hullbay.services.") or full.startswith("grpc.health.")):
                continue
            if ".ferrow." in full:  # served over ferrow only
                continue
            svc = pool.FindServiceByName(full)
            out += [(full, m) for m in svc.methods]
    return out


class Good:
    def __init__(self, sock, msg):
        self.ch = grpc.insecure_channel("unix://" + sock)
        self.msg = msg

    def __call__(self, svc, method, req, resp, md=GOOD, kind="unary"):
        path = "/hullbay.services.%s/%s" % (svc, method)
        ser = lambda m: m.SerializeToString()  # noqa: E731
        de = self.msg(resp).FromString
        if kind == "unary":
            return self.ch.unary_unary(path, request_serializer=ser, response_deserializer=de)(req, metadata=md,
                                                                                              timeout=30)
        if kind == "stream":
            return list(self.ch.unary_stream(path, request_serializer=ser, response_deserializer=de)(
                req, metadata=md, timeout=30))
        return list(self.ch.stream_stream(path, request_serializer=ser, response_deserializer=de)(
            iter(req), metadata=md, timeout=30))


def seed(g, m):
    ns = m("hullbay.services.namespaces.v1.Namespace")(name="good", labels={"nl": "nv"})
    g("namespaces.v1.Namespaces", "Create", m("hullbay.services.namespaces.v1.CreateNamespaceRequest")(namespace=ns),
      "hullbay.services.namespaces.v1.CreateNamespaceResponse", md=())
    g("leases.v1.Leases", "Create", m("hullbay.services.leases.v1.CreateRequest")(id="good-lease", labels={"a": "b"}),
      "hullbay.services.leases.v1.CreateResponse")
    w = m("hullbay.services.content.v1.WriteContentRequest")
    g("content.v1.Content", "Write", [w(action=2, ref="good-ref", total=len(BLOB), expected=DGST, data=BLOB)],
      "hullbay.services.content.v1.WriteContentResponse", md=LEASED, kind="bidi")
    img = m("hullbay.services.images.v1.Image")(name="good/image:1", labels={"il": "iv"})
    img.target.media_type, img.target.digest, img.target.size = "application/octet-stream", DGST, len(BLOB)
    g("images.v1.Images", "Create", m("hullbay.services.images.v1.CreateImageRequest")(image=img),
      "hullbay.services.images.v1.CreateImageResponse")
    g("snapshots.v1.Snapshots", "Prepare",
      m("hullbay.services.snapshots.v1.PrepareSnapshotRequest")(snapshotter="overlayfs", key="good-active"),
      "hullbay.services.snapshots.v1.PrepareSnapshotResponse", md=LEASED)
    g("snapshots.v1.Snapshots", "Commit",
      m("hullbay.services.snapshots.v1.CommitSnapshotRequest")(snapshotter="overlayfs", name="good-snap",
                                                                key="good-active", labels={"sl": "sv"}),
      "google.protobuf.Empty", md=LEASED)
    c = m("hullbay.services.containers.v1.Container")(id="good-ctr", labels={"cl": "cv"}, snapshotter="overlayfs")
    c.runtime.name = "io.hullbay.runc.v2"
    c.spec.type_url, c.spec.value = "types.hullbay.io/opencontainers/runtime-spec/1/Spec", b"{}"
    g("containers.v1.Containers", "Create", m("hullbay.services.containers.v1.CreateContainerRequest")(container=c),
      "hullbay.services.containers.v1.CreateContainerResponse")
    s = m("hullbay.types.Sandbox")(sandbox_id="good-sb", sandboxer="shim", labels={"bl": "bv"})
    s.runtime.name = "io.hullbay.runc.v2"
    g("sandbox.v1.Store", "Create", m("hullbay.services.sandbox.v1.StoreCreateRequest")(sandbox=s),
      "hullbay.services.sandbox.v1.StoreCreateResponse")


def verify(g, m):
    got = g("namespaces.v1.Namespaces", "Get", m("hullbay.services.namespaces.v1.GetNamespaceRequest")(name="good"),
            "hullbay.services.namespaces.v1.GetNamespaceResponse", md=()).namespace
    check(dict(got.labels) == {"nl": "nv"}, "namespace labels: %s" % dict(got.labels))
    ls = g("leases.v1.Leases", "List", m("hullbay.services.leases.v1.ListRequest")(),
           "hullbay.services.leases.v1.ListResponse").leases
    check([(x.id, dict(x.labels)) for x in ls] == [("good-lease", {"a": "b"})], "leases: %s" % ls)
    res = g("leases.v1.Leases", "ListResources", m("hullbay.services.leases.v1.ListResourcesRequest")(id="good-lease"),
            "hullbay.services.leases.v1.ListResourcesResponse").resources
    check(sorted((r.type, r.id) for r in res) == [("content", DGST), ("snapshots/overlayfs", "good-snap")],
          "lease resources: %s" % [(r.type, r.id) for r in res])
    data = b"".join(r.data for r in g("content.v1.Content", "Read", m("hullbay.services.content.v1.ReadContentRequest")(
        digest=DGST), "hullbay.services.content.v1.ReadContentResponse", kind="stream"))
    check(data == BLOB, "blob bytes: %r" % data[:64])
    img = g("images.v1.Images", "Get", m("hullbay.services.images.v1.GetImageRequest")(name="good/image:1"),
            "hullbay.services.images.v1.GetImageResponse").image
    check(img.target.digest == DGST and dict(img.labels) == {"il": "iv"}, "image: %s" % img)
    sn = g("snapshots.v1.Snapshots", "Stat",
           m("hullbay.services.snapshots.v1.StatSnapshotRequest")(snapshotter="overlayfs", key="good-snap"),
           "hullbay.services.snapshots.v1.StatSnapshotResponse").info
    check(sn.kind == 3 and dict(sn.labels) == {"sl": "sv"}, "snapshot: %s" % sn)
    c = g("containers.v1.Containers", "Get", m("hullbay.services.containers.v1.GetContainerRequest")(id="good-ctr"),
          "hullbay.services.containers.v1.GetContainerResponse").container
    check(c.runtime.name == "io.hullbay.runc.v2" and dict(c.labels) == {"cl": "cv"}, "container: %s" % c)
    s = g("sandbox.v1.Store", "Get", m("hullbay.services.sandbox.v1.StoreGetRequest")(sandbox_id="good-sb"),
          "hullbay.services.sandbox.v1.StoreGetResponse").sandbox
    check(s.sandboxer == "shim" and dict(s.labels) == {"bl": "bv"}, "sandbox: %s" % s)


# ---- the flood ------------------------------------------------------------

BIG = b"k" * (1 << 20)
STRINGS = [b"", b"a", b"\xff\xfe\xfd", b"a\x00b", b"../../../../etc/passwd", b"/", b"..", b"a/b", b"%s%n%x",
           "\u00e9\u4e2d".encode() * 50, b"x" * 5000, b"sha256:", b"sha256:zz", b"sha256:" + b"0" * 64,
           b"sha512:" + b"g" * 128, b"md5:d41d8cd98f00b204e9800998ecf8427e", b"labels.\"x\"==", b"((", b"id~=[",
           b"name==\"", b"*", b" ", b"\n", b"flood-1", b"overlayfs", b"labels", b"labels.", b"runtime",
           b"mkdir/bind", b"bind", b"tmpfs"]
# No runtime name the daemon knows is among them: no request of the flood
# starts a shim, which would outlive the test.
TYPE_URLS = [b"", b"garbage", b"types.hullbay.io/opencontainers/runtime-spec/1/Spec", b"type.googleapis.com/x",
             b"hullbay.types.transfer.ImageStore", b"hullbay.types.transfer.OCIRegistry", b"google.protobuf.Any",
             b"hullbay.services.tasks.v1.CreateTaskRequest"]
NAMESPACES = [None, "", "flood", "flood-2", "a" * 200, "-bad", "x y", "a..b", "%2e%2e"]


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def tag(num, wt):
    return varint((num << 3) | wt)


def ld(num, b):
    return tag(num, 2) + varint(len(b)) + b


def bad_string(rng, text=True):
    """A bad value; for a string field mostly UTF-8, since a request with
    invalid UTF-8 in one is refused before any service sees it."""
    if rng.random() < 0.03:
        return BIG
    if rng.random() < (0.02 if text else 0.3):
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
    v = rng.choice(STRINGS)
    if text and rng.random() < 0.9:
        v = v.decode("utf-8", "replace").encode()
    return v


def encode(desc, rng, depth=0):
    """Wire bytes of a message of type desc, each field sometimes set badly."""
    if desc.full_name == "google.protobuf.Any":
        return ld(1, rng.choice(TYPE_URLS)) + ld(2, bad_string(rng) if rng.random() < 0.5 else b"{\"x\":")
    out = b""
    for f in desc.fields:
        if rng.random() < 0.35:
            continue
        n = rng.randrange(1, 4) if f.label == FD.LABEL_REPEATED else 1
        for _ in range(n):
            out += encode_field(f, rng, depth)
    return out


def encode_field(f, rng, depth):
    t = f.type
    if t == FD.TYPE_MESSAGE:
        if depth >= 4:
            return b""
        return ld(f.number, encode(f.message_type, rng, depth + 1))
    if t in (FD.TYPE_STRING, FD.TYPE_BYTES):
        return ld(f.number, bad_string(rng, t == FD.TYPE_STRING))
    if t in (FD.TYPE_DOUBLE, FD.TYPE_FIXED64, FD.TYPE_SFIXED64):
        return tag(f.number, 1) + bytes(rng.randrange(256) for _ in range(8))
    if t in (FD.TYPE_FLOAT, FD.TYPE_FIXED32, FD.TYPE_SFIXED32):
        return tag(f.number, 5) + bytes(rng.randrange(256) for _ in range(4))
    return tag(f.number, 0) + varint(rng.choice([0, 1, 2, 7, -1, 1 << 31, (1 << 63) - 1, 1 << 40, 600]))


def flood(sock, pool, fds, seconds):
    ms = methods(pool, fds)
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    codes, unknown, calls = {}, {}, [0]
    chans = [grpc.insecure_channel("unix://" + sock, options=[("grpc.max_receive_message_length", 64 << 20)])
             for _ in range(4)]
    ident = lambda b: b  # noqa: E731

    def worker(i):
        rng = random.Random(i)
        ch = chans[i % len(chans)]
        while time.monotonic() < deadline:
            svc, m = rng.choice(ms)
            path = "/%s/%s" % (svc, m.name)
            md = []
            ns = rng.choice(NAMESPACES)
            if ns is not None:
                md.append(("hullbay-namespace", ns))
            if rng.random() < 0.2:
                md.append(("hullbay-lease", rng.choice(["", "nope", "good-lease-not", "l" * 3000])))
            reqs = [encode(m.input_type, rng) for _ in range(rng.randrange(1, 4))]
            try:
                if m.client_streaming:
                    call = (ch.stream_stream if m.server_streaming else ch.stream_unary)(
                        path, request_serializer=ident, response_deserializer=ident)
                    r = call(iter(reqs), metadata=md, timeout=3)
                else:
                    call = (ch.unary_stream if m.server_streaming else ch.unary_unary)(
                        path, request_serializer=ident, response_deserializer=ident)
                    r = call(reqs[0], metadata=md, timeout=3)
                if m.server_streaming:
                    for k, _ in enumerate(r):
                        if k > 20:
                            r.cancel()
                            break
                code = "OK"
            except grpc.RpcError as e:
                code = e.code().name
                # A request that does not parse is grpc's own INTERNAL answer.
                if e.code() == grpc.StatusCode.UNKNOWN or (e.code() == grpc.StatusCode.INTERNAL
                                                           and "error unmarshalling" not in (e.details() or "")):
                    with lock:
                        unknown.setdefault((code, path), set()).add((e.details() or "")[:120])
            with lock:
                codes[code] = codes.get(code, 0) + 1
                calls[0] += 1

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(seconds + 60)
        check(not t.is_alive(), "a flood thread did not end")
    for c in chans:
        c.close()
    print("calls %d over %d methods: %s" % (calls[0], len(ms), sorted(codes.items())), file=sys.stderr)
    # Reported, not failed: the kinds other services give malformed input.
    for (code, path), texts in sorted(unknown.items()):
        print("%s %s: %s" % (code, path, sorted(texts)[:3]), file=sys.stderr)
    check(codes.get("UNAVAILABLE", 0) == 0, "the daemon stopped answering: %d UNAVAILABLE" % codes.get("UNAVAILABLE", 0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("phase", choices=["seed", "flood", "verify"])
    ap.add_argument("seconds", nargs="?", type=float, default=30)
    a = ap.parse_args()
    pool, fds, msg = load_pool(a.descriptors)
    g = Good(a.socket, msg)
    try:
        if a.phase == "seed":
            seed(g, msg)
        elif a.phase == "flood":
            flood(a.socket, pool, fds, a.seconds)
            g("version.v1.Version", "Version", msg("google.protobuf.Empty")(),
              "hullbay.services.version.v1.VersionResponse", md=())
            verify(g, msg)
        else:
            verify(g, msg)
    except grpc.RpcError as e:
        check(False, "%s: %s" % (e.code().name, (e.details() or "")[:300]))
    finally:
        g.ch.close()
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
