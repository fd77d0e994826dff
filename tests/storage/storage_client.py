"""An independent gRPC client of the daemon's storage services.

Usage: storage_client.py PYDIR SOCKET SCENARIO
PYDIR holds Python modules that protoc generated from the API schemas; the
client uses grpcio's generic calls with them, so it shares no code with the
daemon. Each scenario prints one JSON document on standard output.
"""
import json
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import any_pb2, empty_pb2  # noqa: E402
from services.containers.v1 import containers_pb2 as cpb  # noqa: E402
from services.namespaces.v1 import namespace_pb2 as npb  # noqa: E402
from services.leases.v1 import leases_pb2 as lpb  # noqa: E402
from services.content.v1 import content_pb2 as cpb2  # noqa: E402

NS = [("hullbay-namespace", "e2e")]


def envelope_topic(buf):
    """The topic (field 3) of an encoded hullbay.types.Envelope."""
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            _, i = varint(buf, i)
        elif wt == 2:
            n, i = varint(buf, i)
            if num == 3:
                return buf[i:i + n].decode()
            i += n
        else:
            raise ValueError("wire type %d" % wt)
    return ""


def varint(buf, i):
    n = shift = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def call(ch, service, method, req, resp_type, md=NS):
    f = ch.unary_unary("/%s/%s" % (service, method), request_serializer=lambda m: m.SerializeToString(),
                       response_deserializer=resp_type.FromString)
    return f(req, metadata=md, timeout=60)


def code(fn):
    try:
        fn()
        return "OK"
    except grpc.RpcError as e:
        return e.code().name + ": " + e.details()


NSS = "hullbay.services.namespaces.v1.Namespaces"
CS = "hullbay.services.containers.v1.Containers"


def container(cid, runtime="io.hullbay.runc.v2", spec=True):
    c = cpb.Container(id=cid, snapshotter="overlayfs", snapshot_key=cid + "-snap")
    if runtime:
        c.runtime.name = runtime
    if spec:
        c.spec.type_url = "types.hullbay.io/opencontainers/runtime-spec/1/Spec"
        c.spec.value = b"{}"
    c.labels["a"] = "1"
    return c


def scenario_services(ch):
    out = {}
    # Events, subscribed before anything happens.
    topics = []
    ready = threading.Event()

    def subscribe():
        f = ch.unary_stream("/hullbay.services.events.v1.Events/Subscribe",
                            request_serializer=lambda m: m, response_deserializer=envelope_topic)
        stream = f(b"", timeout=120)
        ready.set()
        for topic in stream:
            topics.append(topic)
            if topic == "/containers/delete":
                stream.cancel()
                return

    t = threading.Thread(target=subscribe, daemon=True)
    t.start()
    ready.wait()
    time.sleep(0.5)

    req = npb.CreateNamespaceRequest(namespace=npb.Namespace(name="e2e", labels={"a": "1", "b": ""}))
    out["ns_create"] = code(lambda: call(ch, NSS, "Create", req, npb.CreateNamespaceResponse))
    out["ns_create_again"] = code(lambda: call(ch, NSS, "Create", req, npb.CreateNamespaceResponse))
    got = call(ch, NSS, "Get", npb.GetNamespaceRequest(name="e2e"), npb.GetNamespaceResponse)
    out["ns_labels"] = dict(got.namespace.labels)
    bad = npb.UpdateNamespaceRequest(namespace=npb.Namespace(name="Bad Name", labels={"k": "v"}))
    out["ns_update_bad"] = code(lambda: call(ch, NSS, "Update", bad, npb.UpdateNamespaceResponse))
    upd = npb.UpdateNamespaceRequest(namespace=npb.Namespace(name="e2e"))
    upd.update_mask.paths.append("name")
    out["ns_update_name"] = code(lambda: call(ch, NSS, "Update", upd, npb.UpdateNamespaceResponse))

    def stream_ids():
        f = ch.unary_stream("/%s/ListStream" % CS, request_serializer=lambda m: m.SerializeToString(),
                            response_deserializer=cpb.ListContainerMessage.FromString)
        return [m.container.id for m in f(cpb.ListContainersRequest(), metadata=NS, timeout=60)]

    out["stream_none"] = stream_ids()
    for cid in ("c3", "c1", "c2"):
        call(ch, CS, "Create", cpb.CreateContainerRequest(container=container(cid)), cpb.CreateContainerResponse)
    out["create_dup"] = code(lambda: call(ch, CS, "Create", cpb.CreateContainerRequest(container=container("c1")),
                                          cpb.CreateContainerResponse))
    out["create_nospec"] = code(lambda: call(ch, CS, "Create",
                                             cpb.CreateContainerRequest(container=container("c9", spec=False)),
                                             cpb.CreateContainerResponse))
    out["stream_three"] = stream_ids()
    out["update_noid"] = code(lambda: call(ch, CS, "Update", cpb.UpdateContainerRequest(container=cpb.Container()),
                                           cpb.UpdateContainerResponse))
    full = cpb.UpdateContainerRequest(container=container("c1", runtime=""))
    out["update_full_noruntime"] = code(lambda: call(ch, CS, "Update", full, cpb.UpdateContainerResponse))
    full.update_mask.paths.append("labels")
    out["update_labels"] = code(lambda: call(ch, CS, "Update", full, cpb.UpdateContainerResponse))
    got = call(ch, CS, "Get", cpb.GetContainerRequest(id="c1"), cpb.GetContainerResponse)
    out["c1_spec"] = got.container.spec.value.decode()
    out["c1_runtime"] = got.container.runtime.name
    out["delete_ns_held"] = code(lambda: call(ch, NSS, "Delete", npb.DeleteNamespaceRequest(name="e2e"),
                                              empty_pb2.Empty))
    call(ch, CS, "Delete", cpb.DeleteContainerRequest(id="c2"), empty_pb2.Empty)
    t.join(20)
    out["topics"] = topics
    return out


