"""An independent gRPC client of the daemon's sandbox services.

Usage: sandbox_client.py PYDIR SOCKET [SCENARIO [ARGS...]]
SCENARIO is "store" (the default), "controller", "lifecycle STATE RUNTIME",
"start ID RUNTIME", "status ID", "shutdown ID" or "join STATE RUNTIME".
PYDIR holds Python modules that protoc generated from the API schemas.
Prints one JSON document with what each step saw.
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from services.sandbox.v1 import sandbox_pb2 as spb  # noqa: E402
from hbtypes import sandbox_pb2 as tpb  # noqa: E402
from hbtypes import event_pb2 as epb  # noqa: E402
from events import sandbox_pb2 as evpb  # noqa: E402
from services.events.v1 import events_pb2 as espb  # noqa: E402
from services.containers.v1 import containers_pb2 as cpb  # noqa: E402
from services.tasks.v1 import tasks_pb2 as tkpb  # noqa: E402

NS = [("hullbay-namespace", "e2e")]
STORE = "hullbay.services.sandbox.v1.Store"
CONTROLLER = "hullbay.services.sandbox.v1.Controller"
TASKS = "hullbay.services.tasks.v1.Tasks"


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


def error_of(fn):
    try:
        fn()
        return {"code": "OK", "details": ""}
    except grpc.RpcError as e:
        return {"code": e.code().name, "details": e.details()}


def ctl(ch, method, req, resp_type):
    return call(ch, method, req, resp_type, CONTROLLER)


class Events:
    """Collects the "/sandboxes/" events of the namespace from a subscription."""

    def __init__(self, ch):
        f = ch.unary_stream("/hullbay.services.events.v1.Events/Subscribe",
                            request_serializer=lambda m: m.SerializeToString(),
                            response_deserializer=epb.Envelope.FromString)
        self.stream = f(espb.SubscribeRequest(filters=['topic~="^/sandboxes/"']), timeout=120)
        self.stream.initial_metadata()  # registered once the headers arrived
        self.got = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        kinds = {"/sandboxes/create": evpb.SandboxCreate, "/sandboxes/start": evpb.SandboxStart,
                 "/sandboxes/exit": evpb.SandboxExit}
        try:
            for env in self.stream:
                ev = kinds[env.topic].FromString(env.event.value)
                item = {"topic": env.topic, "namespace": env.namespace, "sandbox_id": ev.sandbox_id}
                if env.topic == "/sandboxes/exit":
                    item["exit_status"] = ev.exit_status
                with self.lock:
                    self.got.append(item)
        except grpc.RpcError:
            pass

    def wait_for(self, n, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            with self.lock:
                if len(self.got) >= n:
                    break
            time.sleep(0.05)
        self.stream.cancel()
        with self.lock:
            return list(self.got)


def sandbox(sid, runtime):
    s = tpb.Sandbox(sandbox_id=sid, sandboxer="shim")
    s.runtime.name = runtime
    s.spec.type_url = "types.hullbay.io/opencontainers/runtime-spec/1/Spec"
    s.spec.value = b'{"ociVersion":"1.1.0","process":{"args":["true"],"cwd":"/"},"root":{"path":"rootfs"}}'
    return s


def create(ch, sid, runtime):
    req = spb.ControllerCreateRequest(sandbox_id=sid, sandboxer="shim", sandbox=sandbox(sid, runtime),
                                      netns_path="/var/run/netns/none")
    req.annotations["k"] = "v"
    return ctl(ch, "Create", req, spb.ControllerCreateResponse)


def start(ch, sid):
    return ctl(ch, "Start", spb.ControllerStartRequest(sandbox_id=sid, sandboxer="shim"), spb.ControllerStartResponse)


def status(ch, sid, sandboxer="shim", verbose=False):
    return ctl(ch, "Status", spb.ControllerStatusRequest(sandbox_id=sid, sandboxer=sandboxer, verbose=verbose),
               spb.ControllerStatusResponse)


def shutdown(ch, sid):
    return ctl(ch, "Shutdown", spb.ControllerShutdownRequest(sandbox_id=sid, sandboxer="shim"),
               spb.ControllerShutdownResponse)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def gone(pid, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


def shim_processes(word):
    """Pids of processes whose command line holds `-id word`."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        for i in range(len(argv) - 1):
            if argv[i] == b"-id" and argv[i + 1] == word.encode() and alive(int(d)):
                out.append(int(d))
    return out


