// UniqueFd: sole owner of a file descriptor, closed when it goes away.
//
// Closing does not wake a thread blocked on the descriptor: wake it first
// (shutdown, an eventfd in its poll), then let the UniqueFd go.
//
// Thread-safety: like any value; one owner at a time.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace hullbay::sys {

// Calls fn (a system call returning -1 with errno) again while it is
// interrupted by a signal.
template <typename F>
int RetryEintr(F fn) {
  int r;
  do {
    r = fn();
  } while (r < 0 && errno == EINTR);
  return r;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace hullbay::sys
