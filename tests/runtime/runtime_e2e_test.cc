// The daemon's shim runtime as the daemon uses it: bundles, the shim manager
// starting the real shim, task handles driving real runc containers, the
// dead-shim cleanup publishing on a real event exchange, and a reload by a
// second process after the first ended without cleaning up. A stand-in shim
// (runtime_fake_shim) plays the shims ours is not: v2-only over ferrow, v3
// over gRPC, a too-new version, a hanging or garbage start action.
//
// Every test works in a temporary root of its own with its own runc root and
// socket directory; at its end it kills every process whose working
// directory lies in that root (shims and stand-ins run in their bundles),
// deletes the runc containers left and unmounts what is mounted there.
// The binary runs in a private mount namespace; the reload test's first
// process is this binary again, started with "--phase1 <root>".
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/events/exchange/exchange.h"
#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "core/metadata/sandbox.h"
#include "core/mount/mount.h"
#include "core/runtime/v2/manager.h"
#include "core/runtime/v2/task_manager.h"
#include "core/runtime/v2/shim.h"
#include "events/task.pb.h"
#include "ferrow/server.h"
#include "keeldb/db.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "runtime/task/v3/shim.pb.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay {
namespace {

namespace fs = std::filesystem;
namespace rt = hullbay::runtime;
namespace v2 = hullbay::runtime::v2;
namespace t3 = hullbay::task::v3;
namespace fev = services::events::ferrow::v1;
using namespace std::chrono_literals;

constexpr char kShim[] = SHIM_BINARY;
constexpr char kFake[] = FAKE_SHIM;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until process pid has ended (it need not be our child).
bool WaitGone(int pid, std::chrono::seconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  ::close(fd);
  return r == 1;
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Processes whose working directory lies under dir (a deleted directory
// reads as "<path> (deleted)").
std::vector<int> ProcessesIn(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::error_code ec;
    auto cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec).string();
    if (!ec && (cwd == dir || cwd.starts_with(dir + "/"))) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Mount points under dir, deepest first.
std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string id, parent, dev, root, point;
    ss >> id >> parent >> dev >> root >> point;
    if (point.starts_with(dir + "/")) out.push_back(point);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

process::Cmd Runc(const std::string& root, std::vector<std::string> args) {
  process::Cmd c;
  c.path = "/usr/sbin/runc";
  c.args = {"runc", "--root", root};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return c;
}

// The shim keeps each namespace's containers under <runc root>/<namespace>.
bool RuncKnows(const std::string& root, const std::string& ns, const std::string& id) {
  return process::Run(Context(), Runc(root + "/" + ns, {"state", id})).has_value();
}

// The daemon's ferrow events service as shims reach it: records the topics
// the shims forward, apart from the exchange, so that the exchange carries
// only what the daemon itself publishes.
class ShimEvents : public fev::FERROWEventsService {
 public:
  Result<google::protobuf::Empty> Forward(const Context&, const fev::ForwardRequest& req) override {
    std::lock_guard l(mu_);
    topics_.push_back(req.envelope().topic());
    return google::protobuf::Empty();
  }
  std::vector<std::string> Topics() {
    std::lock_guard l(mu_);
    return topics_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> topics_;
};

// One daemon's worth of the runtime over a root directory: metadata
// database, exchange, shim events service, logger and shim manager.
struct World {
  std::string dir;
  std::string state = dir + "/state";
  std::string root = dir + "/root";
  std::string sockets = dir + "/s";
  std::string runc_root = dir + "/runc";
  std::string busybox = dir + "/busybox/rootfs";
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
  std::shared_ptr<log::Logger> logger = log::Logger::New();
  std::shared_ptr<exchange::Exchange> exchange = std::make_shared<exchange::Exchange>();
  std::shared_ptr<metadata::DB> db;
  std::shared_ptr<containers::Store> containers;
  std::shared_ptr<sandbox::Store> sandboxes;
  std::shared_ptr<ShimEvents> shim_events = std::make_shared<ShimEvents>();
  std::shared_ptr<ferrow::Server> events_srv;
  std::thread events_th;
  // Its destructor waits for the close actions already running; those of
  // connections that end later do nothing.
  std::unique_ptr<v2::ShimManager> mgr;

  explicit World(std::string d, std::vector<std::string> env = {}) : dir(std::move(d)) {
    rt::RegisterOCITypes();
    logger->SetOutput(sink);
    logger->SetLevel(log::Level::kDebug);
    fs::create_directories(dir + "/busybox");
    keeldb::Options o;
    o.NoSync = true;
    auto file = keeldb::Open(dir + "/meta.db", 0644, &o);
    if (!file) std::abort();
    db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*file)), nullptr, {},
                         {metadata::WithEventsPublisher(exchange)});
    if (!db->Init(Context())) std::abort();
    containers = metadata::NewContainerStore(db);
    sandboxes = metadata::NewSandboxStore(db);
    events_srv = *ferrow::Server::New();
    fev::RegisterFERROWEventsService(*events_srv, shim_events);
    ::unlink((dir + "/events.sock").c_str());
    auto l = ferrow::ListenUnix(dir + "/events.sock");
    if (!l) std::abort();
    events_th = std::thread([s = events_srv, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
    mgr = std::make_unique<v2::ShimManager>(dir + "/grpc.sock", dir + "/events.sock", std::move(env), sockets,
                                            exchange, containers, sandboxes);
  }
  ~World() {
    mgr.reset();
    (void)events_srv->Close();
    events_th.join();
  }

  Context Ctx(const std::string& ns) const {
    return log::WithLogger(namespaces::WithNamespace(Context(), ns), logger->NewEntry());
  }
  std::string Logs() const { return sink->Contents(); }

  // The busybox root file system that task root mounts bind.
  Result<void> PrepareRootfs() {
    if (fs::exists(busybox)) return Ok();
    return testbundle::WriteBusyboxBundle(dir + "/busybox", {});
  }

  anykind::Any Spec(const std::vector<std::string>& args) const {
    testbundle::Options o;
    o.args = args;
    auto spec = testbundle::BundleSpec(o);
    return anykind::Any{rt::kSpecTypeURL, *oci::Marshal(*spec)};
  }

  rt::CreateOpts Opts(const std::vector<std::string>& args, const std::string& runtime = kShim) const {
    rt::CreateOpts o;
    o.spec = Spec(args);
    o.rootfs = {mount::Mount{"bind", busybox, "", {"rbind", "rw"}}};
    o.runtime = runtime;
    hullbay::runc::v1::Options ro;
    ro.set_root(runc_root);
    o.runtime_options = anykind::Any{"hullbay.runc.v1.Options", ro.SerializeAsString()};
    return o;
  }

  // A new bundle and a started shim with its task created (and started when
  // asked). The shim's pid goes to *shim_pid.
  Result<std::shared_ptr<v2::ShimTask>> Run(const Context& ctx, const std::string& id,
                                            const std::vector<std::string>& args, bool start, int* shim_pid) {
    auto opts = Opts(args);
    auto bundle = HB_TRY(v2::NewBundle(ctx, root, state, id, opts.spec));
    auto inst = HB_TRY(mgr->Start(ctx, id, bundle, opts));
    auto task = HB_TRY(v2::ShimTask::New(inst));
    t3::ConnectRequest cr;
    cr.set_id(id);
    auto c = HB_TRY(task->Client().Connect(ctx, cr));
    if (shim_pid) *shim_pid = static_cast<int>(c.shim_pid());
    HB_CHECK(task->Create(ctx, opts));
    if (start) HB_CHECK(task->Start(ctx));
    return task;
  }
};

// A World in a fresh temporary root that leaves nothing behind.
// `before` runs in the root before this process's World opens it (the
// metadata database admits one process at a time).
struct Rig {
  testutil::TempDir tmp{"rt-e2e"};
  bool ran_before;
  World w;
  explicit Rig(std::vector<std::string> env = {}, const std::function<void(const std::string&)>& before = nullptr)
      : ran_before((before ? before(tmp.path()) : void(), true)), w(tmp.path(), std::move(env)) {}
  ~Rig() {
    for (int pid : ProcessesIn(tmp.path())) ::kill(pid, SIGKILL);
    std::error_code ec;
    for (const auto& ns : fs::directory_iterator(w.runc_root, ec)) {
      auto list = process::Run(Context(), Runc(ns.path(), {"list", "-q"}));
      if (!list) continue;
      std::istringstream ss(list->stdout_data);
      std::string id;
      while (ss >> id) (void)process::Run(Context(), Runc(ns.path(), {"delete", "--force", id}));
    }
    for (const auto& m : MountsUnder(tmp.path())) ::umount2(m.c_str(), MNT_DETACH);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "runtime log:\n%s\n", w.Logs().c_str());
  }
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RuntimeE2E, BundleModesAndSpecBytes) {
  Rig r;
  Context ctx = r.w.Ctx("ns1");
  auto spec = r.w.Spec({"sleep", "1"});
  auto b = v2::NewBundle(ctx, r.w.root, r.w.state, "b1", spec);
  HB_ASSERT_OK(b);
  EXPECT_EQ(ModeOf(b->path), 0700u);
  EXPECT_EQ(ModeOf(r.w.root + "/ns1/b1"), 0711u);
  EXPECT_EQ(fs::read_symlink(b->path + "/work"), r.w.root + "/ns1/b1");
  EXPECT_EQ(ReadFile(b->path + "/config.json"), spec.value);

  // Container group 0 mapped to host group 4321: the group may enter.
  oci::Spec mapped;
  HB_ASSERT_OK(oci::Unmarshal(spec.value, &mapped));
  mapped.linux->gid_mappings = {{0, 4321, 65536}};
  auto mapped_any = anykind::Any{rt::kSpecTypeURL, *oci::Marshal(mapped)};
  auto m = v2::NewBundle(ctx, r.w.root, r.w.state, "b2", mapped_any);
  HB_ASSERT_OK(m);
  struct stat st {};
  ASSERT_EQ(::stat(m->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(ReadFile(m->path + "/config.json"), mapped_any.value);
  HB_EXPECT_OK(b->Delete());
  HB_EXPECT_OK(m->Delete());
  EXPECT_FALSE(fs::exists(b->path));
  EXPECT_FALSE(fs::exists(r.w.root + "/ns1/b2"));
}

TEST(RuntimeE2E, TaskLifecycleThroughTheRealShim) {
  Rig r;
  HB_ASSERT_OK(r.w.PrepareRootfs());
  Context ctx = r.w.Ctx("ns1");
  const std::string id = "life";
  auto opts = r.w.Opts({"sleep", "1000"});
  auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, id, opts.spec);
  HB_ASSERT_OK(bundle);
  auto inst = r.w.mgr->Start(ctx, id, *bundle, opts);
  HB_ASSERT_OK(inst);
  EXPECT_EQ(ReadFile(bundle->path + "/shim-binary-path"), kShim);
  auto br = v2::ReadBootstrapParams(bundle->path + "/bootstrap.json");
  HB_ASSERT_OK(br);
  EXPECT_EQ(br->version(), 3);
  EXPECT_EQ(br->protocol(), "ferrow");
  ASSERT_TRUE(br->address().starts_with("unix://" + r.w.sockets + "/")) << br->address();
  std::string socket = br->address().substr(7);
  EXPECT_TRUE(fs::exists(socket));

  auto task = v2::ShimTask::New(*inst);
  HB_ASSERT_OK(task);
  t3::ConnectRequest cr;
  cr.set_id(id);
  auto conn = (*task)->Client().Connect(ctx, cr);
  HB_ASSERT_OK(conn);
  int shim_pid = static_cast<int>(conn->shim_pid());
  // The shim runs in its bundle (what the other tests rely on to find shims).
  auto in_bundle = ProcessesIn(bundle->path);
  EXPECT_NE(std::find(in_bundle.begin(), in_bundle.end(), shim_pid), in_bundle.end());
  HB_ASSERT_OK((*task)->Create(ctx, opts));
  auto created = (*task)->State(ctx);
  HB_ASSERT_OK(created);
  EXPECT_EQ(created->status, rt::Status::kCreated);
  HB_ASSERT_OK((*task)->Start(ctx));
  auto running = (*task)->State(ctx);
  HB_ASSERT_OK(running);
  EXPECT_EQ(running->status, rt::Status::kRunning);
  EXPECT_GT(running->pid, 0u);
  auto pids = (*task)->Pids(ctx);
  HB_ASSERT_OK(pids);
  EXPECT_TRUE(std::any_of(pids->begin(), pids->end(), [&](const rt::ProcessInfo& p) { return p.pid == running->pid; }));

  // An exec ID with a blank never reaches the shim.
  oci::Spec spec;
  HB_ASSERT_OK(oci::Unmarshal(opts.spec->value, &spec));
  oci::Process proc = *spec.process;
  proc.args = {"sh", "-c", "exit 3"};
  rt::ExecOpts eo;
  eo.spec = *anykind::MarshalAny(proc);
  auto bad = (*task)->Exec(ctx, "bad id", eo);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid exec id bad id: ")) << bad.error().Text();
  EXPECT_TRUE(faultset::IsInvalidArgument(bad.error())) << bad.error().Text();

  auto exec = (*task)->Exec(ctx, "e1", eo);
  HB_ASSERT_OK(exec);
  HB_ASSERT_OK((*exec)->Start(ctx));
  auto exec_exit = (*exec)->Wait(ctx);
  HB_ASSERT_OK(exec_exit);
  EXPECT_EQ(exec_exit->status, 3u);
  HB_ASSERT_OK((*exec)->Delete(ctx));
  auto topics = r.w.shim_events->Topics();
  EXPECT_EQ(std::count(topics.begin(), topics.end(), "/tasks/exec-added"), 1) << fmt::format("{}", fmt::join(topics, " "));

  HB_ASSERT_OK((*task)->Kill(ctx, SIGKILL, false));
  auto exit = (*task)->Wait(ctx);
  HB_ASSERT_OK(exit);
  EXPECT_EQ(exit->status, 137u);
  EXPECT_EQ(exit->pid, running->pid);

  auto del = (*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { r.w.mgr->Remove(c, tid); });
  HB_ASSERT_OK(del);
  EXPECT_EQ(del->status, 137u);
  EXPECT_EQ(del->pid, running->pid);
  EXPECT_FALSE(fs::exists(bundle->path));
  EXPECT_FALSE(fs::exists(r.w.root + "/ns1/" + id));
  EXPECT_FALSE(r.w.mgr->Get(ctx, id).has_value());
  EXPECT_TRUE(WaitGone(shim_pid, 20s));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(RuncKnows(r.w.runc_root, "ns1", id));
}

// Reads the next envelope and its TaskExit or TaskDelete.
template <typename Msg>
::testing::AssertionResult NextEvent(events::Subscription& sub, const std::string& topic, Msg* msg) {
  auto e = sub.Next();
  // Only the task events count; the metadata store publishes its own.
  while (e && !e->topic.starts_with("/tasks/")) e = sub.Next();
  if (!e) return ::testing::AssertionFailure() << "subscription ended: " << sub.End().Text();
  if (e->topic != topic) return ::testing::AssertionFailure() << "topic " << e->topic << ", want " << topic;
  if (e->ns != "ns1") return ::testing::AssertionFailure() << "namespace " << e->ns;
  if (!e->event || !msg->ParseFromString(e->event->value)) return ::testing::AssertionFailure() << "undecodable";
  return ::testing::AssertionSuccess();
}

TEST(RuntimeE2E, DeadShimIsCleanedUpAndReported) {
  Rig r;
  HB_ASSERT_OK(r.w.PrepareRootfs());
  Context ctx = r.w.Ctx("ns1");
  auto [sctx, cancel] = Context().WithTimeout(60s);
  auto sub = r.w.exchange->Subscribe(sctx, {});

  int shim_pid = 0;
  auto task = r.w.Run(ctx, "dead", {"sleep", "1000"}, true, &shim_pid);
  HB_ASSERT_OK(task);
  auto st = (*task)->State(ctx);
  HB_ASSERT_OK(st);
  std::string bundle = r.w.state + "/ns1/dead";
  ASSERT_EQ(ReadFile(bundle + "/init.pid"), std::to_string(st->pid));
  ASSERT_EQ(::kill(shim_pid, SIGKILL), 0);

  events::TaskExit te;
  ASSERT_TRUE(NextEvent(*sub, "/tasks/exit", &te));
  EXPECT_EQ(te.container_id(), "dead");
  EXPECT_EQ(te.id(), "dead");
  EXPECT_EQ(te.pid(), st->pid);
  EXPECT_EQ(te.exit_status(), 137u);
  events::TaskDelete td;
  ASSERT_TRUE(NextEvent(*sub, "/tasks/delete", &td));
  EXPECT_EQ(td.container_id(), "dead");
  EXPECT_EQ(td.pid(), st->pid);
  EXPECT_EQ(td.exit_status(), 137u);
  EXPECT_TRUE(td.has_exited_at());
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(RuncKnows(r.w.runc_root, "ns1", "dead"));
  // The map entry goes right after the events.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (r.w.mgr->Get(ctx, "dead") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(r.w.mgr->Get(ctx, "dead").has_value());
  std::string logs = r.w.Logs();
  EXPECT_NE(logs.find("msg=\"shim disconnected\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("msg=\"cleaning up dead shim\""), std::string::npos) << logs;

  // A task deleted normally: its shim exits too, and nothing is published.
  int other_pid = 0;
  auto other = r.w.Run(ctx, "normal", {"sleep", "1000"}, true, &other_pid);
  HB_ASSERT_OK(other);
  HB_ASSERT_OK((*other)->Kill(ctx, SIGKILL, false));
  HB_ASSERT_OK((*other)->Wait(ctx));
  auto del = (*other)->Delete(ctx, [&](const Context& c, const std::string& tid) { r.w.mgr->Remove(c, tid); });
  HB_ASSERT_OK(del);
  EXPECT_TRUE(WaitGone(other_pid, 20s));
  // Its close action has run by now (the delete waits for it); a marker
  // published after it must be the next thing the subscription sees.
  events::TaskExit marker;
  marker.set_id("marker");
  HB_ASSERT_OK(r.w.exchange->Publish(ctx, "/tasks/marker", marker));
  events::TaskExit got;
  EXPECT_TRUE(NextEvent(*sub, "/tasks/marker", &got));
  EXPECT_EQ(got.id(), "marker");
  cancel();
}

// The first daemon of the reload test: starts four tasks in two namespaces,
// writes "<ns> <id> <shim pid> <task pid>" lines to <dir>/pids and ends
// with _exit, so that no close action runs.
int Phase1(const std::string& dir) {
  World w(dir);
  if (!w.PrepareRootfs()) return 2;
  std::ofstream pids(dir + "/pids");
  struct T {
    std::string ns, id;
  };
  for (const T& t : {T{"a", "live-a"}, T{"a", "dead"}, T{"b", "live-b"}, T{"b", "leaked"}}) {
    Context ctx = w.Ctx(t.ns);
    int shim_pid = 0;
    auto task = w.Run(ctx, t.id, {"sleep", "1000"}, true, &shim_pid);
    if (!task) {
      std::fprintf(stderr, "%s: %s\n%s\n", t.id.c_str(), task.error().Text().c_str(), w.Logs().c_str());
      ::_exit(3);
    }
    auto pid = (*task)->PID(ctx);
    pids << t.ns << " " << t.id << " " << shim_pid << " " << (pid ? *pid : 0) << "\n";
    if (t.id == "leaked") {
      // The task goes, the shim stays: it serves nothing any more.
      (void)(*task)->Kill(ctx, SIGKILL, false);
      (void)(*task)->Wait(ctx);
      t3::DeleteRequest dr;
      dr.set_id(t.id);
      if (!(*task)->Client().Delete(ctx, dr)) ::_exit(4);
    }
  }
  pids.close();
  std::fflush(nullptr);
  ::_exit(0);
}

// A "daemon" that starts the shim of task "unregistered" and is held between
// the shim's start and its registration: it then writes the shim's pid to
// dir/held and waits there to be killed.
int PhaseHeldBeforeRegister(const std::string& dir) {
  World w(dir);
  if (!w.PrepareRootfs()) return 2;
  v2::ScopedBeforeRegisterHook hold([&](const std::string& id) {
    for (int pid : ProcessesIn(w.state + "/ns1/" + id)) {
      std::ofstream(dir + "/held.tmp") << pid << "\n";
    }
    fs::rename(dir + "/held.tmp", dir + "/held");
    ::pause();
  });
  Context ctx = w.Ctx("ns1");
  (void)w.Run(ctx, "unregistered", {"sleep", "1000"}, true, nullptr);
  ::_exit(3);
}

// A daemon killed between a shim's start and its registration: the next
// start does not register that shim (its task was never created) and stops
// it; its bundle and work directory go, nothing runs in them.
TEST(RuntimeE2E, AShimStartedButNotRegisteredIsStoppedByTheNextStart) {
  int shim = 0;
  std::string phase_failure;
  Rig r({}, [&](const std::string& dir) {
    pid_t child = ::fork();
    if (child == 0) {
      std::string self = fs::read_symlink("/proc/self/exe").string();
      ::execl(self.c_str(), self.c_str(), "--held-before-register", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 600 && !fs::exists(dir + "/held"); ++i) {
      if (::waitpid(child, nullptr, WNOHANG) == child) {
        child = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream(dir + "/held") >> shim;
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    if (shim <= 0) phase_failure = "the shim was never held before its registration";
  });
  ASSERT_EQ(phase_failure, "");
  ASSERT_TRUE(Alive(shim));
  ASSERT_TRUE(fs::exists(r.w.state + "/ns1/unregistered"));

  Context ctx = r.w.Ctx("ns1");
  HB_ASSERT_OK(r.w.mgr->LoadExistingShims(ctx.WithoutCancel(), r.w.state, r.w.root));
  EXPECT_FALSE(r.w.mgr->Get(ctx, "unregistered").has_value());
  EXPECT_TRUE(WaitGone(shim, 20s));
  EXPECT_FALSE(fs::exists(r.w.state + "/ns1/unregistered"));
  EXPECT_FALSE(fs::exists(r.w.root + "/ns1/unregistered"));
  EXPECT_EQ(ProcessesIn(r.tmp.path()), std::vector<int>{});
}

TEST(RuntimeE2E, SecondDaemonReloadsWhatTheFirstLeft) {
  std::string phase1_failure;
  Rig r({}, [&](const std::string& dir) {
    process::Cmd c;
    c.path = fs::read_symlink("/proc/self/exe").string();
    c.args = {c.path, "--phase1", dir};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // The first phase's shims are this test's: they must outlive that
    // process, and end with this one should it be killed.
    if (!daemonutil::GuardEnv().empty()) c.env.push_back(daemonutil::GuardEnv());
    auto out = process::Run(Context(), c);
    if (!out) {
      const auto* ee = faultset::As<process::ExitError>(out.error());
      phase1_failure = out.error().Text() + "\n" + (ee ? ee->stderr_data : "");
    }
  });
  ASSERT_EQ(phase1_failure, "");
  std::map<std::string, std::pair<int, uint32_t>> pids;  // id -> shim pid, task pid
  {
    std::ifstream f(r.tmp.File("pids"));
    std::string ns, id;
    int shim = 0;
    uint32_t task = 0;
    while (f >> ns >> id >> shim >> task) pids[id] = {shim, task};
  }
  ASSERT_EQ(pids.size(), 4u);
  for (auto& [id, p] : pids) EXPECT_TRUE(Alive(p.first)) << id;

  // The dead one: its shim is killed; its container runs on. Beside its
  // bundle lies the hidden leftover of an interrupted delete.
  ASSERT_EQ(::kill(pids["dead"].first, SIGKILL), 0);
  ASSERT_TRUE(WaitGone(pids["dead"].first, 20s));
  std::string dead_bundle = r.w.state + "/a/dead";
  fs::create_directories(r.w.state + "/a/.dead/rootfs");
  std::ofstream(r.w.state + "/a/.dead/config.json") << "{}";
  // A work directory without a shim.
  fs::create_directories(r.w.root + "/b/stray/sub");
  ASSERT_TRUE(RuncKnows(r.w.runc_root, "a", "dead"));

  auto [sctx, cancel] = Context().WithTimeout(60s);
  auto sub = r.w.exchange->Subscribe(sctx, {});
  HB_ASSERT_OK(r.w.mgr->LoadExistingShims(r.w.Ctx("a").WithoutCancel(), r.w.state, r.w.root));

  for (auto [ns, id] : {std::pair{"a", "live-a"}, std::pair{"b", "live-b"}}) {
    Context ctx = r.w.Ctx(ns);
    auto inst = r.w.mgr->Get(ctx, id);
    HB_ASSERT_OK(inst) << id;
    auto task = v2::ShimTask::New(*inst);
    HB_ASSERT_OK(task);
    auto p = (*task)->Pids(ctx);
    HB_ASSERT_OK(p) << id;
    EXPECT_TRUE(std::any_of(p->begin(), p->end(), [&](const rt::ProcessInfo& i) { return i.pid == pids[id].second; }))
        << id;
    EXPECT_TRUE(fs::exists(r.w.root + "/" + ns + "/" + id)) << id;
  }
  // The dead one: delete action run (runc forgot it), bundle and its hidden
  // leftover removed, not registered.
  EXPECT_FALSE(r.w.mgr->Get(r.w.Ctx("a"), "dead").has_value());
  EXPECT_FALSE(fs::exists(dead_bundle));
  EXPECT_FALSE(fs::exists(r.w.state + "/a/.dead"));
  EXPECT_FALSE(fs::exists(r.w.root + "/a/dead"));
  EXPECT_FALSE(RuncKnows(r.w.runc_root, "a", "dead"));
  EXPECT_NE(r.w.Logs().find("msg=\"cleaning up dead shim\""), std::string::npos);
  // The leaked one: shut down and forgotten.
  EXPECT_FALSE(r.w.mgr->Get(r.w.Ctx("b"), "leaked").has_value());
  EXPECT_TRUE(WaitGone(pids["leaked"].first, 20s));
  EXPECT_FALSE(fs::exists(r.w.state + "/b/leaked"));
  EXPECT_NE(r.w.Logs().find("msg=\"cleaning leaked shim process\""), std::string::npos);
  EXPECT_FALSE(fs::exists(r.w.root + "/b/stray"));
  EXPECT_FALSE(fs::exists(r.w.root + "/b/leaked"));

  // Nothing was published for any of it.
  events::TaskExit marker;
  marker.set_id("marker");
  HB_ASSERT_OK(r.w.exchange->Publish(r.w.Ctx("ns1"), "/tasks/marker", marker));
  events::TaskExit got;
  EXPECT_TRUE(NextEvent(*sub, "/tasks/marker", &got));

  // The reloaded tasks still end normally.
  for (auto [ns, id] : {std::pair{"a", "live-a"}, std::pair{"b", "live-b"}}) {
    Context ctx = r.w.Ctx(ns);
    auto task = v2::ShimTask::New(*r.w.mgr->Get(ctx, id));
    HB_ASSERT_OK(task);
    HB_ASSERT_OK((*task)->Kill(ctx, SIGKILL, false));
    HB_ASSERT_OK((*task)->Wait(ctx));
    HB_ASSERT_OK((*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { r.w.mgr->Remove(c, tid); }));
    EXPECT_TRUE(WaitGone(pids[id].first, 20s)) << id;
  }
  cancel();
}

TEST(RuntimeE2E, V2OnlyShimIsDowngradedOnceOnReload) {
  Rig r({"HB_FAKE_SHIM=ferrow-v2"});
  Context ctx = r.w.Ctx("ns1");
  auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "old", std::nullopt);
  HB_ASSERT_OK(bundle);
  {
    // Launched by an earlier daemon: answers version 3, speaks only 2.
    v2::Binary binary(kFake, r.w.dir + "/grpc.sock", r.w.dir + "/events.sock", r.w.sockets, *bundle,
                      {"HB_FAKE_SHIM=ferrow-v2"});
    auto shim = binary.Start(ctx, std::nullopt, nullptr);
    HB_ASSERT_OK(shim);
    EXPECT_EQ((*shim)->Endpoint().second, 3);
    auto task = v2::ShimTask::New(*shim);
    HB_ASSERT_OK(task);
    auto pid = (*task)->PID(ctx);
    ASSERT_FALSE(pid.has_value());
    EXPECT_TRUE(faultset::IsNotImplemented(pid.error())) << pid.error().Text();
    HB_ASSERT_OK((*shim)->Close());
    HB_ASSERT_OK((*shim)->Client().ferrow->UserOnCloseWait(ctx));
  }
  HB_ASSERT_OK(r.w.mgr->LoadExistingShims(ctx, r.w.state, r.w.root));
  std::string logs = r.w.Logs();
  const std::string warn = "failed to call task.PID, downgrading client API version to try again";
  ASSERT_NE(logs.find(warn), std::string::npos) << logs;
  EXPECT_EQ(logs.find(warn), logs.rfind(warn)) << logs;

  auto inst = r.w.mgr->Get(ctx, "old");
  HB_ASSERT_OK(inst);
  EXPECT_EQ((*inst)->Endpoint().second, 2);
  auto task = v2::ShimTask::New(*inst);
  HB_ASSERT_OK(task);
  auto pid = (*task)->PID(ctx);
  HB_ASSERT_OK(pid);
  EXPECT_EQ(*pid, 4242u);
  auto st = (*task)->State(ctx);
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->status, rt::Status::kRunning);
  t3::ConnectRequest cr;
  cr.set_id("old");
  auto conn = (*task)->Client().Connect(ctx, cr);
  HB_ASSERT_OK(conn);
  EXPECT_EQ(conn->version(), "fake-v2");
  auto del = (*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { r.w.mgr->Remove(c, tid); });
  HB_ASSERT_OK(del);
  EXPECT_EQ(del->status, 7u);
  EXPECT_EQ(del->pid, 4242u);
  EXPECT_TRUE(WaitGone(static_cast<int>(conn->shim_pid()), 20s));
  EXPECT_FALSE(fs::exists(bundle->path));
}

TEST(RuntimeE2E, GrpcShimWorksThroughTheBridge) {
  Rig r({"HB_FAKE_SHIM=grpc-v3"});
  Context ctx = r.w.Ctx("ns1");
  auto [sctx, cancel] = Context().WithTimeout(60s);
  auto sub = r.w.exchange->Subscribe(sctx, {});
  rt::CreateOpts opts;
  opts.runtime = kFake;
  auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "g1", std::nullopt);
  HB_ASSERT_OK(bundle);
  auto inst = r.w.mgr->Start(ctx, "g1", *bundle, opts);
  HB_ASSERT_OK(inst);
  EXPECT_EQ((*inst)->Endpoint(), std::make_pair(std::string("grpc+") + bundle->path + "/g.sock", 3));
  EXPECT_NE((*inst)->Client().grpc, nullptr);
  auto task = v2::ShimTask::New(*inst);
  HB_ASSERT_OK(task);
  t3::ConnectRequest cr;
  cr.set_id("g1");
  auto conn = (*task)->Client().Connect(ctx, cr);
  HB_ASSERT_OK(conn);
  EXPECT_EQ(conn->version(), "fake-grpc-v3");
  auto pids = (*task)->Pids(ctx);
  HB_ASSERT_OK(pids);
  ASSERT_EQ(pids->size(), 1u);
  EXPECT_EQ((*pids)[0].pid, 4242u);
  auto st = (*task)->State(ctx);
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->status, rt::Status::kRunning);
  // What the stand-in does not serve comes back as not implemented.
  auto paused = (*task)->Pause(ctx);
  ASSERT_FALSE(paused.has_value());
  EXPECT_TRUE(faultset::IsNotImplemented(paused.error())) << paused.error().Text();
  // A gRPC connection speaks only version 3.
  auto v2client = v2::NewTaskClient((*inst)->Client(), 2);
  ASSERT_FALSE(v2client.has_value());
  EXPECT_EQ(v2client.error().Text(), "hullbay client supports only v3 GRPC task service (got 2)");

  auto del = (*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { r.w.mgr->Remove(c, tid); });
  HB_ASSERT_OK(del);
  EXPECT_EQ(del->status, 7u);
  EXPECT_TRUE(WaitGone(static_cast<int>(conn->shim_pid()), 20s));
  EXPECT_FALSE(fs::exists(bundle->path));
  events::TaskExit marker;
  HB_ASSERT_OK(r.w.exchange->Publish(ctx, "/tasks/marker", marker));
  events::TaskExit got;
  EXPECT_TRUE(NextEvent(*sub, "/tasks/marker", &got));

  // A gRPC shim that dies is noticed too (its channel leaves READY), and
  // gets the dead-shim cleanup with its events.
  auto b2 = v2::NewBundle(ctx, r.w.root, r.w.state, "g2", std::nullopt);
  HB_ASSERT_OK(b2);
  auto inst2 = r.w.mgr->Start(ctx, "g2", *b2, opts);
  HB_ASSERT_OK(inst2);
  auto task2 = v2::ShimTask::New(*inst2);
  HB_ASSERT_OK(task2);
  auto conn2 = (*task2)->Client().Connect(ctx, cr);
  HB_ASSERT_OK(conn2);
  ASSERT_EQ(::kill(static_cast<int>(conn2->shim_pid()), SIGKILL), 0);
  events::TaskExit te;
  ASSERT_TRUE(NextEvent(*sub, "/tasks/exit", &te));
  EXPECT_EQ(te.id(), "g2");
  events::TaskDelete td;
  ASSERT_TRUE(NextEvent(*sub, "/tasks/delete", &td));
  EXPECT_EQ(td.container_id(), "g2");
  EXPECT_FALSE(fs::exists(b2->path));
  cancel();
}

TEST(RuntimeE2E, VersionFourIsRefused) {
  Rig r({"HB_FAKE_SHIM=ferrow-v4"});
  Context ctx = r.w.Ctx("ns1");
  rt::CreateOpts opts;
  opts.runtime = kFake;
  auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "v4", std::nullopt);
  HB_ASSERT_OK(bundle);
  auto inst = r.w.mgr->Start(ctx, "v4", *bundle, opts);
  HB_ASSERT_OK(inst);
  auto task = v2::ShimTask::New(*inst);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().Text(), "hullbay client supports only v2 and v3 FERROW task client (got 4)");
  HB_EXPECT_OK(r.w.mgr->Delete(ctx, "v4"));
}

