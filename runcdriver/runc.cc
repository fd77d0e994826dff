/*
 * Runs the runc command-line tool as a child process and turns its exit status and output into
 * typed results. A Runc method builds a subcommand's arguments, and NewCommand puts the program,
 * the global flags and the child's environment around them. The command then takes one of three
 * paths: RunWaited when the caller's IO is wired to runc's output, RunCaptured when the output is
 * collected in a pooled buffer, or a pipe read by JsonStream for events. Started processes are
 * reaped through the shared Monitor(), with the queue that StartCommand returned. IO must be set
 * on a command before OutputWired is asked, because that answer picks the path.
 */
#include "runcdriver/runc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/oci/json_codec.h"
#include "pkg/pathutil/pathutil.h"

// POSIX defines this variable but leaves its declaration to the program. ChildEnv walks it.
extern char** environ;

namespace hullbay::runcdriver {

using faultset::Wrap;

// --- JSON records of runc's output ------------------------------------------

namespace jc = oci::json_codec;
namespace {
constexpr auto kAlways = jc::kAlways;
}  // namespace

// runc's event envelope (file-local; named outside the unnamed namespace so
// that its field list is found by argument-dependent lookup).
struct RawEvent {
  std::string type;
  std::string id;
  // Arrives under the key "data". It is optional because an event may carry no statistics;
  // GetStats then returns a default Stats, while Events passes the empty optional on.
  std::optional<Stats> stats;
};
}  // namespace hullbay::runcdriver

namespace hullbay::oci::json_codec {
// A template may only be specialised in a namespace that encloses it, so runcdriver is closed
// above and reopened below. The specialisation has to be seen before any code makes the codec
// handle a Timestamp, such as the "created" field of Container.
template <>
struct Custom<timestamp::Timestamp> {
  static Json Encode(const timestamp::Timestamp& t) { return t.String(); }
  static void Decode(const Json& j, timestamp::Timestamp& t) {
    if (!j.is_string()) TypeMismatch(j, "time.Time");
    auto r = timestamp::Timestamp::Parse(j.get<std::string>());
    // Failure leaves as an exception here, not as a Result, and t is assigned only after a
    // successful parse.
    if (!r) throw DecodeError(r.error().Text());
    t = *r;
  }
};
}  // namespace hullbay::oci::json_codec

namespace hullbay::runcdriver {

// Each VisitFields overload ties the JSON keys of one record to its members, for whatever visitor
// the codec passes in. The strings are runc's wire names and must match its output exactly; the
// member names can change freely. A new member stays invisible to the codec until it is listed
// here.
template <class V> void VisitFields(V& v, Container& x) {
  v("id", x.id);
  v("pid", x.pid);
  v("status", x.status);
  v("bundle", x.bundle);
  v("rootfs", x.rootfs);
  v("created", x.created);
  v("annotations", x.annotations);
}
template <class V> void VisitFields(V& v, CpuUsage& x) {
  v("total", x.total);
  v("percpu", x.percpu);
  v("kernel", x.kernel);
  v("user", x.user);
}
template <class V> void VisitFields(V& v, Throttling& x) {
  v("periods", x.periods);
  v("throttledPeriods", x.throttled_periods);
  v("throttledTime", x.throttled_time);
}
template <class V> void VisitFields(V& v, Cpu& x) {
  v("usage", x.usage);
  v("throttling", x.throttling);
}
template <class V> void VisitFields(V& v, MemoryEntry& x) {
  v("limit", x.limit);
  v("usage", x.usage);
  v("max", x.max);
  v("failcnt", x.failcnt);
}
template <class V> void VisitFields(V& v, Memory& x) {
  v("cache", x.cache);
  v("usage", x.usage);
  v("swap", x.swap);
  v("kernel", x.kernel);
  v("kernelTCP", x.kernel_tcp);
  v("raw", x.raw);
}
template <class V> void VisitFields(V& v, Pids& x) {
  v("current", x.current);
  v("limit", x.limit);
}
template <class V> void VisitFields(V& v, BlkioEntry& x) {
  v("major", x.major);
  v("minor", x.minor);
  v("op", x.op);
  v("value", x.value);
}
template <class V> void VisitFields(V& v, Blkio& x) {
  v("ioServiceBytesRecursive", x.io_service_bytes_recursive);
  v("ioServicedRecursive", x.io_serviced_recursive);
  // The key has no "d" after "Queue", although the member and the neighbouring
  // "ioServicedRecursive" do. Keep the spelling as it is, since it has to match the wire name.
  v("ioQueueRecursive", x.io_queued_recursive);
  v("ioServiceTimeRecursive", x.io_service_time_recursive);
  v("ioWaitTimeRecursive", x.io_wait_time_recursive);
  v("ioMergedRecursive", x.io_merged_recursive);
  v("ioTimeRecursive", x.io_time_recursive);
  v("sectorsRecursive", x.sectors_recursive);
}
template <class V> void VisitFields(V& v, Hugetlb& x) {
  v("usage", x.usage);
  v("max", x.max);
  v("failcnt", x.failcnt);
}
template <class V> void VisitFields(V& v, NetworkInterface& x) {
  // These keys start with a capital letter, unlike those of the other records.
  v("Name", x.name);
  v("RxBytes", x.rx_bytes);
  v("RxPackets", x.rx_packets);
  v("RxErrors", x.rx_errors);
  v("RxDropped", x.rx_dropped);
  v("TxBytes", x.tx_bytes);
  v("TxPackets", x.tx_packets);
  v("TxErrors", x.tx_errors);
  v("TxDropped", x.tx_dropped);
}
template <class V> void VisitFields(V& v, Stats& x) {
  v("cpu", x.cpu);
  v("memory", x.memory);
  v("pids", x.pids);
  v("blkio", x.blkio);
  v("hugetlb", x.hugetlb);
  v("network_interfaces", x.network_interfaces);
}
template <class V> void VisitFields(V& v, RawEvent& x) {
  v("type", x.type, kAlways);
  v("id", x.id, kAlways);
  v("data", x.stats);
}
template <class V> void VisitFields(V& v, Version& x) {
  v("runc", x.runc);
  v("commit", x.commit);
  v("spec", x.spec);
}

namespace {

// The next JSON value of a stream (runc's "events" output): the text of one
// complete value, nullopt at a clean end of input.
class JsonStream {
 public:
  // The descriptor is borrowed: the stream never closes it, so the owner must keep it open for as
  // long as Next is called.
  explicit JsonStream(int fd) : fd_(fd) {}

