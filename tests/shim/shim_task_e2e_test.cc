// The start action's socket rules, the long-running shim's signals and the
// task API's processes, terminal and cgroup calls, each against the real
// shim program and real runc.
#include "api/runtime/bootstrap/v1/bootstrap.h"
#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/sys/proc.h"
#include "tests/shim/fixture.h"
#include "types/introspection.pb.h"

#include <sys/un.h>

namespace hullbay {
namespace {

using namespace shimtest;

constexpr char kResourcesType[] = "types.hullbay.io/opencontainers/runtime-spec/1/LinuxResources";

// The bound path of the unix socket behind /proc/<pid>/fd/<fd>, "" if none.
std::string SocketPathOf(int pid, int fd) {
  std::error_code ec;
  std::string link = fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec);
  if (ec || !link.starts_with("socket:[")) return "";
  std::string inode = link.substr(8, link.size() - 9);
  std::ifstream f("/proc/net/unix");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string num, refs, proto, flags, type, st, ino, path;
    ss >> num >> refs >> proto >> flags >> type >> st >> ino >> path;
    if (ino == inode) return path;
  }
  return "";
}

// The processes (other than zombies) whose working directory is dir.
int ProcessesIn(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "cwd", ec2) == fs::path(dir)) ++n;
  }
  return n;
}

// A bundle of the busybox image running args, with annotations.
Result<void> WriteBundle(const std::string& dir, std::vector<std::string> args,
                         const std::map<std::string, std::string>& annotations = {}, bool terminal = false) {
  fs::create_directories(dir);
  testbundle::Options o;
  o.args = std::move(args);
  o.terminal = terminal;
  HB_CHECK(testbundle::WriteBusyboxBundle(dir, o));
  if (annotations.empty()) return Ok();
  auto spec = HB_TRY(testbundle::BundleSpec(o));
  spec.annotations = annotations;
  std::ofstream(dir + "/config.json") << *oci::Marshal(spec);
  return Ok();
}

// An exec request running args with standard output to out (may be "").
t3::ExecProcessRequest ExecRequest(const std::string& id, const std::string& exec_id,
                                   const std::vector<std::string>& args, const std::string& out = "") {
  t3::ExecProcessRequest r;
  r.set_id(id);
  r.set_exec_id(exec_id);
  r.set_stdout(out);
  r.set_stderr(out);
  oci::Process p;
  p.args = args;
  p.cwd = "/";
  p.env = {"PATH=/bin"};
  r.mutable_spec()->set_type_url("types.hullbay.io/opencontainers/runtime-spec/1/Process");
  r.mutable_spec()->set_value(*oci::Marshal(p));
  return r;
}

template <typename Req>
Req ForID(const std::string& id, const std::string& exec_id = "") {
  Req r;
  r.set_id(id);
  r.set_exec_id(exec_id);
  return r;
}

// Opens (creating) a FIFO for an output stream, held as the daemon holds it.
int OpenFifo(const std::string& path) {
  ::mkfifo(path.c_str(), 0600);
  return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ShimStartAction, DebugGivesDescriptorsThreeAndFourAndSIGTERMRemovesBoth) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}));
  auto p = f.ParamsFor(f.id);
  p.set_log_level(runtime::bootstrap::v1::LogLevelFromString("debug"));
  auto addr = f.Start(p.SerializeAsString());
  HB_ASSERT_OK(addr);
  ASSERT_TRUE(f.Connect(*addr));
  int pid = f.ShimPid();

  std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid));
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_NE(args.find(std::string("-debug\0", 7)), std::string::npos);
  std::string sock = f.SocketPath(f.id), dsock = f.SocketPath(f.id, true);
  EXPECT_EQ(*addr, "unix://" + sock);
  EXPECT_EQ(SocketPathOf(pid, 3), sock);
  EXPECT_EQ(SocketPathOf(pid, 4), dsock);
  struct stat st {};
  ASSERT_EQ(::stat(dsock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The debug level reaches the log.
  EXPECT_TRUE(Eventually([&] { return f.Log().find("level=debug") != std::string::npos; }, 60s)) << f.Log();

  ::kill(pid, SIGTERM);
  int ws = f.WaitShim(pid);
  ASSERT_TRUE(WIFEXITED(ws)) << ws;
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(dsock));
}

