#!/usr/bin/python3
"""The transfer and streaming services of the real daemon under abuse, with
Python's grpcio: streams with two readers, broken reads, archives that lie,
clients that stop, load, and oversized files.

Usage: hostile_client.py --descriptors API_DESC --socket SOCKET --images DIR --pid PID SCENARIO
It shares the protocol helpers of transfer_client.py (same directory). DIR
holds the images of tests/imagearchive/make_images.sh; PID is the daemon's.

Scenarios (each prints "ok" when every check passed):
  readers     two Transfers reading one stream, and an echo naming one
              stream twice: one reader, a clear error, the daemon serves on
  oversize    a Data message over the receive limit right after a whole
              tar entry fails the import every time, saying so
  lying       OCI archives whose blobs are missing, links, other bytes or
              named by invalid digests record no image
  tail        an archive followed by an open stream, or by more data: the
              import returns once the archive is read
  load        8 clients importing archives that share paths and layers in
              one namespace for 20 s: no error
  abandoned   imports on streams never written, and exports to a client
              that grants no window, with a 2 s deadline: threads and
              leases come back
  bounds      index.json and manifest.json over 20 MiB, and an archive of
              more blobs than any walk may visit: refused at the first one
              over, the rest unread, no image recorded
  counted     what the blob bound counts: a docker archive of 4,000 layers
              in 40 images imports, a list naming more blobs than the bound
              is refused wherever it comes, files that are no blobs are
              bounded apart
"""
import argparse
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import threading
import time

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfer_client as tc  # noqa: E402

check = tc.check
GRANT = tc.GRANT
CHUNK = tc.CHUNK

MT_INDEX = "application/vnd.oci.image.index.v1+json"
MT_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
MT_CONFIG = "application/vnd.oci.image.config.v1+json"
MT_LAYER = "application/vnd.oci.image.layer.v1.tar"
LIMIT = 20 << 20


class KeepOpen:
    """A stream whose close does nothing: the client keeps its side open."""

    def __init__(self, s):
        self.s = s

    def send(self, a):
        self.s.send(a)

    def recv(self):
        return self.s.recv()

    def close(self):
        pass

    def cancel(self):
        self.s.cancel()


def tar_bytes(entries):
    """A tar of (name, kind, value): kind "file" (value: bytes), "symlink" or
    "hardlink" (value: the link target)."""
    bio = io.BytesIO()
    with tarfile.open(fileobj=bio, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, kind, val in entries:
            ti = tarfile.TarInfo(name)
            ti.mtime = 0
            if kind == "file":
                ti.size = len(val)
                t.addfile(ti, io.BytesIO(val))
            else:
                ti.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                ti.linkname = val
                t.addfile(ti)
    return bio.getvalue()


def sha(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()


def oci_image(salt):
    """The blobs of a one-layer OCI image unique to `salt`: (index.json
    bytes, {name: bytes}, layer digest, config digest, manifest digest)."""
    layer = tar_bytes([("hello.txt", "file", ("hello " + salt).encode())])
    config = json.dumps({"architecture": "amd64", "os": "linux",
                         "rootfs": {"type": "layers", "diff_ids": [sha(layer)]}}).encode()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": MT_MANIFEST,
                           "config": {"mediaType": MT_CONFIG, "digest": sha(config), "size": len(config)},
                           "layers": [{"mediaType": MT_LAYER, "digest": sha(layer), "size": len(layer)}]}).encode()
    index = json.dumps({"schemaVersion": 2, "mediaType": MT_INDEX,
                        "manifests": [{"mediaType": MT_MANIFEST, "digest": sha(manifest), "size": len(manifest),
                                       "annotations": {"org.opencontainers.image.ref.name": "v1"}}]}).encode()
    blobs = {sha(b): b for b in (layer, config, manifest)}
    return index, blobs, sha(layer), sha(config), sha(manifest)


