#!/usr/bin/python3
"""The transfer and streaming services of the real daemon, with Python's grpcio.

Usage: transfer_client.py --descriptors API_DESC --socket SOCKET --images DIR SCENARIO
The message classes come from the API's descriptor set, so the client shares
no code with the daemon. It speaks the byte-stream protocol itself: the
receiver grants windows of 65536 bytes, the sender sends Data messages of at
most 32768 bytes within them; a sender that fails sends a google.rpc.Status
before it closes. DIR holds the images of tests/imagearchive/make_images.sh
(multi.tar: a skopeo oci-archive of a two-platform index of a three-layer
busybox image; amd64.tar: a skopeo docker-archive of its amd64 image).

Scenarios (each prints "ok" when every check passed):
  main        import both archives with extra references and an unpack for
              the host platform; records, events, snapshots; runc runs
              busybox from a view; export, skopeo inspect, re-import; echo;
              tag
  errors      the error table of the transfer and streaming services
  streams     leased and unleased streams, and a receiver that withholds
              window updates
  deviation   an import whose client fails half-way (status, or cancel)
  leases      the temporary lease of an import
  malformed   Any values that do not decode as their type, in a transfer
              and as the options of an introspection plug-in info call:
              invalid argument with the decoding failure; a type URL no
              registry knows, and a pair no transferrer takes, keep their
              answers
The "main" scenario runs inside the daemon's mount namespace.
"""
import argparse
import hashlib
import json
import os
import platform
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import grpc
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../pyutil"))
from apicheck import load  # noqa: E402

failures = []
NSNAME = "e2e"
NS = (("hullbay-namespace", NSNAME),)
CHUNK = 32768
GRANT = 65536
STREAM = "/hullbay.services.streaming.v1.Streaming/Stream"
TRANSFER = "/hullbay.services.transfer.v1.Transfer/Transfer"
IMPORT_URL = "hullbay.types.transfer.ImageImportStream"
EXPORT_URL = "hullbay.types.transfer.ImageExportStream"
STORE_URL = "hullbay.types.transfer.ImageStore"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def host_arch():
    m = platform.machine()
    return {"x86_64": "amd64", "aarch64": "arm64"}.get(m, m)


def chain_id(ids):
    c = ids[0]
    for d in ids[1:]:
        c = "sha256:" + hashlib.sha256((c + " " + d).encode()).hexdigest()
    return c


class Client:
    def __init__(self, msg, sock):
        self.msg = msg
        self.ch = grpc.insecure_channel("unix://" + sock)
        self.counter = 0

    def any(self, m):
        a = self.msg("google.protobuf.Any")()
        a.type_url = m.DESCRIPTOR.full_name
        a.value = m.SerializeToString()
        return a

    def unary(self, method, req, resp, md=NS, timeout=120):
        f = self.ch.unary_unary(method, request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=self.msg(resp).FromString)
        return f(req, metadata=md, timeout=timeout)

    def future(self, method, req, resp, md=NS, timeout=120):
        f = self.ch.unary_unary(method, request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=self.msg(resp).FromString)
        return f.future(req, metadata=md, timeout=timeout)

    def new_id(self, prefix):
        self.counter += 1
        return "%s-%d-%d" % (prefix, os.getpid(), self.counter)

    def stream(self, sid, md=NS):
        return Stream(self, sid, md)

    def transfer(self, src, dst, progress="", md=NS, timeout=300):
        req = self.msg("hullbay.services.transfer.v1.TransferRequest")()
        req.source.CopyFrom(src)
        req.destination.CopyFrom(dst)
        req.options.progress_stream = progress
        return self.unary(TRANSFER, req, "google.protobuf.Empty", md=md, timeout=timeout)

    def transfer_async(self, src, dst, progress="", md=NS, timeout=300):
        req = self.msg("hullbay.services.transfer.v1.TransferRequest")()
        req.source.CopyFrom(src)
        req.destination.CopyFrom(dst)
        req.options.progress_stream = progress
        return self.future(TRANSFER, req, "google.protobuf.Empty", md=md, timeout=timeout)

    def images(self, md=NS):
        return {i.name: i for i in self.unary("/hullbay.services.images.v1.Images/List",
                                              self.msg("hullbay.services.images.v1.ListImagesRequest")(),
                                              "hullbay.services.images.v1.ListImagesResponse", md=md).images}

    def leases(self):
        return list(self.unary("/hullbay.services.leases.v1.Leases/List",
                               self.msg("hullbay.services.leases.v1.ListRequest")(),
                               "hullbay.services.leases.v1.ListResponse").leases)

    def read_blob(self, digest):
        f = self.ch.unary_stream("/hullbay.services.content.v1.Content/Read",
                                 request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=self.msg(
                                     "hullbay.services.content.v1.ReadContentResponse").FromString)
        req = self.msg("hullbay.services.content.v1.ReadContentRequest")(digest=digest)
        return b"".join(r.data for r in f(req, metadata=NS, timeout=60))

    def import_stream(self, sid, media_type=""):
        return self.any(self.msg(IMPORT_URL)(stream=sid, media_type=media_type))

    def export_stream(self, sid, **kw):
        return self.any(self.msg(EXPORT_URL)(stream=sid, **kw))

    def image_store(self, name="", refs=(), unpack=False):
        m = self.msg(STORE_URL)(name=name)
        for r in refs:
            m.extra_references.add(**r)
        if unpack:
            u = m.unpacks.add(snapshotter="overlayfs")
            u.platform.os = "linux"
            u.platform.architecture = host_arch()
        return self.any(m)