// Two tasks of one group: the second start finds the group's live shim and
// starts nothing; both tasks run in it; after both are deleted the shim ends
// and the group's socket goes with it.
TEST(ShimStartAction, GroupAnnotationSharesOneShim) {
  ShimFixture f;
  std::string group = testbundle::UniqueID("grp");
  std::string id2 = f.id + "-b";
  std::string bundle2 = f.tmp.File("state/ns1/" + id2);
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}, {{"io.hullbay.runc.v2.group", group}}));
  HB_ASSERT_OK(WriteBundle(bundle2, {"sleep", "1000"}, {{"io.hullbay.runc.v2.group", group}}));
  int log2 = ShimFixture::OpenLog(bundle2);

  auto a1 = f.Start(f.Params());
  HB_ASSERT_OK(a1);
  EXPECT_EQ(*a1, "unix://" + f.SocketPath(group));
  ASSERT_TRUE(f.Connect(*a1));
  ASSERT_EQ(ShimChildren().size(), 1u);

  auto a2 = f.Start(f.ParamsFor(id2).SerializeAsString(), bundle2, id2);
  HB_ASSERT_OK(a2);
  EXPECT_EQ(*a2, *a1);
  EXPECT_EQ(ShimChildren(), std::vector<int>{f.ShimPid()});
  EXPECT_EQ(ProcessesIn(bundle2), 0);

  HB_ASSERT_OK(f.Create(f.id, f.bundle));
  HB_ASSERT_OK(f.Create(id2, bundle2));
  for (const auto& id : {f.id, id2}) {
    HB_ASSERT_OK(f.task->Start(f.ctx, ForID<t3::StartRequest>(id)));
    auto c = f.task->Connect(f.ctx, [&] {
      t3::ConnectRequest r;
      r.set_id(id);
      return r;
    }());
    HB_ASSERT_OK(c);
    EXPECT_EQ(static_cast<int>(c->shim_pid()), f.ShimPid());
    EXPECT_GT(c->task_pid(), 0u);
  }
  for (const auto& id : {f.id, id2}) {
    auto k = ForID<t3::KillRequest>(id);
    k.set_signal(SIGKILL);
    HB_ASSERT_OK(f.task->Kill(f.ctx, k));
    HB_ASSERT_OK(f.task->Wait(f.ctx, ForID<t3::WaitRequest>(id)));
    HB_ASSERT_OK(f.task->Delete(f.ctx, ForID<t3::DeleteRequest>(id)));
  }
  t3::ShutdownRequest sh;
  sh.set_id(f.id);
  (void)f.task->Shutdown(f.ctx, sh);
  f.client->Close();
  EXPECT_EQ(f.WaitShim(f.ShimPid()), 0);
  EXPECT_FALSE(fs::exists(f.SocketPath(group)));
  ::close(log2);
}

// The answer to the last shutdown is the caller's leave to start the next
// shim of the group: by then the old shim's socket must be gone, or the next
// start finds it still accepting and hands out a shim that is on its way out.
// The old shim is stopped the moment its answer arrives, so nothing it does
// after answering can hide the fault.
TEST(ShimStartAction, ShutdownFreesTheAddressBeforeItAnswers) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"true"}));
  ASSERT_TRUE(f.StartAndCreate());
  HB_ASSERT_OK(f.task->Start(f.ctx, ForID<t3::StartRequest>(f.id)));
  HB_ASSERT_OK(f.task->Wait(f.ctx, ForID<t3::WaitRequest>(f.id)));
  HB_ASSERT_OK(f.task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id)));
  const int old_pid = f.ShimPid();
  t3::ShutdownRequest sh;
  sh.set_id(f.id);
  HB_ASSERT_OK(f.task->Shutdown(f.ctx, sh));
  ASSERT_EQ(::kill(old_pid, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{old_pid};
  ASSERT_FALSE(fs::exists(f.SocketPath(f.id)));

  auto again = f.Start(f.Params());
  HB_ASSERT_OK(again);
  ASSERT_TRUE(f.Connect(*again));
  EXPECT_NE(f.ShimPid(), old_pid);

  ::kill(old_pid, SIGCONT);
  EXPECT_EQ(f.WaitShim(old_pid), 0);
}

TEST(ShimStartAction, StaleSocketIsReplaced) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}));
  // A socket file nobody listens on, as a killed shim leaves it.
  std::string sock = f.SocketPath(f.id);
  fs::create_directories(f.socket_dir);
  {
    sys::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(fs::exists(sock));
  ASSERT_FALSE(shim::CanConnect("unix://" + sock));

  auto addr = f.Start(f.Params());
  HB_ASSERT_OK(addr);
  EXPECT_EQ(*addr, "unix://" + sock);
  ASSERT_TRUE(f.Connect(*addr));
  struct stat after {};
  ASSERT_EQ(::stat(sock.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  HB_EXPECT_OK(f.task->Connect(f.ctx, t3::ConnectRequest()));
}

TEST(ShimStartAction, MissingShimCgroupFailsAndLeavesNothing) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}));
  auto p = f.ParamsFor(f.id);
  hullbay::runc::v1::Options opts;
  opts.set_shim_cgroup("/" + testbundle::UniqueID("hullbay-test-missing"));
  HB_ASSERT_OK(runtime::bootstrap::v1::AddExtension(&p, opts));
  auto out = f.Action("start", p.SerializeAsString());
  ASSERT_FALSE(out.has_value());
  const auto* ee = faultset::As<process::ExitError>(out.error());
  ASSERT_NE(ee, nullptr) << out.error().Text();
  EXPECT_NE(ee->stderr_data.find("cgroup " + opts.shim_cgroup()), std::string::npos) << ee->stderr_data;
  // The started shim was killed and reaped by the start action; its socket
  // is gone.
  EXPECT_TRUE(ShimChildren().empty());
  EXPECT_EQ(ProcessesIn(f.bundle), 0);
  EXPECT_FALSE(fs::exists(f.SocketPath(f.id)));
}

