// The memory figures of a process the benchmarks print, from
// /proc/<pid>/status, and its CPU time.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace hullbay::bench {

struct Mem {
  long rss_kb = 0, anon_kb = 0, file_kb = 0, threads = 0;
  Mem& operator+=(const Mem& o) {
    rss_kb += o.rss_kb;
    anon_kb += o.anon_kb;
    file_kb += o.file_kb;
    threads += o.threads;
    return *this;
  }
};

inline Mem Memory(int pid) {
  Mem m;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string k;
    long v = 0;
    ss >> k >> v;
    if (k == "VmRSS:") m.rss_kb = v;
    if (k == "RssAnon:") m.anon_kb = v;
    if (k == "RssFile:") m.file_kb = v;
    if (k == "Threads:") m.threads = v;
  }
  return m;
}

// The proportional set size of a process (kB): its resident pages, each
// shared one divided by the number of processes mapping it, from
// /proc/<pid>/smaps_rollup. What a process costs the host beside its
// neighbours: a library page every process maps counts in each one's VmRSS
// in full, but in its PSS only by its share.
inline long PssKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string k;
    long v = 0;
    ss >> k >> v;
    if (k == "Pss:") return v;
  }
  return 0;
}

// The CPU time of a process so far (user and system, of every thread it
// ever had), in milliseconds: the clock ticks of /proc/<pid>/stat, so a
// single reading is good to 10 ms and only averages over many are finer.
inline double CpuMs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3..15: state ... utime (14) stime (15).
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace hullbay::bench