def lifecycle(ch, state, runtime):
    """Create, Start, Status, Wait + Stop, Shutdown of one sandbox, the
    refusals, and a sandbox whose runtime is the runc shim."""
    res = {}
    events = Events(ch)
    sid = "sb-%d" % os.getpid()
    bundle = os.path.join(state, "e2e", sid)
    create(ch, sid, runtime)
    res["bundle_after_create"] = os.path.isdir(bundle)
    res["bundle_mode"] = oct(os.stat(bundle).st_mode & 0o777) if os.path.isdir(bundle) else ""
    res["create_again"] = error_of(lambda: create(ch, sid, runtime))
    started = start(ch, sid)
    res["start_pid"] = started.pid
    res["start_created_at_set"] = started.created_at.seconds > 0
    res["start_address"] = started.address
    st = status(ch, sid)
    res["status"] = {"id": st.sandbox_id, "pid": st.pid, "state": st.state, "info": dict(st.info),
                     "has_extra": st.HasField("extra"), "address": st.address, "version": st.version}
    upd = ctl(ch, "Update", spb.ControllerUpdateRequest(sandbox_id=sid, sandboxer="shim",
                                                         sandbox=sandbox(sid, runtime), fields=["labels"]),
              spb.ControllerUpdateResponse)
    res["updated_fields"] = status(ch, sid, verbose=True).info["updated"] if upd is not None else ""
    waiter = ch.unary_unary("/%s/Wait" % CONTROLLER, request_serializer=lambda m: m.SerializeToString(),
                            response_deserializer=spb.ControllerWaitResponse.FromString).future(
        spb.ControllerWaitRequest(sandbox_id=sid, sandboxer="shim"), metadata=NS, timeout=60)
    ctl(ch, "Stop", spb.ControllerStopRequest(sandbox_id=sid, sandboxer="shim", timeout_secs=1),
        spb.ControllerStopResponse)
    waited = waiter.result()
    res["wait_exit_status"] = waited.exit_status
    res["wait_exited_at_set"] = waited.exited_at.seconds > 0
    res["state_after_stop"] = status(ch, sid).state
    res["platform"] = error_of(lambda: ctl(ch, "Platform", spb.ControllerPlatformRequest(sandbox_id=sid,
                                                                                         sandboxer="shim"),
                                           spb.ControllerPlatformResponse))
    res["empty_sandboxer"] = error_of(lambda: status(ch, sid, sandboxer=""))
    res["unknown_sandboxer"] = error_of(lambda: status(ch, sid, sandboxer="nope"))
    res["unknown_start"] = error_of(lambda: ctl(ch, "Start", spb.ControllerStartRequest(sandbox_id=sid,
                                                                                        sandboxer="nope"),
                                                spb.ControllerStartResponse))
    shutdown(ch, sid)
    res["shim_gone"] = gone(started.pid)
    res["bundle_after_shutdown"] = os.path.exists(bundle)
    ghost = "ghost-%d" % os.getpid()
    res["ghost_stop"] = code_of(lambda: ctl(ch, "Stop", spb.ControllerStopRequest(sandbox_id=ghost, sandboxer="shim"),
                                            spb.ControllerStopResponse))
    before = time.time()
    gs = status(ch, ghost)
    res["ghost_status"] = {"id": gs.sandbox_id, "state": gs.state, "pid": gs.pid,
                           "exited_now": gs.exited_at.seconds >= int(before) - 1}
    res["ghost_shutdown"] = code_of(lambda: shutdown(ch, ghost))
    rc = "rc-%d" % os.getpid()
    res["runc_create"] = error_of(lambda: create(ch, rc, "io.hullbay.runc.v2"))
    res["runc_bundle"] = os.path.exists(os.path.join(state, "e2e", rc))
    # The shim was asked to shut down; it may take a moment to end.
    end = time.time() + 30
    while shim_processes(rc) and time.time() < end:
        time.sleep(0.05)
    res["runc_shims"] = shim_processes(rc)
    res["events"] = events.wait_for(3)
    res["sandbox_id"] = sid
    return res


def make(sid, app):
    s = tpb.Sandbox(sandbox_id=sid, sandboxer="shim")
    s.runtime.name = "io.hullbay.runc.v2"
    s.labels["app"] = app
    return s


