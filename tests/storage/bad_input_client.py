#!/usr/bin/python3
"""Bad input to the daemon's record services, from Python's grpcio alone.

Usage: bad_input_client.py --descriptors API_DESC --socket SOCKET [--state DIR] SCENARIO
API_DESC is the API's descriptor set; DIR is the mount manager's state
directory (scenario "mounts", run inside the daemon's mount namespace).

Scenarios (each prints "ok" when every check passed):
  labels  leases and sandbox records refuse a label of 4,097 bytes and of
          1 MiB on create and update with the shared text, and keep one of
          4,096 bytes
  keys    empty and 1 MiB snapshot keys and names (with and without a
          lease), ingest refs, activation names and an empty namespace
          label key: invalid argument naming the field and the limit;
          activations of mounts whose fields carry a NUL: invalid
          argument naming the field; nothing recorded
  deletes the empty name deleted from leases, images, containers and
          sandbox records, both while the namespace holds a record of
          that kind and once its last one is gone: not found, with the
          text a missing name gets
  mounts  activations of 299 and 257 daemon-made bind mounts are refused
          before anything is mounted; one of 256 activates and deactivates,
          and nothing is left in the mount table or the targets directory
"""
import argparse
import os
import shutil
import sys
import tempfile

import grpc
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../pyutil"))
from apicheck import check, failures, load  # noqa: E402

NSNAME = "bad-input"
NS = (("hullbay-namespace", NSNAME),)
MIB = 1 << 20
KEY_LIMIT = "greater than maximum size (32768 bytes)"


class Api:
    """Generic unary and stream calls named by service and method."""

    def __init__(self, sock, msg):
        self.ch = grpc.insecure_channel("unix://" + sock, options=[("grpc.max_receive_message_length", 16 << 20)])
        self.msg = msg

    def unary(self, svc, method, req, resp, md=NS):
        f = self.ch.unary_unary("/hullbay.services.%s/%s" % (svc, method),
                                request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=self.msg(resp).FromString)
        return f(req, metadata=md, timeout=60)

    def stream(self, svc, method, req, resp, md=NS):
        f = self.ch.unary_stream("/hullbay.services.%s/%s" % (svc, method),
                                 request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=self.msg(resp).FromString)
        return list(f(req, metadata=md, timeout=60))

    def write(self, reqs, md=NS):
        f = self.ch.stream_stream("/hullbay.services.content.v1.Content/Write",
                                  request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=self.msg("hullbay.services.content.v1.WriteContentResponse")
                                  .FromString)
        return list(f(iter(reqs), metadata=md, timeout=60))


def refused(what, fn, wants):
    """fn must fail with INVALID_ARGUMENT whose text holds every string of wants."""
    try:
        fn()
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.INVALID_ARGUMENT,
              "%s: code %s (%s)" % (what, e.code().name, (e.details() or "")[:300]))
        for w in wants:
            check(w in (e.details() or ""), "%s: %r not in %r" % (what, w, (e.details() or "")[:300]))
        return
    check(False, what + ": accepted")


def label_text(total, key):
    return "label key and value length (%d bytes) greater than maximum size (4096 bytes), key: %s" % (total, key)


