"""An independent gRPC client of the daemon's sandbox store service.

Usage: sandbox_client.py PYDIR SOCKET [SCENARIO]
SCENARIO is "store" (the default) or "controller". PYDIR holds Python modules that protoc generated from the API schemas. Prints
one JSON document with what each step saw.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from services.sandbox.v1 import sandbox_pb2 as spb  # noqa: E402
from hbtypes import sandbox_pb2 as tpb  # noqa: E402

NS = [("hullbay-namespace", "e2e")]
STORE = "hullbay.services.sandbox.v1.Store"
CONTROLLER = "hullbay.services.sandbox.v1.Controller"


def call(ch, method, req, resp_type, service=STORE):
    f = ch.unary_unary("/%s/%s" % (service, method), request_serializer=lambda m: m.SerializeToString(),
                       response_deserializer=resp_type.FromString)
    return f(req, metadata=NS, timeout=60)


def code_of(fn):
    try:
        fn()
        return "OK"
    except grpc.RpcError as e:
        return e.code().name


def make(sid, app):
    s = tpb.Sandbox(sandbox_id=sid, sandboxer="shim")
    s.runtime.name = "io.hullbay.runc.v2"
    s.labels["app"] = app
    return s


def controller(ch):
    def status(name):
        return code_of(lambda: call(ch, "Status", spb.ControllerStatusRequest(sandbox_id="x", sandboxer=name),
                                    spb.ControllerStatusResponse, CONTROLLER))
    return {"empty": status(""), "unknown": status("nope"), "remote": status("remote"),
            "platform": code_of(lambda: call(ch, "Platform", spb.ControllerPlatformRequest(sandboxer="remote"),
                                             spb.ControllerPlatformResponse, CONTROLLER))}


def main():
    ch = grpc.insecure_channel("unix://" + sys.argv[2])
    if len(sys.argv) > 3 and sys.argv[3] == "controller":
        print(json.dumps(controller(ch)))
        return
    res = {}
    created = call(ch, "Create", spb.StoreCreateRequest(sandbox=make("a", "web")), spb.StoreCreateResponse)
    res["created"] = created.sandbox.sandbox_id
    res["created_at_set"] = created.sandbox.created_at.seconds > 0
    call(ch, "Create", spb.StoreCreateRequest(sandbox=make("b", "db")), spb.StoreCreateResponse)
    got = call(ch, "Get", spb.StoreGetRequest(sandbox_id="a"), spb.StoreGetResponse)
    res["got_app"] = got.sandbox.labels["app"]
    listed = call(ch, "List", spb.StoreListRequest(filters=["labels.app==db"]), spb.StoreListResponse)
    res["filtered"] = [s.sandbox_id for s in listed.list]
    res["all"] = sorted(s.sandbox_id for s in call(ch, "List", spb.StoreListRequest(), spb.StoreListResponse).list)
    upd = make("a", "api")
    upd.labels["extra"] = "1"
    updated = call(ch, "Update", spb.StoreUpdateRequest(sandbox=upd, fields=["labels.app"]), spb.StoreUpdateResponse)
    res["updated_labels"] = dict(updated.sandbox.labels)
    call(ch, "Delete", spb.StoreDeleteRequest(sandbox_id="a"), spb.StoreDeleteResponse)
    res["after_delete"] = code_of(lambda: call(ch, "Get", spb.StoreGetRequest(sandbox_id="a"), spb.StoreGetResponse))
    res["no_sandbox"] = code_of(lambda: call(ch, "Create", spb.StoreCreateRequest(), spb.StoreCreateResponse))
    print(json.dumps(res))


if __name__ == "__main__":
    main()
