#include "tests/daemonutil/daemonutil.h"

#include <gtest/gtest.h>

#include "pkg/process/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace hullbay::daemonutil {

const char* HullbayBinary() { return HULLBAY_BINARY; }

namespace {

// The guard of this test process (tests/daemonutil/guard.cc): the write end
// of its pipe, held until the process ends, and our entry of the
// environment it looks for.
struct Guard {
  int fd = -1;
  std::string entry;
};

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(raw.data(), static_cast<std::streamsize>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Guard& TheGuard() {
  static Guard* g = [] {
    auto* guard = new Guard();
    // A test program started by a test (a phase of it in a process of its
    // own) belongs to that test: what it starts carries the test's entry
    // and is ended with the test's.
    if (const char* inherited = std::getenv("HULLBAY_TEST_GUARD"); inherited && *inherited) {
      guard->entry = std::string("HULLBAY_TEST_GUARD=") + inherited;
      return guard;
    }
    const std::string token = std::to_string(::getpid()) + "-" + RandomHex(8);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "daemonutil: no guard (pipe: %s)\n", std::strerror(errno));
      return guard;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string bin = HULLBAY_TEST_GUARD_BINARY;
    std::vector<char*> av = {bin.data(), const_cast<char*>(token.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    // It forks the guard and exits at once.
    int st = 0;
    if (rc == 0) {
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) rc = ECHILD;
    }
    if (rc != 0) {
      std::fprintf(stderr, "daemonutil: no guard (%s: %s)\n", bin.c_str(), std::strerror(rc));
      close(p[1]);
      return guard;
    }
    guard->fd = p[1];
    guard->entry = "HULLBAY_TEST_GUARD=" + token;
    // Everything started from here on inherits the entry.
    ::setenv("HULLBAY_TEST_GUARD", token.c_str(), 1);
    return guard;
  }();
  return *g;
}

// Started while the process is still one thread, before any test runs.
[[maybe_unused]] const bool kGuarded = (TheGuard(), true);

}  // namespace

const std::string& GuardEnv() { return TheGuard().entry; }

void RemoveWhenGone(const std::string& dir) {
  Guard& g = TheGuard();
  if (g.fd < 0 || dir.empty() || dir[0] != '/' || dir.find('\n') != std::string::npos) return;
  std::string line = "rm " + dir + "\n";
  (void)!write(g.fd, line.data(), line.size());
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = -1;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

namespace {

// The sanitizers whose options may name a log path.
constexpr const char* kSanitizerVars[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS"};

// The value of log_path in a sanitizer option string ("a=1:log_path=x").
std::string LogPathOf(std::string_view options) {
  std::string found;
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(':', start);
    std::string_view kv = options.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (kv.starts_with("log_path=")) found = std::string(kv.substr(9));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return found;
}

// The log paths of our environment.
std::vector<std::string> LogPaths() {
  std::vector<std::string> out;
  for (const char* var : kSanitizerVars) {
    const char* v = std::getenv(var);
    if (!v) continue;
    if (std::string p = LogPathOf(v); !p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// Report files in the directory of log path `base` whose names begin with
// its own name followed by `middle` and end with `suffix`, written since
// `since`.
std::vector<std::filesystem::path> ReportFiles(const std::string& base, const std::string& middle,
                                               const std::string& suffix, std::filesystem::file_time_type since) {
  std::filesystem::path b(base);
  std::string prefix = b.filename().string() + middle;
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(b.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) continue;
    std::error_code tec;
    auto t = std::filesystem::last_write_time(e.path(), tec);
    if (tec || t < since) continue;
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Fails the running test once per report file, however often it is found.
void FailOnce(const std::vector<std::filesystem::path>& files, std::string_view who) {
  static std::mutex mu;
  static std::set<std::string> shown;
  for (const auto& f : files) {
    {
      std::lock_guard l(mu);
      if (!shown.insert(f.string()).second) continue;
    }
    std::string text = ReadFile(f.string());
    if (text.size() > 16384) {
      text.resize(16384);
      text += "\n[...]";
    }
    ADD_FAILURE() << "sanitizer report of " << who << " in " << f.string() << ":\n" << text;
  }
}

}  // namespace

SanitizerLogs::SanitizerLogs() {
  static std::atomic<int> next{0};
  tag_ = ".t" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

std::vector<std::string> SanitizerLogs::Env() const {
  std::vector<std::string> out;
  for (const char* var : kSanitizerVars) {
    const char* v = std::getenv(var);
    if (!v || LogPathOf(v).empty()) continue;
    // A later log_path wins over an earlier one.
    out.push_back(std::string(var) + "=" + v + ":log_path=" + LogPathOf(v) + tag_);
  }
  return out;
}

void SanitizerLogs::ExpectNone(std::string_view who) const {
  for (const auto& base : LogPaths()) FailOnce(ReportFiles(base, tag_ + ".", "", {}), who);
}

void SanitizerLogs::ExpectNoneIn(const std::string& output, std::string_view who) {
  if (LogPaths().empty()) return;
  if (output.size() < output_seen_) output_seen_ = 0;  // a new file
  for (size_t at = output_seen_; (at = output.find(": runtime error: ", at)) != std::string::npos;) {
    size_t begin = output.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = at;
    for (int lines = 0; lines < 12 && end != std::string::npos; ++lines) end = output.find('\n', end + 1);
    ADD_FAILURE() << "undefined-behaviour report of " << who << ":\n" << output.substr(begin, end - begin);
    at = end == std::string::npos ? output.size() : end;
  }
  output_seen_ = output.size();
}

void ExpectNoSanitizerReports(pid_t pid, std::filesystem::file_time_type since) {
  if (pid <= 0) return;
  for (const auto& base : LogPaths()) {
    FailOnce(ReportFiles(base, ".", "." + std::to_string(pid), since), "process " + std::to_string(pid));
  }
}

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    Kill();
    started = o.started;
    pid = std::exchange(o.pid, -1);
    in = std::exchange(o.in, -1);
    out = std::exchange(o.out, -1);
    err = std::exchange(o.err, -1);
  }
  return *this;
}

Proc Proc::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const std::string& log_file) {
  Proc p;
  p.started = std::filesystem::file_time_type::clock::now();
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) return p;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  if (log_file.empty()) {
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<std::string> env = process::EnvironWith(extra_env);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Each child leads its own process group, so a signal to the test's
  // group (a terminal's ^C) reaches it only through us.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (posix_spawn(&p.pid, av[0], &fa, &attr, av.data(), ev.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  p.in = pin[1];
  p.out = pout[0];
  p.err = perr[0];
  return p;
}

void Proc::Write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(in, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in);
  in = -1;
}

std::string Proc::ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

std::string Proc::ReadErrLine(int timeout_ms) {
  std::string line;
  char c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{err, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(err, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

int Proc::Wait() {
  int st = 0;
  if (pid > 0) {
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // File times lag the clock by a tick: a second's margin.
    ExpectNoSanitizerReports(pid, started - std::chrono::seconds(1));
  }
  pid = -1;
  for (int* fd : {&in, &out, &err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void Proc::Kill() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    Wait();
  }
  for (int* fd : {&in, &out, &err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

Output GeneratePython(const std::string& out, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", PYTHON_API_SCRIPT, out};
  for (const auto& x : extra) argv.insert(argv.end(), {"--extra", x});
  return RunProgram(argv);
}

Output RunProgram(const std::vector<std::string>& argv, const std::string& input,
                  const std::vector<std::string>& env) {
  Proc p = Proc::Start(argv, env);
  if (p.pid < 0) return {127, "", "cannot start " + argv[0]};
  std::thread w([&] { p.Write(input); });
  std::string err;
  std::thread e([&] { err = Proc::ReadAll(p.err); });
  std::string out = Proc::ReadAll(p.out);
  w.join();
  e.join();
  int st = p.Wait();
  return {st, out, err};
}

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path_.size() < sizeof a.sun_path) std::memcpy(a.sun_path, path_.c_str(), path_.size());
  unlink(path_.c_str());
  (void)bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::string NotifySocket::Next(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return "";
  char buf[512];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

namespace {
// The daemon's directory, made when missing.
std::string madeDir(std::string dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

constexpr std::string_view kShimManagerTable = "[plugins.\"io.hullbay.shim.v1.manager\"]";
// The longest socket directory the shims' socket paths leave room for.
constexpr size_t kMaxSocketDir = 42;

// The shims' socket directory of a daemon in `dir`: "s" in it when that is
// short enough, otherwise one under /tmp named after it, the same for every
// daemon started in `dir` (a daemon made anew over a directory finds the
// shims of the one before).
std::string ShimSocketDir(const std::string& dir) {
  std::error_code ec;
  std::string inside = (std::filesystem::absolute(dir, ec) / "s").lexically_normal().string();
  if (inside.size() <= kMaxSocketDir) return inside;
  char name[32];
  std::snprintf(name, sizeof name, "/tmp/hbt-s-%016zx", std::hash<std::string>{}(inside));
  RemoveWhenGone(name);
  return name;
}
}  // namespace

Daemon::Daemon(std::string dir, DaemonOptions opts)
    : dir_(madeDir(std::move(dir))), opts_(std::move(opts)), notify_(dir_ + "/notify.sock"), metrics_port_(FreePort()) {
  // A test that chose the directory keeps it.
  if (opts_.config_extra.find("socket_dir") == std::string::npos &&
      opts_.config_top.find("socket_dir") == std::string::npos) {
    socket_dir_ = ShimSocketDir(dir_);
    std::string line = "socket_dir = \"" + socket_dir_ + "\"\n";
    if (size_t at = opts_.config_extra.find(kShimManagerTable); at != std::string::npos) {
      size_t eol = opts_.config_extra.find('\n', at);
      if (eol == std::string::npos) {
        opts_.config_extra += "\n" + line;
      } else {
        opts_.config_extra.insert(eol + 1, line);
      }
    } else {
      if (!opts_.config_extra.empty() && opts_.config_extra.back() != '\n') opts_.config_extra += "\n";
      opts_.config_extra += std::string(kShimManagerTable) + "\n" + line;
    }
  }
  Start();
}

Daemon::Daemon(std::string dir, const std::string& config_extra)
    : Daemon(std::move(dir), DaemonOptions{.config_extra = config_extra}) {}

Daemon::~Daemon() { Kill(); }

void Daemon::Kill() {
  proc_.Kill();
  const std::string who = "the daemon in " + dir_ + " or a shim it started";
  sanitizer_.ExpectNone(who);
  // Shims log through the daemon: their standard error ends up in its log.
  sanitizer_.ExpectNoneIn(LogText(), who);
}

void Daemon::Start() {
  Kill();
  std::ofstream(dir_ + "/config.toml", std::ios::trunc)
      << "version = 4\n"
      << "root = \"" << Root() << "\"\n"
      << "state = \"" << State() << "\"\n"
      << opts_.config_top
      << "[plugins.\"io.hullbay.server.v1.grpc\"]\n"
      << "address = \"" << Socket() << "\"\n"
      << "[plugins.\"io.hullbay.server.v1.ferrow\"]\n"
      << "address = \"" << FerrowSocket() << "\"\n"
      << "[plugins.\"io.hullbay.server.v1.metrics\"]\n"
      << "address = \"127.0.0.1:" << metrics_port_ << "\"\n"
      << "[plugins.\"io.hullbay.internal.v1.opt\"]\n"
      << "path = \"" << dir_ << "/opt\"\n"
      << opts_.config_extra;
  std::vector<std::string> env = sanitizer_.Env();
  env.insert(env.end(), opts_.env.begin(), opts_.env.end());
  env.push_back("NOTIFY_SOCKET=" + dir_ + "/notify.sock");
  std::vector<std::string> argv;
  if (opts_.private_mounts) {
    // unshare execs the daemon: the pid we hold is the daemon's.
    argv = {"/usr/bin/unshare", "--mount", "--propagation", opts_.propagation, "--"};
    // The shell execs the daemon too, so the pid stays the daemon's.
    if (!opts_.mount_setup.empty()) {
      argv.insert(argv.end(), {"/bin/sh", "-c", opts_.mount_setup + " && exec \"$@\"", "sh"});
    }
  }
  std::string binary = opts_.binary.empty() ? std::string(HullbayBinary()) : opts_.binary;
  argv.insert(argv.end(), {binary, "--config", dir_ + "/config.toml", "--log-level", opts_.log_level});
  started_ = std::chrono::steady_clock::now();
  log_start_ = LogText().size();
  proc_ = Proc::Start(argv, env, Log());
}

bool Daemon::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int restarts = 0;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string n = Notify().Next(static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (n.find("READY=1") != std::string::npos) return true;
    if (!n.empty() || proc_.pid <= 0) continue;
    // A daemon that ended will never be ready.
    int st = 0;
    if (waitpid(proc_.pid, &st, WNOHANG) != proc_.pid) continue;
    proc_.pid = -1;
    proc_.Kill();  // closes the descriptors
    // The metrics port was free when chosen, but another program may have
    // taken it before the daemon bound it: start again on another one.
    std::string log = LogText();
    if (restarts < 5 && log.size() > log_start_ &&
        log.find("address already in use", log_start_) != std::string::npos) {
      ++restarts;
      metrics_port_ = FreePort();
      Start();
      continue;
    }
    return false;
  }
}

int Daemon::Terminate() {
  if (proc_.pid <= 0) return -1;
  kill(proc_.pid, SIGTERM);
  // Bounded: a daemon that does not stop fails the test, it does not hang it.
  return WaitExit();
}

int Daemon::WaitExit() {
  if (proc_.pid <= 0) return -1;
  for (int i = 0; i < 300; ++i) {
    int st = 0;
    if (waitpid(proc_.pid, &st, WNOHANG) == proc_.pid) {
      proc_.pid = -1;
      Kill();  // closes the descriptors, looks for reports
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Kill();
  return -1;
}

}  // namespace hullbay::daemonutil