TEST(ShimSignals, PipeIsIgnoredUser1DumpsStacksTermEndsCleanly) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}));
  auto addr = f.Start(f.Params());
  HB_ASSERT_OK(addr);
  ASSERT_TRUE(f.Connect(*addr));
  int pid = f.ShimPid();

  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(pid, SIGPIPE), 0);
  // A client that goes away in the middle of a call leaves the shim a
  // closed peer to answer.
  {
    auto fd = shim::AnonDialer(*addr, 5s);
    HB_ASSERT_OK(fd);
  }
  HB_ASSERT_OK(f.task->Connect(f.ctx, t3::ConnectRequest()));

  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(Eventually([&] { return f.Log().find("END thread stack dump") != std::string::npos; }, 60s)) << f.Log();
  std::string log = f.Log();
  auto begin = log.find("=== BEGIN thread stack dump ===");
  ASSERT_NE(begin, std::string::npos) << log;
  EXPECT_LT(begin, log.find("=== END thread stack dump ==="));
  EXPECT_NE(log.find("thread " + std::to_string(pid), begin), std::string::npos) << log;
  EXPECT_NE(log.find("dumping thread", begin), std::string::npos) << log;
  HB_ASSERT_OK(f.task->Connect(f.ctx, t3::ConnectRequest()));

  ::kill(pid, SIGTERM);
  int ws = f.WaitShim(pid);
  ASSERT_TRUE(WIFEXITED(ws)) << ws;
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_FALSE(fs::exists(f.SocketPath(f.id)));
}