class Stream:
    """One call of the streaming service: the StreamInit handshake, then Any
    values both ways."""

    def __init__(self, c, sid, md):
        self.c = c
        self.id = sid
        self.q = queue.Queue()
        self.q.put(c.any(c.msg("hullbay.services.streaming.v1.StreamInit")(id=sid)))
        f = c.ch.stream_stream(STREAM, request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=c.msg("google.protobuf.Any").FromString)
        self.call = f(iter(self.q.get, None), metadata=md)
        next(self.call)  # the confirmation

    def send(self, a):
        self.q.put(a)

    def recv(self):
        """The next Any, or None at the end of the stream."""
        try:
            return next(self.call)
        except StopIteration:
            return None

    def close(self):
        self.q.put(None)

    def cancel(self):
        self.call.cancel()


def open_error(c, sid, md=NS):
    try:
        s = c.stream(sid, md)
        return s, None
    except grpc.RpcError as e:
        return None, e


class Sender:
    """Sends bytes on a stream within the windows the daemon grants. With
    `pause_at`, waits for `resume` once that many bytes went out; `fail_at`
    sends a status and closes there; `cancel_at` cancels the call there;
    `close_at` just closes there. `stray` first sends a WindowUpdate, which
    is no message for a receiver."""

    def __init__(self, c, s, data, pause_at=None, fail_at=None, cancel_at=None, close_at=None, stray=False):
        self.c, self.s, self.data = c, s, data
        self.close_at = close_at
        if stray:
            s.send(c.any(c.msg("hullbay.types.transfer.WindowUpdate")(update=GRANT)))
        self.window = 0
        self.cv = threading.Condition()
        self.ended = False
        self.sent = 0
        self.paused = threading.Event()
        self.resume = threading.Event()
        self.pause_at, self.fail_at, self.cancel_at = pause_at, fail_at, cancel_at
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.writer = threading.Thread(target=self._write, daemon=True)
        self.reader.start()
        self.writer.start()

    def _read(self):
        WindowUpdate = self.c.msg("hullbay.types.transfer.WindowUpdate")
        try:
            while True:
                a = self.s.recv()
                if a is None:
                    break
                if a.type_url == "hullbay.types.transfer.WindowUpdate":
                    u = WindowUpdate.FromString(a.value)
                    with self.cv:
                        self.window += u.update
                        self.cv.notify_all()
        except grpc.RpcError:
            pass
        with self.cv:
            self.ended = True
            self.cv.notify_all()

    def _write(self):
        Data = self.c.msg("hullbay.types.transfer.Data")
        off = 0
        while off < len(self.data):
            if self.pause_at is not None and off >= self.pause_at and not self.resume.is_set():
                self.paused.set()
                self.resume.wait()
            if self.fail_at is not None and off >= self.fail_at:
                st = self.c.msg("google.rpc.Status")(code=2, message="reading the archive failed")
                self.s.send(self.c.any(st))
                self.s.close()
                return
            if self.cancel_at is not None and off >= self.cancel_at:
                self.s.cancel()
                return
            if self.close_at is not None and off >= self.close_at:
                break
            with self.cv:
                while self.window <= 0 and not self.ended:
                    self.cv.wait()
                if self.ended:
                    return
                n = min(CHUNK, self.window, len(self.data) - off)
                self.window -= n
            self.s.send(self.c.any(Data(data=self.data[off:off + n])))
            off += n
            self.sent = off
        self.s.close()

    def join(self):
        self.writer.join(60)
        self.reader.join(60)


