// The fourteen built-in controllers.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "cgroups/cgroup1/internal.h"
#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "cgroups/fileutil.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::cgroups::cgroup1 {

// Builds, for each cgroup v1 hierarchy, an object that turns OCI resource settings into writes to
// kernel control files and reads counters back into a shared metrics message. Each object derives
// from one base that maps a cgroup path to a directory, and adds only the create, update, stat,
// freeze or event interfaces that its hierarchy supports. Create makes the directory before it
// writes settings, and in most of these classes Update simply runs Create again. The first failing
// read or write ends a call, and writes already made stay in force. The objects hold only constant
// paths and size lists, so the state lives in the kernel, and the factory functions at the end
// hand them out as shared pointers.
MemoryEvent OOMEvent() { return MemoryEvent{"memory.oom_control", ""}; }

namespace {

// One value as the whole content of a control file of `dir`.
Result<void> Write(const std::string& dir, std::string_view file, std::string_view value) {
  // One call carries one complete setting, so files that take one rule per write are fed by
  // calling this once per rule. RegisterMemoryEvent is the one writer here that bypasses it.
  return WriteFile(pathutil::JoinAll(dir, file), value, 0);
}

// What every controller has: its name and its root directory.
class Controller : public Subsystem, public Pather {
 public:
  // The name comes first and the hierarchy root second, the reverse of NewNamed's parameters. Both
  // are strings, so swapped arguments would still compile. With root "/sys/fs/cgroup" and name
  // "pids", root_ becomes "/sys/fs/cgroup/pids".
  Controller(std::string_view name, const std::string& hierarchy_root)
      : name_(name), root_(pathutil::JoinAll(hierarchy_root, name)) {}
  std::string Name() const override { return name_; }
  // The path is taken relative to this controller's root, so "/a/b" under pids gives
  // "/sys/fs/cgroup/pids/a/b". The same path therefore names a different directory in each
  // controller.
  std::string Path(const std::string& path) const override { return pathutil::JoinAll(root_, path); }

 protected:
  // Constant after construction.
  const std::string name_;
  const std::string root_;
};

// ---- systemd, perf_event: directories only ----

class NamedController final : public Controller {
 public:
  using Controller::Controller;
};

// Implements none of Creator, Updater and Stater, so callers get just a name and a path from it.
class PerfEventController final : public Controller {
 public:
  using Controller::Controller;
};

// ---- freezer ----

class FreezerControllerImpl final : public Controller, public FreezerController {
 public:
  using Controller::Controller;

  // Blocks the calling thread until the state reads back or the wait runs out; Thaw does the same.
  Result<void> Freeze(const std::string& path) const override { return WaitState(path, kFrozen); }
  Result<void> Thaw(const std::string& path) const override { return WaitState(path, kThawed); }
  // The kernel reports upper case with a trailing newline, so "FROZEN\n" comes back as "frozen".
  // An intermediate "freezing" is returned as it is, and WaitState relies on that to keep waiting.
  Result<std::string> State(const std::string& path) const override {
    std::string text = HB_TRY(ReadFile(pathutil::JoinAll(Path(path), "freezer.state")));
    std::string out(TrimSpace(text));
    // The unsigned char parameter matters: passing a negative char to tolower is undefined
    // behaviour.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }

 private:
  // The kernel moves to the target on its own time: write it again on every
  // pass until it reads back, for at most kFreezerWait.
  Result<void> WaitState(const std::string& path, std::string_view target) const {
    static constexpr auto kFreezerWait = std::chrono::seconds(10);
    // The kernel accepts the state names in upper case only, while State returns lower case. The
    // upper-case copy is for writing and the original target for comparing, so the target must be
    // lower case or the loop could never match.
    std::string upper(target);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // A steady clock keeps the wait at its full length when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + kFreezerWait;
    while (true) {
      HB_CHECK(Write(Path(path), "freezer.state", upper));
      std::string state = HB_TRY(State(path));
      if (state == target) return Ok();
      // The deadline is tested after the write and the comparison, so at least one full attempt is
      // made. A timeout does not undo the request: the last written target stays in freezer.state
      // and may still take effect later.
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(faultset::Errorf("cgroups: freezer did not reach state {}", gofmt::Quote(target)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// ---- pids ----

class PidsController final : public Controller, public Creator, public Updater, public Stater {
 public:
  using Controller::Controller;

  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    HB_CHECK(MkdirAll(Path(path)));
    // A limit of zero or below writes nothing. On Update, which runs this same code, such a value
    // leaves the previous pids.max in force instead of lifting it.
    if (r.pids && r.pids->limit > 0) {
      HB_CHECK(Write(Path(path), "pids.max", std::to_string(r.pids->limit)));
    }
    return Ok();
  }
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    return Create(path, r);
  }
  Result<void> Stat(const std::string& path, stats::Metrics* m) const override {
    // Both files are read before the message is touched, so a failed read adds no half-filled pids
    // entry.
    uint64_t current = HB_TRY(readUint(pathutil::JoinAll(Path(path), "pids.current")));
    uint64_t max = HB_TRY(readUint(pathutil::JoinAll(Path(path), "pids.max")));
    m->mutable_pids()->set_current(current);
    m->mutable_pids()->set_limit(max);
    return Ok();
  }
};

// ---- net_cls, net_prio ----

class NetClsController final : public Controller, public Creator, public Updater {
 public:
  using Controller::Controller;

  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    HB_CHECK(MkdirAll(Path(path)));
    // Class 0 means "no class" to the kernel and is treated like an absent one. An Update carrying
    // 0 therefore does not clear a class set earlier.
    if (r.network && r.network->class_id && *r.network->class_id != 0) {
      HB_CHECK(Write(Path(path), "net_cls.classid", std::to_string(*r.network->class_id)));
    }
    return Ok();
  }
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    return Create(path, r);
  }
};

// Has no Updater, so priorities are applied when the cgroup is created and not through an update.
class NetPrioController final : public Controller, public Creator {
 public:
  using Controller::Controller;

  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    HB_CHECK(MkdirAll(Path(path)));
    if (r.network) {
      // The kernel takes one interface per write, as in "eth0 5", hence a write for each entry. If
      // one is refused, the entries before it stay applied.
      for (const auto& p : r.network->priorities) {
        HB_CHECK(Write(Path(path), "net_prio.ifpriomap", fmt::format("{} {}", p.name, p.priority)));
      }
    }
    return Ok();
  }
};

// ---- cpuset ----

class CpusetController final : public Controller, public Creator, public Updater {
 public:
  using Controller::Controller;