// An exec beside a running init: Pids tells it apart, its exit goes out
// before the init's although both die at once, and an exec started after the
// init exited is refused.
TEST(ShimTasks, ExecPidsAndEventOrder) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}));
  uint32_t init_pid = 0;
  ASSERT_TRUE(f.StartAndCreate(&init_pid));
  auto& task = f.task;
  HB_ASSERT_OK(task->Start(f.ctx, ForID<t3::StartRequest>(f.id)));

  HB_ASSERT_OK(task->Exec(f.ctx, ExecRequest(f.id, "e1", {"sleep", "1000"})));
  auto dup = task->Exec(f.ctx, ExecRequest(f.id, "e1", {"true"}));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(faultset::IsAlreadyExists(errgrpc::ToNative(dup.error()))) << dup.error().Text();
  auto e1 = task->Start(f.ctx, ForID<t3::StartRequest>(f.id, "e1"));
  HB_ASSERT_OK(e1);
  EXPECT_GT(e1->pid(), 0u);
  auto st = task->State(f.ctx, ForID<t3::StateRequest>(f.id, "e1"));
  HB_ASSERT_OK(st);
  EXPECT_EQ(static_cast<int>(st->status()), 2);  // RUNNING
  EXPECT_EQ(st->pid(), e1->pid());

  t3::PidsRequest pr;
  pr.set_id(f.id);
  auto pids = task->Pids(f.ctx, pr);
  HB_ASSERT_OK(pids);
  std::map<uint32_t, std::string> got;  // pid -> exec id from ProcessDetails
  for (const auto& p : pids->processes()) {
    std::string exec_id;
    if (p.has_info()) {
      EXPECT_EQ(p.info().type_url(), "hullbay.runc.v1.ProcessDetails");
      hullbay::runc::v1::ProcessDetails d;
      EXPECT_TRUE(d.ParseFromString(p.info().value()));
      exec_id = d.exec_id();
    }
    got[p.pid()] = exec_id;
  }
  ASSERT_TRUE(got.contains(init_pid));
  EXPECT_EQ(got[init_pid], "");
  ASSERT_TRUE(got.contains(e1->pid()));
  EXPECT_EQ(got[e1->pid()], "e1");

  // Added while the init runs, started after it exited.
  HB_ASSERT_OK(task->Exec(f.ctx, ExecRequest(f.id, "e2", {"true"})));

  auto kill = ForID<t3::KillRequest>(f.id);
  kill.set_signal(SIGKILL);
  HB_ASSERT_OK(task->Kill(f.ctx, kill));
  auto w = task->Wait(f.ctx, ForID<t3::WaitRequest>(f.id));
  HB_ASSERT_OK(w);
  EXPECT_EQ(w->exit_status(), 137u);
  auto we = task->Wait(f.ctx, ForID<t3::WaitRequest>(f.id, "e1"));
  HB_ASSERT_OK(we);
  EXPECT_EQ(we->exit_status(), 137u);

  auto late = task->Start(f.ctx, ForID<t3::StartRequest>(f.id, "e2"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(errgrpc::ToNative(late.error()))) << late.error().Text();
  EXPECT_NE(late.error().Text().find("init process is not running"), std::string::npos) << late.error().Text();

  HB_ASSERT_OK(task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id, "e1")));
  HB_ASSERT_OK(task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id, "e2")));
  HB_ASSERT_OK(task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id)));
  ASSERT_TRUE(f.events->WaitFor("/tasks/delete", 60s));
  std::vector<std::string> want{"/tasks/create",      "/tasks/start", "/tasks/exec-added",  "/tasks/exec-started",
                                "/tasks/exec-added",  "/tasks/exit:e1", "/tasks/exit:" + f.id, "/tasks/delete"};
  EXPECT_EQ(f.events->Topics(), want);
}

// The create answers before its cgroup, OOM watch and event are set up:
// requests made at once still find them done (Stats reads the cgroup) and
// in order (the create event before the exit of an init killed before it
// ever started).
TEST(ShimTasks, RequestsRightAfterCreateFindItsSetUpDone) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}));
  ASSERT_TRUE(f.StartAndCreate());
  auto& task = f.task;
  t3::StatsRequest sr;
  sr.set_id(f.id);
  auto stats = task->Stats(f.ctx, sr);
  HB_ASSERT_OK(stats);
  EXPECT_TRUE(stats->stats().type_url() == "io.hullbay.cgroups.v1.Metrics" ||
              stats->stats().type_url() == "io.hullbay.cgroups.v2.Metrics")
      << stats->stats().type_url();

  auto kill = ForID<t3::KillRequest>(f.id);
  kill.set_signal(SIGKILL);
  HB_ASSERT_OK(task->Kill(f.ctx, kill));
  auto w = task->Wait(f.ctx, ForID<t3::WaitRequest>(f.id));
  HB_ASSERT_OK(w);
  EXPECT_EQ(w->exit_status(), 137u);
  HB_ASSERT_OK(task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id)));
  ASSERT_TRUE(f.events->WaitFor("/tasks/delete", 60s));
  std::vector<std::string> want{"/tasks/create", "/tasks/exit:" + f.id, "/tasks/delete"};
  EXPECT_EQ(f.events->Topics(), want);
}

// The resident and mapped kilobytes of a process's text: its program's
// executable mapping, from /proc/<pid>/smaps (read with plain system calls:
// the shim may end meanwhile).
struct Text {
  long rss_kb = 0, size_kb = 0;
};
Text ProgramText(int pid) {
  Text t;
  std::error_code ec;
  std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  std::istringstream in(sys::ReadProcFile(fmt::format("/proc/{}/smaps", pid)));
  std::string line;
  bool ours = false;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string first;
    ss >> first;
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      std::string perms, offset, dev, inode, path;
      ss >> perms >> offset >> dev >> inode;
      std::getline(ss >> std::ws, path);
      ours = !exe.empty() && path == exe && perms == "r-xp";
      continue;
    }
    long kb = 0;
    ss >> kb;
    if (ours && first == "Size:") t.size_kb += kb;
    if (ours && first == "Rss:") t.rss_kb += kb;
  }
  return t;
}