class Receiver:
    """Receives a byte stream: grants a window before each receive while its
    credit is below 65536 (or only `grants` windows in all, until
    grant_more). `stray` first sends a Data message, which is no message for
    a sender."""

    def __init__(self, c, s, grants=None, stray=False):
        self.c, self.s, self.grants = c, s, grants
        if stray:
            s.send(c.any(c.msg("hullbay.types.transfer.Data")(data=b"stray")))
        self.data = bytearray()
        self.chunks = []
        self.error = None
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        Data = self.c.msg("hullbay.types.transfer.Data")
        WindowUpdate = self.c.msg("hullbay.types.transfer.WindowUpdate")
        credit = 0
        granted = 0
        try:
            while True:
                if credit < GRANT and (self.grants is None or granted < self.grants):
                    self.s.send(self.c.any(WindowUpdate(update=GRANT)))
                    credit += GRANT
                    granted += 1
                a = self.s.recv()
                if a is None:
                    break
                if a.type_url == "hullbay.types.transfer.Data":
                    d = Data.FromString(a.value).data
                    self.data += d
                    self.chunks.append(len(d))
                    credit -= len(d)
                elif a.type_url == "google.rpc.Status":
                    self.error = self.c.msg("google.rpc.Status").FromString(a.value).message
        except grpc.RpcError as e:
            self.error = "rpc: %s" % e.code()
        self.s.close()

    def grant_more(self):
        """Grants one more window and lifts the limit on grants."""
        self.grants = None
        self.s.send(self.c.any(self.c.msg("hullbay.types.transfer.WindowUpdate")(update=GRANT)))

    def join(self, timeout=120):
        self.t.join(timeout)
        return not self.t.is_alive()


class Progress:
    def __init__(self, c, sid):
        self.c = c
        self.s = c.stream(sid)
        self.events = []
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        P = self.c.msg("hullbay.types.transfer.Progress")
        try:
            while True:
                a = self.s.recv()
                if a is None:
                    break
                p = P.FromString(a.value)
                self.events.append((p.event, p.name, p.desc.digest, list(p.parents), p.desc.media_type))
        except grpc.RpcError:
            pass

    def join(self):
        self.t.join(60)
        return not self.t.is_alive()


def code_of(fn):
    try:
        fn()
        return ("OK", "")
    except grpc.RpcError as e:
        return (e.code().name, e.details())


def import_file(c, path, dst, progress=None, md=NS, **sender_kw):
    sid = c.new_id("import")
    s = c.stream(sid, md)
    with open(path, "rb") as f:
        data = f.read()
    snd = Sender(c, s, data, **sender_kw)
    pid = ""
    if progress is not None:
        pid = progress.s.id
    try:
        c.transfer(c.import_stream(sid), dst, progress=pid, md=md)
        res = ("OK", "")
    except grpc.RpcError as e:
        res = (e.code().name, e.details())
    snd.join()
    return res


def export_images(c, src, path, **kw):
    sid = c.new_id("export")
    s = c.stream(sid)
    r = Receiver(c, s)
    res = code_of(lambda: c.transfer(src, c.export_stream(sid, **kw)))
    check(r.join(), "the export stream ends")
    with open(path, "wb") as f:
        f.write(r.data)
    return res, r


# ---- scenarios ----

