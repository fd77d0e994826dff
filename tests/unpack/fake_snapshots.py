"""A remote snapshotter's snapshots service, as far as an unpack sees it.

Usage: fake_snapshots.py PYDIR SOCKET LOG
PYDIR holds Python modules that protoc generated from the API schemas. Each
Prepare is written to LOG as one JSON line (key, parent, labels). Like a
snapshotter that fetches layers by itself, Prepare stages the layer named by
the label "hullbay.io/snapshot.ref" and answers ALREADY_EXISTS; Stat then
finds it committed. Other methods are not implemented.
"""
import json
import signal
import sys
import threading
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from services.snapshots.v1 import snapshots_pb2 as spb  # noqa: E402

SERVICE = "hullbay.services.snapshots.v1.Snapshots"
REF = "hullbay.io/snapshot.ref"
PARENT = "hullbay.io/snapshot/parent-chain-id"

lock = threading.Lock()
committed = {}
log = open(sys.argv[3], "a")


def prepare(req, ctx):
    labels = dict(req.labels)
    with lock:
        log.write(json.dumps({"key": req.key, "parent": req.parent, "labels": labels}) + "\n")
        log.flush()
        chain = labels.get(REF)
        if chain:
            committed[chain] = spb.Info(name=chain, parent=labels.get(PARENT, ""), kind=spb.COMMITTED,
                                        labels=labels)
            ctx.abort(grpc.StatusCode.ALREADY_EXISTS, "target snapshot %r: already exists" % chain)
    return spb.PrepareSnapshotResponse()


def stat(req, ctx):
    with lock:
        info = committed.get(req.key)
    if info is None:
        ctx.abort(grpc.StatusCode.NOT_FOUND, "snapshot %s does not exist" % req.key)
    return spb.StatSnapshotResponse(info=info)


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, {
        "Prepare": grpc.unary_unary_rpc_method_handler(
            prepare, request_deserializer=spb.PrepareSnapshotRequest.FromString,
            response_serializer=spb.PrepareSnapshotResponse.SerializeToString),
        "Stat": grpc.unary_unary_rpc_method_handler(
            stat, request_deserializer=spb.StatSnapshotRequest.FromString,
            response_serializer=spb.StatSnapshotResponse.SerializeToString),
    }),))
    server.add_insecure_port("unix://" + sys.argv[2])
    server.start()
    print("ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    server.stop(0)


main()
