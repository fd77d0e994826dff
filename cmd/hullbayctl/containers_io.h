// hullbayctl's terminal put in raw mode for a process with a terminal, its
// signals passed on to a foreground process, and where the named pipes of
// foreground processes go (cio::StdioCreator of pkg/cio/stdio.h attaches
// the streams).
//
// Thread-safety: RawTerminal belongs to the thread that made it; see
// SignalForwarder for its own.
#pragma once

#include <termios.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"

namespace hullbay::client {
class Process;
}

namespace hullbay::hullbayctl {

// Where the FIFO directories are made (mode 0700, owned by the caller).
inline constexpr char kFifoRoot[] = "/run/hullbayctl/fifo";

// How long one forward of a signal or of the window size may wait for the
// daemon: forwards run one at a time on the signal thread, and a daemon
// that does not answer must not hold hullbayctl, or the terminal, for ever.
inline constexpr std::chrono::seconds kForwardTimeout{5};

// The signals hullbayctl passes on to a foreground process, as podman's
// sig-proxy does: every one it can catch but SIGCHLD, SIGPIPE, SIGURG and
// SIGWINCH (which resizes the process's terminal instead).
bool ForwardedSignal(int sig);
// Whether the signal's default action ends a process (SIGTERM, SIGQUIT,
// SIGUSR1 ...), as against stopping, continuing or nothing.
bool EndsByDefault(int sig);

// Passes hullbayctl's signals and window size on to a foreground process,
// each forward bounded by kForwardTimeout. A signal that ends a process by
// default and that the daemon did not take (it did not answer in time, or
// refused) means the process can no longer be reached: the forwarder
// cancels the command (Env::Cancel) and keeps the reason, which the command
// reports instead of its cancelled wait.
//
// Thread-safety: Deliver runs on the signal thread; Failure on any.
class SignalForwarder {
 public:
  SignalForwarder(Env& env, std::shared_ptr<client::Process> p, bool tty);
  void Deliver(int sig);
  // Why a forward gave up on the process; a null Error when none did.
  Error Failure() const;

 private:
  void resize();
  Env& env_;
  const Context ctx_;                            // constant after construction
  const std::shared_ptr<client::Process> p_;     // constant after construction
  const bool tty_;                               // constant after construction
  mutable std::mutex mu_;
  Error failure_;                                // guarded by mu_
  // Held from reading the terminal's size until the process has it, so
  // that a resize under way with an older size never lands after a newer
  // one (the one after the start and a SIGWINCH meet).
  std::mutex resize_mu_;
};

// hullbayctl's terminal (standard input) in raw mode while the object
// lives; restored by Restore or the destructor, on every path.
class RawTerminal {
 public:
  // Raw mode on fd; fails when fd is not a terminal.
  static Result<std::unique_ptr<RawTerminal>> Make(int fd);
  ~RawTerminal();
  void Restore();
  // The window size of the terminal: columns, rows.
  static std::optional<std::pair<uint32_t, uint32_t>> Size(int fd);

 private:
  RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool restored_ = false;
};

}  // namespace hullbay::hullbayctl