def scenario_main(c, images, work):
    msg = c.msg
    # An OCI archive of a two-platform index, with two extra references and
    # an unpack for the host platform.
    prog = Progress(c, c.new_id("progress"))
    refs = [{"name": "example.test/multi", "is_prefix": True, "add_digest": True},
            {"name": "other.test/copy", "is_prefix": True, "allow_overwrite": True}]
    res = import_file(c, os.path.join(images, "multi.tar"), c.image_store(refs=refs, unpack=True), progress=prog)
    check(res == ("OK", ""), "import of the oci-archive: %s" % (res,))
    check(prog.join(), "the progress stream ends with the transfer")
    imgs = c.images()
    for n in ("example.test/multi:multi", "other.test/copy:multi"):
        check(n in imgs, "record %s (have %s)" % (n, sorted(imgs)))
    # The digest reference names the archive's own index and the image's.
    digest_names = [n for n in imgs if n.startswith("example.test/multi@sha256:")]
    check(len(digest_names) == 2, "two digest records: %s" % sorted(imgs))
    target = imgs.get("example.test/multi:multi")
    index_digest = target.target.digest if target else ""
    check(target is not None and target.target.media_type == "application/vnd.oci.image.index.v1+json",
          "the record names the index")
    check(target is not None and "io.hullbay.import.ref-source" not in target.target.annotations,
          "no import marker on the stored target")
    events = [e[0] for e in prog.events]
    check(events[:1] == ["Importing"] and events[-1:] == ["Completed import"], "import events: %s" % events)
    saved = [e[1] for e in prog.events if e[0] == "saved"]
    archive_index = [n for n in digest_names if n != "example.test/multi@" + index_digest]
    check(saved == archive_index + ["example.test/multi:multi", "example.test/multi@" + index_digest,
                                    "other.test/copy:multi"], "saved events in order: %s" % saved)

    # Committed overlayfs snapshots for the host platform's three layers.
    index = json.loads(c.read_blob(index_digest))
    mdesc = [m for m in index["manifests"] if m["platform"]["architecture"] == host_arch()][0]
    manifest = json.loads(c.read_blob(mdesc["digest"]))
    config = json.loads(c.read_blob(manifest["config"]["digest"]))
    diff_ids = config["rootfs"]["diff_ids"]
    check(len(diff_ids) == 3, "three layers")
    sn = "hullbay.services.snapshots.v1."
    for i in range(1, len(diff_ids) + 1):
        st = c.unary("/hullbay.services.snapshots.v1.Snapshots/Stat",
                     msg(sn + "StatSnapshotRequest")(snapshotter="overlayfs", key=chain_id(diff_ids[:i])),
                     sn + "StatSnapshotResponse")
        check(st.info.kind == 3, "layer %d committed (kind %d)" % (i, st.info.kind))

    # busybox from a view of the top.
    lease = "transfer-e2e-run"
    c.unary("/hullbay.services.leases.v1.Leases/Create", msg("hullbay.services.leases.v1.CreateRequest")(id=lease),
            "hullbay.services.leases.v1.CreateResponse")
    leased = NS + (("hullbay-lease", lease),)
    view = c.unary("/hullbay.services.snapshots.v1.Snapshots/View",
                   msg(sn + "ViewSnapshotRequest")(snapshotter="overlayfs", key="transfer-run",
                                                   parent=chain_id(diff_ids)),
                   sn + "ViewSnapshotResponse", md=leased).mounts
    bundle = os.path.join(work, "bundle")
    rootfs = os.path.join(bundle, "rootfs")
    os.makedirs(rootfs)
    # The view is read-only; runc makes its mount points, so the layers go
    # under a writable overlay on a tmpfs.
    m = view[0]
    check(m.type == "overlay", "a view of three layers is an overlay: %s" % m.type)
    lower = [o[len("lowerdir="):] for o in m.options if o.startswith("lowerdir=")]
    scratch = os.path.join(work, "scratch")
    os.makedirs(scratch)
    run(["mount", "-t", "tmpfs", "tmpfs", scratch])
    os.makedirs(os.path.join(scratch, "up"))
    os.makedirs(os.path.join(scratch, "wk"))
    run(["mount", "-t", "overlay", "-o", "lowerdir=%s,upperdir=%s/up,workdir=%s/wk" % (lower[0], scratch, scratch),
         "overlay", rootfs])
    try:
        run(["runc", "spec"], cwd=bundle)
        with open(os.path.join(bundle, "config.json")) as f:
            spec = json.load(f)
        spec["process"]["terminal"] = False
        spec["process"]["args"] = ["/bin/busybox", "sh", "-c",
                                   "/bin/busybox cat /opq/c /etc/two; /bin/busybox echo hello-from-busybox"]
        spec["root"] = {"path": "rootfs", "readonly": False}
        cid = "hullbay-transfer-e2e-%d" % os.getpid()
        spec["linux"]["cgroupsPath"] = "/" + cid
        with open(os.path.join(bundle, "config.json"), "w") as f:
            json.dump(spec, f)
        out = subprocess.run(["runc", "run", "--bundle", bundle, cid], capture_output=True, text=True, timeout=120)
        subprocess.run(["runc", "delete", "-f", cid], capture_output=True)
        check(out.returncode == 0 and out.stdout == "c\ntwo\nhello-from-busybox\n",
              "runc prints busybox's output: %r %r" % (out.stdout, out.stderr))
    finally:
        subprocess.run(["umount", rootfs], capture_output=True)
        subprocess.run(["umount", scratch], capture_output=True)

    # A docker archive, named from its own annotation under a prefix.
    res = import_file(c, os.path.join(images, "amd64.tar"),
                      c.image_store(refs=[{"name": "docker.io/library/busybox", "is_prefix": True}], unpack=True))
    check(res == ("OK", ""), "import of the docker-archive: %s" % (res,))
    imgs = c.images()
    check("docker.io/library/busybox:amd64" in imgs, "docker-archive record (have %s)" % sorted(imgs))

    # Export of the index record: skopeo reads it, and it re-imports to the
    # same digests.
    out = os.path.join(work, "export.tar")
    res, r = export_images(c, c.image_store(name="example.test/multi:multi"), out)
    check(res == ("OK", "") and r.error is None, "export: %s %s" % (res, r.error))
    check(max(r.chunks or [0]) <= CHUNK, "export chunks of at most 32768 bytes")
    sk = subprocess.run(["skopeo", "inspect", "--raw", "oci-archive:" + out], capture_output=True, text=True)
    check(sk.returncode == 0, "skopeo inspect accepts the export: %s" % sk.stderr)
    c.unary("/hullbay.services.images.v1.Images/Delete",
            msg("hullbay.services.images.v1.DeleteImageRequest")(name="example.test/multi:multi"),
            "google.protobuf.Empty")
    res = import_file(c, out, c.image_store(refs=[{"name": "example.test/multi", "is_prefix": True}]))
    check(res == ("OK", ""), "re-import: %s" % (res,))
    imgs = c.images()
    again = imgs.get("example.test/multi:multi")
    check(again is not None and again.target.digest == index_digest,
          "re-import gives the same index digest (%s)" % sorted(imgs))

    # Echo: the same bytes back.
    data = os.urandom(200000)
    isid, esid = c.new_id("import"), c.new_id("export")
    si, se = c.stream(isid), c.stream(esid)
    snd = Sender(c, si, data)
    rcv = Receiver(c, se)
    res = code_of(lambda: c.transfer(c.import_stream(isid), c.export_stream(esid)))
    snd.join()
    check(rcv.join(), "the echo stream ends")
    check(res == ("OK", "") and bytes(rcv.data) == data, "echo returns the same bytes: %s %d" % (res, len(rcv.data)))

    # Tag: a second name for a stored image.
    res = code_of(lambda: c.transfer(c.image_store(name="example.test/multi:multi"),
                                     c.image_store(name="example.test/tagged:v1")))
    check(res == ("OK", ""), "tag: %s" % (res,))
    imgs = c.images()
    check("example.test/tagged:v1" in imgs and imgs["example.test/tagged:v1"].target.digest == index_digest,
          "tag stores a second name")