// The task manager makes the task's work directory while the shim starts;
// one that cannot be made fails the create, which then leaves no bundle and
// no shim behind.
TEST(RuntimeE2E, TaskManagerWorkDirectory) {
  Rig r;
  HB_ASSERT_OK(r.w.PrepareRootfs());
  v2::TaskManager tm(r.w.root, r.w.state, std::shared_ptr<v2::ShimManager>(r.w.mgr.get(), [](v2::ShimManager*) {}),
                     nullptr, nullptr);
  struct Case {
    const char* ns;
    bool work_blocked;  // a file where the namespace's work directories go
  };
  for (const auto& c : {Case{"ns1", false}, Case{"ns2", true}}) {
    SCOPED_TRACE(c.ns);
    Context ctx = r.w.Ctx(c.ns);
    std::string work = r.w.root + "/" + c.ns + "/wd", bundle = r.w.state + "/" + c.ns + "/wd";
    if (c.work_blocked) {
      fs::create_directories(r.w.root);
      std::ofstream(r.w.root + "/" + c.ns) << "in the way";
    }
    auto task = tm.Create(ctx, "wd", r.w.Opts({"sleep", "1"}));
    if (c.work_blocked) {
      ASSERT_FALSE(task.has_value());
      EXPECT_NE(task.error().Text().find(r.w.root + "/" + c.ns), std::string::npos) << task.error().Text();
      EXPECT_FALSE(fs::exists(bundle));
      EXPECT_FALSE(r.w.mgr->Get(ctx, "wd").has_value());
      auto end = std::chrono::steady_clock::now() + 20s;
      while (!fs::is_empty(r.w.sockets) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(fs::is_empty(r.w.sockets));
      continue;
    }
    HB_ASSERT_OK(task);
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_EQ(fs::read_symlink(bundle + "/work"), work);
    auto exit = tm.Delete(ctx, "wd");
    HB_ASSERT_OK(exit);
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(work));
  }
}