def layout(index, blobs, extra=()):
    """The tar of an OCI layout: oci-layout, index.json, the blobs (digest ->
    bytes, or (kind, value) for a link or other bytes) and extra entries."""
    entries = [("oci-layout", "file", b'{"imageLayoutVersion":"1.0.0"}'), ("index.json", "file", index)]
    for d, b in blobs.items():
        name = "blobs/" + d.replace(":", "/")
        if isinstance(b, tuple):
            entries.append((name, b[0], b[1]))
        else:
            entries.append((name, "file", b))
    entries.extend(extra)
    return tar_bytes(entries)


def send_import(c, data, dst, keep_open=False, timeout=300, md=tc.NS):
    """Imports `data` through a new stream; (code, details, seconds)."""
    return import_counted(c, data, dst, keep_open, timeout, md)[:3]


def import_counted(c, data, dst, keep_open=False, timeout=300, md=tc.NS):
    """Imports `data` through a new stream; (code, details, seconds, bytes
    sent). The sender keeps within the windows the daemon grants, which
    cover what it read and what its stream buffers hold."""
    sid = c.new_id("import")
    s = c.stream(sid, md)
    snd = tc.Sender(c, KeepOpen(s) if keep_open else s, data)
    start = time.monotonic()
    try:
        c.transfer(c.import_stream(sid), dst, md=md, timeout=timeout)
        res = ("OK", "")
    except grpc.RpcError as e:
        res = (e.code().name, e.details())
    took = time.monotonic() - start
    if keep_open:
        s.cancel()
    snd.join()
    return res[0], res[1], took, snd.sent


def daemon_answers(c, what):
    try:
        c.images()
        return check(True, what)
    except grpc.RpcError as e:
        return check(False, "%s: the daemon does not answer: %s" % (what, e.code()))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def expiring(c):
    return [l.id for l in c.leases() if "hullbay.io/gc.expire" in l.labels]


# ---- scenarios ----

def scenario_readers(c, a):
    path = os.path.join(a.images, "amd64.tar")
    with open(path, "rb") as f:
        data = f.read()
    # Two Transfers whose import source is one stream: one reads it, the
    # other is refused at once, naming the stream.
    for n in range(3):
        sid = c.new_id("import")
        s = c.stream(sid)
        dsts = [c.image_store(name="readers.test/two:%d-%d" % (n, i)) for i in range(2)]
        futs = [c.transfer_async(c.import_stream(sid), d, timeout=120) for d in dsts]
        snd = tc.Sender(c, s, data)
        res = []
        for f in futs:
            try:
                f.result(timeout=120)
                res.append(("OK", ""))
            except grpc.RpcError as e:
                res.append((e.code().name, e.details()))
        snd.join()
        codes = sorted(r[0] for r in res)
        check(codes == ["FAILED_PRECONDITION", "OK"], "two readers of one stream: %s" % (res,))
        refused = [r for r in res if r[0] == "FAILED_PRECONDITION"]
        check(refused and sid in refused[0][1] and "already being read" in refused[0][1],
              "the refusal names the stream: %s" % (refused,))
        if not daemon_answers(c, "after two readers (round %d)" % n):
            return
    # One echo naming the same stream as import source and export
    # destination.
    for n in range(3):
        sid = c.new_id("echo")
        s = c.stream(sid)
        snd = tc.Sender(c, s, os.urandom(100000))
        res = tc.code_of(lambda: c.transfer(c.import_stream(sid), c.export_stream(sid), timeout=60))
        check(res[0] == "FAILED_PRECONDITION" and sid in res[1], "echo on one stream: %s" % (res,))
        s.cancel()
        snd.join()
        if not daemon_answers(c, "after an echo on one stream (round %d)" % n):
            return
    # The daemon still imports.
    r = send_import(c, data, c.image_store(name="readers.test/after:1"))
    check(r[0] == "OK", "an import afterwards: %s" % (r,))
    check("readers.test/after:1" in c.images(), "the import afterwards is recorded")