  // The order is what makes this work: parents are filled first, then this level inherits from its
  // parent, and only then do the requested values replace the inherited ones. A child's CPUs and
  // memory nodes must be a subset of its parent's, so writing them under an empty parent would be
  // refused.
  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    std::string dir = Path(path);
    HB_CHECK(EnsureParent(dir, root_));
    HB_CHECK(MkdirAll(dir));
    // After a full EnsureParent this finds both files filled and writes nothing. It does the work
    // when EnsureParent returned early because no relative path to the parent could be formed.
    HB_CHECK(CopyIfNeeded(dir, pathutil::Dir(dir)));
    if (r.cpu) {
      // An empty string means "not requested", so the inherited or earlier value stays.
      if (!r.cpu->cpus.empty()) HB_CHECK(Write(dir, "cpuset.cpus", r.cpu->cpus));
      if (!r.cpu->mems.empty()) HB_CHECK(Write(dir, "cpuset.mems", r.cpu->mems));
    }
    return Ok();
  }
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    return Create(path, r);
  }

 private:
  // A path cleaned lexically; a relative one as if rooted at "/".
  static std::string CleanPath(const std::string& p) {
    // Kept apart because lexical cleaning would otherwise turn an empty path into ".".
    if (p.empty()) return "";
    std::string cleaned = pathutil::Clean(p);
    if (!pathutil::IsAbs(cleaned)) {
      // Rooting the path before cleaning it drops leading ".." elements: "../a" becomes "/../a",
      // then "/a", and is returned as "a".
      cleaned = pathutil::Clean("/" + cleaned);
      Result<std::string> rel = pathutil::Rel("/", cleaned);
      return rel ? *rel : cleaned;
    }
    return cleaned;
  }

  // A new cpuset group has no CPUs and no memory nodes, and the kernel refuses
  // processes in it: fill every new level from its parent, from the first
  // level below the root down, before anything else is written.
  Result<void> EnsureParent(const std::string& current, const std::string& root) const {
    // Recursion climbs to the root and the work happens on the way back. For root R and current
    // R/a/b, the call for R/a runs first, creates it and copies from R; then R/a/b is created and
    // copies from R/a. Copying in the other order would hand empty values down.
    std::string parent = pathutil::Dir(current);
    if (!pathutil::Rel(root, parent)) return Ok();
    // The parent of "/" is "/" itself, so getting here means the climb passed the top without
    // meeting the root. This check also ends the recursion. Calling Create with the controller's
    // own root ends here too, since the climb starts above it.
    if (parent == current) return Fail(Error::New("cpuset: cgroup parent path outside cgroup root"));
    if (CleanPath(parent) != root) HB_CHECK(EnsureParent(parent, root));
    HB_CHECK(MkdirAll(current));
    return CopyIfNeeded(current, parent);
  }

  // "cpuset.cpus" and "cpuset.mems" of `dir`; a missing file reads as empty.
  static Result<std::pair<std::string, std::string>> GetValues(const std::string& dir) {
    // Only ENOENT is turned into an empty value; other errors, such as a permission failure, are
    // passed on so that they are not mistaken for an unfilled group.
    auto read = [&](const char* file) -> Result<std::string> {
      Result<std::string> v = ReadFile(pathutil::JoinAll(dir, file));
      if (!v && faultset::IsErrno(v.error(), ENOENT)) return std::string();
      return v;
    };
    std::string cpus = HB_TRY(read("cpuset.cpus"));
    std::string mems = HB_TRY(read("cpuset.mems"));
    return std::make_pair(std::move(cpus), std::move(mems));
  }

  // An unset cpuset file reads as a lone newline, so newlines are stripped from both ends before
  // the test. Spaces are not stripped and would count as content.
  static bool IsEmpty(std::string_view v) {
    while (!v.empty() && v.front() == '\n') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    return v.empty();
  }

  // The two files are judged separately: a group with "0-3" in cpuset.cpus and nothing in
  // cpuset.mems gets only the memory nodes. A value already present is never overwritten, which
  // makes repeated calls from Create, Update and EnsureParent harmless to earlier settings.
  static Result<void> CopyIfNeeded(const std::string& current, const std::string& parent) {
    auto [parent_cpus, parent_mems] = HB_TRY(GetValues(parent));
    auto [current_cpus, current_mems] = HB_TRY(GetValues(current));
    if (IsEmpty(current_cpus)) HB_CHECK(Write(current, "cpuset.cpus", parent_cpus));
    if (IsEmpty(current_mems)) HB_CHECK(Write(current, "cpuset.mems", parent_mems));
    return Ok();
  }
};

