// Small helpers the benchmarks share: the clock, shell commands, medians,
// fresh directories and giving up.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/sys/fs.h"

namespace hullbay::bench {

// Seconds on the monotonic clock.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Prints "<program>: what" and ends the benchmark.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Runs a shell command of the benchmark's own; a failure ends the run.
inline void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) Die("failed: " + cmd);
}

// Sh, timed in seconds.
inline double TimeSh(const std::string& cmd) {
  double t = Now();
  Sh(cmd);
  return Now() - t;
}

// The middle value (0 for none).
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An empty directory at d, whatever was there.
inline void FreshDir(const std::string& d) {
  (void)sys::RemoveAll(d);
  if (::mkdir(d.c_str(), 0755) != 0) Die("mkdir " + d);
}

}  // namespace hullbay::bench