// A create that fails inside runc leaves nothing: here a task without root
// file system mounts whose spec names the bundle's own (empty) "rootfs",
// where runc makes its mount points before it fails.
TEST(RuntimeE2E, FailedCreateWithoutRootMountsLeavesNoBundle) {
  Rig r;
  Context ctx = r.w.Ctx("ns1");
  v2::TaskManager tm(r.w.root, r.w.state, std::shared_ptr<v2::ShimManager>(r.w.mgr.get(), [](v2::ShimManager*) {}),
                     nullptr, nullptr);
  auto opts = r.w.Opts({"sleep", "1"});
  opts.rootfs.clear();
  auto task = tm.Create(ctx, "bare", opts);
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(task.error().Text().starts_with("failed to create shim task: ")) << task.error().Text();
  EXPECT_FALSE(fs::exists(r.w.state + "/ns1/bare")) << r.w.Logs();
  EXPECT_FALSE(fs::exists(r.w.root + "/ns1/bare"));
  EXPECT_FALSE(r.w.mgr->Get(ctx, "bare").has_value());
}

// Calls `cancel` once `path` exists (or after a minute), on a thread of its
// own: a start is ended at a chosen step however long it takes to get there.
template <typename Cancel>
std::thread CancelOnceExists(std::string path, Cancel cancel) {
  return std::thread([path = std::move(path), cancel = std::move(cancel)] {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    cancel();
  });
}

