// Lifecycle of a /bin/true container: create, start, wait and delete through
// the shim (start action plus the task API over ferrow, no daemon), through
// the daemon's shim runtime (bundle, ShimManager::Start, a shim task and the
// task-delete sequence with its close action), against
// `runc run` and against the three-command floor (`runc create`, `runc
// start`, `runc delete` spawned directly), measured in the same run; the
// same through the daemon's tasks API (a C++ gRPC client), and through
// `podman run --runtime runc` when podman is installed. Then the memory of a
// long-running shim serving one and ten sleeping containers, and of the
// daemon idle and with 20 live tasks.
//
//   lifecycle [--rounds N]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "api/grpcstub/client.h"
#include "bench/benchutil.h"
#include "bench/procmem.h"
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
#include "services/tasks/v1/tasks.service.pb.h"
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

// A bundle whose config runs `args` on the shared read-only rootfs.
std::string Bundle(const std::string& name, const std::vector<std::string>& args) {
  std::string dir = g_root + "/bundles/" + name;
  fs::create_directories(dir);
  testbundle::Options o;
  o.args = args;
  auto spec = testbundle::BundleSpec(o);
  spec->root->path = g_root + "/rootfs";
  spec->root->readonly = true;
  std::ofstream(dir + "/config.json") << *oci::Marshal(*spec);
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
  opts.set_root(g_root + "/runc");
  cr.mutable_options()->set_type_url("hullbay.runc.v1.Options");
  cr.mutable_options()->set_value(opts.SerializeAsString());
  auto r = s.task->Create(ctx, cr);
  if (!r) std::fprintf(stderr, "create: %s\n", r.error().Text().c_str());
  return r.has_value();
}

bool Lifecycle(int i) {
  ShimRun s;
  s.id = "t" + std::to_string(i);
  s.bundle = Bundle(s.id, {"/bin/true"});
  if (!StartShim(s) || !CreateTask(s, s.id)) return false;
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  t3::StartRequest sr;
  sr.set_id(s.id);
  t3::WaitRequest wr;
  wr.set_id(s.id);
  t3::DeleteRequest dr;
  dr.set_id(s.id);
  t3::ShutdownRequest sh;
  sh.set_id(s.id);
  bool ok = s.task->Start(ctx, sr) && s.task->Wait(ctx, wr) && s.task->Delete(ctx, dr);
  (void)s.task->Shutdown(ctx, sh);
  s.client->Close();
  ::close(s.log_fd);
  return ok;
}

// One round through the daemon's shim runtime: a bundle of the daemon's
// layout, the shim started by the shim manager, the task created, started
// and waited for through a shim task, then the task-delete sequence (which
// returns after the connection's close action ran the delete action).
bool RuntimeLifecycle(runtime::v2::ShimManager& mgr, int i) {
  namespace v2 = runtime::v2;
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  std::string id = "rt" + std::to_string(i);
  testbundle::Options o;
  o.args = {"/bin/true"};
  auto spec = testbundle::BundleSpec(o);
  spec->root->path = g_root + "/rootfs";
  spec->root->readonly = true;
  runtime::CreateOpts opts;
  opts.spec = anykind::Any{runtime::kSpecTypeURL, *oci::Marshal(*spec)};
  opts.runtime = SHIM_BINARY;
  hullbay::runc::v1::Options ro;
  ro.set_root(g_root + "/runc");
  opts.runtime_options = anykind::Any{"hullbay.runc.v1.Options", ro.SerializeAsString()};
  auto fail = [&](const Error& e) {
    std::fprintf(stderr, "runtime %s: %s\n", id.c_str(), e.Text().c_str());
    return false;
  };
  auto bundle = v2::NewBundle(ctx, g_root + "/rt-root", g_root + "/rt-state", id, opts.spec);
  if (!bundle) return fail(bundle.error());
  auto inst = mgr.Start(ctx, id, *bundle, opts);
  if (!inst) return fail(inst.error());
  auto task = v2::ShimTask::New(*inst);
  if (!task) return fail(task.error());
  if (auto r = (*task)->Create(ctx, opts); !r) return fail(r.error());
  if (auto r = (*task)->Start(ctx); !r) return fail(r.error());
  if (auto r = (*task)->Wait(ctx); !r) return fail(r.error());
  auto del = (*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { mgr.Remove(c, tid); });
  if (!del) return fail(del.error());
  return true;
}

double TimeIt(const std::function<bool(int)>& fn, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!fn(i)) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return Median(ms);
}

using bench::Mem;
using bench::Memory;

// A client of a real daemon's containers and tasks services.
struct DaemonClient {
  std::unique_ptr<daemonutil::Daemon> d;
  std::shared_ptr<services::containers::v1::ContainersClient> containers;
  std::shared_ptr<services::tasks::v1::TasksClient> tasks;
  Context ctx = namespaces::WithNamespace(Context(), "bench");

  bool Start() {
    d = std::make_unique<daemonutil::Daemon>(
        g_root + "/daemon", daemonutil::DaemonOptions{
                                .config_extra = "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" +
                                                g_root + "/ds\"\n",
                                .log_level = "warn"});
    if (!d->WaitReady()) {
      std::fprintf(stderr, "daemon not ready:\n%s\n", d->LogText().c_str());
      return false;
    }
    auto conn = grpcstub::NewChannelConn(
        grpc::CreateChannel("unix:" + d->Socket(), grpc::InsecureChannelCredentials()));
    containers = services::containers::v1::NewContainersClient(conn);
    tasks = services::tasks::v1::NewTasksClient(conn);
    return true;
  }