LS = "hullbay.services.leases.v1.Leases"


def scenario_leases(ch, metrics_url):
    import urllib.request
    out = {}

    def success_count():
        text = urllib.request.urlopen(metrics_url, timeout=10).read().decode()
        for line in text.splitlines():
            if line.startswith('hullbay_gc_collections_total{status="success"}'):
                return float(line.split()[-1])
        return 0.0

    r = call(ch, LS, "Create", lpb.CreateRequest(), lpb.CreateResponse)
    out["random_id"] = r.lease.id
    out["random_labels"] = dict(r.lease.labels)
    r = call(ch, LS, "Create", lpb.CreateRequest(id="mine", labels={"k": "v"}), lpb.CreateResponse)
    out["named"] = [r.lease.id, dict(r.lease.labels)]
    out["dup"] = code(lambda: call(ch, LS, "Create", lpb.CreateRequest(id="mine"), lpb.CreateResponse))
    res = lpb.Resource(id="sha256:" + "a" * 64, type="content")
    out["add"] = code(lambda: call(ch, LS, "AddResource", lpb.AddResourceRequest(id="mine", resource=res),
                                   empty_pb2.Empty))
    out["add_noresource"] = code(lambda: call(ch, LS, "AddResource", lpb.AddResourceRequest(id="mine"),
                                              empty_pb2.Empty))
    lr = call(ch, LS, "ListResources", lpb.ListResourcesRequest(id="mine"), lpb.ListResourcesResponse)
    out["resources"] = [[x.id, x.type] for x in lr.resources]
    out["delete_resource"] = code(lambda: call(ch, LS, "DeleteResource",
                                               lpb.DeleteResourceRequest(id="mine", resource=res), empty_pb2.Empty))
    ls = call(ch, LS, "List", lpb.ListRequest(), lpb.ListResponse)
    out["list"] = sorted(x.id for x in ls.leases)
    before = success_count()
    out["delete_sync"] = code(lambda: call(ch, LS, "Delete", lpb.DeleteRequest(id="mine", sync=True), empty_pb2.Empty))
    out["collections_rose"] = success_count() > before
    out["delete_missing"] = code(lambda: call(ch, LS, "Delete", lpb.DeleteRequest(id="mine"), empty_pb2.Empty))
    return out


CT = "hullbay.services.content.v1.Content"


def write_stream(ch, reqs, md):
    f = ch.stream_stream("/%s/Write" % CT, request_serializer=lambda m: m.SerializeToString(),
                         response_deserializer=cpb2.WriteContentResponse.FromString)
    return f(iter(reqs), metadata=md, timeout=300)


def read_stream(ch, dgst, offset, size, md):
    f = ch.unary_stream("/%s/Read" % CT, request_serializer=lambda m: m.SerializeToString(),
                        response_deserializer=cpb2.ReadContentResponse.FromString)
    return [(m.offset, len(m.data), m.data) for m in
            f(cpb2.ReadContentRequest(digest=dgst, offset=offset, size=size), metadata=md, timeout=120)]


