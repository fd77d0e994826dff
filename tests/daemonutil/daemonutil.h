// Helpers of the daemon's end-to-end tests: start the real `hullbay` as root
// inside a private mount namespace (`unshare -m`), with a temporary root,
// state, sockets and metrics port, wait for it to be ready, talk to it with
// independent programs, and kill it whatever happens.
//
//   testutil::TempDir dir("e2e");
//   daemonutil::Daemon d(dir.path(), "[plugins.\"io.hullbay.gc.v1.scheduler\"]\n...");
//   ASSERT_TRUE(d.WaitReady()) << d.LogText();
//   auto out = daemonutil::RunProgram({"/usr/bin/python3", "client.py", d.Socket()});
//
// A Daemon or Proc still running when its owner goes is killed (SIGKILL) and
// reaped, also when a failed assertion leaves the test early; the mount
// namespace, and with it every mount the daemon made, goes with the daemon.
//
// Thread-safety: none; each object belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hullbay::daemonutil {

// The daemon program this build made.
const char* HullbayBinary();

// Every test process that links these helpers starts a guard process
// (hullbay-test-guard) before its tests run and puts an entry of its own
// into its environment, inherited by all it starts. When the test process
// ends, also by SIGKILL, the guard kills every process that still carries
// the entry and everything descending from one: daemons, the shims they
// started, runc and the containers; and what runs in a cgroup named after
// the test process ("<prefix>-<pid>-<n>", testbundle::UniqueID) that was
// started while it ran (a container whose shim the test killed, or one it
// ran with runc itself), removing those cgroups once empty. The mounts of
// a daemon go with its mount namespace. Processes of other tests carry entries of their own and
// are left alone. A test program started by a test with that entry in its
// environment starts no guard of its own: it belongs to that test.
//
// The entry ("HULLBAY_TEST_GUARD=<token>"; empty when the guard could not be
// started), for programs started with an environment of their own that
// lacks ours.
const std::string& GuardEnv();
// Has the guard remove directory `dir` (absolute) after the test process
// ended and the guard killed what was left (not in a program that belongs
// to another test's guard).
void RemoveWhenGone(const std::string& dir);

std::string ReadFile(const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Sanitizer reports of the programs a test starts. In a sanitized run
// (scripts/sanitize.sh) ASAN_OPTIONS and UBSAN_OPTIONS name a log path, and
// each program writes its reports to "<log path>.<program>.<pid>" at once,
// so a report survives a process that is killed right after it. A report
// fails the test that started the program: the helpers below look for them
// when they stop what they started. Without a log path (a normal build)
// there is nothing to look for.
//
// The reports of one owner (a daemon with its shims, a shim fixture) go
// under a log path of that owner's own, handed down through the
// environment of what it starts.
class SanitizerLogs {
 public:
  SanitizerLogs();
  // The sanitizer variables of our environment with this owner's log paths
  // ("NAME=value"); none when no log path is set.
  std::vector<std::string> Env() const;
  // Fails the running test once for each report written under this owner's
  // log paths that no check has shown yet; `who` names the owner.
  void ExpectNone(std::string_view who) const;
  // The undefined-behaviour checks print their reports to standard error
  // whatever the log path says: fails the running test once for each
  // report in `output` (a program's standard error as it grows) that no
  // earlier call saw.
  void ExpectNoneIn(const std::string& output, std::string_view who);

 private:
  size_t output_seen_ = 0;
  std::string tag_;
};

// Fails the running test once for each report that the process pid wrote
// under the log paths of our own environment since `since`.
void ExpectNoSanitizerReports(pid_t pid, std::filesystem::file_time_type since);

// A child process with its standard streams on pipes (or stdout and stderr
// appended to a file). Killed and reaped when destroyed; a sanitizer report
// it wrote under our log paths fails the running test when it is reaped.
struct Proc {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::filesystem::file_time_type started{};

  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  Proc(Proc&& o) noexcept { *this = std::move(o); }
  Proc& operator=(Proc&& o) noexcept;
  ~Proc() { Kill(); }

  // argv[0] is a path; the environment is ours plus `extra_env` (whose
  // entries replace ours of the same name).
  static Proc Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    const std::string& log_file = "");
  // Writes everything to stdin, then closes it.
  void Write(const std::string& data);
  static std::string ReadAll(int fd);
  // One line of stderr, waiting at most timeout_ms.
  std::string ReadErrLine(int timeout_ms);
  // Waits for the exit: the exit status, or 128 + signal.
  int Wait();
  void Kill();
};