  template <class R>
  bool Check(const Result<R>& r, const char* what) {
    if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    return r.has_value();
  }

  // A container record and a task on the shared root file system.
  bool Create(const std::string& id, const std::vector<std::string>& args) {
    std::string bundle = Bundle(id, args);
    std::ifstream f(bundle + "/config.json");
    std::string spec((std::istreambuf_iterator<char>(f)), {});
    services::containers::v1::CreateContainerRequest cr;
    auto* c = cr.mutable_container();
    c->set_id(id);
    c->mutable_runtime()->set_name("io.hullbay.runc.v2");
    hullbay::runc::v1::Options opts;
    opts.set_root(g_root + "/runc");
    c->mutable_runtime()->mutable_options()->set_type_url("hullbay.runc.v1.Options");
    c->mutable_runtime()->mutable_options()->set_value(opts.SerializeAsString());
    c->mutable_spec()->set_type_url("types.hullbay.io/opencontainers/runtime-spec/1/Spec");
    c->mutable_spec()->set_value(spec);
    if (!Check(containers->Create(ctx, cr), "container create")) return false;
    services::tasks::v1::CreateTaskRequest tr;
    tr.set_container_id(id);
    auto* m = tr.add_rootfs();
    m->set_type("bind");
    m->set_source(g_root + "/rootfs");
    m->add_options("rbind");
    m->add_options("ro");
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
    std::string id = "d" + std::to_string(i);
    return Create(id, {"/bin/true"}) && Start(id) && Remove(id, false);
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
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/hb-lifecycle-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  {
    // The shared busybox root file system.
    std::string b = g_root + "/seed";
    fs::create_directories(b);
    if (!testbundle::WriteBusyboxBundle(b, {})) return 1;
    fs::rename(b + "/rootfs", g_root + "/rootfs");
  }
  std::string runc_root = g_root + "/runc";
  auto srv = *ferrow::Server::New();
  services::events::ferrow::v1::RegisterFERROWEventsService(*srv, std::make_shared<Events>());
  auto listener = ferrow::ListenUnix(g_root + "/events.sock");
  std::thread events([srv, l = std::move(*listener)]() mutable { (void)srv->Serve(Context(), std::move(l)); });
  double shim = TimeIt(Lifecycle, rounds);
  // Quiet: the runtime logs every connection at info level.
  log::StandardLogger().SetLevel(log::Level::kWarn);
  runtime::RegisterOCITypes();
  // Kept for the process's life: a close action may still run after the
  // last round.
  auto* mgr = new runtime::v2::ShimManager(g_root + "/grpc.sock", g_root + "/events.sock", {}, g_root + "/s", nullptr,
                                           nullptr, nullptr);
  double api = TimeIt([&](int i) { return RuntimeLifecycle(*mgr, i); }, rounds);
  double run = TimeIt(
      [&](int i) {
        std::string id = "r" + std::to_string(i);
        return Run({"/usr/sbin/runc", "--root", runc_root, "run", "--bundle", Bundle(id, {"/bin/true"}), id});
      },
      rounds);
  double floor = TimeIt(
      [&](int i) {
        std::string id = "f" + std::to_string(i);
        std::string b = Bundle(id, {"/bin/true"});
        return Run({"/usr/sbin/runc", "--root", runc_root, "create", "--bundle", b, id}) &&
               Run({"/usr/sbin/runc", "--root", runc_root, "start", id}) &&
               Run({"/usr/sbin/runc", "--root", runc_root, "delete", "--force", id});
      },
      rounds);
  DaemonClient dc;
  if (!dc.Start()) return 1;
  Mem daemon_idle = Memory(dc.d->Pid());
  double daemon = TimeIt([&](int i) { return dc.Lifecycle(i); }, rounds);
  double podman = -1;
  bool have_podman = ::access("/usr/bin/podman", X_OK) == 0;
  if (have_podman && PodmanImage()) {
    podman = TimeIt(
        [&](int) {
          return Run({"/usr/bin/podman", "run", "--runtime", "runc", "--rm", "--network", "none", "--ulimit",
                      "nofile=1024:1024", "--ulimit", "nproc=1024:1024", "localhost/hb-busybox:latest", "/bin/true"});
        },
        rounds);
    Run({"/usr/bin/podman", "rmi", "-f", "localhost/hb-busybox:latest"});
  }
  std::printf("lifecycle of /bin/true (create, start, wait, delete), median of %d rounds\n", rounds);
  std::printf("%-46s %10s %16s %16s\n", "", "ms", "ratio to floor", "ratio to run");
  auto row = [&](const char* name, double ms) {
    std::printf("%-46s %10.1f %16.2f %16.2f\n", name, ms, ms / floor, ms / run);
  };
  row("runc create + start + delete (floor)", floor);
  row("runc run", run);
  row("shim (start action + task API)", shim);
  row("runtime API (ShimManager::Start + shim task)", api);
  row("daemon (containers + tasks gRPC API)", daemon);
  if (podman > 0) {
    row("podman run --runtime runc --rm", podman);
    std::printf("daemon / podman: %.2f\n", daemon / podman);
  } else {
    std::printf("podman: not measured (%s)\n", have_podman ? "podman failed" : "apt-get install podman");
  }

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
  Run({"/bin/sh", "-c", "pkill -KILL -f '[h]ullbay-shim-runc-v2.*" + g_root + "' ; true"});
  Run({"/bin/sh", "-c", "for c in $(runc --root " + runc_root + " list -q); do runc --root " + runc_root +
                            " delete --force $c; done"});
  (void)srv->Close();
  events.join();
  fs::remove_all(g_root);
  return 0;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Main(argc, argv); }