def labels(api, msg):
    L = "leases.v1.Leases"
    S = "sandbox.v1.Store"
    lease_req = msg("hullbay.services.leases.v1.CreateRequest")
    sb = msg("hullbay.types.Sandbox")

    def sandbox(sid, lbls):
        s = sb(sandbox_id=sid, sandboxer="shim", labels=lbls)
        s.runtime.name = "io.hullbay.runc.v2"
        return s

    def create_sandbox(s):
        return api.unary(S, "Create", msg("hullbay.services.sandbox.v1.StoreCreateRequest")(sandbox=s),
                         "hullbay.services.sandbox.v1.StoreCreateResponse").sandbox

    def update_sandbox(s, fields):
        return api.unary(S, "Update", msg("hullbay.services.sandbox.v1.StoreUpdateRequest")(sandbox=s, fields=fields),
                         "hullbay.services.sandbox.v1.StoreUpdateResponse").sandbox

    def get_sandbox(sid):
        return api.unary(S, "Get", msg("hullbay.services.sandbox.v1.StoreGetRequest")(sandbox_id=sid),
                         "hullbay.services.sandbox.v1.StoreGetResponse").sandbox

    def get_lease(lid):
        got = api.unary(L, "List", msg("hullbay.services.leases.v1.ListRequest")(filters=["id==" + lid]),
                        "hullbay.services.leases.v1.ListResponse").leases
        return got[0] if got else None

    create_sandbox(sandbox("sb-upd", {"keep": "me"}))
    # (name, key, value): the two over the limit, the largest within it.
    sizes = [("4097", "k", "v" * 4096), ("1MiB", "big", "v" * MIB), ("4096", "k", "v" * 4095)]
    for i, (name, k, v) in enumerate(sizes):
        lbls = {k: v, "small": "1"}
        ok = name == "4096"
        lid, sid = "lease-%d" % i, "sb-%d" % i
        writes = [
            ("Leases.Create", lambda: api.unary(L, "Create", lease_req(id=lid, labels=lbls),
                                                "hullbay.services.leases.v1.CreateResponse")),
            ("Store.Create", lambda: create_sandbox(sandbox(sid, lbls))),
            ("Store.Update labels", lambda: update_sandbox(sandbox("sb-upd", lbls), ["labels"])),
            ("Store.Update labels.k", lambda: update_sandbox(sandbox("sb-upd", lbls), ["labels." + k])),
            ("Store.Update, no paths", lambda: update_sandbox(sandbox("sb-upd", lbls), [])),
        ]
        for what, fn in writes:
            what = "%s with a label of %s" % (what, name)
            if ok:
                try:
                    fn()
                except grpc.RpcError as e:
                    check(False, "%s: %s %s" % (what, e.code().name, e.details()))
            else:
                refused(what, fn, [label_text(len(k) + len(v), k)])
        lease, s = get_lease(lid), None
        try:
            s = get_sandbox(sid)
        except grpc.RpcError as e:
            check(not ok and e.code() == grpc.StatusCode.NOT_FOUND, "Store.Get %s: %s" % (sid, e.code().name))
        if ok:
            check(lease is not None and dict(lease.labels) == lbls, "the lease keeps the label of 4096 bytes")
            check(s is not None and dict(s.labels) == lbls, "the sandbox keeps the label of 4096 bytes")
            check(dict(get_sandbox("sb-upd").labels) == lbls, "the update stored the label of 4096 bytes")
        else:
            check(lease is None, "no lease made with a label of " + name)
            check(dict(get_sandbox("sb-upd").labels) == {"keep": "me"}, "refused updates left the record as it was")


