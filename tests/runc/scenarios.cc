// Driver scenarios against the real runc, shared by the test binaries that
// run them under the default monitor and under the reaper's monitor.
#include "tests/runc/scenarios.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "console/console.h"
#include "pkg/testutil/testutil.h"
#include "runcdriver/io.h"
#include "runcdriver/runc.h"
#include "tests/runc/bundle.h"

namespace hullbay::testbundle {

namespace {

using runcdriver::Runc;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads from `f` until `want` appears or the input ends.
std::string ReadUntil(sys::File& f, const std::string& want) {
  std::string got;
  char buf[256];
  // The whole text so far is searched, not just the last chunk, so a match split over two reads is
  // found. The result may run on past `want`.
  while (got.find(want) == std::string::npos) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// Text output holds no NUL byte, so the search fails until the input ends. This returns only once
// every write end is closed; on a pipe that a running process still holds it blocks.
std::string ReadAll(sys::File& f) { return ReadUntil(f, std::string(1, '\0')); }

// A container of the test: its bundle, runc root and cgroup, removed at the
// end even when an assertion left early.
class Sandbox {
 public:
  explicit Sandbox(const std::string& tag) : id_(UniqueID("hb-" + tag)) {
    runc_.root = dir_.File("state");
    runc_.log = dir_.File("log.json");
    runc_.log_format = "json";
    bundle_ = dir_.File("bundle");
    // A flat path: a parent shared between tests running at once could be
    // removed under another one, and left behind it would outlive them.
    cgroup_ = "/" + id_;
  }
  ~Sandbox() {
    // Force lets the delete end a container that is still running, and makes one that is already
    // gone no error. The body runs before the members are destroyed, so runc's state directory
    // still exists here.
    runcdriver::DeleteOpts force;
    force.force = true;
    (void)runc_.Delete(Context(), id_, &force);
  }
  Result<void> Write(Options o) {
    // Replaces any path the caller set, so that cgroup() names the group the container really
    // gets.
    o.cgroups_path = cgroup_;
    ::mkdir(bundle_.c_str(), 0755);
    return WriteBusyboxBundle(bundle_, o);
  }
  Runc& runc() { return runc_; }
  const std::string& id() const { return id_; }
  const std::string& bundle() const { return bundle_; }
  const std::string& cgroup() const { return cgroup_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  testutil::TempDir dir_{"hullbay-runc"};
  std::string id_;
  std::string bundle_;
  std::string cgroup_;
  Runc runc_;
};

// Polls runc's state until it reports `want` (runc updates it
// asynchronously after a kill).
std::string WaitStatus(const Runc& r, const std::string& id, const std::string& want) {
  // Stays empty if no State call succeeds. On a timeout the caller gets the last status seen,
  // which then shows up in the failed expectation.
  std::string last;
  // 500 rounds of 10 ms give at least 5 seconds, plus the time the runc calls themselves take.
  for (int i = 0; i < 500; ++i) {
    auto st = r.State(Context(), id);
    if (st) last = st->status;
    if (last == want) break;
    ::usleep(10000);
  }
  return last;
}

}  // namespace

namespace {
// Walks one container through create, start, pause, resume, update, exec, a failing checkpoint,
// kill and delete. The steps build on each other, so a fatal assertion ends the function and
// leaves the cleanup to Sandbox.
void Lifecycle(int pdeath_signal) {
  Sandbox sb("life");
  sb.runc().pdeath_signal = pdeath_signal;
  Options o;
  o.uid = 1000;
  o.gid = 1000;
  // The container writes through /dev/stdout, which reopens the pipe: only
  // an end owned by the container's user allows that.
  o.args = {"sh", "-c", "echo hello >/dev/stdout; echo to-err >&2; exec sleep 1000"};
  HB_ASSERT_OK(sb.Write(o));
  Runc& r = sb.runc();
  Context ctx;

  // The ids must equal o.uid and o.gid above, or the shell's reopening of /dev/stdout is refused.
  auto io = runcdriver::NewPipeIO(1000, 1000);
  HB_ASSERT_OK(io);
  runcdriver::CreateOpts copts;
  copts.io = io->get();
  copts.pid_file = sb.File("init.pid");
  HB_ASSERT_OK(r.Create(ctx, sb.id(), sb.bundle(), &copts));
  runcdriver::PidFileResult pid = runcdriver::ReadPidFile(sb.File("init.pid"));
  ASSERT_FALSE(pid.err) << pid.err.Text();
  ASSERT_GT(pid.pid, 0);

  // Create sets up the init process but holds back the bundle's command until Start, hence
  // "created" with a pid and no output yet.
  auto st = r.State(ctx, sb.id());
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->status, "created");
  EXPECT_EQ(st->pid, pid.pid);
  EXPECT_EQ(st->bundle, sb.bundle());
  EXPECT_FALSE(st->created.IsZero());

  HB_ASSERT_OK(r.Start(ctx, sb.id()));
  // Reads up to the newline only: the sleep keeps both pipes open, so ReadAll would wait for the
  // container to end.
  EXPECT_EQ(ReadUntil(*(*io)->Stdout(), "\n"), "hello\n");
  EXPECT_EQ(ReadUntil(*(*io)->Stderr(), "\n"), "to-err\n");

  auto pids = r.Ps(ctx, sb.id());
  HB_ASSERT_OK(pids);
  // `exec` keeps the shell's pid, so the container holds just its init process whether or not
  // sleep has taken over yet.
  EXPECT_EQ(*pids, std::vector<int>{pid.pid});
  auto top = r.Top(ctx, sb.id(), "-ef");
  HB_ASSERT_OK(top);
  EXPECT_FALSE(top->processes.empty());

  HB_ASSERT_OK(r.Pause(ctx, sb.id()));
  EXPECT_EQ(WaitStatus(r, sb.id(), "paused"), "paused");
  HB_ASSERT_OK(r.Resume(ctx, sb.id()));
  EXPECT_EQ(WaitStatus(r, sb.id(), "running"), "running");

  oci::LinuxResources res;
  res.memory.emplace();
  // 64 << 20 is 67108864, the number read back below from the cgroup v1 memory hierarchy, where
  // the kernel adds the newline.
  res.memory->limit = 64 << 20;
  HB_ASSERT_OK(r.Update(ctx, sb.id(), res));
  EXPECT_EQ(ReadFile("/sys/fs/cgroup/memory" + sb.cgroup() + "/memory.limit_in_bytes"), "67108864\n");

  // Exec, detached, with a pid file and the pid posted on Started.
  auto eio = runcdriver::NewPipeIO(0, 0);
  HB_ASSERT_OK(eio);
  runcdriver::StartedQueue started(1);
  runcdriver::ExecOpts eopts;
  eopts.io = eio->get();
  eopts.detach = true;
  eopts.pid_file = sb.File("exec.pid");
  eopts.started = &started;
  oci::Process proc = *BundleSpec(o)->process;
  // BundleSpec copied uid and gid 1000 from `o`; resetting them to 0 matches the NewPipeIO(0, 0)
  // ends this process writes to.
  proc.user = {};
  proc.args = {"sh", "-c", "echo exec-out; echo exec-err >&2"};
  HB_ASSERT_OK(r.Exec(ctx, sb.id(), proc, &eopts));
  auto runc_pid = started.Pop();
  HB_ASSERT_OK(runc_pid);
  EXPECT_GT(*runc_pid, 0);
  EXPECT_TRUE(started.Closed());
  runcdriver::PidFileResult epid = runcdriver::ReadPidFile(sb.File("exec.pid"));
  EXPECT_FALSE(epid.err);
  EXPECT_GT(epid.pid, 0);
  // Unlike the init process this one exits by itself, which closes the last write ends and lets
  // ReadAll finish.
  EXPECT_EQ(ReadAll(*(*eio)->Stdout()), "exec-out\n");
  EXPECT_EQ(ReadAll(*(*eio)->Stderr()), "exec-err\n");
  (void)(*eio)->Close();

  auto list = r.List(ctx);
  HB_ASSERT_OK(list);
  // The sandbox has a runc root of its own, so containers of other tests do not appear in the
  // list.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, sb.id());

  // No CRIU on this machine: checkpoint fails, with runc's output after the
  // exit status.
  runcdriver::CheckpointOpts cp;
  cp.image_path = sb.File("img");
  auto ck = r.Checkpoint(ctx, sb.id(), &cp, {runcdriver::LeaveRunning});
  ASSERT_FALSE(ck.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the size check
  // after it proves that some output follows the prefix.
  EXPECT_EQ(ck.error().Text().rfind("runc did not terminate successfully: exit status 1: ", 0), 0u)
      << ck.error().Text();
  EXPECT_GT(ck.error().Text().size(), std::string("runc did not terminate successfully: exit status 1: ").size());

  runcdriver::KillOpts all;
  all.all = true;
  HB_ASSERT_OK(r.Kill(ctx, sb.id(), SIGKILL, &all));
  EXPECT_EQ(WaitStatus(r, sb.id(), "stopped"), "stopped");
  runcdriver::DeleteOpts force;
  force.force = true;
  HB_ASSERT_OK(r.Delete(ctx, sb.id(), &force));
  auto gone = r.State(ctx, sb.id());
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().find("does not exist"), std::string::npos) << gone.error().Text();
  // CloseAfterStart closed the output write ends already: Close says so.
  EXPECT_FALSE((*io)->Close().has_value());

  auto v = r.GetVersion(ctx);
  HB_ASSERT_OK(v);
  EXPECT_EQ(v->runc.rfind("1.", 0), 0u) << v->runc;
  EXPECT_FALSE(v->commit.empty());
  EXPECT_FALSE(v->spec.empty());
  auto f = r.Features(ctx);
  HB_ASSERT_OK(f);
  EXPECT_FALSE(f->oci_version_max.empty());
  ASSERT_TRUE(f->linux.has_value());
  EXPECT_FALSE(f->linux->namespaces.empty());
}

}  // namespace

void LifecycleScenario() { Lifecycle(0); }
void LifecycleScenarioWithPdeathSignal() { Lifecycle(SIGKILL); }

void RunScenario() {
  Sandbox sb("run");
  Options o;
  o.args = {"sh", "-c", "exit 7"};
  HB_ASSERT_OK(sb.Write(o));
  auto io = runcdriver::NewNullIO();
  HB_ASSERT_OK(io);
  runcdriver::StartedQueue started(1);
  runcdriver::CreateOpts opts;
  opts.io = io->get();
  opts.started = &started;
  runcdriver::RunResult res = sb.runc().Run(Context(), sb.id(), sb.bundle(), &opts);
  // Run stays in the foreground until the container ends, so the shell's exit code 7 comes back as
  // runc's own status. The error text is compared whole: with null IO no output follows the
  // status.
  EXPECT_EQ(res.status, 7);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Text(), "runc did not terminate successfully: exit status 7");
  EXPECT_TRUE(started.Closed());
  (void)(*io)->Close();
}

void TerminalScenario() {
  Sandbox sb("tty");
  Options o;
  o.terminal = true;
  o.args = {"sh"};
  HB_ASSERT_OK(sb.Write(o));
  Runc& r = sb.runc();
  auto sock = runcdriver::NewTempConsoleSocket();
  HB_ASSERT_OK(sock);
  runcdriver::CreateOpts copts;
  // With a terminal and a detached create, runc needs a socket over which to send the master end
  // of the pty; ReceiveMaster picks it up afterwards.
  copts.console_socket = sock->get();
  HB_ASSERT_OK(r.Create(Context(), sb.id(), sb.bundle(), &copts));
  auto master = (*sock)->ReceiveMaster();
  HB_ASSERT_OK(master);
  HB_EXPECT_OK((*sock)->Close());

  HB_ASSERT_OK((*master)->SetRaw());
  HB_ASSERT_OK((*master)->Resize(console::WinSize{40, 100, 0, 0}));
  auto size = (*master)->Size();
  HB_ASSERT_OK(size);
  EXPECT_EQ(size->height, 40);
  EXPECT_EQ(size->width, 100);

  auto ep = console::NewEpoller();
  HB_ASSERT_OK(ep);
  // Reads and writes on the epoll console depend on this loop to wake them when the descriptor is
  // ready, so it has to run before the first one.
  std::thread loop([&] { (void)(*ep)->Wait(); });
  // Declared after the thread so that an assertion's early return closes the epoller and joins
  // first; destroying a joinable std::thread would terminate the process.
  struct StopLoop {
    console::Epoller* ep;
    std::thread& t;
    ~StopLoop() {
      (void)ep->Close();
      t.join();
    }
  } stop{ep->get(), loop};

  // The master is moved into the epoller's console here, so from now on all input and output goes
  // through `ec`.
  auto ec = (*ep)->Add(std::move(*master));
  HB_ASSERT_OK(ec);
  HB_ASSERT_OK(r.Start(Context(), sb.id()));
  // The shell has to evaluate the sum to print "hi-42", so an echo of the typed line cannot
  // satisfy the loop below. `stty size` prints rows, then columns: "40 100", as set by Resize.
  std::string cmd = "echo hi-$((40+2)); stty size\n";
  console::IOResult w = (*ec)->Write(cmd.data(), cmd.size());
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, cmd.size());
  std::string got;
  char buf[512];
  // Output may arrive in pieces and in between prompts, so reading goes on until both strings have
  // been seen.
  while (got.find("hi-42") == std::string::npos || got.find("40 100") == std::string::npos) {
    console::IOResult rd = (*ec)->Read(buf, sizeof buf);
    ASSERT_FALSE(rd.err) << rd.err.Text() << " after " << got;
    got.append(buf, rd.n);
  }

