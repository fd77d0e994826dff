/*
 * Switches a terminal to raw mode and back, and passes signals and window sizes on to a
 * container's process. Deliver sorts what arrives: SIGWINCH becomes a resize when there is a
 * terminal, signals that ForwardedSignal refuses are dropped, and the rest go to the process's
 * Kill. When that fails for a signal that would end a process, the reason is stored for Failure
 * and the command is cancelled.
 */
#include "cmd/hullbayctl/containers_io.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/handles.h"

namespace hullbay::hullbayctl {

Result<std::unique_ptr<RawTerminal>> RawTerminal::Make(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Fail(Error::SyscallError("tcgetattr", errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Fail(Error::SyscallError("tcsetattr", errno));
  return std::unique_ptr<RawTerminal>(new RawTerminal(fd, saved));
}

RawTerminal::~RawTerminal() { Restore(); }

void RawTerminal::Restore() {
  // Only the first call acts, so the destructor does not undo terminal settings made after an
  // explicit Restore.
  if (restored_) return;
  restored_ = true;
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

std::optional<std::pair<uint32_t, uint32_t>> RawTerminal::Size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{ws.ws_col, ws.ws_row};
}

bool ForwardedSignal(int sig) {
  switch (sig) {
    case SIGCHLD:
    case SIGPIPE:
    case SIGURG:
    case SIGWINCH:
    case SIGKILL:
    case SIGSTOP:
      return false;
    default:
      return sig > 0 && sig < NSIG;
  }
}

bool EndsByDefault(int sig) {
  switch (sig) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return sig > 0 && sig < NSIG;
  }
}

SignalForwarder::SignalForwarder(Env& env, std::shared_ptr<client::Process> p, bool tty)
    : env_(env), ctx_(env.Ctx()), p_(std::move(p)), tty_(tty) {}

void SignalForwarder::resize() {
  std::lock_guard l(resize_mu_);
  auto sz = RawTerminal::Size(STDIN_FILENO);
  if (!sz) return;
  auto [ctx, cancel] = ctx_.WithTimeout(kForwardTimeout);
  context::ScopedCancel done(std::move(cancel));
  (void)p_->Resize(ctx, sz->first, sz->second);
}

void SignalForwarder::Deliver(int sig) {
  if (sig == SIGWINCH) {
    if (tty_) resize();
    return;
  }
  if (!ForwardedSignal(sig)) return;
  auto [ctx, cancel] = ctx_.WithTimeout(kForwardTimeout);
  context::ScopedCancel done(std::move(cancel));
  auto k = p_->Kill(ctx, sig);
  // Gone already: its exit is on its way.
  if (k || faultset::IsNotFound(k.error()) || !EndsByDefault(sig)) return;
  {
    std::lock_guard l(mu_);
    if (failure_) return;
    // Null for a signal without a name, such as a real-time one; signal 40 then reads "SIG40".
    const char* name = sigabbrev_np(sig);
    failure_ = faultset::Wrap(k.error(), "could not pass signal SIG" + std::string(name ? name : std::to_string(sig)) +
                                             " on to the container's process, giving up on it");
  }
  // Cancelled only after failure_ is stored and mu_ released, so that a command woken by this
  // finds the reason in Failure.
  env_.Cancel();
}

Error SignalForwarder::Failure() const {
  std::lock_guard l(mu_);
  return failure_;
}

}  // namespace hullbay::hullbayctl
