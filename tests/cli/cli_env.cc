/*
 * Runs the hullbayctl program against a daemon and an image registry shared by one test suite, and
 * clears away what each test leaves behind. Suite set-up fills the file-wide `suite` step by step
 * and stops at the first failure, which SetUp then reports in place of running the test's body.
 * Tests reach hullbayctl through RunRaw (pipes read to their end), Start (background) or RunPty (a
 * terminal driven by steps), all three with the environment from BaseEnv. After a test its
 * namespace is emptied first, then leftover watchers are ended, then networks pruned. Podman
 * stands apart and needs no suite.
 */
#include "tests/cli/cli_env.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/random.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "client/handles.h"
#include "core/containers/containers.h"
#include "core/runtime/restart/restart.h"
#include "core/snapshots/snapshots.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/subnets.h"
#include "pkg/netutil/netutil.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"
#include "tests/registry/registry_env.h"
#include "tests/runc/bundle.h"

namespace hullbay::clitest {

namespace {

using namespace std::chrono_literals;

// What one suite shares: made by SetUpTestSuite, gone after
// TearDownTestSuite.
struct Suite {
  // Members are destroyed in reverse order, so the directory goes last, after the daemon and the
  // registry that work inside it.
  std::unique_ptr<testutil::TempDir> dir;
  std::unique_ptr<registrytest::Registry> registry;
  std::unique_ptr<daemonutil::Daemon> daemon;
  std::string image, three;
  std::string bridge, subnet;  // the default network's
  // The subnets stay reserved as long as these descriptors are open, which is until the suite is
  // deleted.
  std::vector<sys::UniqueFd> subnet_hold;  // it and the /24s after it that tests make networks on
  // Empty means set-up went through. Otherwise members that come later in the set-up may still be
  // null, so teardown tests each pointer before using it.
  std::string error;  // why the suite could not be set up
};
// Null outside the span between suite set-up and teardown. There is one per process, which is
// enough because gtest runs suites one after another.
Suite* suite = nullptr;

// Exit status as the tests read it: the code, or 128 + signal.
int statusOf(int st) {
  // An exit code comes back as it is; a death by SIGKILL (9) reads as 128 + 9 = 137, as a shell
  // would show it.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

const char* HullbayctlBinary() { return HULLBAYCTL_BINARY; }

// Compares chosen fields, not the bytes of the whole struct, which also holds things such as the
// line discipline and may have padding. The control characters are an array, hence the memcmp.
bool SameTerminalModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

namespace {

// A bridge name and a /24 of 10.160.0.0-10.250.255.0 that no route of the
// host covers, picked at random so that suites running side by side (and
// other programs' test networks) do not meet.
void chooseNetwork(Suite& s) {
  uint32_t r = 0;
  // Repeats until all four bytes are filled; an interrupted call returns -1, which is not the
  // wanted size either.
  while (::getrandom(&r, sizeof(r), 0) != sizeof(r)) {
  }
  char name[16];
  // The low 24 bits give six hex digits, so the name has 3 + 6 = 9 characters and fits the
  // kernel's limit of 15 for interface names.
  std::snprintf(name, sizeof(name), "hbt%06x", r & 0xffffff);
  s.bridge = name;
  const auto first = *netutil::ParseSubnet("10.160.0.0/24");
  // 91 values of the second octet times 256 of the third: 23296 candidate /24s.
  const uint32_t span = (250 - 160 + 1) * 256;
  auto taken = netutil::HostRoutes();
  for (uint32_t i = 0; i < span; ++i) {
    netutil::Subnet cand{first.base + (((r >> 8) + i) % span) * 256, 24};
    bool clash = false;
    for (const auto& t : taken) clash = clash || t.Overlaps(cand);
    // The default network and the tests' own networks after it
    // (OwnSubnet(n) is the n-th /24 after it).
    if (!clash) s.subnet_hold = testutil::ReserveSubnets(cand.base, 8);
    // A range without a clashing route can still fail to be reserved; the empty hold then sends
    // the search on to the next candidate.
    if (!clash && !s.subnet_hold.empty()) {
      s.subnet = cand.String();
      return;
    }
  }
}

}  // namespace

// Does nothing without a running daemon, since the command needs its socket. It is static and so
// has no ns_ to pass, which is why it uses RunRaw with the address alone. A failed prune marks the
// test as failed but lets the remaining cleanup go on.
void CliTest::PruneNetworks() {
  if (!suite || !suite->daemon || !suite->daemon->Running()) return;
  auto r = RunRaw({"--address", suite->daemon->Socket(), "network", "prune"});
  if (r.status != 0) ADD_FAILURE() << "network prune: " << r.err;
}

void CliTest::SetUpTestSuite() { SetUpTestSuiteWithMonitorInterval("1s"); }

// Errors are stored in suite->error instead of being asserted here, and the function returns at
// once, so no later step runs on a half-made suite. The interval is pasted into the daemon's
// configuration as a quoted string, so it must be a duration the daemon can read, such as "1s" or
// "1h".
void CliTest::SetUpTestSuiteWithMonitorInterval(const std::string& interval) {
  suite = new Suite();
  suite->dir = std::make_unique<testutil::TempDir>("cli");
  const std::string& dir = suite->dir->path();
  chooseNetwork(*suite);
  auto reg = registrytest::Registry::Start(dir);
  if (!reg) {
    suite->error = "registry: " + reg.error().Text();
    return;
  }
  suite->registry = std::move(*reg);
  for (auto [repo, tag] : {std::pair{"library/busybox:1", "v1"}, std::pair{"library/three:1", "three"}}) {
    auto pushed = suite->registry->Push(repo, {}, tag);
    if (!pushed) {
      suite->error = "push " + std::string(repo) + ": " + pushed.error().Text();
      return;
    }
  }
  // The registry's address is put in front of the names pushed above, so these references must
  // change together with that list.
  suite->image = suite->registry->Addr() + "/library/busybox:1";
  suite->three = suite->registry->Addr() + "/library/three:1";
  // hullbayctl binds the containers' network namespaces on files of this
  // directory: a shared mount made before the daemon's mount namespace, so
  // that the daemon (and runc) see each new one.
  const std::string netns = NetnsDir();
  // The order matters: propagation can be set only on a mount point, so the directory is first
  // made, then bound onto itself, and only then marked shared.
  if (auto made = sys::MkdirAll(netns, 0755); !made ||
      ::mount(netns.c_str(), netns.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount("", netns.c_str(), nullptr, MS_SHARED, nullptr) != 0) {
    suite->error = "cannot make " + netns + " a shared mount: " + std::strerror(errno);
    return;
  }
  // The restart monitor looks every `interval` (a second: a test sees it act).
  suite->daemon = std::make_unique<daemonutil::Daemon>(
      dir + "/daemon", daemonutil::DaemonOptions{
                           .config_extra = "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" + dir +
                                           "/s\"\n[plugins.\"io.hullbay.monitor.container.v1.restart\"]\n"
                                           "  interval = \"" + interval + "\"\n",
                           .propagation = "slave"});
  // The daemon object is kept even when it did not get ready, so teardown can still ask it whether
  // it runs.
  if (!suite->daemon->WaitReady()) suite->error = "the daemon did not get ready:\n" + suite->daemon->LogText();
}

// Pruning comes first because it needs the daemon, which ends with the suite object. The namespace
// directory is unmounted before the delete, as a directory that is still a mount point cannot be
// removed.
void CliTest::TearDownTestSuite() {
  if (suite) {
    PruneNetworks();
    // The bridge may not exist, for instance when no test used the default network, so `ip` is run
    // only when there is something to delete.
    if (std::filesystem::exists("/sys/class/net/" + suite->bridge)) {
      (void)registrytest::RunTool({"ip", "link", "del", suite->bridge});
    }
    // The namespace files' directory is a mount point of its own.
    if (suite->dir) (void)::umount2(NetnsDir().c_str(), MNT_DETACH);
  }
  delete suite;
  suite = nullptr;
}

// ns_ is declared before ctx_ in the class and therefore initialized first; ctx_ is built from it,
// so that order must stay.
CliTest::CliTest() : ns_(testbundle::UniqueID("cli")), ctx_(namespaces::WithNamespace(Context(), ns_)) {}

// A fatal failure here skips the test's body, but gtest still calls TearDown, which must cope with
// a suite that is only partly set up.
void CliTest::SetUp() {
  ASSERT_NE(suite, nullptr);
  ASSERT_TRUE(suite->error.empty()) << suite->error;
}

// The log is printed before any cleanup, so its end shows the test's own actions. Networks are
// pruned after the containers are gone, because only then does what they left count as unused.
void CliTest::TearDown() {
  if (HasFailure() && suite && suite->daemon) {
    // The end of the log: what this test made the daemon do.
    std::string log = suite->daemon->LogText();
    size_t at = log.size();
    // Each round moves `at` back to the previous newline, or to 0 when there is none. With a limit
    // of 2, "a\nb\nc\n" goes from 6 to 5 to 3 and leaves "\nc\n": the newline that ends the log
    // uses up one round.
    for (int lines = 0; at > 0 && lines < 80; ++lines) at = log.rfind('\n', at - 1) == std::string::npos ? 0 : log.rfind('\n', at - 1);
    std::cerr << "daemon log (end):\n" << log.substr(at) << "\n";
  }
  if (suite && suite->daemon && suite->daemon->Running()) cleanNamespace();
  stopWatchers();
  PruneNetworks();
  (void)::rmdir(("/run/hullbay/runc/" + ns_).c_str());
  // hullbayctl puts a container in the group "/<namespace>/<id>": runc
  // removes the container's group, the namespace's stays.
  testbundle::RemoveEmptyCgroup("/" + ns_);
}

void CliTest::stopWatchers() {
  // hullbayctl's watchers (run -d --rm, exec -d) of ns_ end once what they
  // watch is gone; one that had not seen it yet is ended here.
  std::error_code ec;
  // /proc/<pid>/exe shows a path with its links resolved, so the program's own path has to be
  // resolved the same way to compare equal.
  const auto bin = std::filesystem::canonical(HullbayctlBinary(), ec);
  if (ec) return;
  // Arguments in /proc/<pid>/cmdline are separated by NUL bytes. With one on each side, ns_
  // matches only as a whole argument, so "cli-1" does not match "cli-12". The explicit length 1 is
  // needed because "\0" alone would make an empty string.
  const std::string ns_arg = std::string("\0", 1) + ns_ + std::string("\0", 1);
  std::vector<pid_t> killed;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code lec;
    // A process that has ended meanwhile, or whose link cannot be read, gives an empty path and is
    // passed over.
    if (std::filesystem::read_symlink(e.path() / "exe", lec) != bin) continue;
    std::string cmd = daemonutil::ReadFile(e.path().string() + "/cmdline");
    if (cmd.find(ns_arg) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
  }
  // One deadline covers all the killed processes together. The limit is needed because signal 0
  // also succeeds on a process that is dead but not yet reaped.
  auto end = std::chrono::steady_clock::now() + 10s;
  for (pid_t pid : killed) {
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }
}

// Makes a best effort: a failed removal is ignored and the next one tried. The restart labels of
// all containers are dropped in a pass of their own before the first task is killed.
void CliTest::cleanNamespace() {
  auto c = Client();
  if (!c) return;
  auto all = c->Containers(ctx_);
  if (!all) return;
  // The restart monitor must not bring back what is being removed.
  for (const auto& ctr : *all) {
    (void)ctr->Update(ctx_, {[](const Context&, client::Client&, containers::Container& rec) -> Result<void> {
                        rec.Labels.erase(std::string(runtime::restart::kStatusLabel));
                        return Ok();
                      }});
  }
  for (const auto& ctr : *all) {
    if (auto t = ctr->Task(ctx_, nullptr)) {
      // The wait is set up before the kill so that the exit cannot slip by unseen. The task is
      // deleted after that, even when the kill failed or ten seconds went by.
      auto w = (*t)->Wait(ctx_);
      if ((*t)->Kill(ctx_, SIGKILL, {client::WithKillAll}) && w) (void)(*w)->WaitFor(10s);
      (void)(*t)->Delete(ctx_);
    }
    // The record names the snapshot, so it is read before the container is deleted; the snapshot
    // goes last, once no container refers to it.
    auto info = ctr->Info(ctx_);
    (void)ctr->Delete(ctx_);
    if (info && !info->SnapshotKey.empty()) {
      if (auto sn = c->GetSnapshotter(ctx_, info->Snapshotter)) (void)(*sn)->Remove(ctx_, info->SnapshotKey);
    }
  }
}

// This and the other string getters give "" when there is no suite, so calling them outside a test
// does not crash.
std::string CliTest::Image() { return suite ? suite->image : ""; }
std::string CliTest::ThreeLayerImage() { return suite ? suite->three : ""; }
std::string CliTest::RegistryAddr() { return suite && suite->registry ? suite->registry->Addr() : ""; }
// Needs a suite whose daemon has been created, which holds in any test body that SetUp let
// through.
daemonutil::Daemon& CliTest::Daemon() { return *suite->daemon; }
std::string CliTest::LogDir() { return suite ? suite->dir->File("logs") : ""; }
std::string CliTest::StateDir() { return suite ? suite->dir->File("state") : ""; }
std::string CliTest::NetworkDir() { return suite ? suite->dir->File("net/conf") : ""; }
std::string CliTest::NetworkStateDir() { return suite ? suite->dir->File("net/state") : ""; }
std::string CliTest::NetnsDir() { return suite ? suite->dir->File("net/ns") : ""; }
std::string CliTest::DefaultBridge() { return suite ? suite->bridge : ""; }
std::string CliTest::DefaultSubnet() { return suite ? suite->subnet : ""; }

// Connects on first use and keeps the client for the rest of the test. A failed connection is
// recorded as a test failure and returns null, and the next call tries again.
std::shared_ptr<client::Client> CliTest::Client() {
  if (!client_ && suite && suite->daemon) {
    auto c = client::Client::New(suite->daemon->Socket(), {client::WithDefaultNamespace(ns_)});
    EXPECT_TRUE(c) << c.error().Text();
    if (c) client_ = *c;
  }
  return client_;
}

bool CliTest::Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. With a limit of 250 ms the checks fall at about 0, 100, 200 and 300 ms.
  return cond();
}

// A failed ASSERT leaves only this function; the calling test is marked as failed but runs on.
void CliTest::PullImage() {
  auto r = Run({"pull", "-q", Image()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The result can lack `want` when time ran out or the stream ended, so callers have to check it.
// It can also hold more than `want`, and those extra bytes are gone from fd for a later call.
std::string CliTest::ReadUntil(int fd, const std::string& want, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches everything read so far, so a match split over two reads is found. An empty `want`
  // matches at once and nothing is read.
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::vector<std::string> CliTest::GlobalArgs() const {
  return {"--address", suite ? suite->daemon->Socket() : "", "-n", ns_};
}

std::vector<std::string> CliTest::BaseEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env{"HULLBAYCTL_LOG_DIR=" + LogDir(),
                               "HULLBAYCTL_STATE_DIR=" + StateDir(),
                               "HULLBAYCTL_NETWORK_DIR=" + NetworkDir(),
                               "HULLBAYCTL_NETWORK_STATE_DIR=" + NetworkStateDir(),
                               "HULLBAYCTL_NETNS_DIR=" + NetnsDir(),
                               "HULLBAYCTL_DEFAULT_BRIDGE=" + DefaultBridge(),
                               "HULLBAYCTL_DEFAULT_SUBNET=" + DefaultSubnet()};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Output CliTest::Run(const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& env, std::chrono::seconds timeout) {
  std::vector<std::string> all = GlobalArgs();
  all.insert(all.end(), args.begin(), args.end());
  return RunRaw(all, input, env, timeout);
}

Output CliTest::RunRaw(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::string>& env, std::chrono::seconds timeout) {
  std::vector<std::string> argv{HullbayctlBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = daemonutil::Proc::Start(argv, BaseEnv(env));
  Output o;
  if (p.pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return o;
  }
  // Input is written on a thread of its own while this one drains the output. Done in turn, a
  // large input could block both sides: hullbayctl stuck on a full output pipe, the test on a full
  // input pipe.
  std::thread writer([&] {
    // Input written to a hullbayctl that has already ended fails with EPIPE:
    // the signal stays pending on this thread, which ends soon after.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    p.Write(input);
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, and it still has to be read to get the 0
      // that marks its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop. The loop
        // ends when both streams are closed, not when the process exits.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (o.timed_out) {
    ADD_FAILURE() << "hullbayctl did not end within " << timeout.count() << " s: " << ::testing::PrintToString(args)
                  << "\nstdout: " << o.out << "\nstderr: " << o.err;
    // Must come before the join: a writer blocked on a full pipe gets free once the reading
    // process is gone.
    p.Kill();
  }
  writer.join();
  o.status = p.Wait();
  return o;
}

daemonutil::Proc CliTest::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{HullbayctlBinary()};
  auto g = GlobalArgs();
  argv.insert(argv.end(), g.begin(), g.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return daemonutil::Proc::Start(argv, BaseEnv(env));
}

// Looks through the container records with the client, not with hullbayctl. A store or list error
// also returns `name` unchanged.
std::string CliTest::IDOf(const std::string& name) {
  auto store = Client()->ContainerService();
  if (!store) return name;
  auto all = (*store)->List(ctx_);
  if (!all) return name;
  for (const auto& rec : *all) {
    auto it = rec.Labels.find("hullbay.io/ctl.name");
    if (it != rec.Labels.end() && it->second == name) return rec.ID;
  }
  return name;
}

// Detached({Image(), "true"}) runs `run -d <image> true` after the global arguments. On failure
// the result is whatever was printed to standard output, possibly nothing.
std::string CliTest::Detached(std::vector<std::string> args) {
  args.insert(args.begin(), {"run", "-d"});
  auto r = Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string id = r.out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Forks hullbayctl onto a new terminal, then alternates between reading its output and running the
// steps that output has made ready. A step that was never reached is reported in failed_step only
// and does not fail the test by itself.
PtyOutput CliTest::RunPty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps,
                          std::chrono::seconds timeout) {
  PtyOutput o;
  std::vector<std::string> argv{HullbayctlBinary()};
  auto g = GlobalArgs();
  argv.insert(argv.end(), g.begin(), g.end());
  argv.insert(argv.end(), args.begin(), args.end());
  // execve replaces the whole environment, so the full list is built here, not just the additions.
  // It is ready before the fork, leaving the child no memory to allocate, and av and ev point into
  // these strings, which must stay unchanged until then.
  std::vector<std::string> env = process::EnvironWith(BaseEnv({"TERM=xterm"}));
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);

  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return o;
  }
  if (pid == 0) {
    // A signal mask survives execve, so signals blocked in the test process would stay blocked in
    // hullbayctl without this reset.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::tcgetattr(master, &o.before);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t step = 0, seen = 0;  // output before `seen` matched earlier steps
  // Runs as many steps as are ready and returns at the first whose text has not appeared. With the
  // output "$ a$ " and two steps expecting "$ ", the first match sets seen to 2 and the second is
  // found at 3, setting it to 5.
  auto advance = [&] {
    while (step < steps.size()) {
      const PtyStep& s = steps[step];
      if (!s.expect.empty()) {
        size_t at = o.output.find(s.expect, seen);
        if (at == std::string::npos) return;
        seen = at + s.expect.size();
      }
      // The size is set before anything is typed, so input sent by the same step meets the new
      // window. The kernel tells the terminal's foreground processes about the change with
      // SIGWINCH.
      if (s.resize) ::ioctl(master, TIOCSWINSZ, &*s.resize);
      size_t off = 0;
      while (off < s.send.size()) {
        ssize_t w = ::write(master, s.send.data() + off, s.send.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (s.act) s.act(pid);
      ++step;
    }
  };
  // Steps with nothing to wait for must run before the first read, since hullbayctl may print
  // nothing until it gets input.
  advance();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    // Waits at most a second at a time and then looks at the deadline again; the cap also keeps
    // the value within an int.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    char buf[4096];
    ssize_t r = ::read(master, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // EIO: every holder of the terminal's other side has gone
    o.output.append(buf, static_cast<size_t>(r));
    advance();
  }
  // advance stops only at a step with a non-empty `expect`, so an empty failed_step means that all
  // steps were run.
  if (step < steps.size()) o.failed_step = steps[step].expect;
  if (o.timed_out) {
    ADD_FAILURE() << "hullbayctl on a terminal did not end within " << timeout.count()
                  << " s: " << ::testing::PrintToString(args) << "\noutput: " << o.output;
    ::kill(pid, SIGKILL);
  }
  int st = 0;
  // The terminal's side has closed; the process ends at once unless it
  // hangs, which the timeout above already killed.
  auto wait_end = std::chrono::steady_clock::now() + 30s;
  // Polls without blocking so that a process which closed its terminal but lives on is killed
  // after 30 seconds instead of hanging the test.
  for (;;) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > wait_end) {
      ADD_FAILURE() << "hullbayctl did not exit after closing its terminal";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  o.status = statusOf(st);
  ::tcgetattr(master, &o.after);
  ::close(master);
  return o;
}

// Each run goes through `timeout`, which sends SIGTERM after 300 seconds and SIGKILL 10 seconds
// later. The paths lie under `dir`, which must outlive this object because the destructor runs
// podman once more.
Podman::Podman(const testutil::TempDir& dir)
    : base_{"/usr/bin/timeout", "-k",       "10",           "300",       "/usr/bin/podman",   "--root",
            dir.File("root"),   "--runroot", dir.File("run"), "--tmpdir",  dir.File("tmp"),     "--storage-driver",
            "vfs",              "--cgroup-manager", "cgroupfs", "--events-backend", "file"} {}

// The reset uses the same base arguments as other runs and so acts on this object's store alone.
// Its result is dropped, as a destructor has no way to return it.
Podman::~Podman() { (void)Run({"system", "reset", "--force"}); }

daemonutil::Output Podman::Run(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = base_;
  argv.insert(argv.end(), args.begin(), args.end());
  return daemonutil::RunProgram(argv, input);
}

// The time limit in base_ applies to background runs too, so one left alone ends after 300
// seconds.
daemonutil::Proc Podman::Start(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = base_;
  argv.insert(argv.end(), args.begin(), args.end());
  return daemonutil::Proc::Start(argv, {});
}

std::string Podman::Names() const { return Run({"images", "--format", "{{.Repository}}:{{.Tag}}"}).out; }

}  // namespace hullbay::clitest
