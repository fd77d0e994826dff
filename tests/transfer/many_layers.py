"""Pushes an image of many tiny layers into a registry through its HTTP API.

    many_layers.py ADDR REPO:TAG LAYERS ARCH

Each layer is an uncompressed tar holding one file of its own, so every
layer has a digest of its own and the unpacked snapshots form one chain as
deep as the image has layers. Blobs go up from several connections at
once; the manifest's digest is printed.
"""
import hashlib
import http.client
import io
import json
import sys
import tarfile
import threading
from concurrent.futures import ThreadPoolExecutor

addr, ref, count, arch = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
repo, tag = ref.rsplit(":", 1)
host, port = addr.rsplit(":", 1)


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


local = threading.local()


def conn():
    if not hasattr(local, "c"):
        local.c = http.client.HTTPConnection(host, int(port), timeout=60)
    return local.c


def request(method, path, body=None, headers=None):
    for attempt in range(2):
        c = conn()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r, data
        except (http.client.HTTPException, OSError):
            c.close()
            del local.c
            if attempt:
                raise
    raise AssertionError("unreachable")


def push_blob(data):
    dg = "sha256:" + hashlib.sha256(data).hexdigest()
    r, body = request("POST", "/v2/%s/blobs/uploads/" % repo, b"", {"Content-Length": "0"})
    if r.status != 202:
        raise SystemExit("upload start: %d %s" % (r.status, body[:300]))
    loc = r.getheader("Location")
    if loc.startswith("http"):
        loc = "/" + loc.split("/", 3)[3]
    sep = "&" if "?" in loc else "?"
    r, body = request("PUT", loc + sep + "digest=" + dg, data,
                      {"Content-Type": "application/octet-stream", "Content-Length": str(len(data))})
    if r.status != 201:
        raise SystemExit("upload %s: %d %s" % (dg, r.status, body[:300]))
    return dg, len(data)


layers = [layer(i) for i in range(count)]
with ThreadPoolExecutor(16) as ex:
    pushed = list(ex.map(push_blob, layers))
config = json.dumps({
    "architecture": arch,
    "os": "linux",
    "config": {},
    "rootfs": {"type": "layers", "diff_ids": [d for d, _ in pushed]},
}).encode()
cdg, csize = push_blob(config)
manifest = json.dumps({
    "schemaVersion": 2,
    "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": cdg, "size": csize},
    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": d, "size": s} for d, s in pushed],
}).encode()
r, body = request("PUT", "/v2/%s/manifests/%s" % (repo, tag), manifest,
                  {"Content-Type": "application/vnd.oci.image.manifest.v1+json", "Content-Length": str(len(manifest))})
if r.status != 201:
    raise SystemExit("manifest: %d %s" % (r.status, body[:300]))
print("sha256:" + hashlib.sha256(manifest).hexdigest())
