#include "cmd/hullbayctl/containers_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <cstdio>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>

#include "client/client.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/containers_io.h"
#include "cmd/hullbayctl/output.h"
#include "pkg/logfmt/reader.h"
#include "pkg/sys/fd.h"

namespace hullbay::hullbayctl {

Result<std::string> ParseDetachKeys(const std::string& keys) {
  std::string out;
  if (keys.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = keys.find(',', start);
    std::string k = keys.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto bad = [&] {
      return Error::New("invalid detach keys " + JSONQuote(keys) + ": want keys such as \"ctrl-p,ctrl-q\" (a, ctrl-a .. "
                        "ctrl-z, ctrl-@, ctrl-[, ctrl-\\, ctrl-], ctrl-^, ctrl-_), comma-separated",
                        faultset::Kind::kInvalidArgument);
    };
    if (k.size() == 1) {
      out += k;
    } else if (k.size() == 6 && k.starts_with("ctrl-")) {
      const char c = k[5];
      if (c >= 'a' && c <= 'z') {
        out += static_cast<char>(c - 'a' + 1);
      } else if (c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '_') {
        out += static_cast<char>(c - '@');
      } else {
        return Fail(bad());
      }
    } else {
      return Fail(bad());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace attachimpl {

using namespace std::chrono_literals;

constexpr char kDefaultDetachKeys[] = "ctrl-p,ctrl-q";
// How long the log's writer may go on copying the container's last output
// after its exit (the shim's own bound for that copy).
constexpr auto kDrainLimit = 10s;

struct AttachOptions {
  bool no_stdin = false;
  bool sig_proxy = true;
  std::string detach_keys = kDefaultDetachKeys;
  std::string id;
};

// Whether some process has the file open for writing (a read lease is
// granted only on a file nobody writes); nullopt where leases cannot tell.
std::optional<bool> hasWriter(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  if (::fcntl(fd.Get(), F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd.Get(), F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

// For the log's follower: true once the process has exited and the log's
// writer (the shim, or a foreground hullbayctl) has closed the file, its
// copy of the last output done; at most kDrainLimit after the exit. Where
// leases cannot tell, two looks after the exit.
class WriterDone {
 public:
  WriterDone(client::ExitQueue exitq, std::string path) : exitq_(std::move(exitq)), path_(std::move(path)) {}
  bool operator()() {
    if (!exitq_->IsSet()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    auto w = hasWriter(path_);
    if (w) return !*w || now - *since_ >= kDrainLimit;
    return ++looks_ >= 2;
  }

 private:
  const client::ExitQueue exitq_;
  const std::string path_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  int looks_ = 0;
};

// Each entry as the container printed it, on standard output or error as
// it came.
void printEntry(const logfmt::Entry& e) {
  FILE* f = e.stream == logfmt::Stream::kStderr ? stderr : stdout;
  if (f == stderr) std::fflush(stdout);
  std::fwrite(e.content.data(), 1, e.content.size(), f);
  if (!e.partial) std::fputc('\n', f);
  std::fflush(f);
}

// The terminal on standard input read key by key while the object lives:
// no line editing, echo or flow control (ctrl-q must arrive), its signal
// keys still signals.
class KeyMode {
 public:
  static std::unique_ptr<KeyMode> Make(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return nullptr;
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return nullptr;
    return std::unique_ptr<KeyMode>(new KeyMode(fd, saved));
  }
  ~KeyMode() { (void)::tcsetattr(fd_, TCSANOW, &saved_); }

 private:
  KeyMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  const int fd_;
  const termios saved_;
};

// Reads standard input on a thread of its own until ctx ends or its end:
// when the detach keys come in a row, cancels.
class KeyWatcher {
 public:
  KeyWatcher(const Context& ctx, context::CancelFunc cancel, std::string keys)
      : thread_([this, ctx, cancel = std::move(cancel), keys = std::move(keys)]() mutable {
          run(ctx, cancel, keys);
        }) {}

 private:
  void run(const Context& ctx, context::CancelFunc& cancel, const std::string& keys) {
    size_t matched = 0;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || ctx.Done() || (fds[1].fd >= 0 && fds[1].revents != 0)) return;
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // the end of input: nothing more to read for
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == keys[matched]) {
          if (++matched == keys.size()) {
            cancel();
            return;
          }
        } else {
          matched = buf[i] == keys[0] ? 1 : 0;
        }
      }
    }
  }
  std::jthread thread_;
};

Result<int> attach(Env& env, const AttachOptions& o) {
  const std::string keys = HB_TRY(ParseDetachKeys(o.detach_keys));
  auto c = HB_TRY(env.Client());
  const Context& ctx = env.Ctx();
  auto ctr = HB_TRY(FindContainer(env, *c, o.id));
  auto notRunning = [] { return ExitError(kExitFailure, "you can only attach to running containers"); };
  auto task = ctr->Task(ctx, nullptr);
  if (!task) {
    if (faultset::IsNotFound(task.error())) return Fail(notRunning());
    return Fail(task.error());
  }
  auto st = HB_TRY((*task)->Status(ctx));
  if (st.Status != client::kStatusRunning && st.Status != client::kStatusPaused &&
      st.Status != client::kStatusPausing) {
    return Fail(notRunning());
  }
  auto spec = HB_TRY(ctr->Spec(ctx));
  const bool tty = spec.process && spec.process->terminal;
  auto exitq = HB_TRY((*task)->Wait(ctx));

  std::shared_ptr<SignalForwarder> forwarder;
  std::unique_ptr<SignalTap> tap;
  if (o.sig_proxy) {
    forwarder = std::make_shared<SignalForwarder>(env, *task, tty);
    tap = env.TapSignals([fw = forwarder](int sig) { fw->Deliver(sig); });
    if (tty) forwarder->Deliver(SIGWINCH);
  }
  // The keys: read from a terminal key by key, from a pipe as they come.
  auto [fctx, cancel] = ctx.WithCancel();
  std::unique_ptr<KeyMode> key_mode;
  std::unique_ptr<KeyWatcher> watcher;
  if (!o.no_stdin && !keys.empty()) {
    if (env.StdinIsTerminal()) key_mode = KeyMode::Make(STDIN_FILENO);
    watcher = std::make_unique<KeyWatcher>(fctx, cancel, keys);
  }
  // From the log's end as it is now: what the container printed before is
  // not repeated.
  const std::string log = LogPathFor(env.globals.ns, ctr->ID());
  auto followed = logfmt::Follow(fctx, log, {.from_end = true, .done = WriterDone(exitq, log)}, printEntry);
  const bool cancelled = fctx.Done();
  cancel();
  watcher.reset();
  key_mode.reset();
  tap.reset();
  if (forwarder) {
    if (Error why = forwarder->Failure()) return Fail(why);
  }
  if (!followed) {
    if (!cancelled) return Fail(followed.error());
    // Detached (the keys, or an interrupt without --sig-proxy): the
    // container goes on.
    if (!exitq->IsSet()) return 0;
  }
  auto status = exitq->TryGet();
  if (!status) return 0;
  if (status->Error()) return Fail(status->Error());
  return static_cast<int>(status->ExitCode());
}

}  // namespace attachimpl

void AddAttachCommand(CLI::App& parent, Env& env) {
  using namespace attachimpl;
  auto o = std::make_shared<AttachOptions>();
  auto* cmd = parent.add_subcommand("attach", "Attach to a running container's output until it exits or you detach");
  cmd->add_flag("--no-stdin", o->no_stdin, "Do not read standard input (for the detach keys)");
  cmd->add_flag("--sig-proxy", o->sig_proxy, "Pass the signals hullbayctl receives on to the container's process")
      ->default_val(true);
  cmd->add_option("--detach-keys", o->detach_keys, "The keys that detach (\"\" for none)")->capture_default_str();
  cmd->add_option("CONTAINER", o->id, "The container")->required();
  cmd->footer("The exit code is the container's when it exits; 0 when you detach (ctrl-p ctrl-q).");
  cmd->callback([&env, o] { env.SetAction([o](Env& e) { return attach(e, *o); }); });
}

}  // namespace hullbay::hullbayctl