// A shim that has been quiet for a while keeps little of its program's text
// mapped (the create and start touched much of it), serves its next calls
// as before, and after them gives the text back again.
TEST(ShimTasks, AQuietShimGivesItsTextBackAndServesOn) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}));
  ASSERT_TRUE(f.StartAndCreate());
  auto& task = f.task;
  HB_ASSERT_OK(task->Start(f.ctx, ForID<t3::StartRequest>(f.id)));
  int pid = f.ShimPid();
  ASSERT_GT(pid, 0);
  auto quiet = [&] {
    Text t = ProgramText(pid);
    return t.size_kb > 0 && t.rss_kb * 4 < t.size_kb;
  };
  Text before = ProgramText(pid);
  EXPECT_TRUE(Eventually(quiet, 30s)) << "resident " << ProgramText(pid).rss_kb << " of " << before.size_kb
                                      << " kB (after the start: " << before.rss_kb << " kB)";

  auto st = task->State(f.ctx, ForID<t3::StateRequest>(f.id));
  HB_ASSERT_OK(st);
  EXPECT_EQ(static_cast<int>(st->status()), 2);  // RUNNING
  t3::StatsRequest sr;
  sr.set_id(f.id);
  HB_ASSERT_OK(task->Stats(f.ctx, sr));
  EXPECT_TRUE(Eventually(quiet, 30s)) << "resident " << ProgramText(pid).rss_kb << " kB after more calls";

  auto kill = ForID<t3::KillRequest>(f.id);
  kill.set_signal(SIGKILL);
  HB_ASSERT_OK(task->Kill(f.ctx, kill));
  auto w = task->Wait(f.ctx, ForID<t3::WaitRequest>(f.id));
  HB_ASSERT_OK(w);
  EXPECT_EQ(w->exit_status(), 137u);
  HB_ASSERT_OK(task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id)));
  ASSERT_TRUE(f.events->WaitFor("/tasks/delete", 60s));
  std::vector<std::string> want{"/tasks/create", "/tasks/start", "/tasks/exit:" + f.id, "/tasks/delete"};
  EXPECT_EQ(f.events->Topics(), want);
}

// A terminal container: ResizePty reaches its console; Pause and Resume
// freeze and thaw it; Update changes its cgroup, which Stats reports.
TEST(ShimTasks, TerminalPauseUpdateAndStats) {
  ShimFixture f;
  HB_ASSERT_OK(WriteBundle(f.bundle, {"sleep", "1000"}, {}, true));
  int console = OpenFifo(f.tmp.File("console"));
  auto addr = f.Start(f.Params());
  HB_ASSERT_OK(addr);
  ASSERT_TRUE(f.Connect(*addr));
  HB_ASSERT_OK(f.Create(f.id, f.bundle, f.tmp.File("console"), true));
  auto& task = f.task;
  HB_ASSERT_OK(task->Start(f.ctx, ForID<t3::StartRequest>(f.id)));

  t3::ResizePtyRequest rz;
  rz.set_id(f.id);
  rz.set_width(123);
  rz.set_height(45);
  HB_ASSERT_OK(task->ResizePty(f.ctx, rz));
  int out = OpenFifo(f.tmp.File("stty"));
  HB_ASSERT_OK(task->Exec(f.ctx, ExecRequest(f.id, "stty", {"stty", "-F", "/dev/console", "size"}, f.tmp.File("stty"))));
  HB_ASSERT_OK(task->Start(f.ctx, ForID<t3::StartRequest>(f.id, "stty")));
  auto sw = task->Wait(f.ctx, ForID<t3::WaitRequest>(f.id, "stty"));
  HB_ASSERT_OK(sw);
  EXPECT_EQ(sw->exit_status(), 0u);
  HB_ASSERT_OK(task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id, "stty")));
  EXPECT_EQ(ReadAvailable(out), "45 123\n");

  auto status = [&] {
    auto s = task->State(f.ctx, ForID<t3::StateRequest>(f.id));
    return s ? static_cast<int>(s->status()) : -1;
  };
  HB_ASSERT_OK(task->Pause(f.ctx, [&] {
    t3::PauseRequest r;
    r.set_id(f.id);
    return r;
  }()));
  EXPECT_EQ(status(), 4);  // PAUSED
  HB_ASSERT_OK(task->Resume(f.ctx, [&] {
    t3::ResumeRequest r;
    r.set_id(f.id);
    return r;
  }()));
  EXPECT_EQ(status(), 2);  // RUNNING

  t3::UpdateTaskRequest up;
  up.set_id(f.id);
  up.mutable_resources()->set_type_url(kResourcesType);
  up.mutable_resources()->set_value(R"({"memory":{"limit":67108864},"pids":{"limit":77}})");
  HB_ASSERT_OK(task->Update(f.ctx, up));

  t3::StatsRequest sr;
  sr.set_id(f.id);
  auto stats = task->Stats(f.ctx, sr);
  HB_ASSERT_OK(stats);
  ASSERT_EQ(stats->stats().type_url(), "io.hullbay.cgroups.v1.Metrics");
  ::io::hullbay::cgroups::v1::Metrics m;
  ASSERT_TRUE(m.ParseFromString(stats->stats().value()));
  EXPECT_EQ(m.memory().usage().limit(), 64u << 20);
  EXPECT_GT(m.memory().usage().usage(), 0u);
  EXPECT_EQ(m.pids().limit(), 77u);
  EXPECT_GE(m.pids().current(), 1u);

  auto kill = ForID<t3::KillRequest>(f.id);
  kill.set_signal(SIGKILL);
  HB_ASSERT_OK(task->Kill(f.ctx, kill));
  HB_ASSERT_OK(task->Wait(f.ctx, ForID<t3::WaitRequest>(f.id)));
  HB_ASSERT_OK(task->Delete(f.ctx, ForID<t3::DeleteRequest>(f.id)));
  ASSERT_TRUE(f.events->WaitFor("/tasks/delete", 60s));
  auto topics = f.events->Topics();
  auto at = [&](const std::string& t) { return std::find(topics.begin(), topics.end(), t) - topics.begin(); };
  EXPECT_LT(at("/tasks/paused"), at("/tasks/resumed"));
  EXPECT_LT(at("/tasks/resumed"), static_cast<long>(topics.size()));
  ::close(out);
  ::close(console);
}

