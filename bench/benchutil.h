// Small helpers the benchmarks share: the clock, shell commands, medians,
// whole files, fresh directories, the CPUs allowed, giving up, targets to
// extract into, timing ours against a peer, the /usr tree the archive and
// diff benches pack, and the three-layer image the image benches share.
#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/sys/fs.h"

namespace hullbay::bench {

// Seconds on the monotonic clock.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The CPUs this process may run on: its affinity mask, as `taskset` sets
// it (the host's online count only when the mask cannot be read).
inline long AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return ::sysconf(_SC_NPROCESSORS_ONLN);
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

// The whole of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty directory at d, whatever was there.
inline void FreshDir(const std::string& d) {
  (void)sys::RemoveAll(d);
  if (::mkdir(d.c_str(), 0755) != 0) Die("mkdir " + d);
}

// Directories to extract into, on a file system where nothing was just
// deleted: ext4 spends a large share of an extraction skipping inodes freed
// in the last minute, so a side that extracts right after a tree was
// removed pays for it and ratios swing from run to run. On a disk, `Next`
// gives a directory that never held anything and nothing is removed until
// `Clear`, after the timings; on a tmpfs (mounted here by `Tmpfs`, gone with
// the object), where removal costs the next side nothing, `Next` empties
// one directory.
class Targets {
 public:
  // Fresh directories under dir, on its file system.
  explicit Targets(std::string dir) : dir_(std::move(dir)) { FreshDir(dir_); }
  // A tmpfs of `size` (mount's size option) at dir.
  static Targets Tmpfs(const std::string& dir, const std::string& size) {
    Targets t(dir);
    Sh("mount -t tmpfs -o size=" + size + " hb-bench " + dir);
    t.tmpfs_ = true;
    return t;
  }
  Targets(Targets&& o) noexcept : dir_(std::move(o.dir_)), tmpfs_(o.tmpfs_), n_(o.n_) { o.dir_.clear(); }
  Targets(const Targets&) = delete;
  ~Targets() {
    if (dir_.empty()) return;
    Clear();
    if (tmpfs_) (void)std::system(("umount " + dir_).c_str());
    (void)sys::RemoveAll(dir_);
  }
  bool OnTmpfs() const { return tmpfs_; }
  const char* Where() const { return tmpfs_ ? "tmpfs" : "disk, fresh directories"; }
  std::string Next() {
    std::string d = dir_ + (tmpfs_ ? std::string("/t") : "/t" + std::to_string(n_++));
    if (tmpfs_) (void)sys::RemoveAll(d);
    if (::mkdir(d.c_str(), 0755) != 0) Die("mkdir " + d);
    return d;
  }
  // Removes every tree given out.
  void Clear() {
    for (int i = 0; i < n_; ++i) (void)sys::RemoveAll(dir_ + "/t" + std::to_string(i));
    (void)sys::RemoveAll(dir_ + "/t");
    n_ = 0;
  }

 private:
  std::string dir_;
  bool tmpfs_ = false;
  int n_ = 0;
};

// Medians of ours and of the peer's time, the two taken in turns.
struct Pair {
  double ours, theirs;
};

// Alternates the two, `rounds` rounds each.
inline Pair Compare(const std::function<double()>& ours, const std::function<double()>& theirs, int rounds = 3) {
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(ours());
    b.push_back(theirs());
  }
  return {Median(a), Median(b)};
}

inline void Report(const std::string& what, const std::string& peer, Pair p) {
  std::printf("%-58s ours %7.3f s   %-24s %7.3f s   ratio %.2fx\n", what.c_str(), p.ours, peer.c_str(), p.theirs,
              p.ours / p.theirs);
  std::fflush(stdout);
}

// The tree the archive and diff benches pack: whole directories of /usr
// first, then /usr/bin files while their bytes stay under `target`; the
// regular files' bytes go to *bytes.
inline std::vector<std::string> UsrSelection(int64_t target, int64_t* bytes) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  *bytes = 0;
  auto add_tree = [&](const std::string& top, bool budget) {
    if (!fs::exists(top)) return;
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    if (!budget) out.push_back(top);
    for (const auto& p : paths) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      int64_t size = S_ISREG(st.st_mode) ? st.st_size : 0;
      if (budget && *bytes + size > target) continue;
      out.push_back(p);
      *bytes += size;
    }
  };
  for (const char* top : {"/usr/include", "/usr/share/doc", "/usr/share/zoneinfo", "/usr/share/i18n",
                          "/usr/share/perl5", "/usr/lib/python3"}) {
    add_tree(top, false);
  }
  out.push_back("/usr/bin");
  add_tree("/usr/bin", true);
  return out;
}

// An OCI layout at `layout` holding `tag`: a three-layer image of
// busybox-static and thirds of the /usr selection (about `target` bytes of
// files); the files' bytes go to *bytes.
inline void MakeThreeLayerLayout(const std::string& work, const std::string& layout, const std::string& tag,
                                 int64_t target, int64_t* bytes) {
  auto sel = UsrSelection(target, bytes);
  std::vector<std::vector<std::string>> thirds(3);
  for (size_t i = 0; i < sel.size(); ++i) thirds[i * 3 / sel.size()].push_back(sel[i].substr(1));
  Sh("rm -rf " + layout + " && umoci init --layout " + layout + " && umoci new --image " + layout + ":" + tag);
  for (size_t i = 0; i < 3; ++i) {
    std::string list = work + "/list" + std::to_string(i), tar = work + "/l" + std::to_string(i) + ".tar";
    {
      std::ofstream out(list);
      for (const auto& p : thirds[i]) out << p << "\n";
    }
    Sh("tar -C / --numeric-owner --no-recursion -cf " + tar + " -T " + list);
    if (i == 0) Sh("tar -C / --numeric-owner -rf " + tar + " bin/busybox");
    Sh("umoci raw add-layer --image " + layout + ":" + tag + " " + tar);
    std::filesystem::remove(tar);
  }
}

// Copies UsrSelection(target) into the fresh directory `dir` (through the
// file list `dir`.list), keeping modes, owners and times; returns the
// number of entries and sets *bytes.
inline size_t MakeUsrTree(const std::string& dir, int64_t target, int64_t* bytes) {
  auto selection = UsrSelection(target, bytes);
  const std::string list = dir + ".list";
  if (FILE* f = std::fopen(list.c_str(), "w")) {
    for (const auto& p : selection) std::fprintf(f, "%s\n", p.c_str());
    std::fclose(f);
  } else {
    Die("write " + list);
  }
  FreshDir(dir);
  Sh("tar -cf - --no-recursion -T " + list + " 2>/dev/null | tar -C " + dir + " -xpf -");
  ::unlink(list.c_str());
  return selection.size();
}

}  // namespace hullbay::bench