def scenario_content(ch, lease):
    import hashlib
    md = NS + [("hullbay-lease", lease)]
    call(ch, LS, "Create", lpb.CreateRequest(id=lease), lpb.CreateResponse)
    out = {}
    # 300 MiB in 4 MiB chunks, committed with the expected digest and labels.
    chunk = bytes(range(256)) * (4 << 12)
    h = hashlib.sha256()
    total = 300 << 20
    reqs = [cpb2.WriteContentRequest(action=cpb2.STAT, ref="big")]
    off = 0
    while off < total:
        h.update(chunk)
        reqs.append(cpb2.WriteContentRequest(action=cpb2.WRITE, ref="big", offset=off, data=chunk))
        off += len(chunk)
    dgst = "sha256:" + h.hexdigest()
    reqs.append(cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="big", offset=off, total=total, expected=dgst,
                                         labels={"purpose": "e2e"}))
    resps = list(write_stream(ch, reqs, md))
    out["big_digest"] = dgst
    out["big_last_two_equal"] = resps[-1] == resps[-2] and resps[-1].action == cpb2.COMMIT
    out["big_count"] = len(resps)
    out["big_offset"] = resps[-1].offset
    info = call(ch, CT, "Info", cpb2.InfoRequest(digest=dgst), cpb2.InfoResponse, md)
    out["big_labels"] = dict(info.info.labels)
    r = read_stream(ch, dgst, 100, 10, md)
    out["read_100_10"] = [[o, n] for o, n, _ in r]
    out["read_100_10_ok"] = r[0][2] == (chunk * 2)[100:110]
    out["read_at_size"] = len(read_stream(ch, dgst, total, 0, md))
    out["read_past"] = code(lambda: read_stream(ch, dgst, total + 1, 0, md))
    # A 2.5 MiB blob read whole.
    mid = bytes((i * 7) & 0xFF for i in range(5 << 19))
    mdg = "sha256:" + hashlib.sha256(mid).hexdigest()
    list(write_stream(ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="mid", data=mid, total=len(mid),
                                                   expected=mdg)], md))
    r = read_stream(ch, mdg, 0, 0, md)
    out["read_mid"] = [[o, n] for o, n, _ in r]
    # Errors of the write protocol.
    out["wrong_total"] = code(lambda: list(write_stream(
        ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="wt", data=b"abc", total=4)], md)))
    out["exists"] = code(lambda: list(write_stream(
        ch, [cpb2.WriteContentRequest(action=cpb2.WRITE, ref="ex", data=b"abc"),
             cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="ex", offset=3, expected=mdg)], md)))
    out["exists_status"] = code(lambda: call(ch, CT, "Status", cpb2.StatusRequest(ref="ex"),
                                             cpb2.StatusResponse, md))
    out["wrong_offset"] = code(lambda: list(write_stream(
        ch, [cpb2.WriteContentRequest(action=cpb2.WRITE, ref="wo", data=b"abc"),
             cpb2.WriteContentRequest(action=cpb2.WRITE, ref="wo", offset=7, data=b"d")], md)))
    # 250 small blobs listed in batches.
    for i in range(250):
        b = b"blob-%d" % i
        list(write_stream(ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="s%d" % i, data=b, total=len(b))], md))
    f = ch.unary_stream("/%s/List" % CT, request_serializer=lambda m: m.SerializeToString(),
                        response_deserializer=cpb2.ListContentResponse.FromString)
    out["list_batches"] = [len(m.info) for m in f(cpb2.ListContentRequest(),
                                                  metadata=md, timeout=120)]
    return out


def scenario_collect(ch, lease):
    """A blob held only by a lease; the lease then goes with a synchronous delete."""
    import hashlib
    md = NS + [("hullbay-lease", lease)]
    call(ch, LS, "Create", lpb.CreateRequest(id=lease), lpb.CreateResponse)
    data = b"held by a lease"
    dg = "sha256:" + hashlib.sha256(data).hexdigest()
    list(write_stream(ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="held", data=data, total=len(data))], md))
    call(ch, LS, "Delete", lpb.DeleteRequest(id=lease, sync=True), empty_pb2.Empty)
    out = {"digest": dg, "after_sync_delete": code(lambda: call(ch, CT, "Info", cpb2.InfoRequest(digest=dg),
                                                                cpb2.InfoResponse))}
    return out


