"""An independent gRPC client that runs containers through the daemon.

Usage: tasks_client.py PYDIR SOCKET SCENARIO ARGS...
PYDIR holds Python modules that protoc generated from the API schemas; the
client uses grpcio's generic calls with them, so it shares no code with the
daemon. Each scenario prints one JSON document on standard output.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import any_pb2, empty_pb2  # noqa: E402
from services.containers.v1 import containers_pb2 as cpb  # noqa: E402
from services.tasks.v1 import tasks_pb2 as tpb  # noqa: E402
from hbtypes.runc.options import oci_pb2 as runcpb  # noqa: E402
from hbtypes import mount_pb2 as mpb  # noqa: E402

# The lifecycle scenario needs more modules than the others; callers that
# use only those generate only the base set.
try:
    from events import task_pb2 as evpb  # noqa: E402
    from services.events.v1 import events_pb2 as epb  # noqa: E402
    from services.leases.v1 import leases_pb2 as lpb  # noqa: E402
    from services.snapshots.v1 import snapshots_pb2 as spb  # noqa: E402
    from cgroups.cgroup1.stats import metrics_pb2 as cg1pb  # noqa: E402
except ImportError:
    pass

NS = [("hullbay-namespace", os.environ.get("HULLBAY_TEST_NAMESPACE", "e2e"))]
CONTAINERS = "hullbay.services.containers.v1.Containers"
TASKS = "hullbay.services.tasks.v1.Tasks"
EVENTS = "hullbay.services.events.v1.Events"
LEASES = "hullbay.services.leases.v1.Leases"
SNAPSHOTS = "hullbay.services.snapshots.v1.Snapshots"
SPEC_URL = "types.hullbay.io/opencontainers/runtime-spec/1/"


def call(ch, service, method, req, resp_type, timeout=60, md=None):
    f = ch.unary_unary("/%s/%s" % (service, method), request_serializer=lambda m: m.SerializeToString(),
                       response_deserializer=resp_type.FromString)
    return f(req, metadata=md or NS, timeout=timeout)


def error_of(fn):
    """The status code and message of a failing call, or OK."""
    try:
        fn()
        return {"code": "OK", "message": ""}
    except grpc.RpcError as e:
        return {"code": e.code().name, "message": e.details()}


def code_of(fn):
    try:
        fn()
        return "OK"
    except grpc.RpcError as e:
        return e.code().name


def create_container(ch, cid, spec_path, runc_root, runc_binary=""):
    with open(spec_path, "rb") as f:
        spec = f.read()
    opts = runcpb.Options(root=runc_root, binary_name=runc_binary)
    c = cpb.Container(id=cid)
    c.runtime.name = "io.hullbay.runc.v2"
    c.runtime.options.Pack(opts)
    c.runtime.options.type_url = "hullbay.runc.v1.Options"
    c.spec.type_url = "types.hullbay.io/opencontainers/runtime-spec/1/Spec"
    c.spec.value = spec
    call(ch, CONTAINERS, "Create", cpb.CreateContainerRequest(container=c), cpb.CreateContainerResponse)


def create_task(ch, cid, rootfs, out, mounts=None, runtime_path=""):
    req = tpb.CreateTaskRequest(container_id=cid, stdout="file://" + out, stderr="file://" + out,
                                runtime_path=runtime_path)
    if mounts is not None:
        req.rootfs.extend(mounts)
    else:
        req.rootfs.append(mpb.Mount(type="bind", source=rootfs, options=["rbind", "ro"]))
    return call(ch, TASKS, "Create", req, tpb.CreateTaskResponse)


class Events:
    """Every task event of the test's namespace, in the order the daemon sent them."""

    def __init__(self, ch):
        self.ch = ch
        self.seen = []
        self.cond = threading.Condition()
        sub = ch.unary_stream("/%s/Subscribe" % EVENTS, request_serializer=lambda m: m.SerializeToString(),
                              response_deserializer=self._envelope_type().FromString)
        self.stream = sub(epb.SubscribeRequest(), metadata=NS)
        threading.Thread(target=self._pump, daemon=True).start()
        # A subscription is live once our own marker comes back through it.
        marker = epb.PublishRequest(topic="/test/ready")
        marker.event.Pack(evpb.TaskPaused(container_id="marker"))
        deadline = time.time() + 10
        while not self.wait_for("/test/ready", 0.2) and time.time() < deadline:
            call(ch, EVENTS, "Publish", marker, empty_pb2.Empty)

    @staticmethod
    def _envelope_type():
        from hbtypes import event_pb2
        return event_pb2.Envelope

    def _pump(self):
        kinds = {"/tasks/create": evpb.TaskCreate, "/tasks/start": evpb.TaskStart, "/tasks/exit": evpb.TaskExit,
                 "/tasks/delete": evpb.TaskDelete, "/tasks/exec-added": evpb.TaskExecAdded,
                 "/tasks/exec-started": evpb.TaskExecStarted, "/tasks/paused": evpb.TaskPaused,
                 "/tasks/resumed": evpb.TaskResumed, "/tasks/oom": evpb.TaskOOM}
        try:
            for env in self.stream:
                if env.namespace != NS[0][1]:
                    continue
                who = ""
                if env.topic in kinds:
                    ev = kinds[env.topic]()
                    # Bare type URLs: Any.Unpack wants a "/" in them.
                    ev.ParseFromString(env.event.value)
                    who = getattr(ev, "exec_id", "") or getattr(ev, "id", "") or ""
                with self.cond:
                    self.seen.append((env.topic, who))
                    self.cond.notify_all()
        except grpc.RpcError:
            pass

    def wait_for(self, topic, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: any(t == topic for t, _ in self.seen), timeout)

    def tasks(self):
        with self.cond:
            return [[t, w] for t, w in self.seen if t.startswith("/tasks/")]


