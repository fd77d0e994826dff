// Lifecycle of a /bin/true container: create, start, wait and delete through
// the shim (start action plus the task API over ferrow, no daemon), through
// the daemon's shim runtime (bundle, ShimManager::Start, a shim task and the
// task-delete sequence with its close action), against
// `runc run` and against the three-command floor (`runc create`, `runc
// start`, `runc delete` spawned directly), measured in the same run; the
// same through the daemon's tasks API (a C++ gRPC client), and through
// `podman run --runtime runc` when podman is installed. The daemon's road
// runs twice: on the shared root file system bind-mounted, and on an
// overlay snapshot prepared from a committed layer of that root file
// system (as an unpacked image gives), the prepare and the snapshot's
// removal timed with the lifecycle, as podman mounts overlay from its
// image store; both beside podman. Then the daemon's
// memory idle and with 20 live tasks. Every road runs once per round, in
// turns, each from a quiet host (see Quiet). Beside them, the protocol's
// own steps that no daemon road can skip (gRPC calls, shim calls, process
// starts, durable commits), each measured bare in every round: their sum
// bounds from below what any daemon road could reach on this host. Volatile state (runc roots,
// bundles, the daemon's state directory) is on tmpfs, as under /run of a
// usual host; the daemon's root (its database) stays on the scratch
// directory's file system.
//
//   lifecycle [--rounds N] [--trace | --phases | --idle-gaps] [--state-on-disk] [--daemon-b PATH]
//
// --daemon-b adds the daemon road of another build's daemon (the shim
// beside it: copy both into one directory), in turns with ours: an A/B
// comparison under the same load.
// --trace runs only the daemon's road, waiting for a line on stdin first
// (attach a tracer to the printed pid), and stamps each call's end.
// --phases prints the median of each call of the daemon's road and of each
// step of the runtime API's and the shim's roads beside each runc command
// of the floor, and the daemon's CPU time in each of its rounds ("daemon
// CPU", ms of CPU; counted in 10 ms ticks, so only its mean tells).
// --idle-gaps times one gRPC call to the daemon after idle times of 0 to
// 50 ms: the calls of a lifecycle come after waits for runc.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "api/grpcstub/client.h"
#include "api/grpcstub/locks.h"
#include "bench/benchutil.h"
#include "bench/procmem.h"
#include "client/client.h"
#include "core/mount/mount.h"
#include "core/mount/mount_proto.h"
#include "core/snapshots/proxy/proxy.h"
#include "core/snapshots/snapshots.h"
#include "core/runtime/v2/manager.h"
#include "core/runtime/v2/shim.h"
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/shim/address.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v3/shim.ferrow.pb.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "services/version/v1/version.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay {
namespace {

using bench::Median;

namespace fs = std::filesystem;
namespace t3 = hullbay::task::v3;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string g_root;  // scratch directory
// Volatile state (runc roots, bundles, the daemon's state directory): a
// tmpfs, as /run is on a usual host, unless --state-on-disk.
std::string g_run;
bool g_tmpfs = true;
std::vector<std::string> g_mounts;

// Makes `dir` and, with g_tmpfs, mounts a tmpfs on it (in our own mount
// namespace).
bool VolatileDir(const std::string& dir) {
  fs::create_directories(dir);
  if (!g_tmpfs) return true;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0711") != 0) {
    std::fprintf(stderr, "mount tmpfs on %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  g_mounts.push_back(dir);
  return true;
}

void RemoveScratch() {
  for (auto it = g_mounts.rbegin(); it != g_mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  fs::remove_all(g_root);
}

bool Run(std::vector<std::string> args, const std::string& dir = "") {
  process::Cmd c;
  c.path = args[0];
  c.args = std::move(args);
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.dir = dir;
  // Not captured: a created container keeps runc's output open until start.
  c.stdout_ = process::Stdio::Null();
  c.stderr_ = process::Stdio::Null();
  auto r = process::Run(Context(), c);
  if (!r) std::fprintf(stderr, "%s: %s\n", c.args[0].c_str(), r.error().Text().c_str());
  return r.has_value();
}

// Between two roads, untimed: every road starts from the same quiet host.
// What a road left for the disk (podman's clean-up writes its database and
// storage after `run --rm` returns) is written out, or it would land on
// whichever road syncs next, and only the daemon's road does. Then the host
// idles a while: a road that follows another at once finds the host still
// warm from it (caches, and kernel state such as a cgroup grace period
// that a later attach may share), which favours the road that gets to
// `runc create` first, the floor, over one that first starts a shim
// (measured on an 8-core VM: back to back the floor took about 50 ms and
// the daemon's road 1.4 times as long; 50 ms or more apart, 61 ms and
// 1.2-1.3 times as long).
void Quiet() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The spec that runs `args` on the shared read-only rootfs. Made once per
// argument list: the `runc spec` behind it is no part of a lifecycle.
const oci::Spec& SpecFor(const std::vector<std::string>& args) {
  static std::map<std::vector<std::string>, oci::Spec> specs;
  auto it = specs.find(args);
  if (it == specs.end()) {
    testbundle::Options o;
    o.args = args;
    auto spec = testbundle::BundleSpec(o);
    if (!spec) bench::Die("runc spec: " + spec.error().Text());
    spec->root->path = g_root + "/rootfs";
    spec->root->readonly = true;
    it = specs.emplace(args, std::move(*spec)).first;
  }
  return it->second;
}

// A bundle whose config runs `args` on the shared read-only rootfs.
std::string Bundle(const std::string& name, const std::vector<std::string>& args) {
  std::string dir = g_run + "/bundles/" + name;
  fs::create_directories(dir);
  std::ofstream(dir + "/config.json") << *oci::Marshal(SpecFor(args));
  ::mkfifo((dir + "/log").c_str(), 0700);
  return dir;
}

struct ShimRun {
  std::string bundle, id, address;
  int log_fd = -1;
  std::shared_ptr<ferrow::Client> client;
  std::unique_ptr<t3::FERROWTaskService> task;
};

// The start action as the daemon runs it; the answer's address, connected.
bool StartShim(ShimRun& s) {
  s.log_fd = ::open((s.bundle + "/log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  runtime::bootstrap::v1::BootstrapParams p;
  p.set_instance_id(s.id);
  p.set_namespace_("bench");
  p.set_hullbay_grpc_address(g_root + "/grpc.sock");
  p.set_socket_dir(g_root + "/s");
  process::Cmd c;
  c.path = SHIM_BINARY;
  c.args = {SHIM_BINARY, "-namespace", "bench", "-id", s.id, "-address", g_root + "/grpc.sock", "start"};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "FERROW_ADDRESS=" + g_root + "/events.sock"};
  c.dir = s.bundle;
  c.stdin_ = process::Stdio::Data(p.SerializeAsString());
  auto out = process::Run(Context(), c);
  if (!out) {
    std::fprintf(stderr, "start: %s\n", out.error().Text().c_str());
    return false;
  }
  runtime::bootstrap::v1::BootstrapResult br;
  br.ParseFromString(out->stdout_data);
  s.address = br.address();
  auto fd = shim::AnonDialer(s.address, 5s);
  if (!fd) return false;
  s.client = ferrow::Client::New(std::make_unique<ferrow::FdConn>(fd->Release()));
  s.task = t3::NewFERROWTaskClient(s.client);
  return true;
}

bool CreateTask(ShimRun& s, const std::string& id, const std::string& bundle = "") {
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  t3::CreateTaskRequest cr;
  cr.set_id(id);
  cr.set_bundle(bundle.empty() ? s.bundle : bundle);
  hullbay::runc::v1::Options opts;
  opts.set_root(g_run + "/runc");
  cr.mutable_options()->set_type_url("hullbay.runc.v1.Options");
  cr.mutable_options()->set_value(opts.SerializeAsString());
  auto r = s.task->Create(ctx, cr);
  if (!r) std::fprintf(stderr, "create: %s\n", r.error().Text().c_str());
  return r.has_value();
}

// Records each step's time under "<road>: <step>" when `phases` is set.
struct Steps {
  std::map<std::string, std::vector<double>>* phases;
  const char* road;
  Clock::time_point mark = Clock::now();
  void operator()(const char* what) {
    if (!phases) return;
    auto now = Clock::now();
    (*phases)[std::string(road) + ": " + what].push_back(std::chrono::duration<double, std::milli>(now - mark).count());
    mark = now;
  }
};

bool Lifecycle(int i, std::map<std::string, std::vector<double>>* phases = nullptr) {
  Steps step{phases, "shim"};
  ShimRun s;
  s.id = "t" + std::to_string(i);
  s.bundle = Bundle(s.id, {"/bin/true"});
  step("bundle");
  if (!StartShim(s)) return false;
  step("start action");
  if (!CreateTask(s, s.id)) return false;
  step("task create");
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  t3::StartRequest sr;
  sr.set_id(s.id);
  t3::WaitRequest wr;
  wr.set_id(s.id);
  t3::DeleteRequest dr;
  dr.set_id(s.id);
  t3::ShutdownRequest sh;
  sh.set_id(s.id);
  bool ok = s.task->Start(ctx, sr).has_value();
  step("start");
  ok = ok && s.task->Wait(ctx, wr);
  step("wait");
  ok = ok && s.task->Delete(ctx, dr);
  (void)s.task->Shutdown(ctx, sh);
  s.client->Close();
  ::close(s.log_fd);
  step("delete");
  return ok;
}

// One round through the daemon's shim runtime: a bundle of the daemon's
// layout, the shim started by the shim manager, the task created, started
// and waited for through a shim task, then the task-delete sequence (which
// returns after the connection's close action ran the delete action).
// `phases`: each step's time, by step.
bool RuntimeLifecycle(runtime::v2::ShimManager& mgr, int i,
                      std::map<std::string, std::vector<double>>* phases = nullptr) {
  namespace v2 = runtime::v2;
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  std::string id = "rt" + std::to_string(i);
  runtime::CreateOpts opts;
  opts.spec = anykind::Any{runtime::kSpecTypeURL, *oci::Marshal(SpecFor({"/bin/true"}))};
  opts.runtime = SHIM_BINARY;
  hullbay::runc::v1::Options ro;
  ro.set_root(g_run + "/runc");
  opts.runtime_options = anykind::Any{"hullbay.runc.v1.Options", ro.SerializeAsString()};
  auto fail = [&](const Error& e) {
    std::fprintf(stderr, "runtime %s: %s\n", id.c_str(), e.Text().c_str());
    return false;
  };
  Steps step{phases, "runtime"};
  auto bundle = v2::NewBundle(ctx, g_root + "/rt-root", g_run + "/rt-state", id, opts.spec);
  if (!bundle) return fail(bundle.error());
  step("bundle");
  auto inst = mgr.Start(ctx, id, *bundle, opts);
  if (!inst) return fail(inst.error());
  step("shim start");
  auto task = v2::ShimTask::New(*inst);
  if (!task) return fail(task.error());
  if (auto r = (*task)->Create(ctx, opts); !r) return fail(r.error());
  step("task create");
  if (auto r = (*task)->Start(ctx); !r) return fail(r.error());
  step("start");
  if (auto r = (*task)->Wait(ctx); !r) return fail(r.error());
  step("wait");
  auto del = (*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { mgr.Remove(c, tid); });
  if (!del) return fail(del.error());
  step("delete");
  return true;
}

using bench::Mem;
using bench::Memory;

// A client of a real daemon's containers and tasks services.
struct DaemonClient {
  std::unique_ptr<daemonutil::Daemon> d;
  std::shared_ptr<services::containers::v1::ContainersClient> containers;
  std::shared_ptr<services::tasks::v1::TasksClient> tasks;
  std::shared_ptr<services::version::v1::VersionClient> version;
  Context ctx = namespaces::WithNamespace(Context(), "bench");

  // --daemon-b: another build's daemon (its shim beside it), its own
  // directories and socket dir, its calls' phases under "B " + the call.
  std::string binary;
  std::string dir = "daemon";
  std::string prefix;

  bool Start() {
    if (!VolatileDir(g_root + "/" + dir + "/state")) return false;
    d = std::make_unique<daemonutil::Daemon>(
        g_root + "/" + dir, daemonutil::DaemonOptions{
                                .config_extra = "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" +
                                                g_root + "/" + dir.substr(0, 1) + "s\"\n",
                                .log_level = "warn",
                                .binary = binary});
    if (!d->WaitReady()) {
      std::fprintf(stderr, "daemon not ready:\n%s\n", d->LogText().c_str());
      return false;
    }
    auto conn = grpcstub::NewChannelConn(
        grpc::CreateChannel("unix:" + d->Socket(), grpc::InsecureChannelCredentials()));
    containers = services::containers::v1::NewContainersClient(conn);
    tasks = services::tasks::v1::NewTasksClient(conn);
    version = services::version::v1::NewVersionClient(conn);
    snapshotter = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "overlayfs");
    return true;
  }

  std::shared_ptr<snapshots::Snapshotter> snapshotter;
  // What the bench makes is kept from the collector by a root label.
  const std::map<std::string, std::string> root_label = {{"hullbay.io/gc.root", "bench"}};

  // The committed overlay snapshot "base": the shared root file system
  // copied into a prepared snapshot, as unpacking a one-layer image of it
  // leaves.
  bool BaseLayer() {
    auto mounts = snapshotter->Prepare(ctx, "base-active", "", {snapshots::WithLabels(root_label)});
    if (!Check(mounts, "base prepare")) return false;
    std::string target = g_root + "/base-mnt";
    fs::create_directories(target);
    if (!Check(mount::All(*mounts, target), "base mount")) return false;
    bool copied = Run({"/bin/cp", "-a", g_root + "/rootfs/.", target + "/"});
    (void)mount::UnmountAll(target, 0);
    return copied && Check(snapshotter->Commit(ctx, "base", "base-active", {snapshots::WithLabels(root_label)}),
                           "base commit");
  }

  // The lifecycle on an overlay snapshot of "base": prepare, container
  // (naming the snapshot), task on its mounts, start, wait, delete, the
  // container's and the snapshot's removal.
  bool OverlayLifecycle(int i) {
    std::string id = "o" + std::to_string(i);
    mark = Clock::now();
    auto mounts = snapshotter->Prepare(ctx, id, "base", {snapshots::WithLabels(root_label)});
    if (!Check(mounts, "snapshot prepare")) return false;
    bool ok = Create(id, {"/bin/true"}, &*mounts) && Start(id) && Remove(id, false);
    return Check(snapshotter->Remove(ctx, id), "snapshot remove") && ok;
  }

  // --trace: every call's end stamped on the realtime clock, to be laid
  // beside `strace -ttt` of the daemon and its shims.
  bool trace = false;
  // --phases: each call's time, by call.
  std::map<std::string, std::vector<double>>* phases = nullptr;
  Clock::time_point mark = Clock::now();

  template <class R>
  bool Check(const Result<R>& r, const char* what) {
    if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    if (phases) {
      auto now = Clock::now();
      (*phases)[prefix + what].push_back(std::chrono::duration<double, std::milli>(now - mark).count());
      mark = now;
    }
    if (trace) {
      timespec ts;
      ::clock_gettime(CLOCK_REALTIME, &ts);
      std::fprintf(stderr, "%ld.%06ld %s done\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000, what);
      // A marker `perf trace -e lseek` shows with its offset (the text's
      // first byte), since it cannot show strings.
      (void)::lseek(-1, static_cast<unsigned char>(what[0]) * 100 + std::strlen(what), SEEK_SET);
    }
    return r.has_value();
  }

  // A container record and a task on the shared root file system. The
  // client needs no bundle of its own (the daemon makes the task's), only
  // the spec's JSON, made once per argument list.
  bool Create(const std::string& id, const std::vector<std::string>& args,
              const std::vector<mount::Mount>* rootfs = nullptr) {
    static std::map<std::vector<std::string>, std::string> json;
    auto it = json.find(args);
    if (it == json.end()) it = json.emplace(args, *oci::Marshal(SpecFor(args))).first;
    const std::string& spec = it->second;
    services::containers::v1::CreateContainerRequest cr;
    auto* c = cr.mutable_container();
    c->set_id(id);
    c->mutable_runtime()->set_name("io.hullbay.runc.v2");
    hullbay::runc::v1::Options opts;
    opts.set_root(g_run + "/runc");
    c->mutable_runtime()->mutable_options()->set_type_url("hullbay.runc.v1.Options");
    c->mutable_runtime()->mutable_options()->set_value(opts.SerializeAsString());
    c->mutable_spec()->set_type_url("types.hullbay.io/opencontainers/runtime-spec/1/Spec");
    c->mutable_spec()->set_value(spec);
    if (rootfs != nullptr) {
      c->set_snapshotter("overlayfs");
      c->set_snapshot_key(id);
    }
    if (!Check(containers->Create(ctx, cr), "container create")) return false;
    services::tasks::v1::CreateTaskRequest tr;
    tr.set_container_id(id);
    if (rootfs != nullptr) {
      for (auto& m : mount::ToProto(*rootfs)) *tr.add_rootfs() = m;
    } else {
      auto* m = tr.add_rootfs();
      m->set_type("bind");
      m->set_source(g_root + "/rootfs");
      m->add_options("rbind");
      m->add_options("ro");
    }
    return Check(tasks->Create(ctx, tr), "task create");
  }

  bool Start(const std::string& id) {
    services::tasks::v1::StartRequest r;
    r.set_container_id(id);
    return Check(tasks->Start(ctx, r), "start");
  }

  bool Remove(const std::string& id, bool kill) {
    if (kill) {
      services::tasks::v1::KillRequest k;
      k.set_container_id(id);
      k.set_signal(SIGKILL);
      if (!Check(tasks->Kill(ctx, k), "kill")) return false;
    }
    services::tasks::v1::WaitRequest w;
    w.set_container_id(id);
    services::tasks::v1::DeleteTaskRequest dt;
    dt.set_container_id(id);
    services::containers::v1::DeleteContainerRequest dc;
    dc.set_id(id);
    return Check(tasks->Wait(ctx, w), "wait") && Check(tasks->Delete(ctx, dt), "delete") &&
           Check(containers->Delete(ctx, dc), "container delete");
  }

  bool Lifecycle(int i) {
    std::string id = (prefix.empty() ? "d" : "b") + std::to_string(i);
    double cpu = phases ? bench::CpuMs(d->Pid()) : 0;
    mark = Clock::now();
    bool ok = Create(id, {"/bin/true"}) && Start(id) && Remove(id, false);
    // The daemon's own CPU time over the round (its shims' is not in it).
    if (phases) (*phases)[prefix + "daemon CPU"].push_back(bench::CpuMs(d->Pid()) - cpu);
    return ok;
  }
};

// The same lifecycle through the client library, over the same daemon: the
// container and task handles (NewContainer, NewTask, Start, Wait, task and
// container Delete), with the stub road's root file system and runc root.
struct LibraryClient {
  std::shared_ptr<client::Client> c;
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  std::string spec;

  bool Start(DaemonClient& d) {
    auto made = client::Client::New(d.d->Socket());
    if (!made) {
      std::fprintf(stderr, "client: %s\n", made.error().Text().c_str());
      return false;
    }
    c = *made;
    spec = *oci::Marshal(SpecFor({"/bin/true"}));
    return true;
  }

  template <class R>
  static bool Check(const Result<R>& r, const char* what) {
    if (!r) std::fprintf(stderr, "client %s: %s\n", what, r.error().Text().c_str());
    return r.has_value();
  }

  bool Lifecycle(int i) {
    std::string id = "c" + std::to_string(i);
    hullbay::runc::v1::Options opts;
    opts.set_root(g_run + "/runc");
    auto ctr = c->NewContainer(ctx, id, {[&](const Context&, client::Client&, containers::Container& r) -> Result<void> {
      r.Runtime.Options = anykind::Any{"hullbay.runc.v1.Options", opts.SerializeAsString()};
      r.Spec = anykind::Any{"types.hullbay.io/opencontainers/runtime-spec/1/Spec", spec};
      return Ok();
    }});
    if (!Check(ctr, "new container")) return false;
    auto task = (*ctr)->NewTask(ctx, cio::NullIO, {[](const Context&, client::Client&, client::TaskInfo& t) -> Result<void> {
      t.RootFS.push_back(mount::Mount{.Type = "bind", .Source = g_root + "/rootfs", .Options = {"rbind", "ro"}});
      return Ok();
    }});
    if (!Check(task, "new task")) return false;
    auto wait = (*task)->Wait(ctx);
    if (!Check(wait, "wait") || !Check((*task)->Start(ctx), "start")) return false;
    auto exit = (*wait)->Wait();
    if (exit.Error()) {
      std::fprintf(stderr, "client wait: %s\n", exit.Error().Text().c_str());
      return false;
    }
    return Check((*task)->Delete(ctx), "task delete") && Check((*ctr)->Delete(ctx), "container delete");
  }
};

// What the daemon road must do beyond the floor's three commands, whatever
// the code behind it: six calls of the gRPC API (containers Create and
// Delete, tasks Create, Start, Wait and Delete), eight calls to the shim
// (Create, Connect, Start, State, Connect, Wait, Delete, Shutdown), two
// process starts (the start action and the shim it leaves running) and two
// durable commits of the metadata (the container record made and
// removed), each of two synced writes. Each is measured bare, in the
// shuffled order of the roads: a Version call to the same daemon, a
// Connect to a live shim, `busybox true` started and waited for, and two
// 4 KiB writes each followed by fdatasync on the daemon's disk. Each is
// done twice in a row: the first pays for the idle time before it, as half
// the lifecycle's calls do (they follow a wait for runc); the second is as
// cheap as the step gets, and the bound counts only that one.
struct ProtocolParts {
  DaemonClient* dc = nullptr;
  ShimRun shim;
  int commit_fd = -1;
  struct Part {
    std::vector<double> first, second;
  };
  Part grpc, ferrow, spawn, commit;

  bool Start(DaemonClient& d) {
    dc = &d;
    shim.id = "bound";
    shim.bundle = Bundle(shim.id, {"/bin/true"});
    if (!StartShim(shim)) return false;
    std::string f = g_root + "/daemon/commit-probe";
    commit_fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return commit_fd >= 0;
  }

  template <class F>
  static bool Twice(Part& p, F&& step) {
    for (auto* v : {&p.first, &p.second}) {
      auto t0 = Clock::now();
      if (!step()) return false;
      v->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return true;
  }

  bool Round() {
    Context ctx = namespaces::WithNamespace(Context(), "bench");
    t3::ConnectRequest cr;
    cr.set_id(shim.id);
    char page[4096] = {};
    return Twice(grpc, [&] { return dc->version->Version(dc->ctx, google::protobuf::Empty()).has_value(); }) &&
           // The shim knows no task of that name: an error answer is still
           // a whole round trip.
           Twice(ferrow, [&] { return (void)shim.task->Connect(ctx, cr), true; }) &&
           Twice(spawn, [&] { return Run({"/bin/busybox", "true"}); }) && Twice(commit, [&] {
             for (int i = 0; i < 2; ++i) {
               if (::pwrite(commit_fd, page, sizeof page, i * 4096) != sizeof page || ::fdatasync(commit_fd) != 0) {
                 return false;
               }
             }
             return true;
           });
  }

  // The sum, in ms, of each step's cheapest time (its median right after
  // another) times its count in a lifecycle.
  double Bound() const {
    return 6 * Median(grpc.second) + 8 * Median(ferrow.second) + 2 * Median(spawn.second) + 2 * Median(commit.second);
  }
  // The same with each step as it falls in a lifecycle: after an idle
  // time come the containers Create (the round's first call), the tasks
  // Start (after runc create) and the containers Delete (after the
  // delete's runc), the shim's Create (a fresh shim) and Start (after
  // runc create), the start action (the shim it starts follows at once)
  // and both commits.
  double AsTheyFall() const {
    return 3 * (Median(grpc.first) + Median(grpc.second)) + 2 * Median(ferrow.first) + 6 * Median(ferrow.second) +
           Median(spawn.first) + Median(spawn.second) + 2 * Median(commit.first);
  }

  void Print(double floor) const {
    auto part = [](const char* name, const Part& p) {
      std::printf("  %-16s %8.2f %8.2f\n", name, Median(p.first), Median(p.second));
    };
    std::printf("\nthe protocol's own steps, bare (ms, medians)  first  right after\n");
    part("gRPC call", grpc);
    part("shim call", ferrow);
    part("process start", spawn);
    part("durable commit", commit);
    double b = Bound(), f = AsTheyFall();
    std::printf("6 gRPC calls, 8 shim calls, 2 process starts and 2 commits at their cheapest: %.1f ms = %.2f of the\n"
                "floor, so no daemon road on this host can come below %.2f of the floor; as they fall in a lifecycle\n"
                "(the first after an idle time where one is): %.1f ms, %.2f of the floor\n",
                b, b / floor, 1 + b / floor, f, 1 + f / floor);
  }

  void Stop() {
    if (commit_fd >= 0) ::close(commit_fd);
    if (shim.task) {
      Context ctx = namespaces::WithNamespace(Context(), "bench");
      t3::ShutdownRequest sh;
      sh.set_id(shim.id);
      sh.set_now(true);
      (void)shim.task->Shutdown(ctx, sh);
      shim.client->Close();
    }
    if (shim.log_fd >= 0) ::close(shim.log_fd);
  }
};

// podman's image of the same root file system, made without the network.
bool PodmanImage() {
  return Run({"/bin/sh", "-c",
              "tar -C " + g_root + "/rootfs -cf " + g_root + "/rootfs.tar . && podman import -q " + g_root +
                  "/rootfs.tar localhost/hb-busybox:latest"});
}

// The daemon's events service, answering every forwarded event.
struct Events : services::events::ferrow::v1::FERROWEventsService {
  Result<google::protobuf::Empty> Forward(const Context&, const services::events::ferrow::v1::ForwardRequest&) override {
    return google::protobuf::Empty();
  }
};

int Main(int argc, char** argv) {
  // The gRPC client's mutexes as a release build of abseil has them, as the
  // daemon does: the distribution's build checks lock order on every lock,
  // which would put that library's build setting into the daemon road.
  grpcstub::UseReleaseLocking();
  int rounds = 20;
  bool trace = false, phases = false, idle_gaps = false;
  std::string daemon_b;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--trace") trace = true;
    if (std::string(argv[i]) == "--phases") phases = true;
    if (std::string(argv[i]) == "--idle-gaps") idle_gaps = true;
    if (std::string(argv[i]) == "--state-on-disk") g_tmpfs = false;
    if (std::string(argv[i]) == "--daemon-b" && i + 1 < argc) daemon_b = argv[i + 1];
  }
  // The other daemon, in turns with ours (none without --daemon-b).
  DaemonClient db;
  db.binary = daemon_b;
  db.dir = "bdaemon";
  db.prefix = "B ";
  // Our own mount namespace for the tmpfs mounts (before any thread runs):
  // they go with us whatever happens.
  if (g_tmpfs && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
    std::fprintf(stderr, "private mount namespace: %s\n", std::strerror(errno));
    return 1;
  }
  char tmpl[] = "/tmp/hb-lifecycle-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  g_run = g_root + "/run";
  if (!VolatileDir(g_run)) return 1;
  {
    // The shared busybox root file system.
    std::string b = g_root + "/seed";
    fs::create_directories(b);
    if (!testbundle::WriteBusyboxBundle(b, {})) return 1;
    fs::rename(b + "/rootfs", g_root + "/rootfs");
  }
  // The daemon's events service for the shims started without a daemon.
  auto srv = *ferrow::Server::New();
  services::events::ferrow::v1::RegisterFERROWEventsService(*srv, std::make_shared<Events>());
  auto listener = ferrow::ListenUnix(g_root + "/events.sock");
  std::thread events([srv, l = std::move(*listener)]() mutable { (void)srv->Serve(Context(), std::move(l)); });
  // Quiet: the runtime logs every connection at info level.
  log::StandardLogger().SetLevel(log::Level::kWarn);
  runtime::RegisterOCITypes();
  // Kept for the process's life: a close action may still run after the
  // last round.
  auto* mgr = new runtime::v2::ShimManager(g_root + "/grpc.sock", g_root + "/events.sock", {}, g_root + "/s", nullptr,
                                           nullptr, nullptr);
  std::string runc_root = g_run + "/runc";
  // The end of every mode: containers a failed or killed road left behind,
  // the events service, the scratch directory.
  auto finish = [&] {
    Run({"/bin/sh", "-c", "for c in $(runc --root " + runc_root + " list -q); do runc --root " + runc_root +
                              " delete --force $c; done"});
    (void)srv->Close();
    events.join();
    RemoveScratch();
    return 0;
  };
  if (idle_gaps) {
    // One gRPC call (Version) to the daemon after each of several idle
    // times: what a call of the lifecycle costs when it follows a wait for
    // runc, against one that follows another call at once.
    DaemonClient dc;
    if (!dc.Start()) return 1;
    for (int gap : {0, 1, 5, 20, 50}) {
      std::vector<double> t;
      for (int i = 0; i < 100; ++i) {
        if (gap) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        auto t0 = Clock::now();
        if (!dc.version->Version(dc.ctx, google::protobuf::Empty())) return 1;
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::printf("idle %2d ms before each call: Version takes %.3f ms (median of %zu)\n", gap, Median(t), t.size());
    }
    (void)dc.d->Terminate();
    return finish();
  }
  if (trace) {
    // Only the daemon's road: a warm-up round, then a line on stdin (after
    // a tracer attached to the printed pid) runs the traced rounds.
    DaemonClient dc;
    if (!dc.Start() || !dc.Lifecycle(1000)) return 1;
    std::fprintf(stderr, "daemon pid %d; press enter\n", static_cast<int>(dc.d->Pid()));
    (void)std::getchar();
    dc.trace = true;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      if (!dc.Lifecycle(i)) return 1;
      std::fprintf(stderr, "round %d: %.1f ms\n", i, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    (void)dc.d->Terminate();
    return finish();
  }
  if (phases) {
    // Each call of the daemon's road beside each runc command of the floor,
    // in turns.
    DaemonClient dc;
    std::map<std::string, std::vector<double>> times;
    if (!dc.Start() || !dc.Lifecycle(1000) || !RuntimeLifecycle(*mgr, 1000) || !Lifecycle(1000)) return 1;
    if (!daemon_b.empty() && (!db.Start() || !db.Lifecycle(1000))) return 1;
    dc.phases = &times;
    db.phases = &times;
    auto timed = [&](const std::string& name, std::vector<std::string> args) {
      auto t0 = Clock::now();
      bool ok = Run(std::move(args));
      times[name].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      return ok;
    };
    auto quiet = [](bool ok) {
      Quiet();
      return ok;
    };
    for (int i = 0; i < rounds; ++i) {
      std::string id = "f" + std::to_string(i);
      std::string b = Bundle(id, {"/bin/true"});
      if (!timed("floor: runc create", {"/usr/sbin/runc", "--root", runc_root, "create", "--bundle", b, id}) ||
          !timed("floor: runc start", {"/usr/sbin/runc", "--root", runc_root, "start", id}) ||
          !quiet(timed("floor: runc delete", {"/usr/sbin/runc", "--root", runc_root, "delete", "--force", id})) ||
          !quiet(dc.Lifecycle(i)) || !quiet(RuntimeLifecycle(*mgr, i, &times)) || !quiet(Lifecycle(i, &times)) ||
          (!daemon_b.empty() && !quiet(db.Lifecycle(i)))) {
        return 1;
      }
    }
    // The mean and the slowest tenth show the stalls (a sync on a busy
    // disk, a collection) that the median hides.
    std::printf("%-24s %8s %8s %8s (ms)\n", "", "median", "mean", "p90");
    for (auto& [name, ms] : times) {
      double sum = 0;
      for (double m : ms) sum += m;
      std::vector<double> sorted = ms;
      std::sort(sorted.begin(), sorted.end());
      std::printf("%-24s %8.1f %8.1f %8.1f\n", name.c_str(), Median(ms), sum / static_cast<double>(ms.size()),
                  sorted[sorted.size() * 9 / 10]);
    }
    (void)dc.d->Terminate();
    if (db.d) (void)db.d->Terminate();
    return finish();
  }
  DaemonClient dc;
  if (!dc.Start()) return 1;
  Mem daemon_idle = Memory(dc.d->Pid());
  bool have_podman = ::access("/usr/bin/podman", X_OK) == 0 && PodmanImage();
  // Every round runs each road once, in turns, so that a change of the
  // machine's load falls on all of them alike.
  struct Road {
    std::function<bool(int)> fn;
    std::vector<double> ms;
  };
  Road floor_road{[&](int i) {
    std::string id = "f" + std::to_string(i);
    std::string b = Bundle(id, {"/bin/true"});
    return Run({"/usr/sbin/runc", "--root", runc_root, "create", "--bundle", b, id}) &&
           Run({"/usr/sbin/runc", "--root", runc_root, "start", id}) &&
           Run({"/usr/sbin/runc", "--root", runc_root, "delete", "--force", id});
  }};
  Road run_road{[&](int i) {
    std::string id = "r" + std::to_string(i);
    return Run({"/usr/sbin/runc", "--root", runc_root, "run", "--bundle", Bundle(id, {"/bin/true"}), id});
  }};
  Road shim_road{[](int i) { return Lifecycle(i); }};
  Road api_road{[&](int i) { return RuntimeLifecycle(*mgr, i); }};
  Road daemon_road{[&](int i) { return dc.Lifecycle(i); }};
  if (!dc.BaseLayer()) return 1;
  Road overlay_road{[&](int i) { return dc.OverlayLifecycle(i); }};
  Road daemon_b_road{[&](int i) { return db.Lifecycle(i); }};
  LibraryClient lc;
  if (!lc.Start(dc)) return 1;
  Road client_road{[&](int i) { return lc.Lifecycle(i); }};
  ProtocolParts parts;
  if (!parts.Start(dc)) return 1;
  Road parts_road{[&](int) { return parts.Round(); }};
  Road podman_road{[&](int) {
    return Run({"/usr/bin/podman", "run", "--runtime", "runc", "--rm", "--network", "none", "--ulimit",
                "nofile=1024:1024", "--ulimit", "nproc=1024:1024", "localhost/hb-busybox:latest", "/bin/true"});
  }};
  std::vector<Road*> roads = {&floor_road,  &run_road,    &shim_road,  &api_road,
                              &daemon_road, &overlay_road, &client_road, &parts_road};
  if (!daemon_b.empty()) {
    if (!db.Start()) return 1;
    roads.push_back(&daemon_b_road);
  }
  if (have_podman) roads.push_back(&podman_road);
  // One warm-up round, not counted. Each round takes the roads in an
  // order of its own (shuffled, with a fixed seed), so that what a road
  // leaves running after it returns (a shim's exit, a container's
  // teardown, podman's clean-up) falls on every other road alike. Turning
  // one fixed order would not do: each road would always follow the same
  // one.
  std::mt19937 order_rng(20261217);
  std::vector<Road*> order = roads;
  for (int i = -1; i < rounds; ++i) {
    std::shuffle(order.begin(), order.end(), order_rng);
    for (Road* r : order) {
      auto t0 = Clock::now();
      if (!r->fn(i + 1)) return 1;
      if (i >= 0) r->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      Quiet();
    }
  }
  if (have_podman) Run({"/usr/bin/podman", "rmi", "-f", "localhost/hb-busybox:latest"});
  double floor = Median(floor_road.ms), run = Median(run_road.ms), daemon = Median(daemon_road.ms),
         podman = Median(podman_road.ms);
  std::printf("lifecycle of /bin/true (create, start, wait, delete), median of %d rounds taken in turns\n", rounds);
  std::printf("runc roots, bundles and the daemon's state directory on %s\n",
              g_tmpfs ? "tmpfs (as /run of a usual host)" : "the scratch directory's file system");
  // Each round's ratio to the floor of the same round, then their median:
  // steadier than the ratio of medians when the machine's load swings.
  auto paired = [&](const Road& r) {
    std::vector<double> q;
    for (size_t i = 0; i < r.ms.size() && i < floor_road.ms.size(); ++i) q.push_back(r.ms[i] / floor_road.ms[i]);
    return Median(q);
  };
  std::printf("%-46s %10s %16s %16s %16s\n", "", "ms", "ratio to floor", "ratio to run", "per-round ratio");
  auto row = [&](const char* name, const Road& r) {
    double ms = Median(r.ms);
    std::printf("%-46s %10.1f %16.2f %16.2f %16.2f\n", name, ms, ms / floor, ms / run, paired(r));
  };
  row("runc create + start + delete (floor)", floor_road);
  row("runc run", run_road);
  row("shim (start action + task API)", shim_road);
  row("runtime API (ShimManager::Start + shim task)", api_road);
  row("daemon (containers + tasks gRPC API)", daemon_road);
  row("daemon, overlay snapshot (prepare + remove)", overlay_road);
  row("daemon (client library)", client_road);
  {
    // The client library against the stub road, round by round, and what
    // the calls it adds cost bare: seven gRPC calls (lease create and
    // delete, three container reads, two task status reads), two of them
    // durable commits.
    std::vector<double> q;
    for (size_t i = 0; i < client_road.ms.size() && i < daemon_road.ms.size(); ++i) {
      q.push_back(client_road.ms[i] / daemon_road.ms[i]);
    }
    double added = 7 * Median(parts.grpc.second) + 2 * Median(parts.commit.second);
    double bound = (daemon + added) / daemon;
    std::printf("client library / stub road per round: %.3f; bound (stub road + %.2f ms of added calls): %.3f;"
                " goal: at most %.3f\n",
                Median(q), added, bound, bound + 0.03);
    if (have_podman) {
      std::vector<double> p;
      for (size_t i = 0; i < client_road.ms.size() && i < podman_road.ms.size(); ++i) {
        p.push_back(client_road.ms[i] / podman_road.ms[i]);
      }
      std::printf("client library / podman per round: %.2f\n", Median(p));
    }
  }
  if (!daemon_b.empty()) {
    row("daemon B (--daemon-b)", daemon_b_road);
    // Ours against B round by round: the two ran next to each other, so
    // the load of the moment touched both.
    std::vector<double> q;
    for (size_t i = 0; i < daemon_road.ms.size() && i < daemon_b_road.ms.size(); ++i) {
      q.push_back(daemon_road.ms[i] / daemon_b_road.ms[i]);
    }
    std::sort(q.begin(), q.end());
    std::printf("daemon / daemon B per round: median %.3f, middle half %.3f-%.3f\n", Median(q), q[q.size() / 4],
                q[q.size() * 3 / 4]);
  }
  if (have_podman) {
    row("podman run --runtime runc --rm", podman_road);
    std::vector<double> q;
    for (size_t i = 0; i < daemon_road.ms.size() && i < podman_road.ms.size(); ++i) {
      q.push_back(daemon_road.ms[i] / podman_road.ms[i]);
    }
    std::printf("daemon / podman: %.2f (per round: %.2f)\n", daemon / podman, Median(q));
    q.clear();
    for (size_t i = 0; i < overlay_road.ms.size() && i < podman_road.ms.size(); ++i) {
      q.push_back(overlay_road.ms[i] / podman_road.ms[i]);
    }
    std::printf("daemon on an overlay snapshot / podman: %.2f (per round: %.2f)\n", Median(overlay_road.ms) / podman,
                Median(q));
  } else {
    std::printf("podman: not measured (no podman, or its image import failed)\n");
  }

  parts.Print(floor);
  parts.Stop();

  // The daemon with 20 live tasks.
  bool live = true;
  for (int i = 0; i < 20 && live; ++i) live = dc.Create("l" + std::to_string(i), {"sleep", "1000"}) &&
                                               dc.Start("l" + std::to_string(i));
  std::this_thread::sleep_for(500ms);
  Mem daemon_busy = Memory(dc.d->Pid());
  std::printf("\ndaemon memory (kB)\n%-14s %8s %8s %8s %8s\n", "", "VmRSS", "RssAnon", "RssFile", "Threads");
  std::printf("%-14s %8ld %8ld %8ld %8ld\n", "idle", daemon_idle.rss_kb, daemon_idle.anon_kb, daemon_idle.file_kb,
              daemon_idle.threads);
  std::printf("%-14s %8ld %8ld %8ld %8ld%s\n", "20 tasks", daemon_busy.rss_kb, daemon_busy.anon_kb,
              daemon_busy.file_kb, daemon_busy.threads, live ? "" : " (not all tasks started)");
  for (int i = 0; i < 20; ++i) (void)dc.Remove("l" + std::to_string(i), true);
  (void)dc.d->Terminate();
  if (db.d) (void)db.d->Terminate();
  Run({"/bin/sh", "-c", "pkill -KILL -f '[h]ullbay-shim-runc-v2.*" + g_root + "' ; true"});
  return finish();
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Main(argc, argv); }