// -info: the runtime's name and version, runc's features, and the options
// it was given back; bad options fail.
TEST(ShimInfo, PrintsRuntimeInfo) {
  auto run = [](const std::string& in) {
    process::Cmd cmd;
    cmd.path = SHIM_BINARY;
    cmd.args = {SHIM_BINARY, "-info"};
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd.stdin_ = process::Stdio::Data(in);
    return process::Run(Context(), cmd);
  };
  auto any = [](const google::protobuf::Message& m) {
    google::protobuf::Any a;
    a.set_type_url(m.GetDescriptor()->full_name());
    a.set_value(m.SerializeAsString());
    return a.SerializeAsString();
  };
  hullbay::runc::v1::Options named;
  named.set_binary_name("runc");
  named.set_root("/run/somewhere");

  auto plain = run("");
  HB_ASSERT_OK(plain);
  ::hullbay::types::RuntimeInfo info;
  ASSERT_TRUE(info.ParseFromString(plain->stdout_data));
  EXPECT_EQ(info.name(), "io.hullbay.runc.v2");
  EXPECT_FALSE(info.version().version().empty());
  EXPECT_FALSE(info.has_options());
  EXPECT_EQ(info.features().type_url(), "types.hullbay.io/opencontainers/runtime-spec/1/features/Features");
  EXPECT_NE(info.features().value().find("\"ociVersionMin\""), std::string::npos) << info.features().value();

  auto with = run(any(named));
  HB_ASSERT_OK(with);
  ASSERT_TRUE(info.ParseFromString(with->stdout_data));
  EXPECT_EQ(info.options().type_url(), "hullbay.runc.v1.Options");
  hullbay::runc::v1::Options back;
  ASSERT_TRUE(back.ParseFromString(info.options().value()));
  EXPECT_EQ(back.root(), "/run/somewhere");

  struct Case {
    std::string in, text;
  } bad[] = {
      {any(hullbay::runc::v1::ProcessDetails()), "invalid type *hullbay.runc.v1.ProcessDetails"},
      {[&] {
         auto o = named;
         o.set_binary_name("no-such-runtime-binary");
         return any(o);
       }(),
       "failed to look up the path of \"no-such-runtime-binary\""},
      {"\xff\xff", "proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : bad) {
    auto r = run(c.in);
    ASSERT_FALSE(r.has_value()) << c.text;
    const auto* ee = faultset::As<process::ExitError>(r.error());
    ASSERT_NE(ee, nullptr);
    EXPECT_NE(ee->stderr_data.find(c.text), std::string::npos) << ee->stderr_data;
  }
}

}  // namespace
}  // namespace hullbay