// ---- cpu, cpuacct ----

class CpuController final : public Controller, public Creator, public Updater, public Stater {
 public:
  using Controller::Controller;

  // Each optional field is written when it is present, even if its value is zero; an absent one
  // leaves the kernel's current value. That is what lets Update reuse this for partial changes.
  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    std::string dir = Path(path);
    HB_CHECK(MkdirAll(dir));
    if (!r.cpu) return Ok();
    const oci::LinuxCPU& c = *r.cpu;
    // The period goes before the runtime because the kernel refuses a realtime runtime longer than
    // the period in force. Going from period 100000 to period 1000000 with runtime 500000 works in
    // this order, but the runtime would be rejected if written first.
    if (c.realtime_period) HB_CHECK(Write(dir, "cpu.rt_period_us", std::to_string(*c.realtime_period)));
    if (c.realtime_runtime) HB_CHECK(Write(dir, "cpu.rt_runtime_us", std::to_string(*c.realtime_runtime)));
    if (c.shares) HB_CHECK(Write(dir, "cpu.shares", std::to_string(*c.shares)));
    // The quota is counted against this period: period 100000 with quota 50000 allows half a CPU,
    // and quota -1 means no limit.
    if (c.period) HB_CHECK(Write(dir, "cpu.cfs_period_us", std::to_string(*c.period)));
    if (c.quota) HB_CHECK(Write(dir, "cpu.cfs_quota_us", std::to_string(*c.quota)));
    return Ok();
  }
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    return Create(path, r);
  }
  Result<void> Stat(const std::string& path, stats::Metrics* m) const override {
    // Filled in the same cpu submessage that CpuacctController uses for usage; neither clears what
    // the other has stored. It is created before the file is opened, so it exists even if the read
    // fails.
    stats::Throttle* t = m->mutable_cpu()->mutable_throttling();
    return ForEachFileLine(pathutil::JoinAll(Path(path), "cpu.stat"), [&](std::string_view line) -> Result<void> {
      auto [key, v] = HB_TRY(parseKV(line));
      // Keys other than these three are skipped, so extra lines from a newer kernel do no harm as
      // long as they parse as key and value.
      if (key == "nr_periods") {
        t->set_periods(v);
      } else if (key == "nr_throttled") {
        t->set_throttled_periods(v);
      } else if (key == "throttled_time") {
        t->set_throttled_time(v);
      }
      return Ok();
    });
  }
};

// Implements no Creator, so this class never makes its directory; it must exist before Stat is
// called.
class CpuacctController final : public Controller, public Stater {
 public:
  using Controller::Controller;

  // All three files are read before the message is changed, so an error leaves the usage part
  // untouched.
  Result<void> Stat(const std::string& path, stats::Metrics* m) const override {
    std::string dir = Path(path);
    auto [user, kernel] = HB_TRY(UserAndKernel(dir));
    uint64_t total = HB_TRY(readUint(pathutil::JoinAll(dir, "cpuacct.usage")));
    std::vector<uint64_t> per_cpu = HB_TRY(PerCpu(dir));
    stats::CPUUsage* u = m->mutable_cpu()->mutable_usage();
    u->set_total(total);
    u->set_kernel(kernel);
    u->set_user(user);
    // Assign replaces the list, so a second Stat into the same message does not append the CPUs
    // twice.
    u->mutable_per_cpu()->Assign(per_cpu.begin(), per_cpu.end());
    return Ok();
  }

 private:
  // Clock ticks (100 per second) to nanoseconds. Multiplying by 10^9 before
  // dividing by 100 wraps past 1.8×10^10 ticks (a few CPU-years); the same
  // value without the intermediate product does not.
  static constexpr uint64_t kNanosPerTick = 1'000'000'000 / 100;

  // Returns user time first and system time second, both in nanoseconds; Stat unpacks them in that
  // order. For example, "user 250" becomes 250 × 10,000,000 = 2,500,000,000 ns, or 2.5 seconds.
  static Result<std::pair<uint64_t, uint64_t>> UserAndKernel(const std::string& dir) {
    std::string file = pathutil::JoinAll(dir, "cpuacct.stat");
    std::map<std::string, uint64_t> values;
    HB_CHECK(ForEachFileLine(file, [&](std::string_view line) -> Result<void> {
      auto [key, v] = HB_TRY(parseKV(line));
      values[key] = v;
      return Ok();
    }));
    // Checked explicitly because the map's operator[] below would silently turn a missing key into
    // zero CPU time.
    for (const char* key : {"user", "system"}) {
      if (!values.contains(key)) {
        return Fail(faultset::Errorf("expected field {} but not found in {}", gofmt::Quote(key), gofmt::Quote(file)));
      }
    }
    return std::make_pair(values["user"] * kNanosPerTick, values["system"] * kNanosPerTick);
  }