def process_spec(args, terminal=False):
    a = any_pb2.Any(type_url=SPEC_URL + "Process")
    a.value = json.dumps({"args": args, "cwd": "/", "terminal": terminal, "user": {"uid": 0, "gid": 0},
                          "env": ["PATH=/bin:/sbin:/usr/bin", "TERM=xterm"]}).encode()
    return a


def read_all(path, box):
    with open(path, "rb") as f:
        box.append(f.read())


def wait_file(path, want, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path) and want in open(path).read():
            return True
        time.sleep(0.05)
    return False


def lifecycle(ch, args):
    """Snapshot-backed root, execs with a terminal and with stdin, pause,
    update, metrics, and the order of the task events."""
    cid, spec, busybox, work, runc_root = args
    res = {}
    events = Events(ch)
    leased = NS + [("hullbay-lease", "lease-" + cid)]
    call(ch, LEASES, "Create", lpb.CreateRequest(id="lease-" + cid), lpb.CreateResponse)
    # A busybox layer committed in the overlay snapshotter, and the
    # container's writable snapshot on top of it.
    base = call(ch, SNAPSHOTS, "Prepare", spb.PrepareSnapshotRequest(snapshotter="overlayfs", key="base-" + cid),
                spb.PrepareSnapshotResponse, md=leased)
    subprocess.run(["cp", "-a", busybox + "/.", base.mounts[0].source], check=True)
    call(ch, SNAPSHOTS, "Commit", spb.CommitSnapshotRequest(snapshotter="overlayfs", name="busybox-" + cid,
                                                            key="base-" + cid), empty_pb2.Empty, md=leased)
    active = call(ch, SNAPSHOTS, "Prepare", spb.PrepareSnapshotRequest(
        snapshotter="overlayfs", key=cid, parent="busybox-" + cid), spb.PrepareSnapshotResponse, md=leased)
    res["rootfs_types"] = [m.type for m in active.mounts]

    create_container(ch, cid, spec, runc_root)
    out = os.path.join(work, "init.out")
    created = create_task(ch, cid, None, out, mounts=active.mounts)
    call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid), tpb.StartResponse)
    res["empty_exec_id"] = code_of(lambda: call(ch, TASKS, "Exec", tpb.ExecProcessRequest(
        container_id="no-such", exec_id="", spec=process_spec(["true"])), empty_pb2.Empty))

    # A terminal exec sees the size ResizePty gave it.
    tty_out = os.path.join(work, "tty.out")
    os.mkfifo(tty_out)
    box = []
    reader = threading.Thread(target=read_all, args=(tty_out, box))
    reader.start()
    call(ch, TASKS, "Exec", tpb.ExecProcessRequest(container_id=cid, exec_id="tty", terminal=True, stdout=tty_out,
                                                   spec=process_spec(["sh", "-c", "sleep 1; stty size"], True)),
         empty_pb2.Empty)
    tty = call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid, exec_id="tty"), tpb.StartResponse)
    call(ch, TASKS, "ResizePty", tpb.ResizePtyRequest(container_id=cid, exec_id="tty", width=100, height=40),
         empty_pb2.Empty)
    pids = call(ch, TASKS, "ListPids", tpb.ListPidsRequest(container_id=cid), tpb.ListPidsResponse)
    res["pids"] = {}
    for p in pids.processes:
        exec_id = ""
        if p.info.type_url:
            d = runcpb.ProcessDetails()
            d.ParseFromString(p.info.value)
            exec_id = d.exec_id
        res["pids"][str(p.pid)] = exec_id
    res["init_pid"] = created.pid
    res["tty_pid"] = tty.pid
    res["tty_exit"] = call(ch, TASKS, "Wait", tpb.WaitRequest(container_id=cid, exec_id="tty"),
                           tpb.WaitResponse).exit_status
    reader.join(20)
    res["tty_output"] = b"".join(box).decode(errors="replace").strip()
    call(ch, TASKS, "DeleteProcess", tpb.DeleteProcessRequest(container_id=cid, exec_id="tty"), tpb.DeleteResponse)

    # CloseIO ends the input of an exec reading its stdin.
    cat_in = os.path.join(work, "cat.in")
    cat_out = os.path.join(work, "cat.out")
    os.mkfifo(cat_in)
    fd = os.open(cat_in, os.O_RDWR)
    call(ch, TASKS, "Exec", tpb.ExecProcessRequest(container_id=cid, exec_id="cat", stdin=cat_in,
                                                   stdout="file://" + cat_out, spec=process_spec(["cat"])),
         empty_pb2.Empty)
    call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid, exec_id="cat"), tpb.StartResponse)
    os.write(fd, b"through stdin\n")
    res["cat_copied"] = wait_file(cat_out, "through stdin")
    # The shim holds the input open after the client lets go; only CloseIO
    # ends it.
    os.close(fd)
    time.sleep(0.3)
    res["cat_after_client_close"] = status_name(call(ch, TASKS, "Get", tpb.GetRequest(
        container_id=cid, exec_id="cat"), tpb.GetResponse).process.status)
    call(ch, TASKS, "CloseIO", tpb.CloseIORequest(container_id=cid, exec_id="cat", stdin=True), empty_pb2.Empty)
    res["cat_exit"] = call(ch, TASKS, "Wait", tpb.WaitRequest(container_id=cid, exec_id="cat"),
                           tpb.WaitResponse).exit_status
    res["cat_deleted"] = call(ch, TASKS, "DeleteProcess", tpb.DeleteProcessRequest(container_id=cid, exec_id="cat"),
                              tpb.DeleteResponse).exit_status
    res["cat_gone"] = code_of(lambda: call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid, exec_id="cat"),
                                           tpb.GetResponse))

    call(ch, TASKS, "Pause", tpb.PauseTaskRequest(container_id=cid), empty_pb2.Empty)
    res["paused"] = status_name(call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid), tpb.GetResponse).process.status)
    call(ch, TASKS, "Resume", tpb.ResumeTaskRequest(container_id=cid), empty_pb2.Empty)
    res["resumed"] = status_name(call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid),
                                      tpb.GetResponse).process.status)

    upd = tpb.UpdateTaskRequest(container_id=cid)
    upd.resources.type_url = SPEC_URL + "LinuxResources"
    upd.resources.value = json.dumps({"pids": {"limit": 50}}).encode()
    call(ch, TASKS, "Update", upd, empty_pb2.Empty)
    metrics = call(ch, TASKS, "Metrics", tpb.MetricsRequest(filters=["id==" + cid]), tpb.MetricsResponse)
    res["metrics_ids"] = [m.id for m in metrics.metrics]
    if metrics.metrics:
        m = cg1pb.Metrics()
        res["metrics_type"] = metrics.metrics[0].data.type_url
        m.ParseFromString(metrics.metrics[0].data.value)
        res["pids_limit"] = m.pids.limit
        res["pids_current"] = m.pids.current

    call(ch, TASKS, "Kill", tpb.KillRequest(container_id=cid, signal=9), empty_pb2.Empty)
    res["exit_status"] = call(ch, TASKS, "Wait", tpb.WaitRequest(container_id=cid), tpb.WaitResponse).exit_status
    res["deleted_status"] = call(ch, TASKS, "Delete", tpb.DeleteTaskRequest(container_id=cid),
                                 tpb.DeleteResponse).exit_status
    events.wait_for("/tasks/delete", 60)
    res["events"] = events.tasks()
    call(ch, CONTAINERS, "Delete", cpb.DeleteContainerRequest(id=cid), empty_pb2.Empty)
    call(ch, LEASES, "Delete", lpb.DeleteRequest(id="lease-" + cid), empty_pb2.Empty)
    return res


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


