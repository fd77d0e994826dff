#!/bin/bash
# Makes the archives of the client's import, export and install tests in
# directory $2, with the image-archive fixture script $1, umoci, skopeo and
# Python's tarfile:
#   multi.tar, amd64.tar  the fixture script's oci-archive ("multi", two
#                         platforms) and docker-archive (busybox:amd64);
#   missing.tar           multi.tar without the arm64 image's manifest blob;
#   noname.tar            docker-archive of "amd64" with no name;
#   tools.tar             oci-archive of "tools": a layer of programs and
#                         libraries (bin/busybox, bin/sh -> busybox, bin/tool,
#                         lib/libtool.so, lib/sub/deep.so, usr/bin/other,
#                         etc/conf), then a hostile layer (see below).
set -euo pipefail
"$1" "$2"
cd "$2"
skopeo --insecure-policy copy -q oci:img:amd64 docker-archive:noname.tar

python3 - <<'PY'
import json, tarfile
src = tarfile.open("multi.tar")
blobs = {m.name: src.extractfile(m).read() for m in src.getmembers() if m.isfile()}
def blob(d):
    return json.loads(blobs["blobs/sha256/" + d.split(":")[1]])
top = blob(json.loads(blobs["index.json"])["manifests"][0]["digest"])
arm = [m for m in top["manifests"] if m["platform"]["architecture"] == "arm64"][0]
drop = "blobs/sha256/" + arm["digest"].split(":")[1]
with tarfile.open("missing.tar", "w") as out:
    for m in src.getmembers():
        if m.name != drop:
            out.addfile(m, src.extractfile(m) if m.isfile() else None)
PY

umoci init --layout tools
umoci new --image tools:tools
umoci config --image tools:tools --os linux --architecture amd64 >/dev/null
umoci unpack --image tools:tools tools-bundle >/dev/null
r=tools-bundle/rootfs
mkdir -p $r/bin $r/lib/sub $r/usr/bin $r/etc
cp /bin/busybox $r/bin/busybox
ln -s busybox $r/bin/sh
printf '#!/bin/sh\necho tool\n' > $r/bin/tool
chmod 0755 $r/bin/tool
echo lib > $r/lib/libtool.so
echo deep > $r/lib/sub/deep.so
echo other > $r/usr/bin/other
echo conf > $r/etc/conf
umoci repack --image tools:tools tools-bundle >/dev/null

# The hostile layer: whiteouts of what the host has, a set-user-ID program
# owned by 1000 with an extended attribute, a program anyone may write, a
# device node, a FIFO, a name that climbs out of "bin", and names that
# clean to "bin/dot" and "lib/tool2.so".
python3 - <<'PY'
import io, tarfile
with tarfile.open("hostile.tar", "w", format=tarfile.PAX_FORMAT) as t:
    def add(name, data=b"", **kw):
        ti = tarfile.TarInfo(name)
        ti.size = len(data)
        ti.mode = kw.pop("mode", 0o644)
        for k, v in kw.items():
            setattr(ti, k, v)
        t.addfile(ti, io.BytesIO(data) if data else None)
    add("bin/.wh.hostfile")
    add("bin/.wh..wh..opq")
    add("bin/suid", b"suid\n", mode=0o6755, uid=1000, gid=1000, pax_headers={"SCHILY.xattr.user.note": "x"})
    add("bin/open", b"open\n", mode=0o777)
    add("bin/disk", type=tarfile.BLKTYPE, devmajor=7, devminor=0, mode=0o666)
    add("bin/fifo", type=tarfile.FIFOTYPE)
    add("bin/../../escape", b"escape\n")
    add("./bin//dot", b"dot\n")
    add("lib/./tool2.so", b"tool2\n")
PY
umoci raw add-layer --image tools:tools hostile.tar
skopeo --insecure-policy copy -q oci:tools:tools oci-archive:tools.tar:tools