  static Result<std::vector<uint64_t>> PerCpu(const std::string& dir) {
    std::string text = HB_TRY(ReadFile(pathutil::JoinAll(dir, "cpuacct.usage_percpu")));
    std::vector<uint64_t> out;
    // One number per CPU in file order, so the position in the list is the CPU index. Splitting
    // into fields also drops the trailing blank and newline, and one bad number fails the whole
    // read.
    for (std::string_view f : Fields(text)) out.push_back(HB_TRY(ParseUint(f, 10, 64)));
    return out;
  }
};

// ---- memory ----

class MemoryController final : public Controller,
                               public Creator,
                               public Updater,
                               public Stater,
                               public MemoryEventController {
 public:
  using Controller::Controller;

  // The directory is made even when there are no memory settings, so the cgroup exists for
  // processes and for Stat.
  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    HB_CHECK(MkdirAll(Path(path)));
    if (!r.memory) return Ok();
    return Set(path, Settings(*r.memory));
  }

  // Unlike Create, this does not make the directory, and without a memory section it touches
  // nothing.
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    if (!r.memory) return Ok();
    const oci::LinuxMemory& mem = *r.memory;
    std::vector<Setting> settings = Settings(mem);
    if (mem.limit && *mem.limit > 0 && mem.swap && *mem.swap > 0) {
      // Raising the limit above the current one while memsw is below it is
      // refused by the kernel: order the writes so each one is valid.
      uint64_t current = HB_TRY(readUint(pathutil::JoinAll(Path(path), "memory.limit_in_bytes")));
      if (current < static_cast<uint64_t>(*mem.swap)) std::swap(settings[0], settings[1]);
    }
    return Set(path, settings);
  }

  // Fills the message step by step from memory.stat, then memory.oom_control, then the four groups
  // of counter files. An error part way leaves the earlier parts filled in, so the message should
  // be used only after success.
  Result<void> Stat(const std::string& path, stats::Metrics* m) const override {
    std::string dir = Path(path);
    std::string stat_file = pathutil::JoinAll(dir, "memory.stat");
    std::ifstream stat_in(stat_file);
    if (!stat_in.is_open()) return Fail(Error::PathError("open", stat_file, errno));
    stats::MemoryStat* mem = m->mutable_memory();
    mem->mutable_usage();
    mem->mutable_swap();
    mem->mutable_kernel();
    mem->mutable_kernel_tcp();
    std::map<std::string, uint64_t> raw = HB_TRY(ParseStats(stat_in));
    // Kernels differ in which keys they print, so a missing one reads as 0. The caller cannot tell
    // that from a real zero.
    auto v = [&](const char* key) -> uint64_t {
      auto it = raw.find(key);
      return it == raw.end() ? 0 : it->second;
    };
    mem->set_cache(v("cache"));
    mem->set_rss(v("rss"));
    mem->set_rss_huge(v("rss_huge"));
    mem->set_mapped_file(v("mapped_file"));
    mem->set_dirty(v("dirty"));
    mem->set_writeback(v("writeback"));
    mem->set_pg_pg_in(v("pgpgin"));
    mem->set_pg_pg_out(v("pgpgout"));
    mem->set_pg_fault(v("pgfault"));
    mem->set_pg_maj_fault(v("pgmajfault"));
    mem->set_inactive_anon(v("inactive_anon"));
    mem->set_active_anon(v("active_anon"));
    mem->set_inactive_file(v("inactive_file"));
    mem->set_active_file(v("active_file"));
    mem->set_unevictable(v("unevictable"));
    mem->set_hierarchical_memory_limit(v("hierarchical_memory_limit"));
    // The kernel's memsw figure is memory plus swap together, not swap alone, despite the name of
    // the field it goes into.
    mem->set_hierarchical_swap_limit(v("hierarchical_memsw_limit"));
    mem->set_total_cache(v("total_cache"));
    mem->set_total_rss(v("total_rss"));
    mem->set_total_rss_huge(v("total_rss_huge"));
    mem->set_total_mapped_file(v("total_mapped_file"));
    mem->set_total_dirty(v("total_dirty"));
    mem->set_total_writeback(v("total_writeback"));
    mem->set_total_pg_pg_in(v("total_pgpgin"));
    mem->set_total_pg_pg_out(v("total_pgpgout"));
    mem->set_total_pg_fault(v("total_pgfault"));
    mem->set_total_pg_maj_fault(v("total_pgmajfault"));
    mem->set_total_inactive_anon(v("total_inactive_anon"));
    mem->set_total_active_anon(v("total_active_anon"));
    mem->set_total_inactive_file(v("total_inactive_file"));
    mem->set_total_active_file(v("total_active_file"));
    mem->set_total_unevictable(v("total_unevictable"));

    std::string oom_file = pathutil::JoinAll(dir, "memory.oom_control");
    std::ifstream oom_in(oom_file);
    if (!oom_in.is_open()) return Fail(Error::PathError("open", oom_file, errno));
    stats::MemoryOomControl* oom = m->mutable_memory_oom_control();
    std::map<std::string, uint64_t> oom_raw = HB_TRY(ParseStats(oom_in));
    // An absent key reads as 0 here too; "oom_kill", for instance, is not printed by older
    // kernels.
    auto o = [&](const char* key) -> uint64_t {
      auto it = oom_raw.find(key);
      return it == oom_raw.end() ? 0 : it->second;
    };
    oom->set_oom_kill_disable(o("oom_kill_disable"));
    oom->set_under_oom(o("under_oom"));
    oom->set_oom_kill(o("oom_kill"));

    struct Entry {
      const char* module;
      stats::MemoryEntry* entry;
    };
    // The empty module name stands for plain memory. "" gives "memory.usage_in_bytes", while
    // "kmem.tcp" gives "memory.kmem.tcp.usage_in_bytes". All four groups are required: a failed
    // read in one of them fails the whole Stat.
    for (const Entry& e : {Entry{"", mem->mutable_usage()}, Entry{"memsw", mem->mutable_swap()},
                           Entry{"kmem", mem->mutable_kernel()}, Entry{"kmem.tcp", mem->mutable_kernel_tcp()}}) {
      auto file = [&](const char* counter) {
        std::string name = "memory.";
        if (*e.module) name.append(e.module).append(".");
        name.append(counter);
        return pathutil::JoinAll(dir, name);
      };
      e.entry->set_usage(HB_TRY(readUint(file("usage_in_bytes"))));
      e.entry->set_max(HB_TRY(readUint(file("max_usage_in_bytes"))));
      e.entry->set_failcnt(HB_TRY(readUint(file("failcnt"))));
      e.entry->set_limit(HB_TRY(readUint(file("limit_in_bytes"))));
    }
    return Ok();
  }

  Result<sys::UniqueFd> RegisterMemoryEvent(const std::string& path, const MemoryEvent& event) const override {
    std::string dir = Path(path);
    int efd = ::eventfd(0, EFD_CLOEXEC);
    if (efd < 0) return Fail(Error::PathError("eventfd", dir, errno));
    sys::UniqueFd event_fd(efd);
    std::string event_file = pathutil::JoinAll(dir, event.event_file);
    // Both descriptors must still be open during the write below, since the kernel looks the
    // numbers up in the writing process. This one is closed on return; the registration does not
    // need it afterwards.
    sys::UniqueFd file_fd(::open(event_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_fd) return Fail(Error::PathError("open", event_file, errno));
    HB_CHECK(WriteFile(pathutil::JoinAll(dir, "cgroup.event_control"),
                       fmt::format("{} {} {}", event_fd.Get(), file_fd.Get(), event.arg), 0700));
    return event_fd;
  }

 private:
  struct Setting {
    const char* name;
    // Empty means "do not write this file", which differs from 0 and from -1, the kernel's value
    // for no limit.
    std::optional<int64_t> value;
  };

  static std::vector<Setting> Settings(const oci::LinuxMemory& m) {
    std::optional<int64_t> oom;
    // An explicit false becomes 0 and is written, which turns the OOM killer back on; only an
    // absent field leaves the file alone.
    if (m.disable_oom_killer) oom = *m.disable_oom_killer ? 1 : 0;
    std::optional<int64_t> swappiness;
    if (m.swappiness) swappiness = static_cast<int64_t>(*m.swappiness);
    return {
        {"limit_in_bytes", m.limit},
        {"soft_limit_in_bytes", m.reservation},
        {"memsw.limit_in_bytes", m.swap},
        {"kmem.limit_in_bytes", m.kernel},
        {"kmem.tcp.limit_in_bytes", m.kernel_tcp},
        {"oom_control", oom},
        {"swappiness", swappiness},
    };
  }

  // Stops at the first refused write, leaving the earlier settings applied. An entry named
  // "swappiness" goes to "memory.swappiness".
  Result<void> Set(const std::string& path, const std::vector<Setting>& settings) const {
    for (const Setting& s : settings) {
      if (!s.value) continue;
      HB_CHECK(Write(Path(path), std::string("memory.") + s.name, std::to_string(*s.value)));
    }
    return Ok();
  }

  // Key-value lines; the first bad one fails with "<index>: <error>".
  static Result<std::map<std::string, uint64_t>> ParseStats(std::istream& in) {
    std::map<std::string, uint64_t> out;
    // Counts from zero and rises only after a line has parsed, so an error on the third line is
    // reported with index 2.
    int line_no = 0;
    HB_CHECK(ForEachLine(in, [&](std::string_view line) -> Result<void> {
      Result<std::pair<std::string, uint64_t>> kv = parseKV(line);
      if (!kv) return Fail(faultset::Wrapf(kv.error(), "{}", line_no));
      // If a key occurs twice, the later line wins.
      out[kv->first] = kv->second;
      line_no++;
      return Ok();
    }));
    return out;
  }
};