def scenario_errors(c, images, work):
    code = grpc.StatusCode
    # A progress stream never opened: not found before the objects are
    # looked at (the source here would not even decode).
    bad = c.msg("google.protobuf.Any")(type_url="hullbay.types.transfer.ImageStore", value=b"\xff\xff")
    res = code_of(lambda: c.transfer(bad, bad, progress="progress-never-opened"))
    check(res[0] == "NOT_FOUND", "unknown progress stream: %s" % (res,))
    check(code_of(lambda: c.transfer(bad, bad))[0] != "NOT_FOUND", "the bad source fails otherwise")

    # A pair no transferrer takes: Unimplemented naming both type URLs.
    ref = c.any(c.msg("hullbay.types.transfer.ImageReference")(name="x"))
    res = code_of(lambda: c.transfer(ref, c.image_store(name="x")))
    check(res == ("UNIMPLEMENTED", "method Transfer not implemented for hullbay.types.transfer.ImageReference to "
                  "hullbay.types.transfer.ImageStore"), "unhandled pair: %s" % (res,))
    esid = c.new_id("export")
    se = c.stream(esid)
    isid = c.new_id("import")
    si = c.stream(isid)
    res = code_of(lambda: c.transfer(c.export_stream(esid), c.import_stream(isid)))
    check(res == ("UNIMPLEMENTED", "method Transfer not implemented for %s to %s" % (EXPORT_URL, IMPORT_URL)),
          "export stream to import stream: %s" % (res,))
    se.cancel()
    si.cancel()

    # An unregistered, undecodable Any type.
    nope = c.msg("google.protobuf.Any")(type_url="hullbay.types.transfer.Nope", value=b"")
    res = code_of(lambda: c.transfer(nope, c.image_store(name="x")))
    check(res[0] not in ("OK", "UNIMPLEMENTED"), "unregistered type: %s" % (res,))

    # A named stream the daemon does not know.
    res = code_of(lambda: c.transfer(c.import_stream("import-unknown"), c.image_store(name="x")))
    check(res[0] == "NOT_FOUND", "unknown import stream: %s" % (res,))

    # A duplicate stream identifier; the same in another namespace is fine.
    s1 = c.stream("dup-stream")
    _, err = open_error(c, "dup-stream")
    check(err is not None and err.code() == code.ALREADY_EXISTS, "duplicate identifier: %s" % err)
    s2, err = open_error(c, "dup-stream", md=(("hullbay-namespace", "other"),))
    check(err is None, "same identifier in another namespace: %s" % err)
    # Invisible from another namespace.
    res = code_of(lambda: c.transfer(ref, ref, progress="dup-stream", md=(("hullbay-namespace", "third"),)))
    check(res[0] == "NOT_FOUND", "stream of another namespace: %s" % (res,))
    # Tag of a missing image: the image store's not found.
    res = code_of(lambda: c.transfer(c.image_store(name="missing:1"), c.image_store(name="x:1")))
    check(res[0] == "NOT_FOUND", "tag of a missing image: %s" % (res,))
    s1.cancel()
    if s2:
        s2.cancel()


