/*
 * Probes pidfd support by running the three operations on the process itself, in the order open,
 * signal, wait. The first unexpected result ends the check with an error, which the cached wrapper
 * logs and turns into false.
 */
#include "pkg/sys/pidfd.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace hullbay::sys {

Result<void> CheckPidFD() {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (pidfd < 0) return Fail(faultset::Wrap(Error::Errno(errno), "failed to invoke pidfd_open"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pidfd};
  // Signal 0 delivers nothing and only checks that the signal could be sent.
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) < 0) {
    return Fail(faultset::Wrap(Error::Errno(errno), "failed to invoke pidfd_send_signal"));
  }
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  // A waitid that succeeds is a failure of the check too: err is then 0 and the message says
  // "<nil>".
  int err = r < 0 ? errno : 0;
  if (err == ECHILD) return Ok();
  std::string got = err ? Error::Errno(err).Text() : "<nil>";
  return Fail(Error::New(fmt::format("failed to invoke waitid with P_PIDFD: wanted error {}, but got {}",
                                     Error::Errno(ECHILD).Text(), got)));
}

bool SupportsPidFD() {
  static const bool supported = [] {
    auto r = CheckPidFD();
    if (!r) {
      log::G(Context()).WithError(r.error()).Error("failed to ensure the kernel supports pidfd");
      return false;
    }
    return true;
  }();
  return supported;
}

}  // namespace hullbay::sys
