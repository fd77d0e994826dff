#!/usr/bin/python3
"""Images moved between daemons on separate roots through the transfer
service, with Python's grpcio, the way users move them: an archive exported
by one daemon imported into another, for one platform or several.

Usage: two_daemons_client.py --descriptors API_DESC --socket SOCKET [--socket SOCKET ...] --images DIR SCENARIO
Each --socket is one daemon, fresh at the start, in the order the scenario
names them (A, B, C). It shares the protocol helpers of transfer_client.py
and hostile_client.py (same directory). DIR holds the images of
tests/imagearchive/make_images.sh (multi.tar: skopeo's oci-archive of a
two-platform index of a three-layer busybox image).

Scenarios (each prints "ok" when every check passed):
  exported    A imports multi.tar for every platform and exports it with
              the default options (the host platform only); B imports that
              archive for the host platform, unpacks it, and runc runs it.
              C imports multi.tar without the other platform's manifest
              for the host platform.
  faults      a table over one daemon: each blob below either platform's
              manifest absent, a link, other bytes or of another size,
              against each platform choice of the destination: refused,
              recording nothing, exactly when the choice reaches the blob
  nested      A imports multi.tar under a name (the record names the
              archive's index, which names the image's index) and exports
              it with the defaults, every platform and the other platform;
              skopeo reads the archives; B re-imports them for the host
              platform and finds the same manifest. Nested indexes that
              an import takes in are exported, however deep; past the
              walk's bound of descriptors the import refuses them.
The "exported" scenario runs inside the mount namespace of daemon B.
"""
import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_client as hc  # noqa: E402
import transfer_client as tc  # noqa: E402

check = tc.check
sha = hc.sha
MT_INDEX = hc.MT_INDEX
MT_MANIFEST = hc.MT_MANIFEST
MT_CONFIG = hc.MT_CONFIG
MT_LAYER = hc.MT_LAYER
HOST = tc.host_arch()
OTHER = "arm64" if HOST == "amd64" else "amd64"


def plat(arch):
    p = {"os": "linux", "architecture": arch}
    if arch == "arm64":
        p["variant"] = "v8"
    return p


def image_store(c, name="", refs=(), platforms=(), all_metadata=False, manifest_limit=0, unpack=False):
    """An ImageStore Any; `platforms` are architectures (linux)."""
    m = c.msg(tc.STORE_URL)(name=name, all_metadata=all_metadata, manifest_limit=manifest_limit)
    for r in refs:
        m.extra_references.add(**r)
    for a in platforms:
        m.platforms.add(**plat(a))
    if unpack:
        u = m.unpacks.add(snapshotter="overlayfs")
        u.platform.os = "linux"
        u.platform.architecture = HOST
    return c.any(m)


def export_to(c, src, path, platforms=(), all_platforms=False):
    sid = c.new_id("export")
    s = c.stream(sid)
    r = tc.Receiver(c, s)
    es = c.msg(tc.EXPORT_URL)(stream=sid, all_platforms=all_platforms)
    for a in platforms:
        es.platforms.add(**plat(a))
    res = tc.code_of(lambda: c.transfer(src, c.any(es)))
    check(r.join(), "the export stream ends")
    with open(path, "wb") as f:
        f.write(r.data)
    return res


def import_path(c, path, dst):
    with open(path, "rb") as f:
        return hc.send_import(c, f.read(), dst)[:2]


def members(path):
    """The regular files of a tar: name -> bytes."""
    out = {}
    with tarfile.open(path) as t:
        for m in t.getmembers():
            if m.isfile():
                out[m.name] = t.extractfile(m).read()
    return out


def blob_path(d):
    return "blobs/" + d.replace(":", "/")


def platform_manifests(read, index_digest):
    """Architecture -> manifest descriptor of the image's index."""
    idx = json.loads(read(index_digest))
    return {m["platform"]["architecture"]: m for m in idx["manifests"]}


def host_manifest_below(read, d):
    """The digest of the host platform's manifest reached from index `d`
    (through nested indexes, however deep; depth first in index order)."""
    stack = [json.loads(read(d))["manifests"]]
    while stack:
        if not stack[-1]:
            stack.pop()
            continue
        m = stack[-1].pop(0)
        p = m.get("platform")
        if p is not None and p.get("architecture") != HOST:
            continue
        if m["mediaType"] == MT_MANIFEST:
            return m["digest"]
        if m["mediaType"] == MT_INDEX:
            stack.append(json.loads(read(m["digest"]))["manifests"])
    return None