TEST(RuntimeE2E, StartFailures) {
  testutil::TempDir bin("rt-e2e-bin");
  Rig r;
  HB_ASSERT_OK(r.w.PrepareRootfs());
  Context ctx = r.w.Ctx("ns1");
  // A manager whose start actions run the stand-in shim of the given kind.
  auto fake_manager = [&](const std::string& kind) {
    return std::make_unique<v2::ShimManager>(r.w.dir + "/grpc.sock", r.w.dir + "/events.sock",
                                             std::vector<std::string>{"HB_FAKE_SHIM=" + kind}, r.w.sockets,
                                             r.w.exchange, r.w.containers, r.w.sandboxes);
  };

  {
    // A start action that never answers is killed when the request ends;
    // its output so far leads the error.
    auto mgr = fake_manager("hang");
    rt::CreateOpts opts;
    opts.runtime = kFake;
    auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "hang", std::nullopt);
    HB_ASSERT_OK(bundle);
    // Ended once the action printed its line, however long it takes to get
    // there (a fixed deadline could end it first on a slow or sanitized
    // build, and then there is no output to lead the error).
    auto cancellable = ctx.WithCancel();
    std::thread stopper = CancelOnceExists(bundle->path + "/hang.started", cancellable.second);
    auto s = mgr->Start(cancellable.first, "hang", *bundle, opts);
    stopper.join();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("start failed: starting up: shim killed after context canceled: "))
        << s.error().Text();
    EXPECT_TRUE(ProcessesIn(bundle->path).empty());
  }
  {
    // A start action killed after it started the long-running shim (which
    // leads a process group of its own): the shim is stopped too.
    auto mgr = fake_manager("fork-hang");
    rt::CreateOpts opts;
    opts.runtime = kFake;
    auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "fork-hang", std::nullopt);
    HB_ASSERT_OK(bundle);
    // Cancelled once the long-running shim has made its socket, however
    // long the start takes (a fixed deadline could end it before the fork
    // on a slow or sanitized build).
    auto cancellable = ctx.WithCancel();
    std::thread stopper = CancelOnceExists(bundle->path + "/f.sock", cancellable.second);
    auto s = mgr->Start(cancellable.first, "fork-hang", *bundle, opts);
    stopper.join();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("start failed: ")) << s.error().Text();
    EXPECT_NE(s.error().Text().find("shim killed after context canceled: "), std::string::npos) << s.error().Text();
    EXPECT_TRUE(ProcessesIn(bundle->path).empty());
  }
  {
    // Garbage on standard output is no address.
    auto mgr = fake_manager("garbage");
    rt::CreateOpts opts;
    opts.runtime = kFake;
    auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "garbage", std::nullopt);
    HB_ASSERT_OK(bundle);
    auto s = mgr->Start(ctx, "garbage", *bundle, opts);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("start failed: failed to create FERROW connection: ")) << s.error().Text();
    EXPECT_EQ(ReadFile(bundle->path + "/shim-binary-path"), kFake);
    EXPECT_FALSE(fs::exists(bundle->path + "/bootstrap.json"));
    EXPECT_FALSE(mgr->Get(ctx, "garbage").has_value());
    // The shim it started speaks no version 3, so it cannot be asked to go:
    // it is killed.
    EXPECT_TRUE(ProcessesIn(bundle->path).empty());
    EXPECT_NE(r.w.Logs().find("killing a shim whose start answer could not be used"), std::string::npos);
  }
  {
    // Our own shim started behind an answer that is no address: found in
    // its bundle and asked to shut down through its socket.
    std::string wrapper = bin.File("hullbay-shim-mute");
    std::ofstream(wrapper) << "#!/bin/sh\nfor a; do last=$a; done\n"
                           << "if [ \"$last\" = start ]; then " << kShim << " \"$@\" >/dev/null; echo no-answer; exit 0; fi\n"
                           << "exec " << kShim << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    auto opts = r.w.Opts({"sleep", "1"}, wrapper);
    auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "mute", opts.spec);
    HB_ASSERT_OK(bundle);
    auto s = r.w.mgr->Start(ctx, "mute", *bundle, opts);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("start failed: failed to create FERROW connection: ")) << s.error().Text();
    EXPECT_TRUE(ProcessesIn(bundle->path).empty());
    EXPECT_NE(r.w.Logs().find("shut down a shim whose start answer could not be used"), std::string::npos);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::is_empty(r.w.sockets) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::is_empty(r.w.sockets));
  }
  // The real shim started, but the launch cannot finish: the shim is told to
  // shut down and no shim process is left.
  struct InTheWay {
    std::string file, error;
  };
  for (const auto& c : {InTheWay{"bootstrap.json", "start failed: failed to write bootstrap.json: "},
                        InTheWay{"shim-binary-path", "start failed: open "}}) {
    SCOPED_TRACE(c.file);
    std::string id = "unfinished-" + std::to_string(c.file.size());
    auto opts = r.w.Opts({"sleep", "1"});
    auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, id, opts.spec);
    HB_ASSERT_OK(bundle);
    fs::create_directories(bundle->path + "/" + c.file + "/in-the-way");
    auto s = r.w.mgr->Start(ctx, id, *bundle, opts);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with(c.error)) << s.error().Text();
    EXPECT_FALSE(r.w.mgr->Get(ctx, id).has_value());
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!ProcessesIn(bundle->path).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ProcessesIn(bundle->path).empty());
    while (!fs::is_empty(r.w.sockets) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::is_empty(r.w.sockets));
  }
  {
    // A shim that warns on standard error still starts; the warning is
    // logged.
    std::string wrapper = bin.File("hullbay-shim-warn");
    std::ofstream(wrapper) << "#!/bin/sh\necho 'low on coffee' >&2\nexec " << kShim << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    auto opts = r.w.Opts({"sleep", "1"}, wrapper);
    auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "warns", opts.spec);
    HB_ASSERT_OK(bundle);
    auto s = r.w.mgr->Start(ctx, "warns", *bundle, opts);
    HB_ASSERT_OK(s);
    std::string logs = r.w.Logs();
    EXPECT_NE(logs.find("stderr=\"low on coffee\""), std::string::npos) << logs;
    auto task = v2::ShimTask::New(*s);
    HB_ASSERT_OK(task);
    HB_ASSERT_OK((*task)->Create(ctx, opts));
    auto del = (*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { r.w.mgr->Remove(c, tid); });
    HB_ASSERT_OK(del);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!ProcessesIn(bundle->path).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ProcessesIn(bundle->path).empty());
  }
}

