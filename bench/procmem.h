// The memory figures of a process the benchmarks print, from
// /proc/<pid>/status.
#pragma once

#include <fstream>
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

}  // namespace hullbay::bench