def scenario_expiring(ch, lease):
    """A blob held only by a lease labelled to expire 2 s ahead.

    A collection before the expiry keeps it; the first collection after the
    expiry removes it. An expiry alone starts no collection, so each one is
    started by a synchronous delete of another, empty lease. Should the
    machine be too slow to look before the expiry, the round is run again
    further ahead.
    """
    import datetime
    import hashlib

    def collect(lid):
        call(ch, LS, "Create", lpb.CreateRequest(id=lid), lpb.CreateResponse)
        call(ch, LS, "Delete", lpb.DeleteRequest(id=lid, sync=True), empty_pb2.Empty)

    for ahead in (2, 4, 8, 16):
        lid = "%s-%d" % (lease, ahead)
        expire = time.time() + ahead
        stamp = datetime.datetime.fromtimestamp(expire, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        call(ch, LS, "Create", lpb.CreateRequest(id=lid, labels={"hullbay.io/gc.expire": stamp}),
             lpb.CreateResponse)
        data = ("held until " + stamp).encode()
        dg = "sha256:" + hashlib.sha256(data).hexdigest()
        md = NS + [("hullbay-lease", lid)]
        list(write_stream(ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="exp-%d" % ahead, data=data,
                                                       total=len(data))], md))
        collect(lid + "-before")
        before = code(lambda: call(ch, CT, "Info", cpb2.InfoRequest(digest=dg), cpb2.InfoResponse))
        if time.time() >= expire:
            continue
        time.sleep(expire - time.time() + 0.2)
        collect(lid + "-after")
        after = code(lambda: call(ch, CT, "Info", cpb2.InfoRequest(digest=dg), cpb2.InfoResponse))
        listed = [x.id for x in call(ch, LS, "List", lpb.ListRequest(), lpb.ListResponse).leases]
        return {"digest": dg, "ahead": ahead, "before_expiry": before, "after_expiry": after,
                "lease_still_listed": lid in listed}
    return {"error": "never looked before the expiry"}


def scenario_roundtrip(ch, lease):
    """A blob written and read back under a lease that stays."""
    import hashlib
    md = NS + [("hullbay-lease", lease)]
    call(ch, LS, "Create", lpb.CreateRequest(id=lease), lpb.CreateResponse)
    data = b"through the proxy " * 1000
    dg = "sha256:" + hashlib.sha256(data).hexdigest()
    list(write_stream(ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="rt", data=data, total=len(data),
                                                   expected=dg)], md))
    back = b"".join(d for _, _, d in read_stream(ch, dg, 0, 0, md))
    return {"digest": dg, "read_back": back == data}


def scenario_content_events(ch, lease):
    """Topics seen by a subscriber while a blob is written, a failed write is tried and the blob deleted."""
    import hashlib
    md = NS + [("hullbay-lease", lease)]
    call(ch, LS, "Create", lpb.CreateRequest(id=lease), lpb.CreateResponse)
    topics = []
    ready = threading.Event()

    def subscribe():
        f = ch.unary_stream("/hullbay.services.events.v1.Events/Subscribe",
                            request_serializer=lambda m: m, response_deserializer=envelope_topic)
        stream = f(b"", timeout=120)
        ready.set()
        for topic in stream:
            topics.append(topic)
            if topic == "/content/delete":
                stream.cancel()
                return

    t = threading.Thread(target=subscribe, daemon=True)
    t.start()
    ready.wait()
    time.sleep(0.5)
    data = b"an evented blob"
    dg = "sha256:" + hashlib.sha256(data).hexdigest()
    list(write_stream(ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="ev", data=data, total=len(data))], md))
    failed = code(lambda: list(write_stream(
        ch, [cpb2.WriteContentRequest(action=cpb2.COMMIT, ref="ev2", data=b"x", total=5)], md)))
    call(ch, CT, "Delete", cpb2.DeleteContentRequest(digest=dg), empty_pb2.Empty, md)
    t.join(20)
    return {"topics": [x for x in topics if x.startswith("/content/")], "failed": failed}


def scenario_delete(ch, dgst):
    return {"delete": code(lambda: call(ch, CT, "Delete", cpb2.DeleteContentRequest(digest=dgst), empty_pb2.Empty))}


def main():
    sock, scenario = sys.argv[2], sys.argv[3]
    ch = grpc.insecure_channel("unix:" + sock)
    grpc.channel_ready_future(ch).result(timeout=60)
    print(json.dumps(globals()["scenario_" + scenario](ch, *sys.argv[4:])))


if __name__ == "__main__":
    main()