  // Finds the end of a value by tracking strings and bracket depth, without parsing it. For the
  // input {"a":"}"} the depth is 1 after the first brace, the quoted brace is skipped as string
  // content, and the last brace brings the depth to 0, so all 9 characters are returned. Bytes
  // after the value stay in buf_ for the next call. Bracket kinds are not matched against each
  // other; that is left to the JSON decoder.
  Result<std::optional<std::string>> Next() {
    size_t pos = 0;
    // Skip white space, reading as needed.
    while (true) {
      while (pos < buf_.size() && IsSpace(buf_[pos])) ++pos;
      if (pos < buf_.size()) break;
      buf_.clear();
      pos = 0;
      // End of input is a normal result only here, before a value has begun. Once inside a value
      // it is an error, except for a bare scalar.
      bool eof = HB_TRY(Fill());
      if (eof) return std::optional<std::string>();
    }
    buf_.erase(0, pos);
    // Kept across calls to Fill, which only appends, so a value that arrives in many reads is
    // scanned once and the string and depth state stays valid.
    size_t scanned = 0;
    int depth = 0;
    bool in_string = false, escape = false;
    // Numbers, true, false and null have no closing character, so they end at the next white space
    // or punctuation, or at the end of input. From "12 {}" the first call takes "12" and leaves "
    // {}". A stray comma or closing bracket also lands here and is rejected at position 0.
    bool scalar = buf_[0] != '{' && buf_[0] != '[' && buf_[0] != '"';
    while (true) {
      for (; scanned < buf_.size(); ++scanned) {
        char c = buf_[scanned];
        if (scalar) {
          if (IsSpace(c) || c == '{' || c == '[' || c == '"' || c == ',' || c == ']' || c == '}') {
            if (scanned == 0) return Fail(faultset::Errorf("invalid character '{}' looking for beginning of value", c));
            return Take(scanned);
          }
          continue;
        }
        if (in_string) {
          // The character after a backslash is skipped unseen, so an escaped quote does not end
          // the string, and the second of two backslashes does not escape what follows.
          if (escape) {
            escape = false;
          } else if (c == '\\') {
            escape = true;
          } else if (c == '"') {
            in_string = false;
            if (depth == 0) return Take(scanned + 1);
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return Take(scanned + 1);
        }
      }
      bool eof = HB_TRY(Fill());
      if (eof) {
        // Only the end of input can show that a trailing scalar is complete, since more digits
        // could have followed.
        if (scalar && !buf_.empty()) return Take(buf_.size());
        return Fail(Error::New("unexpected EOF"));
      }
    }
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  Result<std::optional<std::string>> Take(size_t n) {
    std::string v = buf_.substr(0, n);
    buf_.erase(0, n);
    return std::optional<std::string>(std::move(v));
  }

  // Reads more; true at end of input.
  Result<bool> Fill() {
    char chunk[8192];
    while (true) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::PathError("read", "|0", errno));
      }
      if (n == 0) return true;
      buf_.append(chunk, static_cast<size_t>(n));
      return false;
    }
  }

  int fd_;
  std::string buf_;
};

inline constexpr context::Key<std::vector<std::string>> kExtraEnvKey{"runcdriver.extraEnv"};

// Builds the child's environment in three layers: this process's own variables without
// NOTIFY_SOCKET, then defaults for names not yet set, then the context's extra entries. The extra
// entries are appended without a check for duplicates, so a name can appear twice. The
// NOTIFY_SOCKET filter covers the inherited layer only.
std::vector<std::string> ChildEnv(const Context& ctx, const std::vector<std::string>& defaults) {
  std::vector<std::string> env;
  static constexpr std::string_view kNotify = "NOTIFY_SOCKET=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(kNotify)) continue;
    env.emplace_back(entry);
  }
  for (const auto& d : defaults) {
    auto eq = d.find('=');
    if (eq == std::string::npos) continue;
    // The "=" is part of the prefix so that only whole names match: an inherited "PATHX=1" does
    // not block a default "PATH=/bin", but "PATH=/usr/bin" does. Among defaults with the same name
    // the first wins, because env already holds it when the second is tested.
    std::string_view name(d.data(), eq + 1);  // "NAME="
    bool set = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (!set) env.push_back(d);
  }
  if (const auto* extra = ctx.Value(kExtraEnvKey)) env.insert(env.end(), extra->begin(), extra->end());
  return env;
}