def skopeo(*args):
    return subprocess.run(["skopeo", "--insecure-policy"] + list(args), capture_output=True, text=True, timeout=120)


def run_busybox(c, work, diff_ids):
    """runc runs busybox from a view of the committed snapshots of `diff_ids`
    (this process is in the daemon's mount namespace)."""
    msg = c.msg
    sn = "hullbay.services.snapshots.v1."
    lease = "two-daemons-run"
    c.unary("/hullbay.services.leases.v1.Leases/Create", msg("hullbay.services.leases.v1.CreateRequest")(id=lease),
            "hullbay.services.leases.v1.CreateResponse")
    leased = tc.NS + (("hullbay-lease", lease),)
    view = c.unary("/hullbay.services.snapshots.v1.Snapshots/View",
                   msg(sn + "ViewSnapshotRequest")(snapshotter="overlayfs", key="two-daemons-run",
                                                   parent=tc.chain_id(diff_ids)),
                   sn + "ViewSnapshotResponse", md=leased).mounts
    bundle = os.path.join(work, "bundle")
    rootfs = os.path.join(bundle, "rootfs")
    os.makedirs(rootfs)
    lower = [o[len("lowerdir="):] for o in view[0].options if o.startswith("lowerdir=")]
    if not check(view[0].type == "overlay" and lower, "a view of the layers is an overlay: %s" % view[0].type):
        return
    # The view is read-only; runc makes its mount points, so the layers go
    # under a writable overlay on a tmpfs.
    scratch = os.path.join(work, "scratch")
    os.makedirs(scratch)
    tc.run(["mount", "-t", "tmpfs", "tmpfs", scratch])
    os.makedirs(os.path.join(scratch, "up"))
    os.makedirs(os.path.join(scratch, "wk"))
    tc.run(["mount", "-t", "overlay", "-o", "lowerdir=%s,upperdir=%s/up,workdir=%s/wk" % (lower[0], scratch, scratch),
            "overlay", rootfs])
    try:
        tc.run(["runc", "spec"], cwd=bundle)
        with open(os.path.join(bundle, "config.json")) as f:
            spec = json.load(f)
        spec["process"]["terminal"] = False
        spec["process"]["args"] = ["/bin/busybox", "sh", "-c", "/bin/busybox cat /opq/c /etc/two"]
        spec["root"] = {"path": "rootfs", "readonly": False}
        cid = "hullbay-two-daemons-%d" % os.getpid()
        spec["linux"]["cgroupsPath"] = "/" + cid
        with open(os.path.join(bundle, "config.json"), "w") as f:
            json.dump(spec, f)
        out = subprocess.run(["runc", "run", "--bundle", bundle, cid], capture_output=True, text=True, timeout=120)
        subprocess.run(["runc", "delete", "-f", cid], capture_output=True, timeout=60)
        check(out.returncode == 0 and out.stdout == "c\ntwo\n",
              "runc runs busybox of the imported image: %r %r" % (out.stdout, out.stderr))
    finally:
        subprocess.run(["umount", rootfs], capture_output=True, timeout=60)
        subprocess.run(["umount", scratch], capture_output=True, timeout=60)


def without(src, dst, names):
    """A copy of the tar `src` without the entries `names`."""
    with tarfile.open(src) as t, tarfile.open(dst, "w") as o:
        for m in t.getmembers():
            if m.name in names:
                continue
            o.addfile(m, t.extractfile(m) if m.isfile() else None)


# ---- scenarios ----

