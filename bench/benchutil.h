// Small helpers the benchmarks share: the clock, shell commands, medians,
// whole files, fresh directories, the CPUs allowed, giving up, targets to
// extract into, timing ours against a peer (and interleaved rounds of
// several sides with wall and CPU time), the /usr tree the archive and diff
// benches pack, and the three-layer image the image benches share.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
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

// The standard output of a shell command of the benchmark's own, without
// its last newline; a failure ends the run.
inline std::string ShOut(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) Die("failed: " + cmd);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (::pclose(f) != 0) Die("failed: " + cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Directories to extract into, on a file system of the benchmark's own
// where nothing was deleted. On a shared disk others delete trees at any
// time (ext4 may skip inodes freed in the last minutes, at a cost to the
// side that allocates) and removing a 23,000-file tree costs seconds; so
// the disk's targets are on a fresh ext4 in a file on that disk (a loop
// device doing direct I/O, so that nothing is cached twice), where `Next`
// gives a directory that never held anything and nothing is removed: the
// file system goes with the object, and with the process if it ends first.
// On a tmpfs, where removal costs the next side nothing, `Next` empties one
// directory. Make the process's mounts its own first (PrivateMounts).
class Targets {
 public:
  // A fresh ext4 of `size` (truncate's size; sparse) at dir, its file
  // beside dir.
  static Targets Ext4(const std::string& dir, const std::string& size) {
    Targets t(dir, false);
    std::string img = dir + ".img";
    Sh("truncate -s " + size + " " + img +
       " && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard " + img);
    std::string dev = ShOut("losetup --direct-io=on -f --show " + img);
    // The device detaches when the file system is unmounted; the file's
    // blocks are freed then.
    Sh("mount " + dev + " " + dir + " && losetup -d " + dev);
    ::unlink(img.c_str());
    t.mounted_ = true;
    std::string dio = Slurp("/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/loop/dio");
    t.where_ = std::string("disk: a fresh ext4 on ") + (dio.rfind("1", 0) == 0 ? "a direct-I/O" : "a") +
               " loop device over a file in " + dir.substr(0, dir.rfind('/'));
    return t;
  }
  // A tmpfs of `size` (mount's size option) at dir.
  static Targets Tmpfs(const std::string& dir, const std::string& size) {
    Targets t(dir, true);
    Sh("mount -t tmpfs -o size=" + size + " hb-bench " + dir);
    t.mounted_ = true;
    t.where_ = "tmpfs";
    return t;
  }
  Targets(Targets&& o) noexcept
      : dir_(std::move(o.dir_)), where_(std::move(o.where_)), tmpfs_(o.tmpfs_), mounted_(o.mounted_), n_(o.n_) {
    o.dir_.clear();
  }
  Targets(const Targets&) = delete;
  ~Targets() {
    if (dir_.empty()) return;
    if (mounted_) (void)std::system(("umount " + dir_).c_str());
    (void)sys::RemoveAll(dir_);
  }
  bool OnTmpfs() const { return tmpfs_; }
  const char* Where() const { return where_.c_str(); }
  // The file system's root (a place for other files on it).
  const std::string& Dir() const { return dir_; }
  std::string Next() {
    std::string d = dir_ + (tmpfs_ ? std::string("/t") : "/t" + std::to_string(n_++));
    if (tmpfs_) (void)sys::RemoveAll(d);
    if (::mkdir(d.c_str(), 0755) != 0) Die("mkdir " + d);
    return d;
  }

 private:
  Targets(std::string dir, bool tmpfs) : dir_(std::move(dir)), tmpfs_(tmpfs) { FreshDir(dir_); }
  std::string dir_, where_;
  bool tmpfs_ = false, mounted_ = false;
  int n_ = 0;
};

// Makes the mounts of this process (and its children) its own, gone when
// it ends: a mount namespace of its own, nothing propagated out. Needs root.
inline void PrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die("a private mount namespace needs root");
  }
}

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

// CPU seconds (user and system) used so far by this process and by the
// children it has waited for.
inline double CpuSeconds() {
  double s = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    ::getrusage(who, &u);
    s += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return s;
}

// One timed run of a side: wall seconds and the CPU seconds spent meanwhile
// by the benchmark and the commands it waited for (time that other
// processes take from the cores shows in the wall time only; a core made
// slower by other tenants of the host shows in both).
struct Sample {
  double wall = 0, cpu = 0;
};

// Times f.
inline Sample Timed(const std::function<void()>& f) {
  double c = CpuSeconds(), t = Now();
  f();
  return {Now() - t, CpuSeconds() - c};
}

// Writes back the dirty pages of the file system holding path, so that the
// writeback of one side's files does not run in the next side's time.
inline void SyncFs(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  int r = ::syncfs(fd);
  ::close(fd);
  if (r != 0) Die("syncfs " + path);
}

// Share of a file's pages in the page cache.
inline double Resident(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  struct stat st {};
  double share = 1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      long page = ::sysconf(_SC_PAGESIZE);
      size_t pages = (static_cast<size_t>(st.st_size) + page - 1) / page, in = 0;
      std::vector<unsigned char> v(pages);
      if (::mincore(m, static_cast<size_t>(st.st_size), v.data()) == 0) {
        for (unsigned char c : v) in += c & 1;
        share = static_cast<double>(in) / static_cast<double>(pages);
      }
      ::munmap(m, static_cast<size_t>(st.st_size));
    }
  }
  ::close(fd);
  return share;
}

// Source files every side reads, kept in the page cache so that no side
// reads them from the disk: `Load` reads them in once, and `Warm` reads
// back whatever was evicted since (before a side, outside its time) and
// remembers the least share it found.
class Sources {
 public:
  void Add(const std::string& path) { paths_.push_back(path); }
  void Load() { Read(false); }
  void Warm() { Read(true); }
  // The least share of a source found in the page cache before a side.
  double Least() const { return least_; }
  // The source it was ("" for none missing).
  const std::string& LeastPath() const { return least_path_; }