def scenario_malformed(c, images, work):
    Any = c.msg("google.protobuf.Any")
    spec_url = "types.hullbay.io/opencontainers/runtime-spec/1/Spec"
    proto_text = "proto: cannot parse invalid wire-format data for %s"
    # (what, type URL, bytes, code, message; a message ending in "*" is a prefix)
    bad = [
        ("store, cut field", STORE_URL, b"\x0a\xff\x01", "INVALID_ARGUMENT", proto_text % STORE_URL),
        ("registry, bad tag", "hullbay.types.transfer.OCIRegistry", b"\xff\xff", "INVALID_ARGUMENT",
         proto_text % "hullbay.types.transfer.OCIRegistry"),
        ("import stream, cut varint", IMPORT_URL, b"\x18\x80", "INVALID_ARGUMENT", proto_text % IMPORT_URL),
        ("export stream, cut bytes", EXPORT_URL, b"\x0a\x05ab", "INVALID_ARGUMENT", proto_text % EXPORT_URL),
        ("unregistered message", "hullbay.types.transfer.ImageReference", b"\x0a\x09x", "INVALID_ARGUMENT",
         proto_text % "hullbay.types.transfer.ImageReference"),
        ("JSON record, cut", spec_url, b"{", "INVALID_ARGUMENT", "json: *"),
        ("JSON record, wrong shape", spec_url, b"[]", "INVALID_ARGUMENT", "json: *"),
        ("unknown type URL", "hullbay.types.transfer.Nope", b"", "UNKNOWN",
         "type with url hullbay.types.transfer.Nope: not found"),
    ]

    def matches(res, want_code, want_msg):
        if res[0] != want_code:
            return False
        return res[1].startswith(want_msg[:-1]) if want_msg.endswith("*") else res[1] == want_msg

    good = c.image_store(name="x")
    for what, url, value, want_code, want_msg in bad:
        a = Any(type_url=url, value=value)
        for side, src, dst in (("source", a, good), ("destination", good, a)):
            res = code_of(lambda: c.transfer(src, dst))
            check(matches(res, want_code, want_msg), "transfer, %s as %s: %s, want %s %r" % (
                what, side, res, want_code, want_msg))
        info = c.msg("hullbay.services.introspection.v1.PluginInfoRequest")(type="io.hullbay.runtime.v2", id="task")
        info.options.CopyFrom(a)
        res = code_of(lambda: c.unary("/hullbay.services.introspection.v1.Introspection/PluginInfo", info,
                                      "hullbay.services.introspection.v1.PluginInfoResponse"))
        want = "failed to unmarshal plugin info Options: " + want_msg
        check(matches(res, want_code, want), "plugin info, %s: %s, want %s %r" % (what, res, want_code, want))
    # Values that decode keep their answers: a pair no transferrer takes, and
    # options the task runtime does not understand.
    ref = c.any(c.msg("hullbay.types.transfer.ImageReference")(name="x"))
    res = code_of(lambda: c.transfer(ref, good))
    check(res == ("UNIMPLEMENTED", "method Transfer not implemented for hullbay.types.transfer.ImageReference to "
                  "hullbay.types.transfer.ImageStore"), "transfer of a decodable pair: %s" % (res,))
    info = c.msg("hullbay.services.introspection.v1.PluginInfoRequest")(type="io.hullbay.runtime.v2", id="task")
    info.options.CopyFrom(ref)
    res = code_of(lambda: c.unary("/hullbay.services.introspection.v1.Introspection/PluginInfo", info,
                                  "hullbay.services.introspection.v1.PluginInfoResponse"))
    check(res[0] == "UNIMPLEMENTED", "plugin info with options of another type: %s" % (res,))


