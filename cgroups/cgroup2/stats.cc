/*
 * Reads the control files of one cgroup v2 directory and fills a stats::Metrics message from them.
 * Stat asks for everything, while StatFiltered goes through the mask bits and calls the readers
 * for each group of files. The low-level readers turn a missing or unreadable value into zero or
 * an absent field, but an error other than a missing file in cpu.stat, memory.stat or
 * memory.events fails the whole call. Nothing is kept between calls except the list of huge page
 * sizes, which is read from sysfs once per process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "cgroups/cgroup2/internal.h"
#include "cgroups/cgroup2/stats/metrics.pb.h"
#include "cgroups/fileutil.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace hullbay::cgroups::cgroup2 {

namespace {

log::Entry L() { return log::G(Context()); }

// The largest uint64_t, reported where a file holds the word "max" instead of a number.
constexpr uint64_t kMax64 = 18446744073709551615ull;

}  // namespace

// Gives 0 alike for a file that is missing, empty, unreadable or not a number, so callers cannot
// tell these from a real zero. Only the parse failure is logged.
uint64_t getStatFileContentUint64(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  // One read is enough: the largest uint64_t has 20 digits, which with a newline takes 21 of the
  // 32 bytes.
  char buf[32];
  ssize_t n;
  // A signal can interrupt the read before any byte arrives, so EINTR alone is retried.
  do {
    n = ::read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  std::string_view text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  if (text == "max") return kMax64;
  Result<uint64_t> v = parseUint(text, 10, 64);
  if (!v) {
    L().Errorf("unable to parse {} as a uint from Cgroup file {}", gofmt::Quote(text), gofmt::Quote(path));
    return 0;
  }
  return *v;
}

// The first line whose first field equals the key decides the result: with the lines "a 1" and
// "max 7", the key "max" gives 7. A missing file, a missing key and a value that does not parse
// all give 0.
uint64_t getKVStatsFileContentUint64(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  if (!in.is_open()) return 0;
  uint64_t out = 0;
  bool found = false;
  Result<void> r = ForEachLine(in, [&](std::string_view line) -> Result<void> {
    // Later lines are passed over unparsed, so a repeated key keeps its first value.
    if (found) return Ok();
    std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0] != key) return Ok();
    found = true;
    Result<std::pair<std::string, uint64_t>> kv = parseKV(line);
    if (!kv) {
      L().WithError(kv.error()).Errorf("unable to parse {} as a uint from Cgroup file {}", gofmt::Quote(key),
                                       gofmt::Quote(path));
      return Ok();
    }
    out = kv->second;
    return Ok();
  });
  // Once the key was found its outcome is settled, so a read error further down the file is not
  // reported.
  if (!found && !r) {
    L().WithError(r.error()).Errorf("error reading Cgroup file {} for property {}", gofmt::Quote(path),
                                    gofmt::Quote(key));
  }
  return out;
}

// Parses into a local message and moves it to out at the very end, so on false the caller's
// message is unchanged. False covers a missing file, a read error and a malformed line. A file
// with neither a "some" nor a "full" line still returns true, with both fields unset.
bool getStatPSIFromFile(const std::string& path, stats::PSIStats* out) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  stats::PSIStats psi;
  // Set only for a malformed line, which lets the code after the loop tell that case from a read
  // error in r.
  Error line_err;
  Result<void> r = ForEachLine(in, [&](std::string_view line) -> Result<void> {
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) return Ok();
    stats::PSIData* data = nullptr;
    if (f[0] == "some") {
      data = psi.mutable_some();
    } else if (f[0] == "full") {
      data = psi.mutable_full();
    } else {
      return Ok();
    }
    // The mutable call has already marked the field as present. Clearing it makes a repeated line
    // replace the earlier one instead of merging with it.
    data->Clear();
    for (size_t i = 1; i < f.size(); i++) {
      size_t eq = f[i].find('=');
      if (eq == std::string_view::npos) {
        line_err = faultset::Errorf("invalid PSI data: {}", gofmt::Quote(f[i]));
        return Fail(line_err);
      }
      std::string_view key = f[i].substr(0, eq);
      // strtod needs a terminated string, which a view into the line does not provide.
      std::string value(f[i].substr(eq + 1));
      if (key == "avg10" || key == "avg60" || key == "avg300") {
        char* end = nullptr;
        // strtod does not reset errno, so a leftover ERANGE would make a good number look out of
        // range.
        errno = 0;
        double v = std::strtod(value.c_str(), &end);
        // The whole value has to be consumed: "1.5x" stops at the x and is refused. Empty text
        // needs its own test, because there end already equals the end of the string.
        if (value.empty() || end != value.c_str() + value.size() || errno == ERANGE) {
          line_err = faultset::Errorf("invalid {} PSI value: strconv.ParseFloat: parsing {}: invalid syntax", key,
                                      gofmt::Quote(value));
          return Fail(line_err);
        }
        if (key == "avg10") data->set_avg10(v);
        if (key == "avg60") data->set_avg60(v);
        if (key == "avg300") data->set_avg300(v);
      } else if (key == "total") {
        Result<uint64_t> v = ParseUint(value, 10, 64);
        // A leading minus is refused here whatever ParseUint makes of it, and v then holds no
        // error to wrap.
        if (!v || value.starts_with("-")) {
          line_err = v ? faultset::Errorf("invalid total PSI value: invalid syntax")
                       : faultset::Wrapf(v.error(), "invalid total PSI value");
          return Fail(line_err);
        }
        data->set_total(*v);
      }
    }
    return Ok();
  });
  if (line_err) {
    L().WithError(line_err).Errorf("failed to read file {}", path);
    return false;
  }
  if (!r) {
    // Linux answers a read of a pressure file with EOPNOTSUPP when pressure accounting is off, so
    // that case returns false without a log line.
    if (!faultset::IsErrno(r.error(), EOPNOTSUPP)) L().WithError(r.error()).Error("unable to parse PSI data");
    return false;
  }
  *out = std::move(psi);
  return true;
}

// Appends one entry per device line: "8:0 rbytes=1024 rios=4" gives major 8, minor 0, rbytes 1024,
// rios 4 and zero for the rest. An unreadable file adds nothing, and entries already appended stay
// when the list ends early.
void readIoStats(const std::string& dir, std::vector<stats::IOEntry>* out) {
  Result<std::string> text = ReadFile(pathutil::JoinAll(dir, "io.stat"));
  if (!text) return;
  std::string_view s = *text;
  size_t start = 0;
  // The last line sets start to size() + 1, which ends the loop. Text that ends in a newline
  // yields one more empty line, dropped below for having fewer than two parts.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? s.size() + 1 : nl + 1;
    std::vector<std::string_view> parts;
    size_t p = 0;
    // Splits at every single space, so two spaces in a row give an empty part, which has no '='
    // and is passed over later.
    while (true) {
      size_t sp = line.find(' ', p);
      parts.push_back(line.substr(p, sp == std::string_view::npos ? sp : sp - p));
      if (sp == std::string_view::npos) break;
      p = sp + 1;
    }
    if (parts.size() < 2) continue;
    size_t colon = parts[0].find(':');
    // The device must hold exactly one colon; any other line is skipped and reading goes on.
    if (colon == std::string_view::npos || parts[0].find(':', colon + 1) != std::string_view::npos) continue;
    Result<uint64_t> major = ParseUint(parts[0].substr(0, colon), 10, 64);
    Result<uint64_t> minor = ParseUint(parts[0].substr(colon + 1), 10, 64);
    // A device number that does not read ends the list here.
    if (!major || !minor || parts[0].starts_with("-") || parts[0].substr(colon + 1).starts_with("-")) return;
    stats::IOEntry e;
    e.set_major(*major);
    e.set_minor(*minor);
    for (size_t i = 1; i < parts.size(); i++) {
      size_t eq = parts[i].find('=');
      // A part without exactly one '=' is skipped on its own, and the rest of the line still
      // counts.
      if (eq == std::string_view::npos || parts[i].find('=', eq + 1) != std::string_view::npos) continue;
      std::string_view key = parts[i].substr(0, eq);
      std::string_view value = parts[i].substr(eq + 1);
      if (value.starts_with("-")) continue;
      Result<uint64_t> v = ParseUint(value, 10, 64);
      if (!v) continue;
      if (key == "rbytes") e.set_rbytes(*v);
      if (key == "wbytes") e.set_wbytes(*v);
      if (key == "rios") e.set_rios(*v);
      if (key == "wios") e.set_wios(*v);
    }
    out->push_back(std::move(e));
  }
}

// Takes lines of exactly three fields, a device and two key=value pairs, in either order of the
// pairs. Other lines are skipped, and an unreadable file adds nothing.
void rdmaStats(const std::string& path, std::vector<stats::RdmaEntry>* out) {
  Result<std::string> text = ReadFile(path);
  if (!text) return;
  std::string_view s = *text;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? s.size() + 1 : nl + 1;
    std::vector<std::string_view> f = Fields(line);
    if (f.size() != 3) continue;
    stats::RdmaEntry e;
    e.set_device(std::string(f[0]));
    for (size_t i = 1; i < 3; i++) {
      size_t eq = f[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = f[i].substr(0, eq);
      std::string_view value = f[i].substr(eq + 1);
      uint32_t v = 0;
      if (value == "max") {
        // The message fields are 32 bits wide, so "max" becomes the largest uint32_t here and not
        // kMax64.
        v = 4294967295u;
      } else if (Result<uint64_t> n = parseUint(value, 10, 32); n) {
        v = static_cast<uint32_t>(*n);
      } else {
        // The field stays at zero, but the entry for the device is still added.
        continue;
      }
      if (key == "hca_handle") e.set_hca_handles(v);
      if (key == "hca_object") e.set_hca_objects(v);
    }
    out->push_back(std::move(e));
  }
}

// Returns the sizes of all well-formed names in input order together with the first error met, so
// one bad name does not cost the others. Names without the "hugepages-" prefix are ignored and are
// no error.
std::pair<std::vector<std::string>, Error> getHugePageSizeFromFilenames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  Error first;
  for (const std::string& name : names) {
    if (!name.starts_with("hugepages-")) continue;
    std::string_view rest = std::string_view(name).substr(10);
    if (!rest.ends_with("kB")) {
      if (!first) first = faultset::Errorf("{}: invalid suffix (expected \"kB\")", name);
      continue;
    }
    std::string_view digits = rest.substr(0, rest.size() - 2);
    // The limit of 63 bits keeps the number within a signed 64-bit range, and signs are refused
    // separately.
    Result<uint64_t> n = ParseUint(digits, 10, 63);
    if (!n || digits.starts_with("-") || digits.starts_with("+")) {
      if (!first) {
        first = faultset::Errorf("{}: strconv.Atoi: parsing {}: invalid syntax", name, gofmt::Quote(digits));
      }
      continue;
    }
    // The number is in kB: 1048576 becomes "1GB", 2048 becomes "2MB" and 64 becomes "64KB".
    // StatFiltered builds file names such as hugetlb.2MB.max from this text, so its spelling
    // matters.
    if (*n >= 1048576) {
      out.push_back(fmt::format("{}GB", *n / 1048576));
    } else if (*n < 1024) {
      out.push_back(std::string(digits) + "KB");
    } else {
      out.push_back(fmt::format("{}MB", *n / 1024));
    }
  }
  return {out, first};
}

// Filled on the first call under the thread-safe initialization of a static local, then shared by
// all callers. The vector is never freed, so the reference stays valid even during exit. Without
// the sysfs directory the list is empty and stays so for the life of the process.
const std::vector<std::string>& hugePageSizes() {
  static const std::vector<std::string>& sizes = *[] {
    auto* out = new std::vector<std::string>();
    DIR* d = ::opendir("/sys/kernel/mm/hugepages");
    if (d == nullptr) return out;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    auto [sizes, err] = getHugePageSizeFromFilenames(names);
    // A malformed name is only warned about, and the sizes that did parse are still used.
    if (err) L().Warnf("hugePageSizes: {}", err.Text());
    *out = std::move(sizes);
    return out;
  }();
  return sizes;
}

namespace {

// A missing cpu.stat returns success with out untouched, before the pressure file is looked at.
// Other read or parse errors go up to the caller, whereas a failed pressure read just leaves psi
// unset.
Result<void> readCPUStats(const std::string& dir, stats::CPUStat* out) {
  std::map<std::string, uint64_t> kv;
  if (Result<void> r = readKVStatsFile(dir, "cpu.stat", &kv); !r) {
    if (faultset::IsErrno(r.error(), ENOENT)) return Ok();
    return r;
  }
  if (stats::PSIStats psi; getStatPSIFromFile(pathutil::JoinAll(dir, "cpu.pressure"), &psi)) {
    *out->mutable_psi() = std::move(psi);
  }
  // Testing before indexing makes an absent key read as 0 without inserting it into the map.
  auto v = [&](const char* k) { return kv.contains(k) ? kv[k] : 0; };
  out->set_usage_usec(v("usage_usec"));
  out->set_user_usec(v("user_usec"));
  out->set_system_usec(v("system_usec"));
  out->set_nr_periods(v("nr_periods"));
  out->set_nr_throttled(v("nr_throttled"));
  out->set_throttled_usec(v("throttled_usec"));
  out->set_nr_bursts(v("nr_bursts"));
  out->set_burst_usec(v("burst_usec"));
  return Ok();
}

// As with the CPU, a missing memory.stat ends the work early with success, so usage and limits are
// then not read either.
Result<void> readMemoryStats(const std::string& dir, stats::MemoryStat* out) {
  std::map<std::string, uint64_t> kv;
  if (Result<void> r = readKVStatsFile(dir, "memory.stat", &kv); !r) {
    if (faultset::IsErrno(r.error(), ENOENT)) return Ok();
    return r;
  }
  // Each of these files may be absent on its own and then counts as 0, while a limit of "max"
  // becomes kMax64.
  auto file = [&](const char* name) { return getStatFileContentUint64(pathutil::JoinAll(dir, name)); };
  out->set_usage(file("memory.current"));
  out->set_usage_limit(file("memory.max"));
  out->set_max_usage(file("memory.peak"));
  out->set_swap_usage(file("memory.swap.current"));
  out->set_swap_limit(file("memory.swap.max"));
  out->set_swap_max_usage(file("memory.swap.peak"));
  if (stats::PSIStats psi; getStatPSIFromFile(pathutil::JoinAll(dir, "memory.pressure"), &psi)) {
    *out->mutable_psi() = std::move(psi);
  }
  auto v = [&](const char* k) { return kv.contains(k) ? kv[k] : 0; };
  out->set_anon(v("anon"));
  out->set_file(v("file"));
  out->set_kernel_stack(v("kernel_stack"));
  out->set_slab(v("slab"));
  out->set_sock(v("sock"));
  out->set_shmem(v("shmem"));
  out->set_file_mapped(v("file_mapped"));
  out->set_file_dirty(v("file_dirty"));
  out->set_file_writeback(v("file_writeback"));
  out->set_anon_thp(v("anon_thp"));
  out->set_inactive_anon(v("inactive_anon"));
  out->set_active_anon(v("active_anon"));
  out->set_inactive_file(v("inactive_file"));
  out->set_active_file(v("active_file"));
  out->set_unevictable(v("unevictable"));
  out->set_slab_reclaimable(v("slab_reclaimable"));
  out->set_slab_unreclaimable(v("slab_unreclaimable"));
  out->set_pgfault(v("pgfault"));
  out->set_pgmajfault(v("pgmajfault"));
  out->set_workingset_refault(v("workingset_refault"));
  out->set_workingset_activate(v("workingset_activate"));
  out->set_workingset_nodereclaim(v("workingset_nodereclaim"));
  out->set_pgrefill(v("pgrefill"));
  out->set_pgscan(v("pgscan"));
  out->set_pgsteal(v("pgsteal"));
  out->set_pgactivate(v("pgactivate"));
  out->set_pgdeactivate(v("pgdeactivate"));
  out->set_pglazyfree(v("pglazyfree"));
  out->set_pglazyfreed(v("pglazyfreed"));
  out->set_thp_fault_alloc(v("thp_fault_alloc"));
  out->set_thp_collapse_alloc(v("thp_collapse_alloc"));
  return Ok();
}

// Null (absent) when the file is missing or empty.
Result<bool> readMemoryEvents(const std::string& dir, stats::MemoryEvents* out) {
  std::map<std::string, uint64_t> kv;
  if (Result<void> r = readKVStatsFile(dir, "memory.events", &kv); !r) {
    // A missing file falls through with an empty map, so it leaves by the same exit as an empty
    // file.
    if (!faultset::IsErrno(r.error(), ENOENT)) return Fail(r.error());
  }
  if (kv.empty()) return false;
  auto v = [&](const char* k) { return kv.contains(k) ? kv[k] : 0; };
  out->set_low(v("low"));
  out->set_high(v("high"));
  out->set_max(v("max"));
  out->set_oom(v("oom"));
  out->set_oom_kill(v("oom_kill"));
  out->set_oom_group_kill(v("oom_group_kill"));
  return true;
}

}  // namespace

Result<std::unique_ptr<stats::Metrics>> Manager::Stat() const { return StatFiltered(kStatAll); }

// A mask of 0 gives an empty message. The mutable calls mark a requested part as present even when
// its files are missing, so presence alone does not prove that a controller is enabled.
Result<std::unique_ptr<stats::Metrics>> Manager::StatFiltered(StatMask mask) const {
  auto m = std::make_unique<stats::Metrics>();
  const std::string& dir = path_;
  if (mask & kStatPids) {
    m->mutable_pids()->set_current(getStatFileContentUint64(pathutil::JoinAll(dir, "pids.current")));
    m->mutable_pids()->set_limit(getStatFileContentUint64(pathutil::JoinAll(dir, "pids.max")));
  }
  if (mask & kStatCPU) HB_CHECK(readCPUStats(dir, m->mutable_cpu()));
  if (mask & kStatMemory) HB_CHECK(readMemoryStats(dir, m->mutable_memory()));
  if (mask & kStatMemoryEvents) {
    // Filled outside the message first, since touching mutable_memory_events would mark the events
    // as present even when there are none.
    stats::MemoryEvents ev;
    if (HB_TRY(readMemoryEvents(dir, &ev))) *m->mutable_memory_events() = std::move(ev);
  }
  if (mask & kStatIO) {
    std::vector<stats::IOEntry> usage;
    readIoStats(dir, &usage);
    stats::IOStat* io = m->mutable_io();
    for (auto& e : usage) *io->add_usage() = std::move(e);
    stats::PSIStats psi;
    if (getStatPSIFromFile(pathutil::JoinAll(dir, "io.pressure"), &psi)) *io->mutable_psi() = std::move(psi);
  }
  if (mask & kStatRdma) {
    // The two lists are filled independently and either may skip lines, so match them by device
    // name and not by index.
    std::vector<stats::RdmaEntry> current, limit;
    rdmaStats(pathutil::JoinAll(dir, "rdma.current"), &current);
    rdmaStats(pathutil::JoinAll(dir, "rdma.max"), &limit);
    stats::RdmaStat* r = m->mutable_rdma();
    for (auto& e : current) *r->add_current() = std::move(e);
    for (auto& e : limit) *r->add_limit() = std::move(e);
  }
  if (mask & kStatHugetlb) {
    // Adds one entry per page size of the host, in list order, even if the cgroup has no hugetlb
    // files; the values are then 0.
    for (const std::string& size : hugePageSizes()) {
      stats::HugeTlbStat* h = m->add_hugetlb();
      h->set_max(getStatFileContentUint64(pathutil::JoinAll(dir, "hugetlb." + size + ".max")));
      h->set_current(getStatFileContentUint64(pathutil::JoinAll(dir, "hugetlb." + size + ".current")));
      // The failure count is the "max" line of the events file, not the limit read above.
      h->set_failcnt(getKVStatsFileContentUint64(pathutil::JoinAll(dir, "hugetlb." + size + ".events"), "max"));
      h->set_pagesize(size);
    }
  }
  return m;
}

}  // namespace hullbay::cgroups::cgroup2