def scenario_exported(cs, images, work):
    a, b, fresh = cs
    multi = os.path.join(images, "multi.tar")
    refs = [{"name": "example.test/multi", "is_prefix": True}]
    res = import_path(a, multi, image_store(a, refs=refs))
    check(res == ("OK", ""), "A imports every platform of the oci-archive: %s" % (res,))
    rec = a.images().get("example.test/multi:multi")
    if not check(rec is not None and rec.target.media_type == MT_INDEX, "A records the image's index"):
        return
    index = rec.target.digest
    ms = platform_manifests(a.read_blob, index)
    host_m, other_m = ms[HOST]["digest"], ms[OTHER]["digest"]

    # The default export holds the host platform only, under an index that
    # names both.
    out = os.path.join(work, "host.tar")
    res = export_to(a, image_store(a, name="example.test/multi:multi"), out)
    check(res == ("OK", ""), "A exports with the default options: %s" % (res,))
    got = members(out)
    check(blob_path(index) in got and blob_path(host_m) in got and blob_path(other_m) not in got,
          "the export holds the index and the host platform's manifest only: %s" % sorted(got))

    # B imports it for the host platform and unpacks it; the image runs.
    res = import_path(b, out, image_store(b, refs=refs, platforms=[HOST], unpack=True))
    check(res == ("OK", ""), "B imports A's export for the host platform: %s" % (res,))
    rec = b.images().get("example.test/multi:multi")
    check(rec is not None and rec.target.digest == index, "B records the same index")
    manifest = json.loads(b.read_blob(host_m))
    config = json.loads(b.read_blob(manifest["config"]["digest"]))
    diff_ids = config["rootfs"]["diff_ids"]
    sn = "hullbay.services.snapshots.v1."
    for i in range(1, len(diff_ids) + 1):
        st = b.unary("/hullbay.services.snapshots.v1.Snapshots/Stat",
                     b.msg(sn + "StatSnapshotRequest")(snapshotter="overlayfs", key=tc.chain_id(diff_ids[:i])),
                     sn + "StatSnapshotResponse")
        check(st.info.kind == 3, "B committed layer %d (kind %d)" % (i, st.info.kind))
    run_busybox(b, work, diff_ids)

    # What B holds of the image exports again, and A's export of every
    # platform is refused by B for every platform, naming the manifest B
    # lacks: the check still reaches what the destination asks for.
    res = export_to(b, image_store(b, name="example.test/multi:multi"), os.path.join(work, "again.tar"))
    check(res == ("OK", ""), "B exports what it imported: %s" % (res,))
    before = set(b.images())
    res = import_path(b, out, image_store(b, name="example.test/every:1"))
    check(res[0] == "INVALID_ARGUMENT" and "missing" in res[1] and other_m in res[1],
          "B refuses the host-only archive for every platform: %s" % (res,))
    check(set(b.images()) == before, "the refused import records nothing")

    # skopeo's oci-archive without the other platform's manifest: a fresh
    # daemon refuses it for every platform and imports it for the host's.
    cut = os.path.join(work, "cut.tar")
    without(multi, cut, {blob_path(other_m)})
    res = import_path(fresh, cut, image_store(fresh, refs=refs))
    check(res[0] == "INVALID_ARGUMENT" and "missing" in res[1] and other_m in res[1],
          "the cut archive is refused for every platform: %s" % (res,))
    check(fresh.images() == {}, "nothing recorded: %s" % sorted(fresh.images()))
    res = import_path(fresh, cut, image_store(fresh, refs=refs, platforms=[HOST]))
    check(res == ("OK", ""), "the cut archive imports for linux/%s: %s" % (HOST, res))
    rec = fresh.images().get("example.test/multi:multi")
    check(rec is not None and rec.target.digest == index, "the fresh daemon records the index")


def fault_image(salt, fault=None):
    """A two-platform OCI archive unique to `salt`: index.json names the
    image's index, which names one manifest per platform, each with a config
    and a layer of its own. `fault` is (platform, blob, kind): platform
    "host" or "other", blob "manifest", "config" or "layer", kind "absent",
    "symlink", "hardlink", "other-bytes" or "size". Returns the archive and
    the digest of the faulty blob."""
    blobs = {}
    entries = []
    named = None
    for which, arch in (("host", HOST), ("other", OTHER)):
        bump = lambda blob: 1 if fault and fault[:2] == (which, blob) and fault[2] == "size" else 0  # noqa: E731
        layer = hc.tar_bytes([("%s.txt" % which, "file", ("%s %s" % (which, salt)).encode())])
        config = json.dumps({"architecture": arch, "os": "linux", "rootfs": {"type": "layers",
                                                                             "diff_ids": [sha(layer)]},
                             "config": {"Labels": {"salt": salt}}}).encode()
        manifest = json.dumps({"schemaVersion": 2, "mediaType": MT_MANIFEST,
                               "config": {"mediaType": MT_CONFIG, "digest": sha(config),
                                          "size": len(config) + bump("config")},
                               "layers": [{"mediaType": MT_LAYER, "digest": sha(layer),
                                           "size": len(layer) + bump("layer")}]}).encode()
        for blob, data in (("layer", layer), ("config", config), ("manifest", manifest)):
            blobs[sha(data)] = data
            if fault and fault[:2] == (which, blob):
                named = sha(data)
        entries.append({"mediaType": MT_MANIFEST, "digest": sha(manifest), "size": len(manifest) + bump("manifest"),
                        "platform": plat(arch)})
    index = json.dumps({"schemaVersion": 2, "mediaType": MT_INDEX, "manifests": entries}).encode()
    blobs[sha(index)] = index
    top = json.dumps({"schemaVersion": 2, "mediaType": MT_INDEX,
                      "manifests": [{"mediaType": MT_INDEX, "digest": sha(index), "size": len(index),
                                     "annotations": {"org.opencontainers.image.ref.name": "v1"}}]}).encode()
    if fault:
        kind = fault[2]
        if kind == "absent":
            del blobs[named]
        elif kind in ("symlink", "hardlink"):
            # To a file of the host, and to another blob of the archive.
            blobs[named] = (kind, "/etc/passwd" if kind == "symlink" else blob_path(sha(index)))
        elif kind == "other-bytes":
            blobs[named] = b"not the blob " + salt.encode()
    return hc.layout(top, blobs), named