  // Kill the shell; then a reader blocked on the console is woken by
  // Shutdown with the hang-up error.
  runcdriver::KillOpts all;
  all.all = true;
  HB_ASSERT_OK(r.Kill(Context(), sb.id(), SIGKILL, &all));
  std::atomic<bool> reader_done{false};
  console::IOResult last;
  // Drops whatever the shell still had to say and ends at the first error. `last` and `buf` belong
  // to this thread until the join, which makes reading `last` afterwards well ordered.
  std::thread reader([&] {
    while (true) {
      last = (*ec)->Read(buf, sizeof buf);
      if (last.err) break;
    }
    reader_done = true;
  });
  ::usleep(50000);
  // Counts calls of the close function: the second Shutdown must succeed without calling it again,
  // so the count stays at 1.
  int closes = 0;
  auto close_fn = [&](int fd) {
    ++closes;
    return (*ep)->CloseConsole(fd);
  };
  HB_EXPECT_OK((*ec)->Shutdown(close_fn));
  reader.join();
  EXPECT_TRUE(console::IsHangup(last.err)) << last.err.Text();
  HB_EXPECT_OK((*ec)->Shutdown(close_fn));
  EXPECT_EQ(closes, 1);
  HB_EXPECT_OK((*ec)->Close());
}

}  // namespace hullbay::testbundle