// ---- blkio ----

class BlkioController final : public Controller, public Creator, public Updater, public Stater {
 public:
  // Takes the proc root as well, because the blkio files identify disks only by number and
  // GetDevices needs the partitions table to name them.
  BlkioController(std::string_view name, const std::string& hierarchy_root, std::string proc_root)
      : Controller(name, hierarchy_root), proc_root_(std::move(proc_root)) {}

  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    std::string dir = Path(path);
    HB_CHECK(MkdirAll(dir));
    if (!r.block_io) return Ok();
    const oci::LinuxBlockIO& b = *r.block_io;
    // Builds the kernel's per-device form: major 8, minor 0 and value 1048576 give "8:0 1048576".
    auto device = [&](int64_t major, int64_t minor, uint64_t value) {
      return fmt::format("{}:{} {}", major, minor, value);
    };
    if (b.weight) HB_CHECK(Write(dir, "blkio.weight", std::to_string(*b.weight)));
    if (b.leaf_weight) HB_CHECK(Write(dir, "blkio.leaf_weight", std::to_string(*b.leaf_weight)));
    // Weight and leaf weight are independent, so one device entry can cause zero, one or two
    // writes.
    for (const auto& wd : b.weight_device) {
      if (wd.weight) HB_CHECK(Write(dir, "blkio.weight_device", device(wd.major, wd.minor, *wd.weight)));
      if (wd.leaf_weight) {
        HB_CHECK(Write(dir, "blkio.leaf_weight_device", device(wd.major, wd.minor, *wd.leaf_weight)));
      }
    }
    struct Throttle {
      const char* file;
      const std::vector<oci::LinuxThrottleDevice>* list;
    };
    for (const Throttle& t : {Throttle{"blkio.throttle.read_bps_device", &b.throttle_read_bps_device},
                              Throttle{"blkio.throttle.read_iops_device", &b.throttle_read_iops_device},
                              Throttle{"blkio.throttle.write_bps_device", &b.throttle_write_bps_device},
                              Throttle{"blkio.throttle.write_iops_device", &b.throttle_write_iops_device}}) {
      // One write per device, as each write to these files sets a single device's rate. Devices
      // not in the list keep the limits they had.
      for (const auto& d : *t.list) HB_CHECK(Write(dir, t.file, device(d.major, d.minor, d.rate)));
    }
    return Ok();
  }
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    return Create(path, r);
  }

  Result<void> Stat(const std::string& path, stats::Metrics* m) const override {
    stats::BlkIOStat* b = m->mutable_blkio();
    std::map<std::pair<uint64_t, uint64_t>, std::string> devices = HB_TRY(GetDevices());
    std::string dir = Path(path);
    size_t total = 0;
    // This single file decides whether the recursive set is read at all. Once it exists the other
    // seven are expected as well, and a failed read of one fails the Stat.
    if (HB_TRY(Exists(pathutil::JoinAll(dir, "blkio.io_serviced_recursive")))) {
      struct Source {
        const char* name;
        google::protobuf::RepeatedPtrField<stats::BlkIOEntry>* list;
      };
      for (const Source& s : {Source{"sectors_recursive", b->mutable_sectors_recursive()},
                              Source{"io_service_bytes_recursive", b->mutable_io_service_bytes_recursive()},
                              Source{"io_serviced_recursive", b->mutable_io_serviced_recursive()},
                              Source{"io_queued_recursive", b->mutable_io_queued_recursive()},
                              Source{"io_service_time_recursive", b->mutable_io_service_time_recursive()},
                              Source{"io_wait_time_recursive", b->mutable_io_wait_time_recursive()},
                              Source{"io_merged_recursive", b->mutable_io_merged_recursive()},
                              Source{"time_recursive", b->mutable_io_time_recursive()}}) {
        HB_CHECK(ReadEntry(devices, path, s.name, s.list));
        // Adds up entries, not their values. ReadEntry stores nothing for a bare "Total 0" line,
        // so recursive files holding only that still give 0 and lead to the throttle files below.
        total += static_cast<size_t>(s.list->size());
      }
    }
    if (total == 0) {
      // The recursive files are missing or empty without a proportional I/O
      // scheduler: the throttle files count the same I/O.
      HB_CHECK(ReadEntry(devices, path, "throttle.io_serviced", b->mutable_io_serviced_recursive()));
      HB_CHECK(ReadEntry(devices, path, "throttle.io_service_bytes", b->mutable_io_service_bytes_recursive()));
    }
    return Ok();
  }

 private:
  // (major, minor) to "/dev/<name>" from the partitions table.
  Result<std::map<std::pair<uint64_t, uint64_t>, std::string>> GetDevices() const {
    std::map<std::pair<uint64_t, uint64_t>, std::string> out;
    int index = 0;
    HB_CHECK(ForEachFileLine(pathutil::JoinAll(proc_root_, "partitions"), [&](std::string_view line) -> Result<void> {
      // The counter rises on skipped lines too, so exactly the first two are dropped.
      if (index++ < 2) return Ok();  // the header and the blank line after it
      std::vector<std::string_view> f = Fields(line);
      // A line of another shape names no device.
      if (f.size() < 4) return Ok();
      uint64_t major = HB_TRY(ParseUint(f[0], 10, 64));
      uint64_t minor = HB_TRY(ParseUint(f[1], 10, 64));
      // A line "8 0 488386584 sda" maps (8, 0) to "/dev/sda"; the third column, the size, is not
      // used. If a number pair occurs twice, the first name is kept.
      out.try_emplace({major, minor}, pathutil::JoinAll("/dev", f[3]));
      return Ok();
    }));
    return out;
  }

  // Appends one entry per device line and never clears the list, so calling it twice on the same
  // list adds up the entries of both files.
  Result<void> ReadEntry(const std::map<std::pair<uint64_t, uint64_t>, std::string>& devices,
                         const std::string& path, const char* name,
                         google::protobuf::RepeatedPtrField<stats::BlkIOEntry>* list) const {
    std::string file = pathutil::JoinAll(Path(path), std::string("blkio.") + name);
    return ForEachFileLine(file, [&](std::string_view line) -> Result<void> {
      // Fields split at runs of blanks and colons: "8:0 Read 4096".
      std::vector<std::string_view> f;
      size_t i = 0;
      auto sep = [](char c) { return c == ' ' || c == ':'; };
      while (i < line.size()) {
        while (i < line.size() && sep(line[i])) i++;
        size_t start = i;
        while (i < line.size() && !sep(line[i])) i++;
        // The views point into the current line and are valid only during this callback, which is
        // why the operation is copied into a string below.
        if (i > start) f.push_back(line.substr(start, i - start));
      }
      // A two-field "Total 4096" is the sum over all devices and is dropped, as it belongs to no
      // single one. Other short lines, including blank ones, are errors.
      if (f.size() < 3) {
        if (f.size() == 2 && f[0] == "Total") return Ok();
        return Fail(faultset::Errorf("invalid line found while parsing {}: {}", path, line));
      }
      uint64_t major = HB_TRY(ParseUint(f[0], 10, 64));
      uint64_t minor = HB_TRY(ParseUint(f[1], 10, 64));
      std::string op;
      std::string_view value_text = f[2];
      // Four fields carry an operation: "8:0 Read 4096" gives op "Read" and value 4096. With
      // three, as in "8:0 4096", the op stays empty and the third field is the value.
      if (f.size() == 4) {
        op = std::string(f[2]);
        value_text = f[3];
      }
      uint64_t value = HB_TRY(ParseUint(value_text, 10, 64));
      stats::BlkIOEntry* e = list->Add();
      e->set_op(op);
      auto dev = devices.find({major, minor});
      // A device missing from the partitions table still gets its entry, with major and minor but
      // no name.
      if (dev != devices.end()) e->set_device(dev->second);
      e->set_major(major);
      e->set_minor(minor);
      e->set_value(value);
      return Ok();
    });
  }

  const std::string proc_root_;  // constant after construction
};

