// randutil: uniformly random integers from the system's secure random
// source, for jitter in retry delays.
//
// A failing random source is a programming-environment failure and aborts;
// so does n <= 0.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <cstdint>

namespace hullbay::randutil {

// Uniform in [0, n).
int64_t Int63n(int64_t n);
int Intn(int n);

}  // namespace hullbay::randutil