// runc may be started in another directory (work_dir), where a relative path would name a
// different file. Paths are therefore resolved against this process's directory first: "a/pid" in
// /run becomes /run/a/pid.
Result<std::string> AbsPath(const std::string& p) {
  if (pathutil::IsAbs(p)) return pathutil::Clean(p);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Wrap(Error::Errno(errno), "getwd"));
  return pathutil::Join({cwd, p});
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

Result<std::vector<std::string>> CreateArgs(const CreateOpts& o) {
  std::vector<std::string> out;
  if (!o.pid_file.empty()) {
    out.push_back("--pid-file");
    // Only AbsPath can fail here, and only for a relative path whose working directory cannot be
    // read. That is why this function returns a Result and CheckpointArgs does not.
    out.push_back(HB_TRY(AbsPath(o.pid_file)));
  }
  if (o.console_socket) {
    out.push_back("--console-socket");
    out.push_back(o.console_socket->Path());
  }
  if (o.pidfd_socket) {
    out.push_back("--pidfd-socket");
    out.push_back(o.pidfd_socket->Path());
  }
  if (o.no_pivot) out.push_back("--no-pivot");
  if (o.no_new_keyring) out.push_back("--no-new-keyring");
  if (o.detach) out.push_back("--detach");
  // The count must agree with the descriptors that Create and Run attach from number 3 upwards:
  // two files give "--preserve-fds 2" and descriptors 3 and 4.
  if (o.extra_files) {
    out.push_back("--preserve-fds");
    out.push_back(std::to_string(o.extra_files->size()));
  }
  // The caller's own arguments come after the built-in flags and before the container id, which
  // the calling method adds last.
  Append(out, o.extra_args);
  return out;
}

Result<std::vector<std::string>> ExecArgs(const ExecOpts& o) {
  std::vector<std::string> out;
  if (o.console_socket) {
    out.push_back("--console-socket");
    out.push_back(o.console_socket->Path());
  }
  if (o.pidfd_socket) {
    out.push_back("--pidfd-socket");
    out.push_back(o.pidfd_socket->Path());
  }
  if (o.detach) out.push_back("--detach");
  if (!o.pid_file.empty()) {
    out.push_back("--pid-file");
    out.push_back(HB_TRY(AbsPath(o.pid_file)));
  }
  Append(out, o.extra_args);
  return out;
}

std::vector<std::string> CheckpointArgs(const CheckpointOpts& o) {
  std::vector<std::string> out;
  // Leaves out both the flag and its value when the value is empty, so runc falls back on its own
  // default.
  auto flag = [&](const char* f, const std::string& v) {
    if (v.empty()) return;
    out.push_back(f);
    out.push_back(v);
  };
  flag("--image-path", o.image_path);
  flag("--work-path", o.work_dir);
  flag("--parent-path", o.parent_path);
  if (o.allow_open_tcp) out.push_back("--tcp-established");
  if (o.allow_external_unix_sockets) out.push_back("--ext-unix-sk");
  if (o.allow_terminal) out.push_back("--shell-job");
  flag("--page-server", o.criu_page_server);
  if (o.file_locks) out.push_back("--file-locks");
  flag("--manage-cgroups-mode", o.cgroups);
  for (const auto& ns : o.empty_namespaces) {
    out.push_back("--empty-ns");
    out.push_back(ns);
  }
  if (o.lazy_pages) out.push_back("--lazy-pages");
  Append(out, o.extra_args);
  return out;
}

// Starts from the checkpoint flags, so two sets of extra arguments can appear: those of
// o.checkpoint first, then the restore's own at the end.
Result<std::vector<std::string>> RestoreArgs(const RestoreOpts& o) {
  std::vector<std::string> out = CheckpointArgs(o.checkpoint);
  if (o.detach) out.push_back("--detach");
  if (!o.pid_file.empty()) {
    out.push_back("--pid-file");
    out.push_back(HB_TRY(AbsPath(o.pid_file)));
  }
  if (o.console_socket) {
    out.push_back("--console-socket");
    out.push_back(o.console_socket->Path());
  }
  if (o.no_pivot) out.push_back("--no-pivot");
  if (o.no_subreaper) out.push_back("-no-subreaper");
  Append(out, o.extra_args);
  return out;
}

// Tells whether an IO has claimed one of the output streams. If so, the output belongs to the
// caller and must not be redirected into the capture pipe.
bool OutputWired(const process::Cmd& cmd) {
  return cmd.stdout_.kind() != process::Stdio::Kind::kDefault ||
         cmd.stderr_.kind() != process::Stdio::Kind::kDefault;
}