def controller(ch):
    def status(name):
        return code_of(lambda: call(ch, "Status", spb.ControllerStatusRequest(sandbox_id="x", sandboxer=name),
                                    spb.ControllerStatusResponse, CONTROLLER))
    update = spb.ControllerUpdateRequest(sandbox_id="x", sandboxer="remote", sandbox=sandbox("x", "io.hullbay.runc.v2"))
    return {"empty": status(""), "unknown": status("nope"), "remote": status("remote"),
            "remote_update": error_of(lambda: call(ch, "Update", update, spb.ControllerUpdateResponse, CONTROLLER)),
            "platform": code_of(lambda: call(ch, "Platform", spb.ControllerPlatformRequest(sandboxer="remote"),
                                             spb.ControllerPlatformResponse, CONTROLLER))}


def join(ch, sb_state, task_state, runtime):
    """A task whose container names a running sandbox, created with the
    sandbox shim's v3 endpoint, joins that shim."""
    res = {}
    pod, cid = "pod-%d" % os.getpid(), "c-%d" % os.getpid()
    call(ch, "Create", spb.StoreCreateRequest(sandbox=sandbox(pod, runtime)), spb.StoreCreateResponse)
    create(ch, pod, runtime)
    sb_pid = start(ch, pod).pid
    with open(os.path.join(sb_state, "e2e", pod, "bootstrap.json")) as f:
        boot = json.load(f)
    c = cpb.Container(id=cid, sandbox=pod)
    c.runtime.name = runtime
    c.spec.type_url = "types.hullbay.io/opencontainers/runtime-spec/1/Spec"
    c.spec.value = b'{"ociVersion":"1.1.0","process":{"args":["true"],"cwd":"/"},"root":{"path":"rootfs"}}'
    call(ch, "Create", cpb.CreateContainerRequest(container=c), cpb.CreateContainerResponse,
         "hullbay.services.containers.v1.Containers")
    created = call(ch, "Create", tkpb.CreateTaskRequest(container_id=cid,
                                                         task_api_address=boot["protocol"] + "+" + boot["address"],
                                                         task_api_version=3),
                   tkpb.CreateTaskResponse, TASKS)
    res["task_pid_is_sandbox_shim"] = created.pid == sb_pid
    bundle = os.path.join(task_state, "e2e", cid)
    with open(os.path.join(bundle, "sandbox")) as f:
        res["sandbox_file"] = f.read() == pod
    with open(os.path.join(bundle, "bootstrap.json")) as f:
        res["bootstrap_is_sandbox_shim"] = json.load(f) == boot
    res["bootstrap_address_set"] = bool(boot.get("address"))
    call(ch, "Delete", tkpb.DeleteTaskRequest(container_id=cid), tkpb.DeleteResponse, TASKS)
    res["sandbox_shim_alive_after_task"] = alive(sb_pid)
    res["sandbox_state_after_task"] = status(ch, pod).state
    shutdown(ch, pod)
    res["shim_gone"] = gone(sb_pid)
    return res


def main():
    ch = grpc.insecure_channel("unix://" + sys.argv[2])
    scenario = sys.argv[3] if len(sys.argv) > 3 else "store"
    args = sys.argv[4:]
    if scenario == "lifecycle":
        print(json.dumps(lifecycle(ch, *args)))
        return
    if scenario == "start":
        create(ch, args[0], args[1])
        print(json.dumps({"pid": start(ch, args[0]).pid}))
        return
    if scenario == "status":
        st = status(ch, args[0])
        print(json.dumps({"pid": st.pid, "state": st.state}))
        return
    if scenario == "shutdown":
        pid = status(ch, args[0]).pid
        shutdown(ch, args[0])
        print(json.dumps({"gone": gone(pid), "after": status(ch, args[0]).state}))
        return
    if scenario == "remote":
        # Through a proxy named like the first daemon's controller.
        sid, runtime = args
        create(ch, sid, runtime)
        started = start(ch, sid)
        upd = ctl(ch, "Update", spb.ControllerUpdateRequest(sandbox_id=sid, sandboxer="shim",
                                                             sandbox=sandbox(sid, runtime), fields=["labels"]),
                  spb.ControllerUpdateResponse)
        updated = status(ch, sid, verbose=True).info["updated"] if upd is not None else ""
        pid = status(ch, sid).pid
        shutdown(ch, sid)
        print(json.dumps({"pid": started.pid, "status_pid": pid, "updated": updated, "gone": gone(pid)}))
        return
    if scenario == "join":
        print(json.dumps(join(ch, *args)))
        return
    if scenario == "controller":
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