// A shim whose shutdown fails after its task was deleted, and which dies
// later: its delete action still runs and removes the bundle.
TEST(RuntimeE2E, ShimDyingAfterAFailedShutdownLosesItsBundle) {
  Rig r({"HB_FAKE_SHIM=grpc-v3", "HB_FAKE_SHUTDOWN_FAILS=1"});
  Context ctx = r.w.Ctx("ns1");
  rt::CreateOpts opts;
  opts.runtime = kFake;
  auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "sf", std::nullopt);
  HB_ASSERT_OK(bundle);
  auto inst = r.w.mgr->Start(ctx, "sf", *bundle, opts);
  HB_ASSERT_OK(inst);
  auto task = v2::ShimTask::New(*inst);
  HB_ASSERT_OK(task);
  auto del = (*task)->Delete(ctx, [&](const Context& c, const std::string& tid) { r.w.mgr->Remove(c, tid); });
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(del.error().Text().starts_with("failed to invoke shutdown: ")) << del.error().Text();
  auto end = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(bundle->path) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(bundle->path));
  EXPECT_NE(r.w.Logs().find("msg=\"cleaning up dead shim\""), std::string::npos);
  while (r.w.mgr->Get(ctx, "sf") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(r.w.mgr->Get(ctx, "sf").has_value());
}