// Closes the caller's Started queue on every way out.
struct CloseStarted {
  StartedQueue* q;
  ~CloseStarted() {
    if (q) q->Close();
  }
};

// A pooled buffer handed back when the operation ends.
struct PooledBuf {
  std::unique_ptr<std::string> b = GetBuf();
  ~PooledBuf() { PutBuf(std::move(b)); }
  std::string& operator*() { return *b; }
};

}  // namespace

Error NewExitError(int status) {
  // The status is also kept as a payload, so callers can read the number without parsing the text:
  // 137 gives "exit status 137" and ExitError{137}.
  return Error::WithPayload<ExitError>("exit status " + std::to_string(status), ExitError{status});
}

// The list travels in the context and is read back by ChildEnv when a command is built, so it
// affects only commands made from the returned context.
Context WithExtraEnv(const Context& ctx, std::vector<std::string> env) {
  return ctx.WithValue(kExtraEnvKey, std::move(env));
}

// Has the shape of a CheckpointAction: it takes the argument list built so far and returns the
// extended one. Checkpoint applies it before adding the id.
std::vector<std::string> LeaveRunning(std::vector<std::string> args) {
  args.push_back("--leave-running");
  return args;
}

const std::string& Runc::Program() const {
  // The static string gives the default a lifetime beyond this call, which the returned reference
  // needs.
  static const std::string kRunc = "runc";
  return command.empty() ? kRunc : command;
}

// Builds the global flags, which stand before the subcommand. A log_file given for a single call
// replaces the configured log; the two are never passed together.
std::vector<std::string> Runc::Args(const std::string& log_file) const {
  std::vector<std::string> out;
  if (!root.empty()) {
    out.push_back("--root");
    out.push_back(root);
  }
  if (debug) out.push_back("--debug");
  if (!log_file.empty()) {
    out.push_back("--log");
    out.push_back(log_file);
  } else if (!log.empty()) {
    out.push_back("--log");
    out.push_back(log);
  }
  if (!log_format.empty()) {
    out.push_back("--log-format");
    out.push_back(log_format);
  }
  if (systemd_cgroup) out.push_back("--systemd-cgroup");
  // There are three cases: unset leaves the flag out, while true and false are both passed on
  // explicitly.
  if (rootless) out.push_back(std::string("--rootless=") + (*rootless ? "true" : "false"));
  Append(out, extra_args);
  return out;
}

// Fixes the order of the command line: program, global flags, subcommand, then its arguments. A
// Runc with root "/r" and the arguments "state", "c1" gives: runc --root /r state c1.
Command Runc::NewCommand(const Context& ctx, std::vector<std::string> args, const std::string& log_file) const {
  process::Cmd cmd;
  cmd.args.reserve(1 + args.size() + 8);
  cmd.args.push_back(Program());
  Append(cmd.args, Args(log_file));
  for (auto& a : args) cmd.args.push_back(std::move(a));
  cmd.env = ChildEnv(ctx, default_env);
  cmd.dir = work_dir;
  cmd.new_process_group = setpgid;
  cmd.pdeathsig = pdeath_signal;
  return Command(ctx, std::move(cmd));
}