def first_entry_end(data):
    """The offset right after the first regular file of a tar."""
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        for m in t:
            if m.isfile():
                return m.offset_data + ((m.size + 511) // 512) * 512
    raise RuntimeError("no file")


def scenario_oversize(c, a):
    Data = c.msg("hullbay.types.transfer.Data")
    for arch in ("multi.tar", "amd64.tar"):
        with open(os.path.join(a.images, arch), "rb") as f:
            data = f.read()
        cut = first_entry_end(data)
        before = set(c.images())
        for n in range(8):
            sid = c.new_id("import")
            s = c.stream(sid)
            # The daemon's receiver takes 32 payloads before it waits: the head
            # goes out in chunks without waiting for windows.
            for off in range(0, cut, CHUNK):
                s.send(c.any(Data(data=data[off:min(cut, off + CHUNK)])))
            s.send(c.any(Data(data=b"\0" * (LIMIT))))
            s.close()
            res = tc.code_of(lambda: c.transfer(c.import_stream(sid), c.image_store(name="big.test/x:%d" % n),
                                                timeout=120))
            check(res[0] != "OK" and "larger than max" in res[1],
                  "%s: a message over the limit fails the import (try %d): %s" % (arch, n, res))
            s.cancel()
        check(set(c.images()) == before, "%s: no image recorded: %s" % (arch, sorted(set(c.images()) - before)))
    daemon_answers(c, "after oversized messages")


def scenario_lying(c, a):
    dst = lambda n: c.image_store(name="lying.test/img:%s" % n)  # noqa: E731
    rows = []

    def row(name, build, want_code, want_text):
        rows.append((name, build, want_code, want_text))

    def missing(which):
        def build(salt):
            index, blobs, l, cf, m = oci_image(salt)
            gone = {"layer": l, "config": cf}[which]
            del blobs[gone]
            return layout(index, blobs), gone
        return build

    def linked(kind):
        def build(salt):
            index, blobs, l, cf, m = oci_image(salt)
            blobs[l] = (kind, "/etc/passwd")
            return layout(index, blobs), l
        return build

    def other_bytes(salt):
        index, blobs, l, cf, m = oci_image(salt)
        blobs[l] = b"not the layer " + salt.encode()
        return layout(index, blobs), l

    def wrong_size(salt):
        index, blobs, l, cf, m = oci_image(salt)
        man = json.loads(blobs[m])
        man["layers"][0]["size"] += 1
        mb = json.dumps(man).encode()
        del blobs[m]
        blobs[sha(mb)] = mb
        idx = json.loads(index)
        idx["manifests"][0].update(digest=sha(mb), size=len(mb))
        return layout(json.dumps(idx).encode(), blobs), l

    def bad_digest(where):
        def build(salt):
            index, blobs, l, cf, m = oci_image(salt)
            bad = "../../../../etc/passwd"
            if where == "layer":
                man = json.loads(blobs[m])
                man["layers"][0]["digest"] = bad
                mb = json.dumps(man).encode()
                del blobs[m]
                blobs[sha(mb)] = mb
                idx = json.loads(index)
                idx["manifests"][0].update(digest=sha(mb), size=len(mb))
                index = json.dumps(idx).encode()
            else:
                idx = json.loads(index)
                idx["manifests"][0]["digest"] = bad
                index = json.dumps(idx).encode()
            return layout(index, blobs), bad
        return build

    row("a missing layer", missing("layer"), "INVALID_ARGUMENT", "missing")
    row("a missing config", missing("config"), "INVALID_ARGUMENT", "missing")
    row("a layer that is a symbolic link to a host file", linked("symlink"), "INVALID_ARGUMENT", "missing")
    row("a layer that is a hard link to a host file", linked("hardlink"), "INVALID_ARGUMENT", "missing")
    row("a layer whose bytes are not its digest's", other_bytes, "INVALID_ARGUMENT", "missing")
    row("a layer of another size than the manifest says", wrong_size, "INVALID_ARGUMENT", "size")
    row("a layer named by an invalid digest", bad_digest("layer"), "INVALID_ARGUMENT", "invalid digest")
    row("a manifest named by an invalid digest", bad_digest("manifest"), "INVALID_ARGUMENT", "invalid digest")
    for n, (name, build, want_code, want_text) in enumerate(rows):
        data, named = build("case-%d-%s" % (n, os.urandom(4).hex()))
        before = set(c.images())
        code, details, _ = send_import(c, data, dst(n), timeout=120)
        check(code == want_code and want_text in details and named in details,
              "%s: %s %r (want %s naming %s)" % (name, code, details, want_code, named))
        check(set(c.images()) == before, "%s: no image recorded: %s" % (name, sorted(set(c.images()) - before)))

    # The whole archive imports, and then one without its layer and config
    # does too: what the store held before counts.
    salt = "whole-" + os.urandom(4).hex()
    index, blobs, l, cf, m = oci_image(salt)
    code, details, _ = send_import(c, layout(index, blobs), dst("whole"))
    check(code == "OK", "a whole archive: %s %s" % (code, details))
    del blobs[l]
    del blobs[cf]
    code, details, _ = send_import(c, layout(index, blobs), dst("again"))
    check(code == "OK", "an archive whose layer and config are in the store already: %s %s" % (code, details))
    imgs = c.images()
    for n in ("whole", "again"):
        check("lying.test/img:%s" % n in imgs, "record %s (have %s)" % (n, sorted(imgs)))
    # The skopeo archive of a two-platform index still imports whole.
    with open(os.path.join(a.images, "multi.tar"), "rb") as f:
        code, details, _ = send_import(c, f.read(), dst("multi"))
    check(code == "OK", "the skopeo oci-archive: %s %s" % (code, details))
    daemon_answers(c, "after lying archives")


def scenario_tail(c, a):
    with open(os.path.join(a.images, "multi.tar"), "rb") as f:
        data = f.read()
    gz = gzip.compress(data)
    rows = [
        ("the whole archive, and the stream left open", data),
        ("the whole archive and 64 MiB more, the stream left open", data + os.urandom(1 << 20) * 64),
        ("a gzip archive, and the stream left open", gz),
        ("a gzip archive and 8 MiB more, the stream left open", gz + os.urandom(8 << 20)),
    ]
    for n, (name, payload) in enumerate(rows):
        code, details, took = send_import(c, payload, c.image_store(name="tail.test/x:%d" % n), keep_open=True,
                                          timeout=60)
        check(code == "OK", "%s: %s %s after %.1f s" % (name, code, details, took))
        check(took < 30, "%s: the import returns once the archive is read (%.1f s)" % (name, took))
        check("tail.test/x:%d" % n in c.images(), "%s: recorded" % name)
    daemon_answers(c, "after archives with tails")


def scenario_load(c, a):
    archives = []
    for name in ("multi.tar", "amd64.tar"):
        with open(os.path.join(a.images, name), "rb") as f:
            archives.append(f.read())
    # Small OCI layouts sharing their blobs and paths ("index.json", the
    # blobs), each with an index of its own: every import writes a new blob
    # from a file of the same path.
    index, blobs, l, cf, m = oci_image("shared")

    def archive(i, n):
        if n % 8 == 7:
            return archives[(i + n) % len(archives)]
        idx = json.loads(index)
        idx["annotations"] = {"load.test/import": "%d-%d" % (i, n)}
        return layout(json.dumps(idx).encode(), blobs)

    errors = []
    counts = [0] * 8
    stop = time.monotonic() + 20
    lock = threading.Lock()

    def client(i):
        cc = tc.Client(c.msg, a.socket)
        cc.counter = (i + 1) * 1000000  # stream identifiers of its own
        n = 0
        try:
            while time.monotonic() < stop:
                data = archive(i, n)
                code, details, _ = send_import(cc, data, cc.image_store(name="load.test/c%d:%d" % (i, n)),
                                               timeout=120)
                if code != "OK":
                    with lock:
                        errors.append((i, n, code, details))
                n += 1
                counts[i] = n
        finally:
            cc.ch.close()

    ts = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(300)
    check(not any(t.is_alive() for t in ts), "every client ends")
    check(errors == [], "%d of %d imports failed: %s" % (len(errors), sum(counts), errors[:5]))
    check(all(n > 0 for n in counts), "every client imported: %s" % counts)
    print("imports: %d" % sum(counts), file=sys.stderr)
    daemon_answers(c, "after the load")


def wait_back(c, pid, base, what):
    """Threads back to within a few of `base` and no temporary lease, within
    10 s."""
    end = time.monotonic() + 10
    while True:
        t, ls = threads(pid), expiring(c)
        if (t <= base + 2 and not ls) or time.monotonic() > end:
            break
        time.sleep(0.2)
    check(t <= base + 2, "%s: %d threads, %d before" % (what, t, base))
    check(ls == [], "%s: temporary leases left: %s" % (what, ls))


def end_at_deadline(futs, what):
    for f in futs:
        try:
            f.result(timeout=30)
            check(False, "%s succeeds" % what)
        except grpc.RpcError as e:
            check(e.code() == grpc.StatusCode.DEADLINE_EXCEEDED, "%s: %s" % (what, e.code()))


def scenario_abandoned(c, a):
    # A stored image to export.
    with open(os.path.join(a.images, "amd64.tar"), "rb") as f:
        code, details, _ = send_import(c, f.read(), c.image_store(name="abandoned.test/x:1"))
    check(code == "OK", "the image to export: %s %s" % (code, details))
    time.sleep(1)
    base = threads(a.pid)
    # Ten imports on streams nobody writes.
    streams = []
    futs = []
    for n in range(10):
        sid = c.new_id("import")
        s = c.stream(sid)
        streams.append(s)
        futs.append(c.transfer_async(c.import_stream(sid), c.image_store(name="abandoned.test/i:%d" % n),
                                     timeout=2))
    end_at_deadline(futs, "an import of nothing")
    wait_back(c, a.pid, base, "imports on streams never written")
    # Ten exports to a client that never grants window, then ten whose
    # client grants one window and reads no more.
    for grants in (0, 1):
        rcvs = []
        futs = []
        for n in range(10):
            sid = c.new_id("export")
            s = c.stream(sid)
            streams.append(s)
            rcvs.append(tc.Receiver(c, s, grants=grants))
            futs.append(c.transfer_async(c.image_store(name="abandoned.test/x:1"), c.export_stream(sid), timeout=2))
        end_at_deadline(futs, "an export without window")
        wait_back(c, a.pid, base, "exports with %d windows granted" % grants)
    for s in streams:
        s.cancel()
    daemon_answers(c, "after abandoned transfers")


def scenario_bounds(c, a):
    before = set(c.images())
    # An index.json over 20 MiB.
    big = json.dumps({"schemaVersion": 2, "manifests": [],
                      "annotations": {"pad": "x" * (LIMIT + 1024)}}).encode()
    data = tar_bytes([("oci-layout", "file", b'{"imageLayoutVersion":"1.0.0"}'), ("index.json", "file", big)])
    code, details, _ = send_import(c, data, c.image_store(name="bounds.test/index:1"), timeout=120)
    check(code == "INVALID_ARGUMENT" and str(LIMIT) in details and "index.json" in details,
          "an index.json over the limit: %s %.300s" % (code, details))
    # A manifest.json whose value does not end within 20 MiB.
    man = json.dumps([{"Config": "c.json", "RepoTags": ["x" * (LIMIT + 1024)], "Layers": []}]).encode()
    data = tar_bytes([("manifest.json", "file", man)])
    code, details, _ = send_import(c, data, c.image_store(name="bounds.test/manifest:1"), timeout=120)
    check(code == "INVALID_ARGUMENT" and str(LIMIT) in details and "manifest.json" in details,
          "a manifest.json over the limit: %s %.300s" % (code, details))
    # More blobs than a walk may visit, each one new to the store: refused
    # at the first one over, with the rest of the archive (16 MiB and more
    # blobs) unread.
    limit = 10000

    def blob(b):
        return ("blobs/sha256/" + hashlib.sha256(b).hexdigest(), "file", b)

    entries = [("oci-layout", "file", b'{"imageLayoutVersion":"1.0.0"}')]
    entries.extend(blob(b"%d" % i) for i in range(limit + 1))
    over = entries[-1][0]
    entries.append(blob(b"\0" * (16 << 20)))
    entries.extend(blob(b"%d" % i) for i in range(limit + 1, limit + 100))
    data = tar_bytes(entries)
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        at = t.getmember(over).offset
    code, details, took, sent = import_counted(c, data, c.image_store(name="bounds.test/many:1"), timeout=600)
    check(code == "RESOURCE_EXHAUSTED" and "too many descriptors (limit %d)" % limit in details,
          "an archive of %d blobs: %s %.300s" % (len(entries) - 1, code, details))
    # The daemon read up to the header of the blob over the bound, and
    # took no more than its stream buffers hold (about 1 MiB) past it.
    check(at + 512 <= sent < at + (8 << 20),
          "the archive is read up to the blob over the bound and no further: %d bytes of %d taken, that blob "
          "at %d" % (sent, len(data), at))
    print("many blobs refused after %.1f s, %d bytes of %d read" % (took, sent, len(data)), file=sys.stderr)
    check(set(c.images()) == before, "no image recorded: %s" % sorted(set(c.images()) - before))
    # An image whose archive holds as many files as the bound (index.json
    # and 9,999 blobs, the image's three among them) imports.
    index, blobs, l, cf, m = oci_image("bounds")
    for i in range(limit - 1 - len(blobs)):
        b = b"%d" % i
        blobs[sha(b)] = b
    code, details, _ = send_import(c, layout(index, blobs), c.image_store(name="bounds.test/limit:1"), timeout=600)
    check(code == "OK", "an archive of %d blobs and its index: %s %.300s" % (len(blobs), code, details))
    check("bounds.test/limit:1" in c.images(), "the image at the bound is recorded")
    daemon_answers(c, "after oversized archives")


def scenario_counted(c, a):
    """What the blob bound counts: files under "blobs/", and the configs and
    layers that "manifest.json" names, wherever the list comes in the tar."""
    limit = 10000
    ceiling = 3 * limit

    def tar_of(entries):
        # (name, bytes) for a file, (name, None) for a directory.
        bio = io.BytesIO()
        with tarfile.open(fileobj=bio, mode="w", format=tarfile.PAX_FORMAT) as t:
            for name, val in entries:
                ti = tarfile.TarInfo(name)
                ti.mtime = 0
                if val is None:
                    ti.type = tarfile.DIRTYPE
                    t.addfile(ti)
                else:
                    ti.size = len(val)
                    t.addfile(ti, io.BytesIO(val))
        return bio.getvalue()

    def tiny_layer(salt):
        # One header, one data block and the end marker.
        return tar_bytes([("f", "file", salt.encode())])[:2048]

    def docker_image(tag, layers, sidecars=("json", "VERSION"), flat=False):
        """The entries of one image as `docker save` writes them: a directory
        per layer holding "layer.tar" and its sidecars, and "<id>.json", the
        config; with `flat`, layers as "layers/<id>.tar" and no directory.
        (entries, manifest.json object)."""
        entries, paths, diff_ids = [], [], []
        for body in layers:
            lid = hashlib.sha256(body).hexdigest()
            diff_ids.append(sha(body))
            if flat:
                paths.append("layers/%s.tar" % lid)
                entries.append((paths[-1], body))
                continue
            entries.append((lid + "/", None))
            for side in sidecars:
                entries.append(("%s/%s" % (lid, side), b"1.0" if side == "VERSION" else b"{}"))
            paths.append(lid + "/layer.tar")
            entries.append((paths[-1], body))
        config = json.dumps({"architecture": tc.host_arch(), "os": "linux",
                             "rootfs": {"type": "layers", "diff_ids": diff_ids}}).encode()
        cname = hashlib.sha256(config).hexdigest() + ".json"
        entries.append((cname, config))
        return entries, {"Config": cname, "RepoTags": [tag], "Layers": paths}

    def docker_tar(images, manifest_first=False):
        """The tar of (entries, list entry) pairs: entries in byte order of
        their names as `docker save` writes them, so that "manifest.json"
        comes after every layer unless `manifest_first`. (bytes, entries in
        tar order)."""
        entries, listing = [], []
        for e, m in images:
            entries.extend(e)
            listing.append(m)
        man = ("manifest.json", json.dumps(listing).encode())
        entries.append(("repositories", b"{}"))
        entries.sort()
        entries = [man] + entries if manifest_first else sorted(entries + [man])
        return tar_of(entries), entries

    def offset_of(data, name):
        with tarfile.open(fileobj=io.BytesIO(data)) as t:
            return t.getmember(name).offset

    store = lambda p: c.image_store(refs=[{"name": p, "is_prefix": True}])  # noqa: E731
    before = set(c.images())

    # 4,000 layers in 40 images, three files to a layer: 12,000 files and
    # more before "manifest.json", far below what a walk may visit.
    images = [docker_image("count.test/docker:%d" % i, [tiny_layer("%d-%d" % (i, n)) for n in range(100)])
              for i in range(40)]
    data, entries = docker_tar(images)
    check(entries[-2][0] == "manifest.json" and len(entries) > 12000,
          "the list comes after the %d other entries" % (len(entries) - 1))
    code, details, took = send_import(c, data, store("count.test/docker"), timeout=600)
    check(code == "OK", "a docker archive of 4,000 layers in 40 images: %s %.300s" % (code, details))
    print("4,000 docker layers imported in %.1f s" % took, file=sys.stderr)
    imgs = c.images()
    got = sorted(n for n in imgs if n.startswith("count.test/docker:"))
    check(got == sorted("count.test/docker:%d" % i for i in range(40)), "40 images recorded: %s" % got)
    if "count.test/docker:7" in imgs:
        man = json.loads(c.read_blob(imgs["count.test/docker:7"].target.digest))
        check(len(man["layers"]) == 100, "an image's manifest lists its 100 layers: %d" % len(man["layers"]))
    before = set(c.images())

    # A list read first, naming one blob more than the bound (the config
    # and the layers), each layer with a "VERSION" beside it: refused before
    # the last layer is stored, the rest (16 MiB and more) unread.
    layers = [tiny_layer("first-%d" % n) for n in range(limit - 1)]
    img, m = docker_image("count.test/first:1", layers, sidecars=("VERSION",))
    over = tiny_layer("first-over")
    overname = hashlib.sha256(over).hexdigest() + "/layer.tar"
    m["Layers"].append(overname)
    rest = [(overname, over), ("zz-padding", os.urandom(16 << 20))]
    man = ("manifest.json", json.dumps([m]).encode())
    data = tar_of([man] + img + rest)
    at = offset_of(data, overname)
    code, details, took, sent = import_counted(c, data, store("count.test/first"), timeout=600)
    check(code == "RESOURCE_EXHAUSTED" and "more than %d blobs" % limit in details
          and "too many descriptors (limit %d)" % limit in details,
          "a list naming %d blobs, read first: %s %.300s" % (limit + 1, code, details))
    check(at + 512 <= sent < at + (8 << 20),
          "read up to the layer over the bound and no further: %d bytes of %d taken, that layer at %d"
          % (sent, len(data), at))

    # The same count when the list comes last: refused once it is read.
    img, m = docker_image("count.test/last:1", [tiny_layer("last-%d" % n) for n in range(limit + 1)], flat=True)
    data, _ = docker_tar([(img, m)])
    code, details, _ = send_import(c, data, store("count.test/last"), timeout=600)
    check(code == "RESOURCE_EXHAUSTED" and "more than %d blobs" % limit in details,
          "a list naming %d blobs, read last: %s %.300s" % (limit + 2, code, details))
    check(set(c.images()) == before, "no image recorded: %s" % sorted(set(c.images()) - before))

    # An OCI layout of exactly the bound's blobs, its "oci-layout" last and
    # files that are no blobs beside them: imports.
    index, blobs, l, cf, mf = oci_image("counted")
    for i in range(limit - len(blobs)):
        b = b"oci-%d" % i
        blobs[sha(b)] = b
    entries = [("index.json", index), ("README", b"not a blob"), ("repositories", b"{}")]
    entries += [("blobs/" + d.replace(":", "/"), b) for d, b in blobs.items()]
    entries.append(("oci-layout", b'{"imageLayoutVersion":"1.0.0"}'))
    code, details, _ = send_import(c, tar_of(entries), c.image_store(name="count.test/oci:1"), timeout=600)
    check(code == "OK", "an OCI layout of %d blobs and 3 other files: %s %.300s" % (len(blobs), code, details))
    check("count.test/oci:1" in c.images(), "the OCI image at the bound is recorded")
    before = set(c.images())
    # One blob more, still before "oci-layout": refused before it is stored.
    extra = b"oci-over"
    over = "blobs/" + sha(extra).replace(":", "/")
    data = tar_of(entries[:-1] + [(over, extra), ("zz-padding", os.urandom(16 << 20))] + entries[-1:])
    at = offset_of(data, over)
    code, details, _, sent = import_counted(c, data, c.image_store(name="count.test/oci:2"), timeout=600)
    check(code == "RESOURCE_EXHAUSTED" and "more than %d blobs" % limit in details
          and "too many descriptors (limit %d)" % limit in details,
          "an OCI layout of %d blobs: %s %.300s" % (limit + 1, code, details))
    check(at + 512 <= sent < at + (8 << 20),
          "read up to the blob over the bound and no further: %d bytes of %d taken, that blob at %d"
          % (sent, len(data), at))
    check(set(c.images()) == before, "no image recorded: %s" % sorted(set(c.images()) - before))

    # Files of no use are bounded too: one more than three for each blob a
    # walk may visit is refused before it is stored.
    entries = [("junk/%d" % i, b"%d" % i) for i in range(ceiling + 1)]
    entries.append(("zz-padding", os.urandom(16 << 20)))
    data = tar_of(entries)
    at = offset_of(data, "junk/%d" % ceiling)
    code, details, _, sent = import_counted(c, data, c.image_store(name="count.test/junk:1"), timeout=600)
    check(code == "RESOURCE_EXHAUSTED" and "more than %d files and links" % ceiling in details,
          "an archive of %d files: %s %.300s" % (ceiling + 2, code, details))
    check(at + 512 <= sent < at + (8 << 20),
          "read up to the file over the bound and no further: %d bytes of %d taken, that file at %d"
          % (sent, len(data), at))
    check(set(c.images()) == before, "no image recorded: %s" % sorted(set(c.images()) - before))
    daemon_answers(c, "after archives of many files")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("scenario")
    a = ap.parse_args()
    c = tc.Client(tc.load(a.descriptors), a.socket)
    scenarios = {"readers": scenario_readers, "oversize": scenario_oversize, "lying": scenario_lying,
                 "tail": scenario_tail, "load": scenario_load, "abandoned": scenario_abandoned,
                 "bounds": scenario_bounds}
    scenarios["counted"] = scenario_counted
    try:
        scenarios[a.scenario](c, a)
    finally:
        c.ch.close()
    if tc.failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
