#!/usr/bin/python3
"""A pull through the daemon's transfer service, with Python's grpcio.

Usage: pull_client.py --descriptors API_DESC --socket SOCKET --ref REF --digest DIGEST
Pulls REF (on a plain-HTTP registry on loopback) into the image store with
an unpack for the host platform, checks the record (its target is DIGEST),
the progress events and the committed snapshots, and runs busybox with runc
from a view of the top snapshot. Runs inside the daemon's mount namespace.
Prints "ok" when every check passed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import transfer_client as tc  # noqa: E402
from transfer_client import check, run  # noqa: E402


# The job events of one blob, in the order a blob goes through them.
JOB_STATES = ["waiting", "already exists", "downloading", "complete", "extracting", "extracted"]


def check_jobs(events, ref, root, existing=False):
    """Per blob: "waiting" first, then states in order; each blob complete
    (or already there); on a first pull each layer extracted and naming its
    manifest as parent; the root names the image."""
    jobs = {}
    for e in events:
        if e[0] in JOB_STATES:
            jobs.setdefault(e[1], []).append(e)
    check(jobs, "job events were reported")
    layers = 0
    for name, evs in jobs.items():
        states = [e[0] for e in evs]
        check(states[0] == "waiting", "%s starts waiting: %s" % (name, states))
        order = [JOB_STATES.index(s) for s in states if s != "already exists"]
        check(order == sorted(order), "%s goes forward: %s" % (name, states))
        done = "already exists" if existing else "complete"
        # A layer whose extraction began before the next poll goes from
        # waiting or downloading straight to extracting.
        check(done in states or "extracted" in states, "%s reports %s: %s" % (name, done, states))
        if evs[0][2] == root:
            check(evs[0][3] == [ref], "the root names the image: %s" % evs[0][3])
        if ".layer." in evs[0][4] or ".rootfs." in evs[0][4]:
            layers += 1
            if not existing:
                check(states[-1] == "extracted", "layer %s is extracted last: %s" % (name, states))
            check(evs[0][3] and all(p.startswith("manifest-") for p in evs[0][3]),
                  "layer %s names its manifest: %s" % (name, evs[0][3]))
    check(existing or layers > 0, "layers were among the jobs")


def registry_source(c, ref, **resolver):
    m = c.msg("hullbay.types.transfer.OCIRegistry")(reference=ref)
    m.resolver.default_scheme = "http"
    for k, v in resolver.items():
        setattr(m.resolver, k, v)
    return c.any(m)


def run_busybox(c, work, top):
    msg = c.msg
    sn = "hullbay.services.snapshots.v1."
    lease = "pull-e2e-run"
    c.unary("/hullbay.services.leases.v1.Leases/Create", msg("hullbay.services.leases.v1.CreateRequest")(id=lease),
            "hullbay.services.leases.v1.CreateResponse")
    leased = tc.NS + (("hullbay-lease", lease),)
    view = c.unary("/hullbay.services.snapshots.v1.Snapshots/View",
                   msg(sn + "ViewSnapshotRequest")(snapshotter="overlayfs", key="pull-run", parent=top),
                   sn + "ViewSnapshotResponse", md=leased).mounts
    m = view[0]
    if m.type == "overlay":
        lower = [o[len("lowerdir="):] for o in m.options if o.startswith("lowerdir=")][0]
    else:
        lower = m.source
    bundle = os.path.join(work, "bundle")
    rootfs = os.path.join(bundle, "rootfs")
    scratch = os.path.join(work, "scratch")
    os.makedirs(rootfs)
    os.makedirs(scratch)
    run(["mount", "-t", "tmpfs", "tmpfs", scratch])
    try:
        os.makedirs(os.path.join(scratch, "up"))
        os.makedirs(os.path.join(scratch, "wk"))
        # The view is read-only and a single layer has no overlay of its
        # own: a writable overlay on a tmpfs over its layers for runc.
        run(["mount", "-t", "overlay", "-o", "lowerdir=%s,upperdir=%s/up,workdir=%s/wk" % (lower, scratch, scratch),
             "overlay", rootfs])
        try:
            run(["runc", "spec"], cwd=bundle)
            with open(os.path.join(bundle, "config.json")) as f:
                spec = json.load(f)
            spec["process"]["terminal"] = False
            spec["process"]["args"] = ["/bin/busybox", "echo", "hello from a pulled busybox"]
            spec["root"] = {"path": "rootfs", "readonly": False}
            cid = "hullbay-pull-e2e-%d" % os.getpid()
            spec["linux"]["cgroupsPath"] = "/" + cid
            with open(os.path.join(bundle, "config.json"), "w") as f:
                json.dump(spec, f)
            out = subprocess.run(["runc", "run", "--bundle", bundle, cid], capture_output=True, text=True,
                                 timeout=120)
            subprocess.run(["runc", "delete", "-f", cid], capture_output=True)
            check(out.returncode == 0 and out.stdout == "hello from a pulled busybox\n",
                  "runc prints busybox's output: %r %r" % (out.stdout, out.stderr))
        finally:
            subprocess.run(["umount", rootfs], capture_output=True)
    finally:
        subprocess.run(["umount", scratch], capture_output=True)


def scenario(c, ref, digest, work):
    prog = tc.Progress(c, c.new_id("progress"))
    res = tc.code_of(lambda: c.transfer(registry_source(c, ref), c.image_store(name=ref, unpack=True),
                                        progress=prog.s.id))
    check(res == ("OK", ""), "pull: %s" % (res,))
    check(prog.join(), "the progress stream ends with the transfer")
    src = "OCI Registry (%s)" % ref
    top = [e[0] for e in prog.events if e[0] not in JOB_STATES]
    want = ["Resolving from " + src, "Pulling from " + src, "fetching image content", "saved",
            "Completed pull from " + src]
    check(top == want, "pull events: %s" % top)
    check_jobs(prog.events, ref, digest)
    img = c.images().get(ref)
    check(img is not None and img.target.digest == digest, "the record's target is the pushed digest: %s" %
          (img.target.digest if img else None))
    if img is None:
        return
    manifest = json.loads(c.read_blob(img.target.digest))
    if "manifests" in manifest:
        m = [x for x in manifest["manifests"] if x["platform"]["architecture"] == tc.host_arch()][0]
        manifest = json.loads(c.read_blob(m["digest"]))
    config = json.loads(c.read_blob(manifest["config"]["digest"]))
    top = tc.chain_id(config["rootfs"]["diff_ids"])
    sn = "hullbay.services.snapshots.v1."
    st = c.unary("/hullbay.services.snapshots.v1.Snapshots/Stat",
                 c.msg(sn + "StatSnapshotRequest")(snapshotter="overlayfs", key=top), sn + "StatSnapshotResponse")
    check(st.info.kind == 3, "the top layer is committed")
    run_busybox(c, work, top)

    # A second pull finds everything in place.
    prog = tc.Progress(c, c.new_id("progress"))
    res = tc.code_of(lambda: c.transfer(registry_source(c, ref), c.image_store(name=ref, unpack=True),
                                        progress=prog.s.id))
    check(res == ("OK", ""), "second pull: %s" % (res,))
    check(prog.join(), "the progress stream ends with the transfer")
    check_jobs(prog.events, ref, digest, existing=True)

    # A hosts directory the daemon was not configured with is refused.
    res = tc.code_of(lambda: c.transfer(registry_source(c, ref, host_dir="/etc"), c.image_store(name=ref)))
    check(res[0] == "INVALID_ARGUMENT" and "outside the configured registry hosts directory" in res[1],
          "a foreign host_dir: %s" % (res,))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--ref", required=True)
    ap.add_argument("--digest", required=True)
    a = ap.parse_args()
    c = tc.Client(tc.load(a.descriptors), a.socket)
    work = tempfile.mkdtemp(prefix="hullbay-pull-e2e-")
    try:
        scenario(c, a.ref, a.digest, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        c.ch.close()
    if tc.failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
