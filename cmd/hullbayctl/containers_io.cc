#include "cmd/hullbayctl/containers_io.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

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
  if (restored_) return;
  restored_ = true;
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

std::optional<std::pair<uint32_t, uint32_t>> RawTerminal::Size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{ws.ws_col, ws.ws_row};
}

}  // namespace hullbay::hullbayctl
