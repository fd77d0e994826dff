// Reservations of test subnets between the test processes of one host.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pkg/sys/fd.h"

namespace hullbay::testutil {

// Holds the `count` /24s from `base` (an IPv4 network address in host
// order) for this process: one abstract unix socket bound per /24
// ("\0hullbay-test-subnet-A.B.C"), which the kernel frees when the
// descriptors close or the process ends, killed or not. Empty when another
// process holds one of them: tests running side by side then never pick
// the same addresses, whatever routes the host shows yet.
inline std::vector<sys::UniqueFd> ReserveSubnets(uint32_t base, int count) {
  std::vector<sys::UniqueFd> held;
  for (int i = 0; i < count; ++i) {
    const uint32_t net = base + static_cast<uint32_t>(i) * 256;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n = std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "hullbay-test-subnet-%u.%u.%u",
                                net >> 24, (net >> 16) & 0xff, (net >> 8) & 0xff);
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return {};
    held.push_back(std::move(fd));
  }
  return held;
}

}  // namespace hullbay::testutil