def scenario_faults(cs, images, work):
    (c,) = cs
    # Which blobs each platform choice of the destination reaches: the
    # options of the ImageStore, and (platform, blob) -> reached.
    everything = {(p, b) for p in ("host", "other") for b in ("manifest", "config", "layer")}
    host_only = {("host", b) for b in ("manifest", "config", "layer")}
    other_only = {("other", b) for b in ("manifest", "config", "layer")}
    choices = [
        ("the host platform", dict(platforms=[HOST], unpack=True), host_only),
        ("the other platform", dict(platforms=[OTHER]), other_only),
        ("both platforms", dict(platforms=[HOST, OTHER]), everything),
        ("every platform (none named)", dict(), everything),
        ("both platforms, one manifest", dict(platforms=[HOST, OTHER], manifest_limit=1), host_only),
        ("the host platform with all metadata", dict(platforms=[HOST], all_metadata=True),
         everything - {("other", "layer")}),
    ]
    kinds = ["absent", "symlink", "hardlink", "other-bytes", "size"]
    rows = []
    for name, opts, reached in choices:
        rows.append((name, opts, reached, None))
        # Every kind of fault for the host platform's choice; for the others
        # a missing blob and a wrong size.
        for kind in (kinds if name == "the host platform" else ["absent", "size"]):
            for pos in sorted(everything):
                rows.append((name, opts, reached, pos + (kind,)))
    for n, (name, opts, reached, fault) in enumerate(rows):
        data, named = fault_image("row-%d-%s" % (n, os.urandom(4).hex()), fault)
        img = "faults.test/img:%d" % n
        before = set(c.images())
        code, details, _ = hc.send_import(c, data, image_store(c, name=img, **opts))
        what = "%s, %s" % (name, "no fault" if fault is None else "%s %s %s" % fault)
        if fault is not None and fault[:2] in reached:
            want = "size" if fault[2] == "size" else "missing"
            check(code == "INVALID_ARGUMENT" and want in details and named in details,
                  "%s: refused naming %s: %s %r" % (what, named, code, details))
            check(set(c.images()) == before, "%s: nothing recorded: %s" % (what, sorted(set(c.images()) - before)))
        else:
            check(code == "OK", "%s: imports: %s %r" % (what, code, details))
            check(img in c.images(), "%s: recorded" % what)


def nested_chain(salt, depth):
    """An OCI archive whose index.json names an index that names an index ...
    `depth` indexes in all above a host platform manifest (the platform only
    on the innermost entry)."""
    layer = hc.tar_bytes([("deep.txt", "file", salt.encode())])
    config = json.dumps({"architecture": HOST, "os": "linux",
                         "rootfs": {"type": "layers", "diff_ids": [sha(layer)]}}).encode()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": MT_MANIFEST,
                           "config": {"mediaType": MT_CONFIG, "digest": sha(config), "size": len(config)},
                           "layers": [{"mediaType": MT_LAYER, "digest": sha(layer), "size": len(layer)}]}).encode()
    blobs = {sha(b): b for b in (layer, config, manifest)}
    entry = {"mediaType": MT_MANIFEST, "digest": sha(manifest), "size": len(manifest), "platform": plat(HOST)}
    for _ in range(depth - 1):
        idx = json.dumps({"schemaVersion": 2, "mediaType": MT_INDEX, "manifests": [entry]}).encode()
        blobs[sha(idx)] = idx
        entry = {"mediaType": MT_INDEX, "digest": sha(idx), "size": len(idx)}
    top = json.dumps({"schemaVersion": 2, "mediaType": MT_INDEX, "manifests": [entry]}).encode()
    return hc.layout(top, blobs), sha(manifest)