// ---- rdma ----

class RdmaController final : public Controller, public Creator, public Updater, public Stater {
 public:
  using Controller::Controller;

  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    std::string dir = Path(path);
    HB_CHECK(MkdirAll(dir));
    for (const auto& [device, limit] : r.rdma) {
      // A device with neither limit is skipped because the bare name would be a command without a
      // setting.
      if (device.empty() || (!limit.hca_handles && !limit.hca_objects)) continue;
      std::string cmd = device;
      // Both limits go into one command, such as "mlx4_0 hca_handle=2 hca_object=2000". A limit
      // that is absent is left out, and the kernel keeps its current value.
      if (limit.hca_handles) cmd += fmt::format(" hca_handle={}", *limit.hca_handles);
      if (limit.hca_objects) cmd += fmt::format(" hca_object={}", *limit.hca_objects);
      HB_CHECK(Write(dir, "rdma.max", cmd));
    }
    return Ok();
  }
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    return Create(path, r);
  }

  Result<void> Stat(const std::string& path, stats::Metrics* m) const override {
    std::string dir = Path(path);
    std::string current = HB_TRY(ReadFile(pathutil::JoinAll(dir, "rdma.current")));
    std::string max = HB_TRY(ReadFile(pathutil::JoinAll(dir, "rdma.max")));
    // The views point into the strings current and max, so those must outlive both ToEntries
    // calls.
    std::vector<std::string_view> current_lines = SplitLines(current);
    std::vector<std::string_view> max_lines = SplitLines(max);
    // Both files list the same devices; anything else is not reported.
    if (current_lines.size() != max_lines.size()) return Ok();
    stats::RdmaStat* rdma = m->mutable_rdma();
    ToEntries(current_lines, rdma->mutable_current());
    ToEntries(max_lines, rdma->mutable_limit());
    return Ok();
  }

 private:
  // Keeps empty pieces: "a\nb\n" gives "a", "b" and "". ToEntries later discards the empty one
  // because it lacks three fields.
  static std::vector<std::string_view> SplitLines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
      size_t nl = s.find('\n', start);
      out.push_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos) return out;
      start = nl + 1;
    }
  }

  // "max", the kernel's word for no limit, becomes the largest 32-bit value. Text that is not a
  // number, or does not fit in 32 bits, gives 0 instead of an error.
  static uint32_t ParseValue(std::string_view v) {
    if (v == "max") return 4294967295u;
    Result<uint64_t> n = ParseUint(v, 10, 32);
    return n ? static_cast<uint32_t>(*n) : 0;
  }

  static void ToEntries(const std::vector<std::string_view>& lines,
                        google::protobuf::RepeatedPtrField<stats::RdmaEntry>* out) {
    for (std::string_view line : lines) {
      std::vector<std::string_view> f = Fields(line);
      // Expects a device name and two key=value pairs; lines of any other shape are dropped
      // without an error.
      if (f.size() != 3) continue;
      stats::RdmaEntry* e = out->Add();
      e->set_device(std::string(f[0]));
      // The pairs are matched by key, so their order does not matter. A pair with an unknown key
      // is ignored and its field stays at the default.
      for (size_t i = 1; i < 3; i++) {
        size_t eq = f[i].find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = f[i].substr(0, eq);
        std::string_view value = f[i].substr(eq + 1);
        if (key == "hca_handle") {
          e->set_hca_handles(ParseValue(value));
        } else if (key == "hca_object") {
          e->set_hca_objects(ParseValue(value));
        }
      }
    }
  }
};

