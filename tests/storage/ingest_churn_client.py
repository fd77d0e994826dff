"""Ingests of the daemon's content service opened, resumed, committed and
aborted from several threads at once, from an independent gRPC client.

Usage: ingest_churn_client.py PYDIR SOCKET SCENARIO [ROUND]
PYDIR holds Python modules that protoc generated from the API schemas.

Scenarios:
  churn    runs until killed: writer threads take refs from a small shared
           set, named after ROUND (so that a writer often opens a ref another just left, or
           one an aborter is removing), write part of a blob and either
           commit it or leave the ingest for a later writer; aborter
           threads abort refs of the same set. Errors of single calls are
           expected (a ref held by another writer, an abort of nothing, a
           daemon that went away) and only counted. After every 20 commits
           it prints "commits N left N aborts N errors N" on standard
           error.
  hold     opens an ingest of ref "held-ROUND" (a blob of 64 KiB), writes
           its first half, prints "held OFFSET" on standard error once
           the daemon has answered that write, and keeps the stream open
           until killed: an ingest in progress whenever the daemon is
           killed after that line.
  verify   prints one JSON document: the listed ingests, each with the
           offset a new writer on its ref resumes at (action STAT) and the
           offset listed; then makes one unreferenced blob and deletes a
           lease with sync, so that a collection with a content sweep has
           run when it returns.
"""
import hashlib
import json
import os
import random
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402
from services.content.v1 import content_pb2 as cpb  # noqa: E402
from services.leases.v1 import leases_pb2 as lpb  # noqa: E402

NS = [("hullbay-namespace", "churn")]
CT = "hullbay.services.content.v1.Content"
LS = "hullbay.services.leases.v1.Leases"


def unary(ch, service, method, req, resp_type, md=NS):
    f = ch.unary_unary("/%s/%s" % (service, method), request_serializer=lambda m: m.SerializeToString(),
                       response_deserializer=resp_type.FromString)
    return f(req, metadata=md, timeout=30)


def write(ch, msgs, md=NS):
    f = ch.stream_stream("/%s/Write" % CT, request_serializer=lambda m: m.SerializeToString(),
                         response_deserializer=cpb.WriteContentResponse.FromString)
    return list(f(iter(msgs), metadata=md, timeout=30))


def churn(sock, round_):
    # Refs of this round only: what a kill leaves of one round's ingests is
    # not aborted by the next round.
    refs = ["churn-%s-%d" % (round_, i) for i in range(6)]
    lock = threading.Lock()
    counts = {"commits": 0, "left": 0, "aborts": 0, "errors": 0}

    def bump(key):
        with lock:
            counts[key] += 1
            if key == "commits" and counts[key] % 20 == 0:
                print("commits %(commits)d left %(left)d aborts %(aborts)d errors %(errors)d" % counts,
                      file=sys.stderr, flush=True)

    def writer(seed):
        rng = random.Random(seed)
        ch = grpc.insecure_channel("unix://" + sock)
        n = 0
        while True:
            n += 1
            ref = rng.choice(refs)
            blob = ("%d-%d-" % (seed, n)).encode() + os.urandom(rng.randint(64, 4096))
            dg = "sha256:" + hashlib.sha256(blob).hexdigest()
            half = len(blob) // 2
            try:
                # A STAT first: a writer on a ref whose ingest is left resumes
                # it; this one starts over from offset 0.
                msgs = [cpb.WriteContentRequest(action=cpb.STAT, ref=ref, total=len(blob)),
                        cpb.WriteContentRequest(action=cpb.WRITE, offset=0, data=blob[:half])]
                if rng.random() < 0.7:
                    msgs.append(cpb.WriteContentRequest(action=cpb.COMMIT, offset=half, data=blob[half:],
                                                        total=len(blob), expected=dg))
                    write(ch, msgs)
                    bump("commits")
                else:
                    write(ch, msgs)
                    bump("left")
            except grpc.RpcError:
                bump("errors")

    def aborter(seed):
        rng = random.Random(seed)
        ch = grpc.insecure_channel("unix://" + sock)
        while True:
            try:
                unary(ch, CT, "Abort", cpb.AbortRequest(ref=rng.choice(refs)), empty_pb2.Empty)
                bump("aborts")
            except grpc.RpcError:
                bump("errors")

    threads = [threading.Thread(target=writer, args=(i,), daemon=True) for i in range(6)]
    threads += [threading.Thread(target=aborter, args=(100 + i,), daemon=True) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def hold(sock, round_):
    ch = grpc.insecure_channel("unix://" + sock)
    blob = os.urandom(64 << 10)
    half = len(blob) // 2
    forever = threading.Event()

    def requests():
        yield cpb.WriteContentRequest(action=cpb.STAT, ref="held-%s" % round_, total=len(blob))
        yield cpb.WriteContentRequest(action=cpb.WRITE, offset=0, data=blob[:half])
        forever.wait()

    f = ch.stream_stream("/%s/Write" % CT, request_serializer=lambda m: m.SerializeToString(),
                         response_deserializer=cpb.WriteContentResponse.FromString)
    responses = f(requests(), metadata=NS)
    next(responses)  # the STAT
    written = next(responses)
    print("held %d" % written.offset, file=sys.stderr, flush=True)
    forever.wait()


def verify(sock, _):
    ch = grpc.insecure_channel("unix://" + sock)
    out = {"ingests": []}
    listed = unary(ch, CT, "ListStatuses", cpb.ListStatusesRequest(), cpb.ListStatusesResponse)
    for st in listed.statuses:
        resp = write(ch, [cpb.WriteContentRequest(action=cpb.STAT, ref=st.ref)])
        out["ingests"].append({"ref": st.ref, "listed": st.offset, "resumed": resp[0].offset})
    # A blob nothing holds, so that the collection below removes it and
    # sweeps the content store, walking every ingest directory.
    blob = b"collect me " + os.urandom(16)
    dg = "sha256:" + hashlib.sha256(blob).hexdigest()
    write(ch, [cpb.WriteContentRequest(action=cpb.COMMIT, ref="verify-blob", total=len(blob), expected=dg,
                                       data=blob)])
    unary(ch, LS, "Create", lpb.CreateRequest(id="verify-lease"), lpb.CreateResponse)
    unary(ch, LS, "Delete", lpb.DeleteRequest(id="verify-lease", sync=True), empty_pb2.Empty)
    try:
        unary(ch, CT, "Info", cpb.InfoRequest(digest=dg), cpb.InfoResponse)
        out["collected"] = False
    except grpc.RpcError as e:
        out["collected"] = e.code() == grpc.StatusCode.NOT_FOUND
    print(json.dumps(out))


if __name__ == "__main__":
    {"churn": churn, "hold": hold, "verify": verify}[sys.argv[3]](sys.argv[2], sys.argv[4] if len(sys.argv) > 4 else "")
