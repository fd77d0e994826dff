#!/usr/bin/python3
"""A umoci-made busybox image through the daemon's content, snapshots and
diff services, with Python's grpcio.

Runs inside the daemon's mount namespace (the test starts it with nsenter).
umoci makes a two-layer image (busybox, then a file over it); its blobs go
into the daemon through the content service; the first layer is applied
through a two-mount list (a tmpfs under a bind of the snapshot: the general
road through a temporary mount), the second into one overlay mount (the
upper-directory road); each applies to the diff ID the config names and is
committed under its chain ID; runc runs busybox on a view of the top.
Prints "ok" when every check passed.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import diff_e2e_client as dc  # noqa: E402
from diff_e2e_client import check, run  # noqa: E402

LEASE = "image-e2e"


def make_image(work):
    """Two layers by umoci repack (its insert leaves a layer's tar without
    the last padding and end blocks)."""
    layout = os.path.join(work, "layout")
    bundle = os.path.join(work, "unpacked")
    run(["umoci", "init", "--layout", layout])
    run(["umoci", "new", "--image", layout + ":bb"])
    run(["umoci", "unpack", "--image", layout + ":bb", bundle])
    rootfs = os.path.join(bundle, "rootfs")
    os.makedirs(os.path.join(rootfs, "bin"))
    shutil.copy("/bin/busybox", os.path.join(rootfs, "bin", "busybox"))
    for applet in ("sh", "cat", "echo"):
        os.symlink("busybox", os.path.join(rootfs, "bin", applet))
    for d in ("proc", "dev", "sys", "tmp"):
        os.makedirs(os.path.join(rootfs, d))
    run(["umoci", "repack", "--image", layout + ":bb", bundle])
    # A repack diffs against the image the bundle was unpacked from.
    bundle2 = os.path.join(work, "unpacked2")
    run(["umoci", "unpack", "--image", layout + ":bb", bundle2])
    with open(os.path.join(bundle2, "rootfs", "hello"), "w") as f:
        f.write("hello from the umoci layer\n")
    run(["umoci", "repack", "--image", layout + ":bb", bundle2])
    return layout


def blob(layout, digest):
    with open(os.path.join(layout, "blobs", *digest.split(":")), "rb") as f:
        return f.read()


class Client(dc.Client):
    def write_blob(self, ref, data, media_type):
        req = self.msg("hullbay.services.content.v1.WriteContentRequest")
        f = self.ch.stream_stream("/hullbay.services.content.v1.Content/Write",
                                  request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=self.msg(
                                      "hullbay.services.content.v1.WriteContentResponse").FromString)
        dg = "sha256:" + hashlib.sha256(data).hexdigest()
        list(f(iter([req(action=2, ref=ref, data=data, total=len(data), expected=dg)]), metadata=dc.LEASED,
               timeout=60))
        return self.msg("hullbay.types.Descriptor")(media_type=media_type, digest=dg, size=len(data))


def scenario(c, work):
    create = c.ch.unary_unary("/hullbay.services.leases.v1.Leases/Create",
                              request_serializer=lambda m: m.SerializeToString(),
                              response_deserializer=c.msg("hullbay.services.leases.v1.CreateResponse").FromString)
    create(c.msg("hullbay.services.leases.v1.CreateRequest")(id=LEASE), metadata=dc.NS)

    layout = make_image(work)
    with open(os.path.join(layout, "index.json")) as f:
        mdesc = json.load(f)["manifests"][0]
    manifest = json.loads(blob(layout, mdesc["digest"]))
    config = json.loads(blob(layout, manifest["config"]["digest"]))
    diff_ids = config["rootfs"]["diff_ids"]
    check(len(manifest["layers"]) == 2 and len(diff_ids) == 2, "two layers")
    # Every blob of the image into the daemon's content store.
    c.write_blob("manifest", blob(layout, mdesc["digest"]), mdesc["mediaType"])
    c.write_blob("config", blob(layout, manifest["config"]["digest"]), manifest["config"]["mediaType"])
    layers = [c.write_blob("layer-%d" % i, blob(layout, l["digest"]), l["mediaType"])
              for i, l in enumerate(manifest["layers"])]

    # Layer 1 through two mounts: the bind of the snapshot over a tmpfs.
    ex1 = c.prepare("extract-1")
    check(len(ex1) == 1 and ex1[0].type == "bind", "a bind mount without a parent")
    tmpfs = c.msg("hullbay.types.Mount")(type="tmpfs", source="tmpfs", options=["size=1m"])
    applied = c.apply(layers[0], [tmpfs] + ex1)
    check(applied.digest == diff_ids[0], "layer 1 applies to its diff ID: %s" % applied.digest)
    check(os.path.exists(os.path.join(ex1[0].source, "bin", "busybox")), "busybox is in the snapshot itself")
    chain1 = dc.chain_id(diff_ids[:1])
    c.commit(chain1, "extract-1")

    # Layer 2 into one overlay mount.
    ex2 = c.prepare("extract-2", chain1)
    check(len(ex2) == 1 and ex2[0].type == "overlay", "an overlay mount over a parent")
    applied = c.apply(layers[1], ex2)
    check(applied.digest == diff_ids[1], "layer 2 applies to its diff ID: %s" % applied.digest)
    chain2 = dc.chain_id(diff_ids)
    c.commit(chain2, "extract-2")

    top = c.view("run-view", chain2)
    bundle = os.path.join(work, "bundle")
    os.makedirs(bundle)
    with dc.Mounted(top, os.path.join(bundle, "rootfs")):
        run(["runc", "spec"], cwd=bundle)
        with open(os.path.join(bundle, "config.json")) as f:
            spec = json.load(f)
        spec["process"]["terminal"] = False
        spec["process"]["args"] = ["sh", "-c", "cat /hello; echo busybox ok"]
        spec["root"] = {"path": "rootfs", "readonly": True}
        cid = "hullbay-image-e2e-%d" % os.getpid()
        spec["linux"]["cgroupsPath"] = "/" + cid
        with open(os.path.join(bundle, "config.json"), "w") as f:
            json.dump(spec, f)
        out = subprocess.run(["runc", "run", "--bundle", bundle, cid], capture_output=True, text=True, timeout=120)
        subprocess.run(["runc", "delete", "-f", cid], capture_output=True)
        check(out.returncode == 0 and out.stdout == "hello from the umoci layer\nbusybox ok\n",
              "runc prints busybox's output: %r %r" % (out.stdout, out.stderr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    a = ap.parse_args()
    dc.LEASED = dc.NS + (("hullbay-lease", LEASE),)
    c = Client(dc.load(a.descriptors), a.socket)
    work = tempfile.mkdtemp(prefix="hullbay-image-e2e-")
    try:
        scenario(c, work)
    finally:
        subprocess.run(["umount", "-R", "-l", os.path.join(work, "bundle", "rootfs")], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
        c.ch.close()
    if dc.failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