// ---- devices ----

class DevicesController final : public Controller, public Creator, public Updater {
 public:
  using Controller::Controller;

  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    std::string dir = Path(path);
    HB_CHECK(MkdirAll(dir));
    // Rules are written in list order, and the order counts: each one changes the access left by
    // those before it. Denying everything and then allowing one device leaves that device usable;
    // the reverse leaves none.
    for (const oci::LinuxDeviceCgroup& d : r.devices) {
      HB_CHECK(Write(dir, d.allow ? "devices.allow" : "devices.deny", DeviceLine(d)));
    }
    return Ok();
  }
  Result<void> Update(const std::string& path, const oci::LinuxResources& r) const override {
    return Create(path, r);
  }

  // Formats a rule as the kernel reads it. Type "c", major 1, minor 3 and access "rwm" give "c 1:3
  // rwm"; with major 5 and no minor the numbers become "5:*".
  static std::string DeviceLine(const oci::LinuxDeviceCgroup& d) {
    auto number = [](const std::optional<int64_t>& n) {
      // An absent number and -1 both mean "any", while 0 is a real device number and is printed as
      // such.
      return !n || *n == -1 ? std::string("*") : std::to_string(*n);
    };
    // An empty type becomes "a", which stands for both block and character devices.
    return fmt::format("{} {}:{} {}", d.type.empty() ? "a" : d.type, number(d.major), number(d.minor), d.access);
  }
};

