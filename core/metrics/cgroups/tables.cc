/*
 * Builds the fixed tables that map a cgroup statistics message to gauge metrics, with one builder
 * for v1 and one for v2. A row joins a name, help text, unit and label names with a function that
 * reads values from a message. Unlabelled fields go through Row, which guards the read with a
 * presence check, while labelled rows build their value lists in lambdas of their own. V1Table and
 * V2Table run their builder on first use and return that same table from then on.
 */
#include "core/metrics/cgroups/tables.h"

#include <string>

namespace hullbay::cgroupmetrics {
namespace {

using metrics::Type;
using M1 = v1stats::Metrics;
using M2 = v2stats::Metrics;

// Wraps a count as the single, unlabelled value of a row. A double holds integers exactly up to
// 2^53; a larger one, such as a limit of 2^64 - 1, is rounded.
std::vector<Value> One(uint64_t v) { return {Value{static_cast<double>(v), {}}}; }

// A single-value row whose source is present only when `has` holds.
template <typename M>
Metric<M> Row(std::string name, std::string unit, std::string help, std::function<bool(const M&)> has,
              std::function<uint64_t(const M&)> get) {
  // Metric takes help before unit, the reverse of this function's parameters. All three texts are
  // strings, so a swapped pair would still compile and only show up in the exported names.
  return Metric<M>{std::move(name), std::move(help), std::move(unit), Type::kGauge, {},
                   [has, get](const M& m) -> std::vector<Value> {
                     // The check has to come before the getter: a protobuf accessor on an absent
                     // sub-message returns a default instance, so the row would report 0 instead
                     // of no value. The bare {} compiles because the lambda spells out its return
                     // type.
                     if (!has(m)) return {};
                     return One(get(m));
                   }};
}

// The returned rows outlive every local of this function, so their lambdas capture copies of
// checks and member pointers, not references to the arrays or loop variables below.
std::vector<Metric<M1>> BuildV1() {
  std::vector<Metric<M1>> t;
  auto pids = [](const M1& m) { return m.has_pids(); };
  // "limit" and "current" sit in the unit position, so NewDesc turns these two rows into separate
  // families ending in pids_limit and pids_current.
  t.push_back(Row<M1>("pids", "limit", "The limit to the number of pids allowed", pids,
                      [](const M1& m) { return m.pids().limit(); }));
  t.push_back(Row<M1>("pids", "current", "The current number of pids", pids,
                      [](const M1& m) { return m.pids().current(); }));

  // Usage and throttling are separate parts inside cpu, each with its own check. A message that
  // has usage but no throttling yields the cpu time rows and none of the throttle rows.
  auto usage = [](const M1& m) { return m.has_cpu() && m.cpu().has_usage(); };
  auto throttling = [](const M1& m) { return m.has_cpu() && m.cpu().has_throttling(); };
  t.push_back(Row<M1>("cpu_total", "nanoseconds", "The total cpu time", usage,
                      [](const M1& m) { return m.cpu().usage().total(); }));
  t.push_back(Row<M1>("cpu_kernel", "nanoseconds", "The total kernel cpu time", usage,
                      [](const M1& m) { return m.cpu().usage().kernel(); }));
  t.push_back(Row<M1>("cpu_user", "nanoseconds", "The total user cpu time", usage,
                      [](const M1& m) { return m.cpu().usage().user(); }));
  // Built directly instead of through Row because it returns one value per list element, and each
  // needs a label.
  t.push_back(Metric<M1>{"per_cpu", "The total cpu time per cpu", "nanoseconds", Type::kGauge, {"cpu"},
                         [usage](const M1& m) {
                           std::vector<Value> out;
                           if (!usage(m)) return out;
                           const auto& per = m.cpu().usage().per_cpu();
                           // The label is the position in the list: per_cpu values {500, 700}
                           // become 500 with cpu="0" and 700 with cpu="1". An empty list gives no
                           // values.
                           for (int i = 0; i < per.size(); ++i) {
                             out.push_back(Value{static_cast<double>(per[i]), {std::to_string(i)}});
                           }
                           return out;
                         }});
  t.push_back(Row<M1>("cpu_throttle_periods", "total", "The total cpu throttle periods", throttling,
                      [](const M1& m) { return m.cpu().throttling().periods(); }));
  t.push_back(Row<M1>("cpu_throttled_periods", "total", "The total cpu throttled periods", throttling,
                      [](const M1& m) { return m.cpu().throttling().throttled_periods(); }));
  t.push_back(Row<M1>("cpu_throttled_time", "nanoseconds", "The total cpu throttled time", throttling,
                      [](const M1& m) { return m.cpu().throttling().throttled_time(); }));

  auto mem = [](const M1& m) { return m.has_memory(); };
  using MS = v1stats::MemoryStat;
  // Pairs a metric key with the accessor that reads it, so that one loop can make all the plain
  // memory rows.
  struct Field {
    const char* key;
    uint64_t (MS::*get)() const;
    bool used;  // help says "amount used"
  };
  // Keys are exported names and need not match the accessor: "pgpgin" reads pg_pg_in, and
  // "hierarchical_memsw_limit" reads hierarchical_swap_limit. Editing a key renames the metric
  // that users query.
  const Field fields[] = {
      {"cache", &MS::cache, true},
      {"rss", &MS::rss, true},
      {"rss_huge", &MS::rss_huge, true},
      {"mapped_file", &MS::mapped_file, true},
      {"dirty", &MS::dirty, false},
      {"writeback", &MS::writeback, false},
      {"pgpgin", &MS::pg_pg_in, false},
      {"pgpgout", &MS::pg_pg_out, false},
      {"pgfault", &MS::pg_fault, false},
      {"pgmajfault", &MS::pg_maj_fault, false},
      {"inactive_anon", &MS::inactive_anon, false},
      {"active_anon", &MS::active_anon, false},
      {"inactive_file", &MS::inactive_file, false},
      {"active_file", &MS::active_file, false},
      {"unevictable", &MS::unevictable, false},
      {"hierarchical_memory_limit", &MS::hierarchical_memory_limit, false},
      {"hierarchical_memsw_limit", &MS::hierarchical_swap_limit, false},
      {"total_cache", &MS::total_cache, true},
      {"total_rss", &MS::total_rss, true},
      {"total_rss_huge", &MS::total_rss_huge, true},
      {"total_mapped_file", &MS::total_mapped_file, true},
      {"total_dirty", &MS::total_dirty, false},
      {"total_writeback", &MS::total_writeback, false},
      {"total_pgpgin", &MS::total_pg_pg_in, false},
      {"total_pgpgout", &MS::total_pg_pg_out, false},
      {"total_pgfault", &MS::total_pg_fault, false},
      {"total_pgmajfault", &MS::total_pg_maj_fault, false},
      {"total_inactive_anon", &MS::total_inactive_anon, false},
      {"total_active_anon", &MS::total_active_anon, false},
      {"total_inactive_file", &MS::total_inactive_file, false},
      {"total_active_file", &MS::total_active_file, false},
      {"total_unevictable", &MS::total_unevictable, false},
  };
  // "cache" becomes memory_cache with help "The cache amount used"; "dirty", whose flag is false,
  // becomes memory_dirty with help "The dirty amount". Every row from this loop has the unit
  // "bytes", whatever its key.
  for (const auto& f : fields) {
    auto get = f.get;
    t.push_back(Row<M1>(std::string("memory_") + f.key, "bytes",
                        std::string("The ") + f.key + (f.used ? " amount used" : " amount"), mem,
                        [get](const M1& m) { return (m.memory().*get)(); }));
  }

  using ME = v1stats::MemoryEntry;
  // Holds a presence accessor next to the value accessor because each entry is an optional message
  // of its own within memory.
  struct EntryRef {
    const char* key;
    const char* what;  // as the help texts name it
    const ME& (MS::*entry)() const;
    bool (MS::*has)() const;
  };
  const EntryRef entries[] = {
      {"usage", "memory", &MS::usage, &MS::has_usage},
      {"swap", "swap", &MS::swap, &MS::has_swap},
      {"kernel", "kernel", &MS::kernel, &MS::has_kernel},
      {"kerneltcp", "kerneltcp", &MS::kernel_tcp, &MS::has_kernel_tcp},
  };
  // Each entry yields four rows. "kerneltcp" gives memory_kerneltcp_failcnt, then the _limit, _max
  // and _usage rows of the same base.
  for (const auto& e : entries) {
    auto entry = e.entry;
    auto has_entry = e.has;
    // Both levels are checked: memory can be present while, for example, its swap entry is not,
    // and then only the swap rows stay empty.
    auto has = [has_entry](const M1& m) { return m.has_memory() && (m.memory().*has_entry)(); };
    std::string base = std::string("memory_") + e.key;
    std::string key = e.key;
    // The usage entry's limit and usage rows say "memory"; its failcnt row
    // says "usage", like the other entries' rows name their entry.
    t.push_back(Row<M1>(base + "_failcnt", "total", "The " + key + " failcnt", has,
                        [entry](const M1& m) { return (m.memory().*entry)().failcnt(); }));
    // For the "usage" entry this is memory_usage_limit with help "The memory limit"; for "swap" it
    // is memory_swap_limit with help "The swap limit".
    t.push_back(Row<M1>(base + "_limit", "bytes", std::string("The ") + e.what + " limit", has,
                        [entry](const M1& m) { return (m.memory().*entry)().limit(); }));
    t.push_back(Row<M1>(base + "_max", "bytes", std::string("The ") + e.what + " maximum usage", has,
                        [entry](const M1& m) { return (m.memory().*entry)().max(); }));
    t.push_back(Row<M1>(base + "_usage", "bytes", std::string("The ") + e.what + " usage", has,
                        [entry](const M1& m) { return (m.memory().*entry)().usage(); }));
  }

  using HS = v1stats::HugetlbStat;
  // Here the accessor belongs to one list element, not to the whole message, so the row can apply
  // it to each page size in turn.
  struct Huge {
    const char* name;
    const char* unit;
    const char* help;
    uint64_t (HS::*get)() const;
  };
  const Huge huges[] = {
      {"hugetlb_usage", "bytes", "The hugetlb usage", &HS::usage},
      {"hugetlb_failcnt", "total", "The hugetlb failcnt", &HS::failcnt},
      {"hugetlb_max", "bytes", "The hugetlb maximum usage", &HS::max},
  };
  for (const auto& h : huges) {
    auto get = h.get;
    t.push_back(Metric<M1>{h.name, h.help, h.unit, Type::kGauge, {"page"}, [get](const M1& m) {
                             std::vector<Value> out;
                             // A repeated field needs no presence check: when it is empty the loop
                             // does not run and the row has no values. Each element gives one
                             // value labelled with its page size.
                             for (const auto& e : m.hugetlb()) {
                               out.push_back(Value{static_cast<double>((e.*get)()), {e.pagesize()}});
                             }
                             return out;
                           }});
  }

  using BS = v1stats::BlkIOStat;
  using BL = google::protobuf::RepeatedPtrField<v1stats::BlkIOEntry>;
  // The accessor selects a whole list within blkio and returns it by reference, so reading a row
  // does not copy the entries.
  struct Blk {
    const char* name;
    const char* unit;
    const char* help;
    const BL& (BS::*list)() const;
  };
  const Blk blks[] = {
      {"blkio_io_merged_recursive", "total", "The blkio io merged recursive", &BS::io_merged_recursive},
      {"blkio_io_queued_recursive", "total", "The blkio io queued recursive", &BS::io_queued_recursive},
      {"blkio_io_service_bytes_recursive", "bytes", "The blkio io service bytes recursive",
       &BS::io_service_bytes_recursive},
      {"blkio_io_service_time_recursive", "total", "The blkio io service time recursive",
       &BS::io_service_time_recursive},
      {"blkio_io_serviced_recursive", "total", "The blkio io serviced recursive", &BS::io_serviced_recursive},
      {"blkio_io_time_recursive", "total", "The blkio io time recursive", &BS::io_time_recursive},
      {"blkio_sectors_recursive", "total", "The blkio sectors recursive", &BS::sectors_recursive},
  };
  for (const auto& b : blks) {
    auto list = b.list;
    // WriteSamples pairs label names with values by position, so this list and the values pushed
    // below must keep the same order: op, device, major, minor.
    t.push_back(Metric<M1>{b.name, b.help, b.unit, Type::kGauge, {"op", "device", "major", "minor"},
                           [list](const M1& m) {
                             std::vector<Value> out;
                             // Distinguishes no blkio part at all from the lists inside it; either
                             // an absent part or an empty list ends in no values.
                             if (!m.has_blkio()) return out;
                             for (const auto& e : (m.blkio().*list)()) {
                               out.push_back(Value{static_cast<double>(e.value()),
                                                   {e.op(), e.device(), std::to_string(e.major()),
                                                    std::to_string(e.minor())}});
                             }
                             return out;
                           }});
  }
  return t;
}

// Works like BuildV1 over the v2 message. Most v2 help texts differ from v1 ones, but names such
// as pids_limit occur in both tables.
std::vector<Metric<M2>> BuildV2() {
  std::vector<Metric<M2>> t;
  auto pids = [](const M2& m) { return m.has_pids(); };
  t.push_back(Row<M2>("pids", "limit", "The limit to the number of pids allowed (cgroup v2)", pids,
                      [](const M2& m) { return m.pids().limit(); }));
  t.push_back(Row<M2>("pids", "current", "The current number of pids (cgroup v2)", pids,
                      [](const M2& m) { return m.pids().current(); }));
  // This is the only condition for all six cpu rows. The throttling rows therefore also appear
  // when just the basic cpu counters were filled in, with unset fields read as protobuf's default
  // of 0.
  auto cpu = [](const M2& m) { return m.has_cpu(); };
  // The key already ends in "usec" and the unit is appended after it, so the full name ends in
  // cpu_usage_usec_microseconds. Dropping either part would rename the metric.
  t.push_back(Row<M2>("cpu_usage_usec", "microseconds", "Total cpu usage (cgroup v2)", cpu,
                      [](const M2& m) { return m.cpu().usage_usec(); }));
  t.push_back(Row<M2>("cpu_user_usec", "microseconds", "Current cpu usage in user space (cgroup v2)", cpu,
                      [](const M2& m) { return m.cpu().user_usec(); }));
  t.push_back(Row<M2>("cpu_system_usec", "microseconds", "Current cpu usage in kernel space (cgroup v2)", cpu,
                      [](const M2& m) { return m.cpu().system_usec(); }));
  t.push_back(Row<M2>("cpu_nr_periods", "total", "Current cpu number of periods (only if controller is enabled)",
                      cpu, [](const M2& m) { return m.cpu().nr_periods(); }));
  t.push_back(Row<M2>("cpu_nr_throttled", "total",
                      "Total number of times tasks have been throttled (only if controller is enabled)", cpu,
                      [](const M2& m) { return m.cpu().nr_throttled(); }));
  t.push_back(Row<M2>("cpu_throttled_usec", "microseconds",
                      "Total time duration for which tasks have been throttled. (only if controller is enabled)",
                      cpu, [](const M2& m) { return m.cpu().throttled_usec(); }));

  auto mem = [](const M2& m) { return m.has_memory(); };
  t.push_back(Row<M2>("memory_usage", "bytes", "Current memory usage (cgroup v2)", mem,
                      [](const M2& m) { return m.memory().usage(); }));
  t.push_back(Row<M2>("memory_usage_limit", "bytes", "Current memory usage limit (cgroup v2)", mem,
                      [](const M2& m) { return m.memory().usage_limit(); }));
  t.push_back(Row<M2>("memory_swap_usage", "bytes", "Current swap usage (cgroup v2)", mem,
                      [](const M2& m) { return m.memory().swap_usage(); }));
  t.push_back(Row<M2>("memory_swap_limit", "bytes", "Current swap usage limit (cgroup v2)", mem,
                      [](const M2& m) { return m.memory().swap_limit(); }));
  using MS = v2stats::MemoryStat;
  // Has no flag for the help wording, unlike the v1 struct: each help text in this group ends in
  // "amount".
  struct Field {
    const char* key;
    uint64_t (MS::*get)() const;
  };
  const Field fields[] = {
      {"file_mapped", &MS::file_mapped},
      {"file_dirty", &MS::file_dirty},
      {"file_writeback", &MS::file_writeback},
      {"pgactivate", &MS::pgactivate},
      {"pgdeactivate", &MS::pgdeactivate},
      {"pgfault", &MS::pgfault},
      {"pgmajfault", &MS::pgmajfault},
      {"pglazyfree", &MS::pglazyfree},
      {"pgrefill", &MS::pgrefill},
      {"pglazyfreed", &MS::pglazyfreed},
      {"pgscan", &MS::pgscan},
      {"pgsteal", &MS::pgsteal},
      {"inactive_anon", &MS::inactive_anon},
      {"active_anon", &MS::active_anon},
      {"inactive_file", &MS::inactive_file},
      {"active_file", &MS::active_file},
      {"unevictable", &MS::unevictable},
      {"anon", &MS::anon},
      {"file", &MS::file},
      {"kernel_stack", &MS::kernel_stack},
      {"slab", &MS::slab},
      {"sock", &MS::sock},
      {"shmem", &MS::shmem},
      {"anon_thp", &MS::anon_thp},
      {"slab_reclaimable", &MS::slab_reclaimable},
      {"slab_unreclaimable", &MS::slab_unreclaimable},
      {"workingset_refault", &MS::workingset_refault},
      {"workingset_activate", &MS::workingset_activate},
      {"workingset_nodereclaim", &MS::workingset_nodereclaim},
      {"thp_fault_alloc", &MS::thp_fault_alloc},
      {"thp_collapse_alloc", &MS::thp_collapse_alloc},
  };
  // "anon" becomes memory_anon with unit "bytes" and help "The anon amount". As in v1, event
  // counts such as pgfault get the "bytes" unit too.
  for (const auto& f : fields) {
    auto get = f.get;
    t.push_back(Row<M2>(std::string("memory_") + f.key, "bytes", std::string("The ") + f.key + " amount", mem,
                        [get](const M2& m) { return (m.memory().*get)(); }));
  }
  // Reads memory_events, a sub-message separate from memory, so it needs a check of its own and
  // can have a value when the other memory rows have none, or the reverse.
  t.push_back(Row<M2>("memory_oom", "total", "The number of times a container has received an oom event",
                      [](const M2& m) { return m.has_memory_events(); },
                      [](const M2& m) { return m.memory_events().oom(); }));
  using IE = v2stats::IOEntry;
  struct Io {
    const char* name;
    const char* unit;
    const char* help;
    uint64_t (IE::*get)() const;
  };
  const Io ios[] = {
      {"io_rbytes", "bytes", "IO bytes read", &IE::rbytes},
      {"io_wbytes", "bytes", "IO bytes written", &IE::wbytes},
      {"io_rios", "total", "Number of read IOs", &IE::rios},
      {"io_wios", "total", "Number of write IOs", &IE::wios},
  };
  for (const auto& io : ios) {
    auto get = io.get;
    // One value per I/O entry, labelled by device number: an entry for device 8:0 gives major="8"
    // and minor="0". Names and values must stay in the same order.
    t.push_back(Metric<M2>{io.name, io.help, io.unit, Type::kGauge, {"major", "minor"}, [get](const M2& m) {
                             std::vector<Value> out;
                             if (!m.has_io()) return out;
                             for (const auto& e : m.io().usage()) {
                               out.push_back(Value{static_cast<double>((e.*get)()),
                                                   {std::to_string(e.major()), std::to_string(e.minor())}});
                             }
                             return out;
                           }});
  }
  return t;
}

}  // namespace

// The first call builds the table; C++ makes concurrent first calls wait until it is complete.
// Afterwards it is only read, so callers need no lock.
const std::vector<Metric<M1>>& V1Table() {
  // Allocated and never deleted, so the reference stays valid even for code that still runs during
  // static destruction at process exit.
  static const auto* t = new std::vector<Metric<M1>>(BuildV1());
  return *t;
}

const std::vector<Metric<M2>>& V2Table() {
  // Kept for the life of the process for the same reason as the v1 table.
  static const auto* t = new std::vector<Metric<M2>>(BuildV2());
  return *t;
}

}  // namespace hullbay::cgroupmetrics
