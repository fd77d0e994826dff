"""Writes an image of many tiny layers into a registry's storage directory.

    many_layers.py STORAGE REPO:TAG LAYERS ARCH

Each layer is an uncompressed tar holding one file of its own, so every
layer has a digest of its own and the unpacked snapshots form one chain as
deep as the image has layers. The blobs, the repository's links and the tag
are written where docker-registry's filesystem driver keeps them (STORAGE is
its root directory), which takes a fraction of the time that some twenty
thousand uploads through its API take; the registry then serves them as it
serves what was pushed. The manifest's digest is printed.
"""
import hashlib
import io
import json
import os
import sys
import tarfile

storage, ref, count, arch = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
repo, tag = ref.rsplit(":", 1)
v2 = os.path.join(storage, "docker", "registry", "v2")
repo_dir = os.path.join(v2, "repositories", repo)


def layer(i):
    bio = io.BytesIO()
    with tarfile.open(fileobj=bio, mode="w", format=tarfile.USTAR_FORMAT) as t:
        data = b"%d\n" % i
        ti = tarfile.TarInfo("layer-%d" % i)
        ti.size = len(data)
        ti.mtime = 0
        t.addfile(ti, io.BytesIO(data))
    # One header, one data block and the end marker; tarfile pads further.
    return bio.getvalue()[:2048]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def put_blob(data, link_dir):
    hexd = hashlib.sha256(data).hexdigest()
    write(os.path.join(v2, "blobs", "sha256", hexd[:2], hexd, "data"), data)
    write(os.path.join(repo_dir, link_dir, "sha256", hexd, "link"), b"sha256:" + hexd.encode())
    return "sha256:" + hexd, len(data)


pushed = [put_blob(layer(i), "_layers") for i in range(count)]
config = json.dumps({
    "architecture": arch,
    "os": "linux",
    "config": {},
    "rootfs": {"type": "layers", "diff_ids": [d for d, _ in pushed]},
}).encode()
cdg, csize = put_blob(config, "_layers")
manifest = json.dumps({
    "schemaVersion": 2,
    "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": cdg, "size": csize},
    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": d, "size": s} for d, s in pushed],
}).encode()
mdg, _ = put_blob(manifest, os.path.join("_manifests", "revisions"))
mhex = mdg.split(":", 1)[1]
tag_dir = os.path.join(repo_dir, "_manifests", "tags", tag)
write(os.path.join(tag_dir, "current", "link"), mdg.encode())
write(os.path.join(tag_dir, "index", "sha256", mhex, "link"), mdg.encode())
print(mdg)