def keys(api, msg):
    SN = "snapshots.v1.Snapshots"
    C = "content.v1.Content"
    M = "mounts.v1.Mounts"
    api.unary("leases.v1.Leases", "Create", msg("hullbay.services.leases.v1.CreateRequest")(id="held"),
              "hullbay.services.leases.v1.CreateResponse")
    leased = NS + (("hullbay-lease", "held"),)
    prep = msg("hullbay.services.snapshots.v1.PrepareSnapshotRequest")
    view = msg("hullbay.services.snapshots.v1.ViewSnapshotRequest")
    commit = msg("hullbay.services.snapshots.v1.CommitSnapshotRequest")
    # Held by the lease: the collector removes a snapshot that nothing holds.
    api.unary(SN, "Prepare", prep(snapshotter="overlayfs", key="active"),
              "hullbay.services.snapshots.v1.PrepareSnapshotResponse", leased)
    wreq = msg("hullbay.services.content.v1.WriteContentRequest")
    act = msg("hullbay.services.mounts.v1.ActivateRequest")

    def activate(name, md):
        req = act(name=name, temporary=True)
        req.mounts.add(type="tmpfs", source="tmpfs")
        return api.unary(M, "Activate", req, "hullbay.services.mounts.v1.ActivateResponse", md)

    def create_ns(lbls):
        n = msg("hullbay.services.namespaces.v1.Namespace")(name="bad-labels", labels=lbls)
        return api.unary("namespaces.v1.Namespaces", "Create",
                         msg("hullbay.services.namespaces.v1.CreateNamespaceRequest")(namespace=n),
                         "hullbay.services.namespaces.v1.CreateNamespaceResponse", md=())

    huge = "k" * MIB
    big = "length (%d bytes) %s" % (MIB, KEY_LIMIT)
    cases = []
    for md, how in ((NS, "without a lease"), (leased, "with a lease")):
        for key, size, want in (("", "empty", "snapshot key must not be empty"), (huge, "1MiB", "snapshot key " + big)):
            cases += [
                ("Snapshots.Prepare, %s key %s" % (size, how),
                 lambda key=key, md=md: api.unary(SN, "Prepare", prep(snapshotter="overlayfs", key=key),
                                                  "hullbay.services.snapshots.v1.PrepareSnapshotResponse", md), want),
                ("Snapshots.View, %s key %s" % (size, how),
                 lambda key=key, md=md: api.unary(SN, "View", view(snapshotter="overlayfs", key=key),
                                                  "hullbay.services.snapshots.v1.ViewSnapshotResponse", md), want),
                ("Snapshots.Commit, %s name %s" % (size, how),
                 lambda key=key, md=md: api.unary(SN, "Commit", commit(snapshotter="overlayfs", name=key, key="active"),
                                                  "google.protobuf.Empty", md),
                 want.replace("snapshot key", "snapshot name")),
                # The service refuses an empty ref itself, in its words.
                ("Content.Write, %s ref %s" % (size, how),
                 lambda key=key, md=md: api.write([wreq(action=1, ref=key, data=b"x", total=1)], md),
                 "ref " + big if key else "first message must have a reference"),
                ("Mounts.Activate, %s name %s" % (size, how),
                 lambda key=key, md=md: activate(key, md), "activation name " + want.split(" ", 2)[2]),
            ]
    cases.append(("Namespaces.Create, empty label key", lambda: create_ns({"": "v"}),
                  "namespace.Labels key must not be empty"))

    def activate_mount(temporary=True, **fields):
        req = act(name="nul", temporary=temporary)
        req.mounts.add(**fields)
        return api.unary(M, "Activate", req, "hullbay.services.mounts.v1.ActivateResponse")
    # A NUL would cut the string a mount call sees; the options of a mount
    # handed back unmounted are stored NUL-separated.
    for field, fields, shown in (
            ("type", dict(type="tmpfs\0x", source="tmpfs"), '"tmpfs\\x00x"'),
            ("source", dict(type="tmpfs", source="tmpfs\0x"), '"tmpfs\\x00x"'),
            ("option", dict(type="tmpfs", source="tmpfs", options=["size=1m\0,ro"]), '"size=1m\\x00,ro"'),
            # Not temporary: the caller makes this mount, the daemon stores it.
            ("option", dict(type="mkdir/bind", source="/tmp", options=["rbind", "ro\0x"], temporary=False),
             '"ro\\x00x"')):
        cases.append(("Mounts.Activate, NUL in a mount %s" % field, lambda fields=fields: activate_mount(**fields),
                      "mount %s %s carries a NUL byte" % (field, shown)))
    for what, fn, want in cases:
        refused(what, fn, [want])

    # Nothing of the refused requests was recorded.
    snaps = api.stream(SN, "List", msg("hullbay.services.snapshots.v1.ListSnapshotsRequest")(snapshotter="overlayfs"),
                       "hullbay.services.snapshots.v1.ListSnapshotsResponse")
    check([i.name for r in snaps for i in r.info] == ["active"], "only the good snapshot is recorded")
    st = api.unary(C, "ListStatuses", msg("hullbay.services.content.v1.ListStatusesRequest")(),
                   "hullbay.services.content.v1.ListStatusesResponse")
    check(len(st.statuses) == 0, "no ingest recorded: %d" % len(st.statuses))
    acts = api.stream(M, "List", msg("hullbay.services.mounts.v1.ListRequest")(),
                      "hullbay.services.mounts.v1.ListMessage")
    check(len(acts) == 0, "no activation recorded: %d" % len(acts))
    res = api.unary("leases.v1.Leases", "ListResources",
                    msg("hullbay.services.leases.v1.ListResourcesRequest")(id="held"),
                    "hullbay.services.leases.v1.ListResourcesResponse")
    check([(r.type, r.id) for r in res.resources] == [("snapshots/overlayfs", "active")],
          "the lease holds only the good snapshot: %s" % [(r.type, r.id[:40]) for r in res.resources])
    nss = api.unary("namespaces.v1.Namespaces", "List", msg("hullbay.services.namespaces.v1.ListNamespacesRequest")(),
                    "hullbay.services.namespaces.v1.ListNamespacesResponse", md=())
    check("bad-labels" not in [n.name for n in nss.namespaces], "no namespace made with an empty label key")