struct Output {
  int status;
  std::string out, err;
};
// Runs a program to its end, feeding it `input`.
Output RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                  const std::vector<std::string>& env = {});

// The Python modules of the whole API, made into `out` by the generator
// users run (scripts/python-api.py: "types" becomes "hbtypes", "grpc.health"
// "hbgrpc.health"), with the schemas of `extra` too: paths relative to the
// checkout of schemas outside api/ (the cgroup statistics). The script's
// status and messages.
Output GeneratePython(const std::string& out, const std::vector<std::string>& extra = {});

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // The next notification, or "" after timeout_ms.
  std::string Next(int timeout_ms);

 private:
  std::string path_;
  int fd_;
};

struct DaemonOptions {
  // Appended to the generated configuration file (after its tables).
  std::string config_extra;
  // Top-level keys (disabled_plugins, ...), written before any table.
  std::string config_top;
  // Added to the daemon's environment.
  std::vector<std::string> env;
  // Start inside `unshare -m --propagation <propagation>`.
  bool private_mounts = true;
  // "slave": mounts made later on the host's shared mounts (a directory of
  // network namespace files, say) are seen by the daemon too.
  std::string propagation = "private";
  // Shell commands run inside that mount namespace before the daemon starts
  // (for example a cgroup2 mount on /sys/fs/cgroup); the daemon is started
  // only when they succeed.
  std::string mount_setup;
  std::string log_level = "debug";
  // The daemon's executable; empty: the one built with these tests. A
  // shim runtime is looked up in PATH, then beside it.
  std::string binary;
};

// The daemon, configured under `dir` (made when missing): dir/root, dir/state, dir/opt, the gRPC
// socket dir/run/hullbay.sock (ferrow beside it with ".ferrow"), the metrics
// server on a free loopback port, the log in dir/daemon.log, and the shims'
// socket directory of its own (SocketDir(): dir/s, or one under /tmp when
// that path is too long for shim socket paths) unless the configuration
// given sets `socket_dir`. The
// configuration file (dir/config.toml) is written anew on every Start, so a
// restart keeps root and state.
class Daemon {
 public:
  Daemon(std::string dir, DaemonOptions opts);
  Daemon(std::string dir, const std::string& config_extra = "");
  // A sanitizer report of the daemon or of a shim it started fails the
  // running test (looked for whenever the daemon is stopped or started).
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the program (the constructor already did once).
  void Start();
  // Waits for READY=1 on the notification socket; false at once when the
  // daemon ended. One that ended because its metrics port was taken
  // meanwhile is started again on another port.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM and the exit status (as WaitExit: -1 when it had to be killed).
  int Terminate();
  // Kills it (SIGKILL) and reaps it.
  void Kill();
  // Waits for the daemon to end by itself (killed after 30 s): its status,
  // or -1 when it had to be killed.
  int WaitExit();
  bool Running() const { return proc_.pid > 0; }

  const std::string& Dir() const { return dir_; }
  std::string Socket() const { return dir_ + "/run/hullbay.sock"; }
  std::string FerrowSocket() const { return Socket() + ".ferrow"; }
  std::string Root() const { return dir_ + "/root"; }
  std::string State() const { return dir_ + "/state"; }
  std::string Log() const { return dir_ + "/daemon.log"; }
  // The shims' socket directory chosen here; empty when the test's
  // configuration sets its own.
  const std::string& SocketDir() const { return socket_dir_; }
  std::string LogText() const { return ReadFile(Log()); }
  int MetricsPort() const { return metrics_port_; }
  pid_t Pid() const { return proc_.pid; }
  NotifySocket& Notify() { return notify_; }
  std::chrono::steady_clock::time_point Started() const { return started_; }

 private:
  std::string dir_;
  DaemonOptions opts_;
  std::string socket_dir_;
  NotifySocket notify_;
  int metrics_port_;
  size_t log_start_ = 0;  // the log's size when the program last started
  std::chrono::steady_clock::time_point started_;
  SanitizerLogs sanitizer_;
  Proc proc_;
};

}  // namespace hullbay::daemonutil