 private:
  void Read(bool track) {
    for (const auto& p : paths_) {
      double r = Resident(p);
      if (track && r < least_) least_ = r, least_path_ = p;
      if (r >= 1) continue;
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Die("open " + p);
      std::vector<char> buf(1 << 20);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  std::vector<std::string> paths_;
  double least_ = 1;
  std::string least_path_;
};

// One side of interleaved rounds: runs once (its own preparation untimed)
// and gives its sample. `every` > 1 runs it only in every that-many-th
// round, for a slow peer.
struct Side {
  std::function<Sample()> run;
  int every = 1;
};

// `rounds` rounds of the sides: each round runs every side once, in the
// given order in even rounds and in the reverse order in odd ones (A B,
// B A, ...), so that no side always follows the same one. Gives the
// samples of each side, by round (a side skipped in a round has none there).
inline std::vector<std::vector<Sample>> Interleave(const std::vector<Side>& sides, int rounds) {
  std::vector<std::vector<Sample>> out(sides.size(), std::vector<Sample>(rounds, Sample{-1, -1}));
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < sides.size(); ++k) {
      size_t i = r % 2 == 0 ? k : sides.size() - 1 - k;
      if (r % sides[i].every == 0) out[i][r] = sides[i].run();
    }
  }
  return out;
}

// The median wall (or CPU) time of the samples a side has.
inline double MedianOf(const std::vector<Sample>& v, double Sample::*field) {
  std::vector<double> w;
  for (const auto& s : v) {
    if (s.wall >= 0) w.push_back(s.*field);
  }
  return Median(w);
}

// The load averages (1, 5 and 15 minutes), as /proc/loadavg gives them.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The mean of the values without the lowest and the highest quarter (one
// each of five): steadier than the median over a handful of rounds, and an
// outlier does not move it.
inline double MiddleMean(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t cut = v.size() / 4;
  double sum = 0;
  for (size_t i = cut; i < v.size() - cut; ++i) sum += v[i];
  return sum / static_cast<double>(v.size() - 2 * cut);
}

// A ratio a/b of two sides' samples over interleaved rounds. On a shared
// machine the speed of a core changes by up to half from one stretch of
// seconds to the next (other tenants of the host, not of this system:
// the CPU time of a single-threaded command changes with it), so the ratio
// comes from the rounds' own ratios, each taken between two runs close in
// time, rather than from medians taken at different times: their
// MiddleMean, with the least and greatest ratio of a round for the spread.
// The same for CPU times; beside them, each side's median wall and CPU
// seconds.
struct RoundsRatio {
  double a = 0, b = 0, cpu_a = 0, cpu_b = 0, ratio = 0, lo = 0, hi = 0, cpu = 0;
  int rounds = 0;
};

inline RoundsRatio Ratio(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  std::vector<double> wall, cpu;
  for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
    if (a[r].wall < 0 || b[r].wall <= 0) continue;
    wall.push_back(a[r].wall / b[r].wall);
    if (b[r].cpu > 0) cpu.push_back(a[r].cpu / b[r].cpu);
  }
  RoundsRatio q;
  q.a = MedianOf(a, &Sample::wall);
  q.b = MedianOf(b, &Sample::wall);
  q.cpu_a = MedianOf(a, &Sample::cpu);
  q.cpu_b = MedianOf(b, &Sample::cpu);
  q.ratio = MiddleMean(wall);
  q.cpu = MiddleMean(cpu);
  q.rounds = static_cast<int>(wall.size());
  if (!wall.empty()) {
    q.lo = *std::min_element(wall.begin(), wall.end());
    q.hi = *std::max_element(wall.begin(), wall.end());
  }
  return q;
}

// "1.23x  (rounds 1.10-1.31 of 5, cpu 2.05x)"
inline std::string RatioText(const RoundsRatio& q) {
  char b[128];
  std::snprintf(b, sizeof b, "%.2fx  (rounds %.2f-%.2f of %d, cpu %.2fx)", q.ratio, q.lo, q.hi, q.rounds, q.cpu);
  return b;
}

// Whether rows print every round's samples too (a bench's --samples).
inline bool& PrintSamples() {
  static bool on = false;
  return on;
}

// "    ours (wall/cpu s by round): 1.23/2.05 - 1.31/2.10" ("-" where the
// side skipped a round), when PrintSamples() is on.
inline void SamplesLine(const std::string& who, const std::vector<Sample>& v) {
  if (!PrintSamples()) return;
  std::string line = "    " + who + " (wall/cpu s by round):";
  for (const auto& s : v) {
    char b[48];
    if (s.wall < 0) {
      std::snprintf(b, sizeof b, " -");
    } else {
      std::snprintf(b, sizeof b, " %.2f/%.2f", s.wall, s.cpu);
    }
    line += b;
  }
  std::printf("%s\n", line.c_str());
}

// A row of ours against a peer over interleaved rounds: median wall (and
// CPU) seconds of each, and ours/theirs.
inline void ReportRounds(const std::string& what, const std::string& peer, const std::vector<Sample>& ours,
                         const std::vector<Sample>& theirs) {
  RoundsRatio q = Ratio(ours, theirs);
  std::printf("%-50s ours %6.3f s (cpu %5.2f)   %-18s %6.3f s (cpu %5.2f)   ratio %s\n", what.c_str(), q.a, q.cpu_a,
              peer.c_str(), q.b, q.cpu_b, RatioText(q).c_str());
  SamplesLine("ours", ours);
  SamplesLine(peer, theirs);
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