// Sockets held by this process.
int OpenSockets() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// A task that joins its sandbox's shim but cannot be registered (its ID is
// taken): the connection made for it is closed again, and the registration
// of the ID stays.
TEST(RuntimeE2E, FailedJoinClosesItsConnection) {
  Rig r;
  HB_ASSERT_OK(r.w.PrepareRootfs());
  Context ctx = r.w.Ctx("ns1");
  auto sb_opts = r.w.Opts({"sleep", "1000"});
  auto sb_bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "sb", sb_opts.spec);
  HB_ASSERT_OK(sb_bundle);
  auto sb = r.w.mgr->Start(ctx, "sb", *sb_bundle, sb_opts);
  HB_ASSERT_OK(sb);
  sandbox::Sandbox rec;
  rec.ID = "sb";
  rec.Runtime.Name = kShim;
  HB_ASSERT_OK(r.w.sandboxes->Create(ctx, rec));

  auto opts = r.w.Opts({"sleep", "1000"});
  opts.sandbox_id = "sb";
  opts.address = (*sb)->Endpoint().first;
  opts.version = 3;
  auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, "joined", opts.spec);
  HB_ASSERT_OK(bundle);
  auto first = r.w.mgr->Start(ctx, "joined", *bundle, opts);
  HB_ASSERT_OK(first);
  int before = OpenSockets();
  auto again = r.w.mgr->Start(ctx, "joined", *bundle, opts);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "joined: already exists");
  EXPECT_EQ(OpenSockets(), before);
  auto still = r.w.mgr->Get(ctx, "joined");
  HB_ASSERT_OK(still);
  EXPECT_EQ(still->get(), first->get());
  EXPECT_TRUE(fs::exists(bundle->path));
  EXPECT_EQ(r.w.Logs().find("cleaning up after shim disconnected"), std::string::npos) << r.w.Logs();
}