def recreate(ch, args):
    """A task deleted and at once created again under the same ID, round after round."""
    cid, spec, rootfs, out, runc_root, rounds = args
    create_container(ch, cid, spec, runc_root)
    failures = []
    for i in range(int(rounds)):
        try:
            create_task(ch, cid, rootfs, out)
            call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid), tpb.StartResponse)
            call(ch, TASKS, "Wait", tpb.WaitRequest(container_id=cid), tpb.WaitResponse)
            call(ch, TASKS, "Delete", tpb.DeleteTaskRequest(container_id=cid), tpb.DeleteResponse)
        except grpc.RpcError as e:
            failures.append("round %d: %s: %s" % (i, e.code().name, e.details()))
            code_of(lambda: call(ch, TASKS, "Delete", tpb.DeleteTaskRequest(container_id=cid),
                                 tpb.DeleteResponse))
    call(ch, CONTAINERS, "Delete", cpb.DeleteContainerRequest(id=cid), empty_pb2.Empty)
    return {"failures": failures}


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


def errors(ch, args):
    """What the daemon refuses, and what a refusal leaves behind."""
    cid, spec_path, rootfs, out, runc_root = args
    res = {}
    # An ID-mapped mount needs a runc whose features list them.
    with open(spec_path) as f:
        spec = json.load(f)
    spec["mounts"].append({"destination": "/mnt", "type": "bind", "source": "/tmp", "options": ["rbind"],
                           "uidMappings": [{"containerID": 0, "hostID": 100000, "size": 65536}],
                           "gidMappings": [{"containerID": 0, "hostID": 100000, "size": 65536}]})
    idmapped = os.path.join(os.path.dirname(out), "idmap.json")
    with open(idmapped, "w") as f:
        json.dump(spec, f)
    create_container(ch, cid + "-idmap", idmapped, runc_root)
    res["idmap"] = error_of(lambda: create_task(ch, cid + "-idmap", rootfs, out))

    # A checkpoint needs CRIU.
    create_container(ch, cid, spec_path, runc_root)
    create_task(ch, cid, rootfs, out)
    call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid), tpb.StartResponse)
    res["checkpoint"] = error_of(lambda: call(ch, TASKS, "Checkpoint", tpb.CheckpointTaskRequest(container_id=cid),
                                              tpb.CheckpointTaskResponse))
    res["checkpoint_media"] = error_of(lambda: create_task_with_checkpoint(ch, cid + "-idmap", "application/other"))

    # Paths and URIs that carry a NUL: cut there, each would name another
    # file or program (the output file "<out>.cut", the program /bin/true).
    cut = out + ".cut"
    create_container(ch, cid + "-nul", spec_path, runc_root)

    def create_nul(**kw):
        req = tpb.CreateTaskRequest(container_id=cid + "-nul", **kw)
        req.rootfs.append(mpb.Mount(type="bind", source=rootfs, options=["rbind", "ro"]))
        return call(ch, TASKS, "Create", req, tpb.CreateTaskResponse)
    res["nul"] = [
        error_of(lambda: create_nul(stdout="file://" + cut + "\0/../x")),
        error_of(lambda: create_nul(stderr="file://" + cut + "\0")),
        error_of(lambda: create_nul(stdin=cut + "\0")),
        error_of(lambda: create_nul(runtime_path="/bin/true\0x")),
        error_of(lambda: call(ch, TASKS, "Exec", tpb.ExecProcessRequest(
            container_id=cid, exec_id="nul", stdout="file://" + cut + "\0", spec=process_spec(["true"])),
            empty_pb2.Empty)),
    ]
    res["cut_made"] = os.path.exists(cut)
    res["nul_tasks"] = [t.id for t in call(ch, TASKS, "List", tpb.ListTasksRequest(), tpb.ListTasksResponse).tasks
                        if t.id == cid + "-nul"]
    return res