def scenario_streams(c, images, work):
    msg = c.msg
    # A leased stream goes with its lease: the client sees the end.
    lease = "stream-lease"
    c.unary("/hullbay.services.leases.v1.Leases/Create", msg("hullbay.services.leases.v1.CreateRequest")(id=lease),
            "hullbay.services.leases.v1.CreateResponse")
    s = c.stream("leased-stream", NS + (("hullbay-lease", lease),))
    got = []
    t = threading.Thread(target=lambda: got.append(s.recv()), daemon=True)
    t.start()
    c.unary("/hullbay.services.leases.v1.Leases/Delete", msg("hullbay.services.leases.v1.DeleteRequest")(id=lease,
                                                                                                      sync=True),
            "google.protobuf.Empty")
    t.join(30)
    check(not t.is_alive() and got == [None], "a leased stream ends with its lease: %s" % got)
    s.close()
    ref = c.any(c.msg("hullbay.types.transfer.ImageReference")(name="x"))
    res = code_of(lambda: c.transfer(ref, ref, progress="leased-stream"))
    check(res[0] == "NOT_FOUND", "the collected stream is gone: %s" % (res,))

    # An unleased stream survives a collection, and is gone when its call
    # ends.
    u = c.stream("unleased-stream")
    lease2 = "stream-lease-2"
    c.unary("/hullbay.services.leases.v1.Leases/Create", msg("hullbay.services.leases.v1.CreateRequest")(id=lease2),
            "hullbay.services.leases.v1.CreateResponse")
    c.unary("/hullbay.services.leases.v1.Leases/Delete", msg("hullbay.services.leases.v1.DeleteRequest")(id=lease2,
                                                                                                       sync=True),
            "google.protobuf.Empty")
    res = code_of(lambda: c.transfer(ref, ref, progress="unleased-stream"))
    check(res[0] == "UNIMPLEMENTED", "an unleased stream stays through a collection: %s" % (res,))
    u.cancel()
    gone = False
    for _ in range(100):
        if code_of(lambda: c.transfer(ref, ref, progress="unleased-stream"))[0] == "NOT_FOUND":
            gone = True
            break
        time.sleep(0.05)
    check(gone, "an unleased stream is gone when its call ends")
    # Its identifier is free again.
    again, err = open_error(c, "unleased-stream")
    check(err is None, "the identifier is free again: %s" % err)
    if again:
        again.cancel()

    # The byte-stream edges, through an echo: the daemon receives from the
    # Sender and writes to the Receiver. Each row: sender options, receiver
    # options, what happens once the receiver holds its one window ("grant"
    # more, or "go"), the result, and the bytes and Data sizes received.
    data = os.urandom(100000)
    rows = [
        ("an empty stream ends the receiving reader at once", dict(data=b""), {}, None, "OK", b"", []),
        ("a withheld window stops the writer at 65536 bytes; a new one lets the rest through",
         dict(data=data), dict(grants=1), "grant", "OK", data, [CHUNK, CHUNK, CHUNK, len(data) - 3 * CHUNK]),
        ("a withheld window, then the receiver goes: the echo fails",
         dict(data=os.urandom(300000)), dict(grants=1), "go", "failed", None, None),
        ("a WindowUpdate sent to the daemon's receiver is skipped", dict(data=data, stray=True), {}, None, "OK",
         data, None),
        ("a Data message sent to the daemon's writer is skipped", dict(data=data), dict(stray=True), None, "OK",
         data, None),
        ("a sender that closes half-way ends the data normally with what it sent",
         dict(data=data, close_at=CHUNK), {}, None, "OK", data[:CHUNK], [CHUNK]),
    ]
    for name, snd_kw, rcv_kw, then, want, want_data, want_chunks in rows:
        isid, esid = c.new_id("import"), c.new_id("export")
        si, se = c.stream(isid), c.stream(esid)
        snd = Sender(c, si, **snd_kw)
        rcv = Receiver(c, se, **rcv_kw)
        fut = c.transfer_async(c.import_stream(isid), c.export_stream(esid))
        if then is not None:
            for _ in range(100):
                if len(rcv.data) >= GRANT:
                    break
                time.sleep(0.05)
            time.sleep(0.3)
            check(len(rcv.data) == GRANT, "%s: %d bytes within the window" % (name, len(rcv.data)))
            check(rcv.chunks == [CHUNK, CHUNK], "%s: two chunks of 32768: %s" % (name, rcv.chunks))
            check(not fut.done(), "%s: the transfer waits for window" % name)
            if then == "grant":
                rcv.grant_more()
            else:
                se.cancel()
        try:
            fut.result(timeout=60)
            res = "OK"
        except grpc.RpcError:
            res = "failed"
        except grpc.FutureTimeoutError:
            res = "still running"
        check(res == want, "%s: the echo gives %s, want %s" % (name, res, want))
        if want == "OK":
            check(rcv.join() and rcv.error is None, "%s: the receiver ends cleanly: %r" % (name, rcv.error))
            check(bytes(rcv.data) == want_data, "%s: %d bytes received, want %d" % (name, len(rcv.data),
                                                                                   len(want_data)))
            if want_chunks is not None:
                check(rcv.chunks == want_chunks, "%s: chunks %s, want %s" % (name, rcv.chunks, want_chunks))
        else:
            si.cancel()
        snd.join()