// Shims that a reload can find only from the bundle, or not at all: one
// running in a bundle without its address (the daemon died before it wrote
// "bootstrap.json"), one whose bundle is gone; and the hidden leftover of a
// bundle whose delete was cut short. The reload stops both shims and
// removes the leftover.
TEST(RuntimeE2E, ReloadStopsShimsNothingRecorded) {
  Rig r;
  Context ctx = r.w.Ctx("ns1");
  // Starts our shim for a bundle and lets go of it without a word.
  auto launch = [&](const std::string& id) -> int {
    auto bundle = v2::NewBundle(ctx, r.w.root, r.w.state, id, r.w.Spec({"sleep", "1"}));
    if (!bundle) return ADD_FAILURE() << bundle.error().Text(), -1;
    v2::Binary binary(kShim, r.w.dir + "/grpc.sock", r.w.dir + "/events.sock", r.w.sockets, *bundle, {});
    auto shim = binary.Start(ctx, std::nullopt, nullptr);
    if (!shim) return ADD_FAILURE() << shim.error().Text(), -1;
    auto task = v2::ShimTask::New(*shim);
    if (!task) return ADD_FAILURE() << task.error().Text(), -1;
    t3::ConnectRequest cr;
    cr.set_id(id);
    auto c = (*task)->Client().Connect(ctx, cr);
    if (!c) ADD_FAILURE() << c.error().Text();
    (void)(*shim)->Close();
    (void)(*shim)->Client().ferrow->UserOnCloseWait(ctx);
    return c ? static_cast<int>(c->shim_pid()) : -1;
  };
  int unrecorded = launch("unrecorded");
  ASSERT_GT(unrecorded, 0);
  ASSERT_TRUE(fs::remove(r.w.state + "/ns1/unrecorded/bootstrap.json"));
  int bundleless = launch("bundleless");
  ASSERT_GT(bundleless, 0);
  fs::rename(r.w.state + "/ns1/bundleless", r.w.state + "/ns1/.bundleless");
  fs::remove_all(r.w.state + "/ns1/.bundleless");
  fs::create_directories(r.w.state + "/ns1/.cut-short/rootfs");
  std::ofstream(r.w.state + "/ns1/.cut-short/config.json") << "{}";

  HB_ASSERT_OK(r.w.mgr->LoadExistingShims(ctx.WithoutCancel(), r.w.state, r.w.root));
  EXPECT_TRUE(WaitGone(unrecorded, 20s));
  EXPECT_TRUE(WaitGone(bundleless, 20s));
  EXPECT_FALSE(fs::exists(r.w.state + "/ns1/unrecorded"));
  EXPECT_FALSE(fs::exists(r.w.state + "/ns1/.cut-short"));
  EXPECT_TRUE(fs::is_empty(r.w.state + "/ns1"));
  // The shim whose bundle is gone is stopped in the background: its line
  // follows its end.
  std::string logs = r.w.Logs();
  for (int i = 0; i < 400 && logs.find("shut down a shim whose bundle is gone") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logs = r.w.Logs();
  }
  EXPECT_NE(logs.find("shut down a shim whose bundle could not be loaded"), std::string::npos) << logs;
  EXPECT_NE(logs.find("shut down a shim whose bundle is gone"), std::string::npos) << logs;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--phase1") return hullbay::Phase1(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--held-before-register") return hullbay::PhaseHeldBeforeRegister(argv[2]);
  // Everything mounted here stays in this process's own mount namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("private mount namespace");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