def create_task_with_checkpoint(ch, cid, media_type):
    req = tpb.CreateTaskRequest(container_id=cid)
    req.checkpoint.media_type = media_type
    req.checkpoint.digest = "sha256:" + "0" * 64
    return call(ch, TASKS, "Create", req, tpb.CreateTaskResponse)


def timed_get(ch, args):
    (cid,) = args
    start = time.time()
    res = error_of(lambda: call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid), tpb.GetResponse))
    res["seconds"] = time.time() - start
    return res


def create_wrapped(ch, args):
    """A create through a wrapped shim and runc (either may be "")."""
    cid, spec, rootfs, out, runc_root, shim, runc = args
    create_container(ch, cid, spec, runc_root, runc)
    return error_of(lambda: create_task(ch, cid, rootfs, out, runtime_path=shim))


def delete_all(ch, args):
    """Deletes every task and container of the namespace."""
    listed = call(ch, CONTAINERS, "List", cpb.ListContainersRequest(), cpb.ListContainersResponse)
    res = {}
    for c in listed.containers:
        error_of(lambda: call(ch, TASKS, "Kill", tpb.KillRequest(container_id=c.id, signal=9, all=True),
                              empty_pb2.Empty))
        res[c.id] = error_of(lambda: call(ch, TASKS, "Delete", tpb.DeleteTaskRequest(container_id=c.id),
                                          tpb.DeleteResponse))["code"]
        call(ch, CONTAINERS, "Delete", cpb.DeleteContainerRequest(id=c.id), empty_pb2.Empty)
    return res


