// Test helper: the reaping loop of a test binary. SIGCHLD must be blocked
// in every thread (BlockChildSignals from a static initialiser, before any
// thread exists); the loop then takes it through a signalfd and calls
// Reap(), until the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "pkg/sys/reaper/reaper.h"

namespace hullbay::reaper::testing {

inline void BlockChildSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &s, nullptr);
}

class ReapingLoop {
 public:
  ReapingLoop() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sfd_ = ::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    t_ = std::thread([this] {
      while (true) {
        pollfd p[2] = {{sfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[0].revents & POLLIN) {
          signalfd_siginfo si;
          while (::read(sfd_, &si, sizeof si) == sizeof si) {
          }
          (void)Reap();
        }
        if (p[1].revents & POLLIN) break;
      }
      (void)Reap();
    });
  }
  ~ReapingLoop() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    t_.join();
    ::close(sfd_);
    ::close(stop_);
  }

 private:
  int sfd_ = -1;
  int stop_ = -1;
  std::thread t_;
};

}  // namespace hullbay::reaper::testing