// ---- hugetlb ----

class HugetlbController final : public Controller, public Creator, public Stater {
 public:
  // The sizes serve Stat only; Create takes its page sizes from the resource limits instead.
  HugetlbController(std::string_view name, const std::string& hierarchy_root, std::vector<std::string> sizes)
      : Controller(name, hierarchy_root), sizes_(std::move(sizes)) {}

  Result<void> Create(const std::string& path, const oci::LinuxResources& r) const override {
    std::string dir = Path(path);
    HB_CHECK(MkdirAll(dir));
    for (const auto& l : r.hugepage_limits) {
      // The page size is part of the file name, so it must be spelled as the kernel does: "2MB"
      // leads to "hugetlb.2MB.limit_in_bytes". Another spelling names a file that does not exist.
      HB_CHECK(Write(dir, fmt::format("hugetlb.{}.limit_in_bytes", l.page_size), std::to_string(l.limit)));
    }
    return Ok();
  }

  Result<void> Stat(const std::string& path, stats::Metrics* m) const override {
    std::string dir = Path(path);
    for (const std::string& size : sizes_) {
      auto file = [&](const char* counter) { return pathutil::JoinAll(dir, fmt::format("hugetlb.{}.{}", size, counter)); };
      // The three counters are read before the entry is added, so a failure never leaves a partial
      // entry, though entries for earlier sizes remain.
      uint64_t usage = HB_TRY(readUint(file("usage_in_bytes")));
      uint64_t max = HB_TRY(readUint(file("max_usage_in_bytes")));
      uint64_t failcnt = HB_TRY(readUint(file("failcnt")));
      stats::HugetlbStat* h = m->add_hugetlb();
      h->set_usage(usage);
      h->set_max(max);
      h->set_failcnt(failcnt);
      h->set_pagesize(size);
    }
    return Ok();
  }

 private:
  const std::vector<std::string> sizes_;  // constant after construction
};

}  // namespace

std::shared_ptr<Subsystem> NewNamed(const std::string& root, const std::string& name) {
  // The arguments change places here because the constructor takes the name first.
  return std::make_shared<NamedController>(name, root);
}
std::shared_ptr<Subsystem> NewFreezer(const std::string& root) {
  return std::make_shared<FreezerControllerImpl>(kFreezer, root);
}
std::shared_ptr<Subsystem> NewPids(const std::string& root) { return std::make_shared<PidsController>(kPids, root); }
std::shared_ptr<Subsystem> NewNetCls(const std::string& root) {
  return std::make_shared<NetClsController>(kNetCLS, root);
}
std::shared_ptr<Subsystem> NewNetPrio(const std::string& root) {
  return std::make_shared<NetPrioController>(kNetPrio, root);
}
std::shared_ptr<Subsystem> NewPerfEvent(const std::string& root) {
  return std::make_shared<PerfEventController>(kPerfEvent, root);
}
std::shared_ptr<Subsystem> NewCpuset(const std::string& root) {
  return std::make_shared<CpusetController>(kCpuset, root);
}
std::shared_ptr<Subsystem> NewCpu(const std::string& root) { return std::make_shared<CpuController>(kCpu, root); }
std::shared_ptr<Subsystem> NewCpuacct(const std::string& root) {
  return std::make_shared<CpuacctController>(kCpuacct, root);
}
std::shared_ptr<Subsystem> NewMemory(const std::string& root) {
  return std::make_shared<MemoryController>(kMemory, root);
}
// Needs the proc root in addition to the cgroup root, for naming devices in Stat.
std::shared_ptr<Subsystem> NewBlkio(const std::string& root, const std::string& proc_root) {
  return std::make_shared<BlkioController>(kBlkio, root, proc_root);
}
std::shared_ptr<Subsystem> NewRdma(const std::string& root) { return std::make_shared<RdmaController>(kRdma, root); }
std::shared_ptr<Subsystem> NewDevices(const std::string& root) {
  return std::make_shared<DevicesController>(kDevices, root);
}
// The one factory that can fail, because it looks up the page sizes first. They are fixed from
// then on, so sizes that appear later are not reported by this object.
Result<std::shared_ptr<Subsystem>> NewHugetlb(const std::string& root, const std::string& hugepages_dir) {
  std::vector<std::string> sizes = HB_TRY(hugePageSizes(hugepages_dir));
  return std::shared_ptr<Subsystem>(std::make_shared<HugetlbController>(kHugetlb, root, std::move(sizes)));
}

}  // namespace hullbay::cgroups::cgroup1
