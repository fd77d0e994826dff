#include "pkg/dialer/dialer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hullbay::dialer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kUnixPrefix = "unix://";
constexpr auto kRetryInterval = 10ms;
// Without a time-out, a full listen queue is retried this often (about a
// second) before the dial gives up.
constexpr int kMaxBacklogRetries = 100;

std::string_view SocketPath(std::string_view address) {
  if (address.size() > 6 && address.starts_with(kUnixPrefix)) address.remove_prefix(kUnixPrefix.size());
  return address;
}

Error ConnectError(std::string_view path, int err) {
  return faultset::Wrap(Error::Errno(err), fmt::format("dial unix {}: connect", path));
}

// One connection attempt. A full listen queue makes a non-blocking unix
// connect answer EAGAIN; the attempt is then repeated every 10 ms until it
// gets through, `limit` passes (when positive), the context ends, or, without
// a limit, kMaxBacklogRetries retries were made (the error is then EAGAIN).
// poll() cannot wait for room in a listen queue: an unconnected unix socket
// always reads as writable.
Result<sys::UniqueFd> DialOnce(const Context* ctx, std::string_view path, std::chrono::nanoseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(ConnectError(path, EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(faultset::Wrap(Error::Errno(errno), fmt::format("dial unix {}: socket", path)));
  auto deadline = Clock::now() + limit;
  for (int retries = 0;; retries++) {
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN) break;
    int e = errno;
    if (e != EAGAIN && e != EINPROGRESS && e != EALREADY) return Fail(ConnectError(path, e));
    if (limit.count() > 0) {
      if (Clock::now() >= deadline) return Fail(ConnectError(path, ETIMEDOUT));
    } else if (retries >= kMaxBacklogRetries) {
      return Fail(ConnectError(path, e));
    }
    if (ctx) {
      if (Error err = ctx->Sleep(kRetryInterval)) {
        if (faultset::IsDeadlineExceeded(err)) return Fail(ConnectError(path, ETIMEDOUT));
        return Fail(err);
      }
    } else {
      std::this_thread::sleep_for(kRetryInterval);
    }
  }
  // Callers get an ordinary blocking socket.
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Retries while the socket file is missing, until `timeout` (zero: a single
// attempt) or the context ends.
Result<sys::UniqueFd> Dial(const Context* ctx, std::string_view address, std::chrono::nanoseconds timeout) {
  std::string_view path = SocketPath(address);
  if (timeout.count() <= 0) return DialOnce(ctx, path, timeout);
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = deadline - Clock::now();
    if (left <= 0ns) break;
    auto r = DialOnce(ctx, path, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (r || !faultset::IsErrno(r.error(), ENOENT)) return r;
    auto pause = std::min<Clock::duration>(kRetryInterval, deadline - Clock::now());
    if (pause <= 0ns) break;
    if (ctx) {
      if (Error e = ctx->Sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(pause))) {
        // A deadline that passed is our time-out; a cancellation is the
        // caller's own error.
        if (faultset::IsDeadlineExceeded(e)) break;
        return Fail(e);
      }
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return Fail(Error::New(fmt::format("dial {}: timeout", address)));
}

}  // namespace

std::string DialAddress(std::string_view path) { return fmt::format("unix://{}", path); }

Result<sys::UniqueFd> ContextDialer(const Context& ctx, std::string_view address) {
  std::chrono::nanoseconds timeout{0};
  if (auto left = ctx.Remaining()) {
    timeout = *left;
    // A deadline already passed: nothing left to wait for.
    if (timeout.count() <= 0) return Fail(Error::New(fmt::format("dial {}: timeout", address)));
  }
  if (Error e = ctx.Err()) return Fail(e);
  return Dial(&ctx, address, timeout);
}

Result<sys::UniqueFd> TimeoutDialer(std::string_view address, std::chrono::nanoseconds timeout) {
  return Dial(nullptr, address, timeout);
}

}  // namespace hullbay::dialer