def delete_under_task(ch, args):
    """Container deletes while the container's task runs, after it exited,
    and after it was deleted."""
    cid, spec, rootfs, out, runc_root, cgroup = args
    res = {}
    create_container(ch, cid, spec, runc_root)
    create_task(ch, cid, rootfs, out)
    res["pid"] = call(ch, TASKS, "Start", tpb.StartRequest(container_id=cid), tpb.StartResponse).pid
    res["cgroup"] = [d for d in ["/sys/fs/cgroup"] + glob.glob("/sys/fs/cgroup/*") if os.path.isdir(d + cgroup)]
    delete = lambda: call(ch, CONTAINERS, "Delete", cpb.DeleteContainerRequest(id=cid), empty_pb2.Empty)
    res["running"] = error_of(delete)
    res["record"] = code_of(lambda: call(ch, CONTAINERS, "Get", cpb.GetContainerRequest(id=cid),
                                         cpb.GetContainerResponse))
    res["status"] = error_of(lambda: call(ch, TASKS, "Get", tpb.GetRequest(container_id=cid), tpb.GetResponse))
    res["kill"] = error_of(lambda: call(ch, TASKS, "Kill", tpb.KillRequest(container_id=cid, signal=9),
                                        empty_pb2.Empty))
    waited = {}
    res["wait"] = error_of(lambda: waited.update(exit_status=call(
        ch, TASKS, "Wait", tpb.WaitRequest(container_id=cid), tpb.WaitResponse).exit_status))
    res["exit_status"] = waited.get("exit_status")
    # Exited, not deleted: the runtime still holds the task.
    res["exited"] = error_of(delete)
    res["task_delete"] = error_of(lambda: call(ch, TASKS, "Delete", tpb.DeleteTaskRequest(container_id=cid),
                                               tpb.DeleteResponse))
    res["deleted"] = error_of(delete)
    res["record_after"] = code_of(lambda: call(ch, CONTAINERS, "Get", cpb.GetContainerRequest(id=cid),
                                               cpb.GetContainerResponse))
    res["tasks_after"] = [t.id for t in call(ch, TASKS, "List", tpb.ListTasksRequest(), tpb.ListTasksResponse).tasks]
    return res


def list_tasks(ch, args):
    listed = call(ch, TASKS, "List", tpb.ListTasksRequest(), tpb.ListTasksResponse)
    return {t.id: {"status": status_name(t.status), "pid": t.pid, "exit_status": t.exit_status}
            for t in listed.tasks}


def main():
    sock, scenario, args = sys.argv[2], sys.argv[3], sys.argv[4:]
    ch = grpc.insecure_channel("unix://" + sock)
    out = {"run": run, "start_long": start_long, "state": state, "stop": stop,
           "lifecycle": lifecycle, "errors": errors, "recreate": recreate, "timed_get": timed_get, "list": list_tasks,
           "create_wrapped": create_wrapped, "delete_all": delete_all,
           "delete_under_task": delete_under_task}[scenario](ch, args)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