def wide_index(salt, n):
    """An OCI archive whose index.json names an image index of a host
    platform manifest and `n` manifests of another platform, which the
    archive does not hold (the archive of one platform of a wide image)."""
    data, manifest = nested_chain(salt, 1)
    blobs = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        for m in t.getmembers():
            if m.isfile() and m.name.startswith("blobs/"):
                b = t.extractfile(m).read()
                blobs[sha(b)] = b
    mdesc = {"mediaType": MT_MANIFEST, "digest": manifest, "size": len(blobs[manifest]), "platform": plat(HOST)}
    absent = [{"mediaType": MT_MANIFEST, "digest": sha(b"absent %d %s" % (i, salt.encode())), "size": 100,
               "platform": {"os": "linux", "architecture": "s390x"}} for i in range(n)]
    idx = json.dumps({"schemaVersion": 2, "mediaType": MT_INDEX, "manifests": [mdesc] + absent}).encode()
    blobs[sha(idx)] = idx
    top = json.dumps({"schemaVersion": 2, "mediaType": MT_INDEX, "manifests": [
        {"mediaType": MT_INDEX, "digest": sha(idx), "size": len(idx)}]}).encode()
    return hc.layout(top, blobs), manifest


def scenario_nested(cs, images, work):
    a, b = cs
    multi = os.path.join(images, "multi.tar")
    name = "example.test/named:v1"
    res = import_path(a, multi, image_store(a, name=name))
    check(res == ("OK", ""), "A imports the oci-archive under a name: %s" % (res,))
    rec = a.images().get(name)
    if not check(rec is not None and rec.target.media_type == MT_INDEX, "the name is recorded on an index"):
        return
    top = json.loads(a.read_blob(rec.target.digest))
    check([m["mediaType"] for m in top["manifests"]] == [MT_INDEX], "the recorded index names an index: %s" % top)
    index = top["manifests"][0]["digest"]
    ms = platform_manifests(a.read_blob, index)
    host_m, other_m = ms[HOST]["digest"], ms[OTHER]["digest"]

    # The defaults, every platform, and the other platform by name.
    cases = [("default", {}, host_m, False), ("all", dict(all_platforms=True), host_m, True),
             ("other", dict(platforms=[OTHER]), other_m, False)]
    for label, opts, chosen, both in cases:
        out = os.path.join(work, "%s.tar" % label)
        res = export_to(a, image_store(a, name=name), out, **opts)
        if not check(res == ("OK", ""), "%s export of the named record: %s" % (label, res)):
            continue
        got = members(out)
        idx = json.loads(got["index.json"])
        check([m["digest"] for m in idx["manifests"]] == [rec.target.digest],
              "%s: index.json names the recorded index: %s" % (label, idx))
        mf = json.loads(got.get("manifest.json", "null"))
        want_config = json.loads(a.read_blob(chosen))["config"]["digest"]
        check(isinstance(mf, list) and len(mf) == 1 and mf[0]["Config"] == blob_path(want_config)
              and mf[0]["RepoTags"] == [name],
              "%s: manifest.json names the chosen platform's manifest: %s" % (label, mf))
        unchosen = other_m if chosen == host_m else host_m
        check(all(blob_path(d) in got for d in (rec.target.digest, index, chosen)),
              "%s: the archive holds both indexes and the chosen manifest" % label)
        check((blob_path(unchosen) in got) == both,
              "%s: the other manifest is %s" % (label, "written" if both else "left out"))
        for ref in ("oci-archive:" + out, "docker-archive:" + out):
            sk = skopeo("inspect", "--raw", ref)
            check(sk.returncode == 0, "%s: skopeo inspect --raw %s: %s" % (label, ref, sk.stderr))
        sk = skopeo("inspect", "--config", "docker-archive:" + out)
        check(sk.returncode == 0 and json.loads(sk.stdout or "{}").get("architecture") ==
              (HOST if chosen == host_m else OTHER), "%s: skopeo reads the chosen config: %s %s" %
              (label, sk.stdout[:200], sk.stderr))
        if label == "other":
            continue
        # B, fresh, re-imports for the host platform and reaches the same
        # manifest.
        again = "example.test/again:%s" % label
        res = import_path(b, out, image_store(b, name=again, platforms=[HOST]))
        check(res == ("OK", ""), "%s: B re-imports the export: %s" % (label, res))
        brec = b.images().get(again)
        if check(brec is not None, "%s: B records %s" % (label, again)):
            check(host_manifest_below(b.read_blob, brec.target.digest) == host_m,
                  "%s: B reaches the same host manifest" % label)

    # A platform the image does not have: the Part's not found.
    res = export_to(a, image_store(a, name=name), os.path.join(work, "none.tar"), platforms=["riscv64"])
    check(res[0] == "NOT_FOUND" and "no manifest found for platform" in res[1],
          "an export for a platform the image lacks: %s" % (res,))

    # Nesting: whatever nesting an import takes in is exported, down to the
    # host manifest below every level; a nesting past the walk's bound of
    # descriptors is refused by the import, recording nothing.
    for depth, ok in ((6, True), (40, True), (9998, False)):
        data, manifest = nested_chain("depth-%d-%s" % (depth, os.urandom(4).hex()), depth)
        deep = "example.test/deep:%d" % depth
        code, details, _ = hc.send_import(a, data, image_store(a, name=deep))
        if not ok:
            check(code == "RESOURCE_EXHAUSTED" and "too many descriptors (limit 10000)" in details,
                  "an archive of %d nested indexes is refused: %s %r" % (depth, code, details))
            check(deep not in a.images(), "the refused nesting of %d is not recorded" % depth)
            continue
        check(code == "OK", "an archive of %d nested indexes imports: %s %r" % (depth, code, details))
        out = os.path.join(work, "deep-%d.tar" % depth)
        res = export_to(a, image_store(a, name=deep), out)
        mf = json.loads(members(out).get("manifest.json", "null")) if res[0] == "OK" else None
        want = json.loads(a.read_blob(manifest))["config"]["digest"]
        if not check(res == ("OK", "") and mf and mf[0]["Config"] == blob_path(want),
                     "%d nested indexes export down to the manifest: %s %s" % (depth, res, mf)):
            continue
        # B takes the export in again for the host platform, to the same
        # manifest.
        res = import_path(b, out, image_store(b, name=deep, platforms=[HOST]))
        brec = b.images().get(deep)
        check(res == ("OK", "") and brec is not None and
              host_manifest_below(b.read_blob, brec.target.digest) == manifest,
              "%d nested indexes: B re-imports the export to the same manifest: %s" % (depth, res))

    # An image index of the host platform's manifest and more entries of
    # another platform than a walk may visit, which the archive does not
    # hold: the import for the host platform passes over them, and so does
    # the export.
    data, manifest = wide_index("wide-%s" % os.urandom(4).hex(), 10001)
    wide = "example.test/wide:1"
    code, details, _ = hc.send_import(a, data, image_store(a, name=wide, platforms=[HOST]))
    check(code == "OK" and wide in a.images(), "the wide index imports for the host: %s %r" % (code, details))
    out = os.path.join(work, "wide.tar")
    res = export_to(a, image_store(a, name=wide), out)
    mf = json.loads(members(out).get("manifest.json", "null")) if res[0] == "OK" else None
    want = json.loads(a.read_blob(manifest))["config"]["digest"]
    if check(res == ("OK", "") and mf and mf[0]["Config"] == blob_path(want),
             "the wide index exports its host manifest: %s %s" % (res, mf)):
        res = import_path(b, out, image_store(b, name=wide, platforms=[HOST]))
        brec = b.images().get(wide)
        check(res == ("OK", "") and brec is not None and
              host_manifest_below(b.read_blob, brec.target.digest) == manifest,
              "the wide index: B re-imports the export to the same manifest: %s" % (res,))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", action="append", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("scenario")
    a = ap.parse_args()
    msg = tc.load(a.descriptors)
    cs = [tc.Client(msg, s) for s in a.socket]
    work = tempfile.mkdtemp(prefix="hullbay-two-daemons-")
    try:
        {"exported": scenario_exported, "faults": scenario_faults,
         "nested": scenario_nested}[a.scenario](cs, a.images, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        for c in cs:
            c.ch.close()
    if tc.failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
