"""An independent gRPC client that runs containers through the daemon.

Usage: tasks_client.py PYDIR SOCKET SCENARIO ARGS...
PYDIR holds Python modules that protoc generated from the API schemas; the
client uses grpcio's generic calls with them, so it shares no code with the
daemon. Each scenario prints one JSON document on standard output.
"""
import json
import sys
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import any_pb2, empty_pb2  # noqa: E402
from services.containers.v1 import containers_pb2 as cpb  # noqa: E402
from services.tasks.v1 import tasks_pb2 as tpb  # noqa: E402
from hbtypes.runc.options import oci_pb2 as runcpb  # noqa: E402
from hbtypes import mount_pb2 as mpb  # noqa: E402

NS = [("hullbay-namespace", "e2e")]
CONTAINERS = "hullbay.services.containers.v1.Containers"
TASKS = "hullbay.services.tasks.v1.Tasks"


def call(ch, service, method, req, resp_type, timeout=60):
    f = ch.unary_unary("/%s/%s" % (service, method), request_serializer=lambda m: m.SerializeToString(),
                       response_deserializer=resp_type.FromString)
    return f(req, metadata=NS, timeout=timeout)


def code_of(fn):
    try:
        fn()
        return "OK"
    except grpc.RpcError as e:
        return e.code().name


def create_container(ch, cid, spec_path, runc_root):
    with open(spec_path, "rb") as f:
        spec = f.read()
    opts = runcpb.Options(root=runc_root)
    c = cpb.Container(id=cid)
    c.runtime.name = "io.hullbay.runc.v2"
    c.runtime.options.Pack(opts)
    c.runtime.options.type_url = "hullbay.runc.v1.Options"
    c.spec.type_url = "types.hullbay.io/opencontainers/runtime-spec/1/Spec"
    c.spec.value = spec
    call(ch, CONTAINERS, "Create", cpb.CreateContainerRequest(container=c), cpb.CreateContainerResponse)


def create_task(ch, cid, rootfs, out):
    req = tpb.CreateTaskRequest(container_id=cid, stdout="file://" + out, stderr="file://" + out)
    req.rootfs.append(mpb.Mount(type="bind", source=rootfs, options=["rbind", "ro"]))
    return call(ch, TASKS, "Create", req, tpb.CreateTaskResponse)


def status_name(st):
    return {0: "UNKNOWN", 1: "CREATED", 2: "RUNNING", 3: "STOPPED", 4: "PAUSED", 5: "PAUSING"}[st]


def run(ch, args):
    cid, spec, rootfs, out, runc_root = args
    res = {}
    create_container(ch, cid, spec, runc_root)
    created = create_task(ch, cid, rootfs, out)
    res["created_pid"] = created.pid
    res["again"] = code_of(lambda: create_task(ch, cid, rootfs, out))
    got = call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid), tpb.GetResponse)
    res["status_created"] = status_name(got.process.status)
    started = call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid), tpb.StartResponse)
    res["started_pid"] = started.pid
    waited = call(ch, TASKS, "Wait", tpb.WaitRequest(container_id=cid), tpb.WaitResponse)
    res["exit_status"] = waited.exit_status
    listed = call(ch, TASKS, "List", tpb.ListTasksRequest(), tpb.ListTasksResponse)
    res["listed"] = [t.id for t in listed.tasks]
    deleted = call(ch, TASKS, "Delete", tpb.DeleteTaskRequest(container_id=cid), tpb.DeleteResponse)
    res["deleted_status"] = deleted.exit_status
    res["get_after_delete"] = code_of(lambda: call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid),
                                                   tpb.GetResponse))
    call(ch, CONTAINERS, "Delete", cpb.DeleteContainerRequest(id=cid), empty_pb2.Empty)
    res["missing_container"] = code_of(lambda: create_task(ch, "nope", rootfs, out))
    return res


def start_long(ch, args):
    cid, spec, rootfs, out, runc_root = args
    create_container(ch, cid, spec, runc_root)
    create_task(ch, cid, rootfs, out)
    started = call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid), tpb.StartResponse)
    return {"pid": started.pid}


def state(ch, args):
    (cid,) = args
    got = call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid), tpb.GetResponse)
    pids = call(ch, TASKS, "ListPids", tpb.ListPidsRequest(container_id=cid), tpb.ListPidsResponse)
    return {"status": status_name(got.process.status), "pid": got.process.pid,
            "pids": [p.pid for p in pids.processes]}


def stop(ch, args):
    (cid,) = args
    call(ch, TASKS, "Kill", tpb.KillRequest(container_id=cid, signal=9), empty_pb2.Empty)
    waited = call(ch, TASKS, "Wait", tpb.WaitRequest(container_id=cid), tpb.WaitResponse)
    deleted = call(ch, TASKS, "Delete", tpb.DeleteTaskRequest(container_id=cid), tpb.DeleteResponse)
    call(ch, CONTAINERS, "Delete", cpb.DeleteContainerRequest(id=cid), empty_pb2.Empty)
    return {"exit_status": waited.exit_status, "deleted_status": deleted.exit_status}


def main():
    sock, scenario, args = sys.argv[2], sys.argv[3], sys.argv[4:]
    ch = grpc.insecure_channel("unix://" + sock)
    out = {"run": run, "start_long": start_long, "state": state, "stop": stop}[scenario](ch, args)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
