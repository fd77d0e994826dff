#!/usr/bin/python3
"""Writes an OCI layout whose image layers are EROFS images: layer 1 (busybox)
as "application/vnd.erofs.layer.v1", layer 2 (one file) as the same type
with "+zstd". Tag "erofs". Arguments: layout directory, architecture."""
import hashlib, json, os, shutil, subprocess, sys, tempfile

layout, arch = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp()
blobs = os.path.join(layout, "blobs", "sha256")
os.makedirs(blobs)


def put(data):
    d = hashlib.sha256(data).hexdigest()
    with open(os.path.join(blobs, d), "wb") as f:
        f.write(data)
    return "sha256:" + d


def erofs(tree):
    out = os.path.join(work, "img")
    if os.path.exists(out):
        os.remove(out)
    subprocess.check_call(["mkfs.erofs", "--quiet", "-T0", out, tree])
    with open(out, "rb") as f:
        return f.read()


t1 = os.path.join(work, "t1")
os.makedirs(os.path.join(t1, "bin"))
shutil.copy("/bin/busybox", os.path.join(t1, "bin", "busybox"))
t2 = os.path.join(work, "t2")
os.makedirs(os.path.join(t2, "etc"))
with open(os.path.join(t2, "etc", "second"), "w") as f:
    f.write("from the second layer\n")
l1 = erofs(t1)
l2 = erofs(t2)
l2z = subprocess.run(["zstd", "-q", "-c"], input=l2, stdout=subprocess.PIPE, check=True).stdout
layers = [
    {"mediaType": "application/vnd.erofs.layer.v1", "digest": put(l1), "size": len(l1)},
    {"mediaType": "application/vnd.erofs.layer.v1+zstd", "digest": put(l2z), "size": len(l2z)},
]
config = json.dumps({
    "architecture": arch, "os": "linux",
    "config": {"Entrypoint": ["/bin/busybox"]},
    "rootfs": {"type": "layers",
               "diff_ids": ["sha256:" + hashlib.sha256(l1).hexdigest(), "sha256:" + hashlib.sha256(l2).hexdigest()]},
}).encode()
manifest = json.dumps({
    "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": put(config), "size": len(config)},
    "layers": layers,
}).encode()
index = {"schemaVersion": 2, "manifests": [{
    "mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": put(manifest), "size": len(manifest),
    "annotations": {"org.opencontainers.image.ref.name": "erofs"}}]}
with open(os.path.join(layout, "index.json"), "w") as f:
    json.dump(index, f)
with open(os.path.join(layout, "oci-layout"), "w") as f:
    json.dump({"imageLayoutVersion": "1.0.0"}, f)
shutil.rmtree(work)
print(hashlib.sha256(l1).hexdigest(), hashlib.sha256(l2).hexdigest())