namespace {

// `caller_waits`: the calling thread waits for runc's exit before it goes
// on (every command but the Events reader's), so it outlives the child and
// may start it itself even with a parent-death signal.
Result<ExitQueue> StartCommand(const Runc& r, Command& c, bool caller_waits = true) {
  // A context that has already ended is reported before any process is created.
  if (Error e = c.ctx.Err()) return Fail(e);
  c.caller_waits = caller_waits;
  // A parent-death signal on Linux fires when the thread that created the child exits, not when
  // the whole process does. The starting thread must therefore outlive the child, and
  // c.caller_waits tells the monitor whether the calling thread will.
  return r.pdeath_signal != 0 ? Monitor().StartLocked(c) : Monitor().Start(c);
}

Error StatusError(const std::string& program, int status) {
  return Wrap(NewExitError(status), program + " did not terminate successfully");
}

// Waited mode. `closer`: start-closing with this IO; `started`: where the
// pid goes.
RunResult RunWaited(const Runc& r, const std::string& program, Command& c, IO* closer, StartedQueue* started) {
  auto q = StartCommand(r, c);
  // Status -1 marks a failure before any exit status was known, which keeps it apart from a status
  // that runc returned.
  if (!q) return {-1, q.error()};
  // The pid is handed over before the wait, so the receiver can use it while runc is still
  // running.
  if (started) (void)started->Push(c.proc->Pid());
  if (closer) {
    // Closing after the start is an optional ability of an IO, so it is looked up at run time. An
    // IO without it is left alone.
    if (auto* sc = dynamic_cast<StartCloser*>(closer)) {
      if (auto res = sc->CloseAfterStart(); !res) return {-1, res.error()};
    }
  }
  WaitResult w = Monitor().Wait(c, *q);
  if (w.err) return {w.status, w.err};
  if (w.status != 0) return {w.status, StatusError(program, w.status)};
  return {0, Error()};
}

// Captured mode: runc's standard output (and error, when combined) in `out`.
// `started_fail` tells a start failure (no output) apart.
Error RunCaptured(const Runc& r, const std::string& program, Command& c, std::string* out, bool combined,
                  StartedQueue* started, bool* start_failed) {
  // The output is read here, on the caller's thread, while runc runs: no
  // copying thread per command. One pipe for both streams keeps runc's
  // writes in the order it made them.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    if (start_failed) *start_failed = true;
    return Error::PathError("pipe2", "", errno);
  }
  // Both ends have owners, so every return closes them. The write end lives in the inner scope
  // because it is to be gone before reading starts.
  sys::UniqueFd rd(p[0]);
  {
    sys::UniqueFd wr(p[1]);
    c.cmd.stdout_ = process::Stdio::Fd(wr.Get());
    if (combined) c.cmd.stderr_ = process::Stdio::Fd(wr.Get());
    auto q = StartCommand(r, c);
    if (!q) {
      if (start_failed) *start_failed = true;
      return q.error();
    }
    wr.Reset();  // the child has its copy; ours would hide the end of output
    if (started) (void)started->Push(c.proc->Pid());
    char chunk[4096];
    bool killed = false;
    while (true) {
      // Waits for output and for the end of the context together, without a timeout, since either
      // can come first.
      pollfd pf[2] = {{rd.Get(), POLLIN, 0}, {killed ? -1 : c.ctx.DoneFd(), POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pf[1].revents & POLLIN) {
        // The request ended: runc goes, and with it the end of its output
        // (a child it left holding the pipe would keep it open: stop).
        killed = true;
        (void)c.proc->Signal(SIGKILL);
        // Leaves the loop without reading further. The wait below still reaps the killed process.
        break;
      }
      // Any event counts, not only POLLIN: when the writers are gone poll may report a hang-up
      // alone, and the read then returns 0 and ends the loop.
      if (!pf[0].revents) continue;
      ssize_t n = ::read(rd.Get(), chunk, sizeof chunk);
      if (n > 0) {
        out->append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // end of output, or a read failure
    }
    // Waiting comes after the pipe is drained. The other way round, runc could block on a full
    // pipe and never exit.
    WaitResult w = Monitor().Wait(c, *q);
    if (w.err) return w.err;
    if (w.status != 0) return StatusError(program, w.status);
  }
  return Error();
}

// "%s: %s": the failure, then what runc wrote ("<nil>" when it never ran).
Error WithOutput(const Error& err, const std::string& out, bool start_failed) {
  // The new error is made from text alone and no longer carries err as its cause. Exec attaches
  // the cause again for its callers.
  return Error::New(err.Text() + ": " + (start_failed ? std::string("<nil>") : out));
}

}  // namespace

namespace {
// Plain mode.
Result<void> RunOrError(const Runc& r, Command& c) {
  // With wired output nothing is captured, so an error from this path holds no text written by
  // runc.
  if (OutputWired(c.cmd)) {
    RunResult res = RunWaited(r, r.command.empty() ? "runc" : r.command, c, nullptr, nullptr);
    if (res.err) return Fail(res.err);
    return Ok();
  }
  PooledBuf buf;
  bool start_failed = false;
  Error e = RunCaptured(r, r.command.empty() ? "runc" : r.command, c, &*buf, true, nullptr, &start_failed);
  if (e) return Fail(WithOutput(e, *buf, start_failed));
  return Ok();
}
}  // namespace

Result<std::vector<Container>> Runc::List(const Context& ctx) const {
  Command c = NewCommand(ctx, {"list", "--format=json"});
  PooledBuf buf;
  // Standard error is left out of the buffer, so that a warning cannot end up in the JSON.
  if (Error e = RunCaptured(*this, Program(), c, &*buf, false, nullptr, nullptr)) return Fail(e);
  std::vector<Container> out;
  HB_CHECK(jc::UnmarshalText(*buf, &out));
  return out;
}

Result<Container> Runc::State(const Context& ctx, const std::string& id) const {
  Command c = NewCommand(ctx, {"state", id});
  PooledBuf buf;
  bool start_failed = false;
  if (Error e = RunCaptured(*this, Program(), c, &*buf, true, nullptr, &start_failed)) {
    return Fail(WithOutput(e, *buf, start_failed));
  }
  Container out;
  HB_CHECK(jc::UnmarshalText(*buf, &out));
  return out;
}

Result<void> Runc::Create(const Context& ctx, const std::string& id, const std::string& bundle,
                          const CreateOpts* opts) const {
  CreateOpts none;
  const CreateOpts& o = opts ? *opts : none;
  std::vector<std::string> args = {"create", "--bundle", bundle};
  Append(args, HB_TRY(CreateArgs(o)));
  args.push_back(id);
  Command c = NewCommand(ctx, std::move(args));
  // Must come before OutputWired below, since Set is what may claim the output streams.
  if (o.io) o.io->Set(c.cmd);
  if (o.extra_files) {
    for (size_t i = 0; i < o.extra_files->size(); ++i) {
      c.cmd.extra_fds.push_back({static_cast<int>(3 + i), (*o.extra_files)[i]});
    }
  }
  if (OutputWired(c.cmd)) {
    RunResult res = RunWaited(*this, Program(), c, o.io, nullptr);
    if (res.err) return Fail(res.err);
    return Ok();
  }
  PooledBuf buf;
  bool start_failed = false;
  if (Error e = RunCaptured(*this, Program(), c, &*buf, true, nullptr, &start_failed)) {
    return Fail(WithOutput(e, *buf, start_failed));
  }
  return Ok();
}

Result<void> Runc::Start(const Context& ctx, const std::string& id) const {
  Command c = NewCommand(ctx, {"start", id});
  return RunOrError(*this, c);
}

Result<void> Runc::Exec(const Context& ctx, const std::string& id, const oci::Process& spec,
                        const ExecOpts* opts) const {
  ExecOpts none;
  const ExecOpts& o = opts ? *opts : none;
  // Declared before the first step that can fail, so every return below closes the queue.
  CloseStarted close_started{o.started};
  std::string tmpl = [] {
    const char* x = ::getenv("XDG_RUNTIME_DIR");
    if (x && *x) return std::string(x);
    const char* t = ::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
  }() + "/runc-processXXXXXX";
  // mkostemp replaces the X characters in place, so from here on tmpl holds the real file name.
  // The same string feeds the "--process" argument and the removal.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", tmpl, errno));
  // Removes the file on every return. Both ways of running runc wait for its exit first, so after
  // a normal run it is no longer needed.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_file{tmpl};
  {
    sys::File f(fd, tmpl);
    auto json = oci::Marshal(spec);
    if (!json) return Fail(json.error());
    auto w = f.Write(json->data(), json->size());
    // Closed before either result is checked, and before runc is started to read the file. If both
    // steps fail, the write error is the one reported.
    auto cl = f.Close();
    if (!w) return Fail(w.error());
    if (!cl) return Fail(cl.error());
  }
  std::vector<std::string> args = {"exec", "--process", tmpl};
  Append(args, HB_TRY(ExecArgs(o)));
  args.push_back(id);
  Command c = NewCommand(ctx, std::move(args), o.log_file);
  if (o.io) o.io->Set(c.cmd);
  if (OutputWired(c.cmd)) {
    RunResult res = RunWaited(*this, Program(), c, o.io, o.started);
    if (res.err) return Fail(res.err);
    return Ok();
  }
  PooledBuf buf;
  bool start_failed = false;
  if (Error e = RunCaptured(*this, Program(), c, &*buf, true, o.started, &start_failed)) {
    // "%w: %s": the failure stays the cause.
    return Fail(faultset::CollapsedError(WithOutput(e, *buf, start_failed), {e}));
  }
  return Ok();
}

RunResult Runc::Run(const Context& ctx, const std::string& id, const std::string& bundle,
                    const CreateOpts* opts) const {
  CreateOpts none;
  const CreateOpts& o = opts ? *opts : none;
  CloseStarted close_started{o.started};
  std::vector<std::string> args = {"run", "--bundle", bundle};
  auto flags = CreateArgs(o);
  // This method returns a RunResult, not a Result, so the error is unpacked by hand and given
  // status -1.
  if (!flags) return {-1, flags.error()};
  Append(args, *flags);
  args.push_back(id);
  Command c = NewCommand(ctx, std::move(args));
  if (o.io) o.io->Set(c.cmd);
  if (o.extra_files) {
    for (size_t i = 0; i < o.extra_files->size(); ++i) {
      c.cmd.extra_fds.push_back({static_cast<int>(3 + i), (*o.extra_files)[i]});
    }
  }
  return RunWaited(*this, Program(), c, nullptr, o.started);
}

Result<void> Runc::Delete(const Context& ctx, const std::string& id, const DeleteOpts* opts) const {
  std::vector<std::string> args = {"delete"};
  if (opts) {
    if (opts->force) args.push_back("--force");
    Append(args, opts->extra_args);
  }
  args.push_back(id);
  Command c = NewCommand(ctx, std::move(args));
  return RunOrError(*this, c);
}

Result<void> Runc::Kill(const Context& ctx, const std::string& id, int sig, const KillOpts* opts) const {
  std::vector<std::string> args = {"kill"};
  if (opts) {
    if (opts->all) args.push_back("--all");
    Append(args, opts->extra_args);
  }
  args.push_back(id);
  // The signal goes as a number after the id: id "c1" with signal 9 and the all option gives: kill
  // --all c1 9.
  args.push_back(std::to_string(sig));
  Command c = NewCommand(ctx, std::move(args));
  return RunOrError(*this, c);
}

namespace {
Result<RawEvent> DecodeEvent(const std::string& text) {
  RawEvent ev;
  HB_CHECK(jc::UnmarshalText(text, &ev));
  return ev;
}
}  // namespace

Result<Stats> Runc::GetStats(const Context& ctx, const std::string& id) const {
  Command c = NewCommand(ctx, {"events", "--stats", id});
  c.cmd.stdout_ = process::Stdio::Pipe();
  auto q = HB_TRY(StartCommand(*this, c));
  sys::UniqueFd out(c.proc->TakeStdout());
  // The lambda catches the early returns of the decoding steps, so the pipe is closed and the
  // process reaped below whether or not an event was read.
  Result<Stats> result = [&]() -> Result<Stats> {
    JsonStream js(out.Get());
    auto text = HB_TRY(js.Next());
    if (!text) return Fail(Error::New("EOF"));
    RawEvent ev = HB_TRY(DecodeEvent(*text));
    return ev.stats.value_or(Stats{});
  }();
  // Closed before the wait: if runc is still writing, it gets a broken pipe and cannot block on a
  // reader that has stopped. Its exit status is ignored, as the decoded event alone decides the
  // result.
  out.Reset();
  (void)Monitor().Wait(c, q);
  return result;
}

Result<EventQueue> Runc::Events(const Context& ctx, const std::string& id, std::chrono::nanoseconds interval) const {
  // Whole seconds only, cut off and not rounded: 2.5 s becomes "--interval=2s".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  auto c = std::make_shared<Command>(NewCommand(ctx, {"events", "--interval=" + std::to_string(secs) + "s", id}));
  c->cmd.stdout_ = process::Stdio::Pipe();
  // Waited for by the reader thread below, not by this one.
  auto q = HB_TRY(StartCommand(*this, *c, /*caller_waits=*/false));
  // The command, pipe and queue are held by shared pointers because the detached thread goes on
  // using them after this method has returned.
  auto out = std::make_shared<sys::UniqueFd>(c->proc->TakeStdout());
  auto events = std::make_shared<sync::Queue<Event>>(128);
  std::thread([c, q, out, events] {
    JsonStream js(out->Get());
    while (true) {
      auto text = js.Next();
      if (text && !*text) break;  // end of input
      Result<RawEvent> ev = text ? DecodeEvent(**text) : Result<RawEvent>(Fail(text.error()));
      if (!ev) {
        // One error event, then stop: reading on could repeat it for ever.
        (void)events->Push(Event{"error", "", std::nullopt, ev.error()});
        break;
      }
      // A failed Push means the queue takes no more events, so reading stops and runc is shut down
      // through the closed pipe.
      if (!events->Push(Event{ev->type, ev->id, std::move(ev->stats), Error()})) break;
    }
    // Closed before the wait, so the consumer sees the end of the events without waiting for runc
    // to exit.
    events->Close();
    out->Reset();
    (void)Monitor().Wait(*c, q);
  }).detach();
  return events;
}

Result<void> Runc::Pause(const Context& ctx, const std::string& id) const {
  Command c = NewCommand(ctx, {"pause", id});
  return RunOrError(*this, c);
}

Result<void> Runc::Resume(const Context& ctx, const std::string& id) const {
  Command c = NewCommand(ctx, {"resume", id});
  return RunOrError(*this, c);
}

Result<std::vector<int>> Runc::Ps(const Context& ctx, const std::string& id) const {
  Command c = NewCommand(ctx, {"ps", "--format", "json", id});
  PooledBuf buf;
  bool start_failed = false;
  if (Error e = RunCaptured(*this, Program(), c, &*buf, true, nullptr, &start_failed)) {
    return Fail(WithOutput(e, *buf, start_failed));
  }
  std::vector<int> pids;
  HB_CHECK(jc::UnmarshalText(*buf, &pids));
  return pids;
}

// Uses the table format, since ps_options can change the columns. ParsePSOutput then finds them
// from the header line.
Result<TopResults> Runc::Top(const Context& ctx, const std::string& id, const std::string& ps_options) const {
  Command c = NewCommand(ctx, {"ps", "--format", "table", id, ps_options});
  PooledBuf buf;
  bool start_failed = false;
  if (Error e = RunCaptured(*this, Program(), c, &*buf, true, nullptr, &start_failed)) {
    return Fail(WithOutput(e, *buf, start_failed));
  }
  return ParsePSOutput(*buf);
}

Result<void> Runc::Checkpoint(const Context& ctx, const std::string& id, const CheckpointOpts* opts,
                              const std::vector<CheckpointAction>& actions) const {
  CheckpointOpts none;
  const CheckpointOpts& o = opts ? *opts : none;
  std::vector<std::string> args = {"checkpoint"};
  Append(args, CheckpointArgs(o));
  if (o.status_file >= 0) {
    args.push_back("--status-fd");
    args.push_back("3");
  }
  // Each action gets the whole list, from "checkpoint" on, and its result replaces it. They run in
  // the given order, before the id is added, so what they append still stands among the flags.
  for (const auto& a : actions) args = a(std::move(args));
  args.push_back(id);
  Command c = NewCommand(ctx, std::move(args));
  // The child sees the file as descriptor 3, the number passed with "--status-fd" above; the two
  // must change together. A negative status_file means none.
  if (o.status_file >= 0) c.cmd.extra_fds.push_back({3, o.status_file});
  return RunOrError(*this, c);
}

RunResult Runc::Restore(const Context& ctx, const std::string& id, const std::string& bundle,
                        const RestoreOpts* opts) const {
  RestoreOpts none;
  const RestoreOpts& o = opts ? *opts : none;
  std::vector<std::string> args = {"restore"};
  auto flags = RestoreArgs(o);
  if (!flags) return {-1, flags.error()};
  Append(args, *flags);
  args.push_back("--bundle");
  args.push_back(bundle);
  args.push_back(id);
  Command c = NewCommand(ctx, std::move(args));
  if (o.io) o.io->Set(c.cmd);
  return RunWaited(*this, Program(), c, o.io, nullptr);
}

Result<void> Runc::Update(const Context& ctx, const std::string& id, const oci::LinuxResources& resources) const {
  auto json = HB_TRY(oci::Marshal(resources));
  Command c = NewCommand(ctx, {"update", "--resources=-", id});
  // The "-" in "--resources=-" makes runc read the JSON from standard input, so no temporary file
  // is needed as in Exec.
  c.cmd.stdin_ = process::Stdio::Data(std::move(json));
  return RunOrError(*this, c);
}

Result<Version> Runc::GetVersion(const Context& ctx) const {
  Command c = NewCommand(ctx, {"--version"});
  // "--version" follows the global flags like any subcommand.
  PooledBuf buf;
  if (Error e = RunCaptured(*this, Program(), c, &*buf, false, nullptr, nullptr)) return Fail(e);
  return ParseVersion(*buf);
}

Result<oci::features::Features> Runc::Features(const Context& ctx) const {
  Command c = NewCommand(ctx, {"features"});
  PooledBuf buf;
  if (Error e = RunCaptured(*this, Program(), c, &*buf, false, nullptr, nullptr)) return Fail(e);
  oci::features::Features f;
  HB_CHECK(oci::Unmarshal(*buf, &f));
  return f;
}

// --- output parsers -----------------------------------------------------------

namespace {
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Fields separated by runs of tab, line feed, form feed, carriage return
// and space (vertical tab is not a separator).
std::vector<std::string> FieldsASCII(std::string_view s) {
  std::vector<std::string> out;
  auto sep = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && sep(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !sep(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}
}  // namespace

// Reads "runc version X", "commit: Y" and "spec: Z" into the three fields. If the first line does
// not fit, every field stays empty and no error is raised. The lines after the first may come in
// any order, and unknown ones are skipped.
Version ParseVersion(std::string_view output) {
  Version v;
  std::string_view text = TrimSpace(output);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The prefix has 13 characters. Trimming has already removed a trailing space, so a lone "runc
  // version" without a number fails this test.
  if (lines[0].size() > 12 && lines[0].starts_with("runc version ")) {
    v.runc = std::string(lines[0].substr(13));
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view l = lines[i];
      if (l.size() >= 8 && l.starts_with("commit: ")) v.commit = std::string(l.substr(8));
      if (l.size() >= 6 && l.starts_with("spec: ")) v.spec = std::string(l.substr(6));
    }
  }
  return v;
}

// Splits a ps table into a header and rows of equal width. Only the last column may contain
// spaces: with the headers UID PID CMD, the line "root 7 sh -c ls" becomes "root", "7" and "sh -c
// ls".
Result<TopResults> ParsePSOutput(std::string_view output) {
  TopResults r;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = output.find('\n', start);
    lines.push_back(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // lines holds at least one entry even for empty output. The header list is then empty and the
  // missing PID column is reported below.
  r.headers = FieldsASCII(lines[0]);
  int pid_index = -1;
  for (size_t i = 0; i < r.headers.size(); ++i) {
    if (r.headers[i] == "PID") pid_index = static_cast<int>(i);
  }
  if (pid_index < 0) return Fail(Error::New("ps output has no PID column"));
  size_t ncols = r.headers.size();
  for (size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].empty()) continue;
    std::vector<std::string> fields = FieldsASCII(lines[n]);
    if (fields.empty()) continue;
    // Must come before the field is read at pid_index, which would otherwise be out of range. Line
    // numbers in the errors count from 1 with the header included, hence n + 1.
    if (fields.size() <= static_cast<size_t>(pid_index)) {
      return Fail(faultset::Errorf("ps output line {} has no field in the PID column", n + 1));
    }
    // A row with "-" in place of a pid is left out. This is tested before the width, so such a row
    // may be short.
    if (fields[static_cast<size_t>(pid_index)] == "-") continue;
    // One field fewer than the headers is accepted, and the last column is then empty. ncols is at
    // least 1 here because a PID header was found, so the subtraction cannot wrap.
    if (fields.size() < ncols - 1) {
      return Fail(faultset::Errorf("ps output line {} has {} fields, fewer than the {} columns of the table", n + 1,
                                   fields.size(), ncols));
    }
    std::vector<std::string> row(fields.begin(), fields.begin() + static_cast<ptrdiff_t>(ncols - 1));
    std::string last;
    // Joins the remaining fields with single spaces, so longer runs of spaces in the original text
    // are not preserved.
    for (size_t i = ncols - 1; i < fields.size(); ++i) {
      if (!last.empty()) last += ' ';
      last += fields[i];
    }
    row.push_back(std::move(last));
    r.processes.push_back(std::move(row));
  }
  return r;
}

}  // namespace hullbay::runcdriver
