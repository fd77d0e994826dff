#!/bin/bash
# Makes the images of the archive tests in directory $1 with umoci and skopeo:
#   img/                an OCI layout with the tags amd64 and arm64 (three
#                       layers: busybox with /etc/gone and /opq/{a,b}; /etc/gone
#                       whited out; /opq made opaque holding only c) and
#                       "multi", an index over both with their platforms;
#   multi.tar           skopeo's oci-archive of "multi" (all platforms);
#   amd64.tar           skopeo's docker-archive of "amd64" named busybox:amd64.
set -euo pipefail
cd "$1"
umoci init --layout img
umoci new --image img:base
umoci config --image img:base --os linux --architecture amd64 --config.entrypoint /bin/busybox \
  --config.cmd echo --config.cmd hello-from-busybox
umoci unpack --image img:base b >/dev/null
mkdir -p b/rootfs/bin b/rootfs/etc b/rootfs/opq
cp /bin/busybox b/rootfs/bin/busybox
echo gone > b/rootfs/etc/gone
echo a > b/rootfs/opq/a
echo b > b/rootfs/opq/b
umoci repack --refresh-bundle --image img:base b >/dev/null
rm b/rootfs/etc/gone
echo two > b/rootfs/etc/two
umoci repack --image img:base b >/dev/null
# umoci writes a whiteout per removed entry; the opaque marker is written by hand.
mkdir -p l3/opq
: > l3/opq/.wh..wh..opq
echo c > l3/opq/c
tar --numeric-owner --owner=0 --group=0 -C l3 -cf l3.tar opq
umoci raw add-layer --image img:base l3.tar
umoci config --image img:base --tag amd64 --architecture amd64
umoci config --image img:base --tag arm64 --architecture arm64
python3 - <<'PY'
import hashlib, json, os
idx = json.load(open("img/index.json"))
plat = {"amd64": {"architecture": "amd64", "os": "linux"}, "arm64": {"architecture": "arm64", "os": "linux", "variant": "v8"}}
ms = []
for m in idx["manifests"]:
    tag = m.get("annotations", {}).get("org.opencontainers.image.ref.name")
    if tag in plat:
        ms.append({"mediaType": m["mediaType"], "digest": m["digest"], "size": m["size"], "platform": plat[tag]})
ms.sort(key=lambda m: m["platform"]["architecture"])
body = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json", "manifests": ms}).encode()
d = hashlib.sha256(body).hexdigest()
open(os.path.join("img/blobs/sha256", d), "wb").write(body)
idx["manifests"].append({"mediaType": "application/vnd.oci.image.index.v1+json", "digest": "sha256:" + d,
                         "size": len(body), "annotations": {"org.opencontainers.image.ref.name": "multi"}})
json.dump(idx, open("img/index.json", "w"))
PY
skopeo --insecure-policy copy -q --all oci:img:multi oci-archive:multi.tar:multi
skopeo --insecure-policy copy -q oci:img:amd64 docker-archive:amd64.tar:busybox:amd64