def deletes(api, msg):
    m = lambda n: msg(n)  # noqa: E731
    img = m("hullbay.services.images.v1.Image")(name="kept")
    img.target.media_type = "application/octet-stream"
    img.target.digest, img.target.size = "sha256:" + "0" * 64, 1
    ctr = m("hullbay.services.containers.v1.Container")(id="kept")
    ctr.runtime.name = "io.hullbay.runc.v2"
    ctr.spec.type_url, ctr.spec.value = "types.hullbay.io/opencontainers/runtime-spec/1/Spec", b"{}"
    sb = m("hullbay.types.Sandbox")(sandbox_id="kept", sandboxer="shim")
    sb.runtime.name = "io.hullbay.runc.v2"
    # (kind, create the record, delete by name, the text a missing name gets)
    kinds = [
        ("lease", lambda: api.unary("leases.v1.Leases", "Create", m("hullbay.services.leases.v1.CreateRequest")(
            id="kept"), "hullbay.services.leases.v1.CreateResponse"),
         lambda n: api.unary("leases.v1.Leases", "Delete", m("hullbay.services.leases.v1.DeleteRequest")(id=n),
                             "google.protobuf.Empty"), 'lease "%s": not found'),
        ("image", lambda: api.unary("images.v1.Images", "Create", m("hullbay.services.images.v1.CreateImageRequest")(
            image=img), "hullbay.services.images.v1.CreateImageResponse"),
         lambda n: api.unary("images.v1.Images", "Delete", m("hullbay.services.images.v1.DeleteImageRequest")(
             name=n), "google.protobuf.Empty"), 'image "%s": not found'),
        ("container", lambda: api.unary("containers.v1.Containers", "Create",
                                        m("hullbay.services.containers.v1.CreateContainerRequest")(container=ctr),
                                        "hullbay.services.containers.v1.CreateContainerResponse"),
         lambda n: api.unary("containers.v1.Containers", "Delete",
                             m("hullbay.services.containers.v1.DeleteContainerRequest")(id=n), "google.protobuf.Empty"),
         "container %s: not found"),
        ("sandbox", lambda: api.unary("sandbox.v1.Store", "Create", m("hullbay.services.sandbox.v1.StoreCreateRequest")(
            sandbox=sb), "hullbay.services.sandbox.v1.StoreCreateResponse"),
         lambda n: api.unary("sandbox.v1.Store", "Delete", m("hullbay.services.sandbox.v1.StoreDeleteRequest")(
             sandbox_id=n), "hullbay.services.sandbox.v1.StoreDeleteResponse"), 'failed to delete sandbox "%s": not found'),
    ]

    def missing(what, fn, text):
        try:
            fn()
        except grpc.RpcError as e:
            check(e.code() == grpc.StatusCode.NOT_FOUND and e.details() == text,
                  "%s: %s %r, want NOT_FOUND %r" % (what, e.code().name, (e.details() or "")[:300], text))
            return
        check(False, what + ": OK")

    for kind, create, delete, text in kinds:
        create()
        missing(kind + ": the empty name beside a record", lambda: delete(""), text % "")
        delete("kept")
        # The kind's bucket is there and holds no keys now.
        missing(kind + ": the empty name after the last record", lambda: delete(""), text % "")
        missing(kind + ": the deleted name", lambda: delete("kept"), text % "kept")


def mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if line.split()[4].startswith(path + "/")]


def mounts(api, msg, state):
    M = "mounts.v1.Mounts"
    targets = os.path.join(state, "t")
    api.unary("leases.v1.Leases", "Create", msg("hullbay.services.leases.v1.CreateRequest")(id="binds"),
              "hullbay.services.leases.v1.CreateResponse")
    md = NS + (("hullbay-lease", "binds"),)
    src = tempfile.mkdtemp(prefix="hullbay-bad-input-src-")
    try:
        with open(os.path.join(src, "f"), "w") as f:
            f.write("seen")

        # Without "temporary" the caller mounts the last record itself (the
        # daemon only makes its directories); with it the daemon mounts all.
        def request(name, n, temporary=False):
            req = msg("hullbay.services.mounts.v1.ActivateRequest")(name=name, temporary=temporary)
            for _ in range(n):
                req.mounts.add(type="mkdir/bind", source=src, options=["rbind", "ro"])
            return req

        before = sorted(os.listdir(targets)) if os.path.isdir(targets) else []
        for what, n, temporary, made in (("300 bind mounts", 300, False, 299), ("257, temporary", 257, True, 257)):
            refused("Mounts.Activate of " + what,
                    lambda: api.unary(M, "Activate", request("too-many", n, temporary),
                                      "hullbay.services.mounts.v1.ActivateResponse", md),
                    ["too many active mounts (%d): maximum 256" % made])
            check(mounts_under(targets) == [], what + ": nothing mounted for the refused activation")
            after = sorted(os.listdir(targets)) if os.path.isdir(targets) else []
            check(after == before, what + ": no activation directory left: %s" % after)

        info = api.unary(M, "Activate", request("two-five-six", 256, True),
                         "hullbay.services.mounts.v1.ActivateResponse", md).info
        check(len(info.active) == 256 and len(info.system) == 1, "256 active mounts and the bind of the last")
        check(len(mounts_under(targets)) == 256, "256 mounts in the mount table")
        got = api.unary(M, "Info", msg("hullbay.services.mounts.v1.InfoRequest")(name="two-five-six"),
                        "hullbay.services.mounts.v1.InfoResponse", md).info
        check([a.mount_point for a in got.active] == [a.mount_point for a in info.active],
              "the 256 read back in their order")
        check(all(open(os.path.join(a.mount_point, "f")).read() == "seen" for a in info.active),
              "each mount shows the source")
        api.unary(M, "Deactivate", msg("hullbay.services.mounts.v1.DeactivateRequest")(name="two-five-six"),
                  "google.protobuf.Empty", md)
        check(mounts_under(targets) == [], "nothing left in the mount table: %d" % len(mounts_under(targets)))
        check(sorted(os.listdir(targets)) == before, "no activation directory left after the deactivation")
        acts = api.stream(M, "List", msg("hullbay.services.mounts.v1.ListRequest")(),
                          "hullbay.services.mounts.v1.ListMessage", md)
        check(len(acts) == 0, "no activation recorded: %d" % len(acts))
    finally:
        for mp in reversed(mounts_under(targets)):
            os.system("umount -l '%s' 2>/dev/null" % mp)
        shutil.rmtree(src, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--state")
    ap.add_argument("scenario", choices=["labels", "keys", "deletes", "mounts"])
    a = ap.parse_args()
    msg = load(a.descriptors)
    api = Api(a.socket, msg)
    try:
        if a.scenario == "labels":
            labels(api, msg)
        elif a.scenario == "keys":
            keys(api, msg)
        elif a.scenario == "deletes":
            deletes(api, msg)
        else:
            mounts(api, msg, a.state)
    finally:
        api.ch.close()
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
