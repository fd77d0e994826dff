/*
 * Draws 64-bit values from the kernel's random source and reduces them to a bounded range without
 * bias. Intn goes through Int63n, which redraws until a value falls in the evenly divisible part.
 */
#include "internal/randutil/randutil.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hullbay::randutil {
namespace {

uint64_t Random64() {
  uint64_t v = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  while (got < sizeof v) {
    ssize_t r = ::getrandom(p + got, sizeof v - got, 0);
    // An interrupted call is retried, and a short read continues at p + got.
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "randutil: failed to read random bytes: errno %d\n", errno);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return v;
}

}  // namespace

int64_t Int63n(int64_t n) {
  if (n <= 0) {
    std::fprintf(stderr, "randutil: invalid argument to Int63n\n");
    std::abort();
  }
  // Rejection sampling: draws in the incomplete last block of size n would
  // make small results more likely.
  const uint64_t un = static_cast<uint64_t>(n);
  // For n = 10 the remainder is 5, so the top six values are redrawn. Less than half the range is
  // ever rejected.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % un);
  uint64_t v;
  do {
    v = Random64();
  } while (v >= limit);
  return static_cast<int64_t>(v % un);
}

int Intn(int n) {
  if (n <= 0) {
    std::fprintf(stderr, "randutil: invalid argument to Intn\n");
    std::abort();
  }
  return static_cast<int>(Int63n(n));
}

}  // namespace hullbay::randutil