def scenario_deviation(c, images, work):
    path = os.path.join(images, "amd64.tar")
    size = os.path.getsize(path)
    before = set(c.images())
    # Half the archive, then a status.
    res = import_file(c, path, c.image_store(refs=[{"name": "half.test/a", "is_prefix": True}]), fail_at=size // 2)
    check(res[0] == "UNKNOWN" and "reading the archive failed" in res[1], "a status fails the import: %s" % (res,))
    # Half the archive, then the call is cancelled.
    res = import_file(c, path, c.image_store(refs=[{"name": "half.test/b", "is_prefix": True}]),
                      cancel_at=size // 2)
    check(res[0] != "OK", "a cancelled stream fails the import: %s" % (res,))
    check(set(c.images()) == before, "no image stored: %s" % sorted(set(c.images()) - before))
    # A whole archive still imports afterwards.
    res = import_file(c, path, c.image_store(refs=[{"name": "half.test/c", "is_prefix": True}]))
    check(res == ("OK", ""), "a whole archive imports: %s" % (res,))


def scenario_leases(c, images, work):
    path = os.path.join(images, "amd64.tar")
    size = os.path.getsize(path)

    def expiring():
        return [l for l in c.leases() if "hullbay.io/gc.expire" in l.labels]

    for fail in (False, True):
        sid = c.new_id("import")
        s = c.stream(sid)
        with open(path, "rb") as f:
            data = f.read()
        snd = Sender(c, s, data, pause_at=size // 2, fail_at=(size * 3) // 4 if fail else None)
        fut = c.transfer_async(c.import_stream(sid), c.image_store(refs=[{"name": "lease.test/x",
                                                                          "is_prefix": True}]))
        check(snd.paused.wait(60), "the sender reaches its pause")
        # The daemon buffers some of what was sent, so the pause may come
        # before the import has started and taken its lease.
        during = expiring()
        for _ in range(200):
            if during:
                break
            time.sleep(0.05)
            during = expiring()
        check(len(during) == 1, "one temporary lease while the import waits: %d" % len(during))
        snd.resume.set()
        try:
            fut.result(timeout=120)
            check(not fail, "the import fails after a status")
        except grpc.RpcError as e:
            check(fail, "the import succeeds: %s" % e)
        snd.join()
        check(expiring() == [], "the temporary lease is gone after the import (failed: %s)" % fail)

    # A request with its own lease: no temporary lease.
    own = "own-lease"
    c.unary("/hullbay.services.leases.v1.Leases/Create", c.msg("hullbay.services.leases.v1.CreateRequest")(id=own),
            "hullbay.services.leases.v1.CreateResponse")
    md = NS + (("hullbay-lease", own),)
    sid = c.new_id("import")
    s = c.stream(sid, md)
    with open(path, "rb") as f:
        data = f.read()
    snd = Sender(c, s, data, pause_at=size // 2)
    fut = c.transfer_async(c.import_stream(sid), c.image_store(refs=[{"name": "lease.test/y", "is_prefix": True}]),
                           md=md)
    check(snd.paused.wait(60), "the sender reaches its pause")
    check([l.id for l in c.leases()] == [own], "only the request's own lease: %s" % [l.id for l in c.leases()])
    snd.resume.set()
    try:
        fut.result(timeout=120)
    except grpc.RpcError as e:
        check(False, "import under its own lease: %s" % e)
    snd.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("scenario")
    a = ap.parse_args()
    c = Client(load(a.descriptors), a.socket)
    work = tempfile.mkdtemp(prefix="hullbay-transfer-e2e-")
    try:
        {"main": scenario_main, "errors": scenario_errors, "streams": scenario_streams,
         "deviation": scenario_deviation, "leases": scenario_leases, "malformed": scenario_malformed}[a.scenario](c, a.images, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        c.ch.close()
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
