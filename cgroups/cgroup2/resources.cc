/*
 * Turns a set of limits into writes to a group's interface files. Values flattens the present
 * parts into an ordered list, WriteValues sends it out one file at a time, and setResources runs
 * both before it passes the device rules on. EnabledControllers reads the same parts separately,
 * because controllers must be delegated from above before the limit files exist in a group.
 * Nothing is rolled back: writes made before a failure stay.
 */
#include "cgroups/cgroup2/resources.h"

#include "cgroups/cgroup2/devicefilter.h"
#include "cgroups/fileutil.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::cgroups::cgroup2 {

// Device 8:16 with type "wiops" and rate 100 gives "8:16 wiops=100".
std::string Entry::String() const { return fmt::format("{}:{} {}={}", major, minor, type, rate); }

std::string RDMAEntry::String() const {
  return fmt::format("{} hca_handle={} hca_object={}", device, hca_handles, hca_objects);
}

Result<void> Value::Write(const std::string& dir, unsigned mode) const {
  std::string data;
  if (const auto* v = std::get_if<uint16_t>(&value)) {
    data = std::to_string(*v);
  } else if (const auto* v = std::get_if<int64_t>(&value)) {
    data = std::to_string(*v);
  } else if (const auto* v = std::get_if<uint64_t>(&value)) {
    data = std::to_string(*v);
  } else if (const auto* v = std::get_if<std::string>(&value)) {
    data = *v;
  } else if (const auto* v = std::get_if<std::vector<uint8_t>>(&value)) {
    data.assign(v->begin(), v->end());
  } else {
    // Only an empty value gets here, before a file is opened, so none is created.
    return Fail(ErrInvalidFormat());
  }
  // The mode matters only for a file that does not exist yet; the kernel's interface files already
  // do.
  return WriteFile(pathutil::JoinAll(dir, filename), data, static_cast<mode_t>(mode));
}

Result<void> WriteValues(const std::string& dir, const std::vector<Value>& values) {
  for (const Value& v : values) HB_CHECK(v.Write(dir));
  return Ok();
}

std::vector<Value> Resources::Values() const {
  std::vector<Value> out;
  if (cpu) {
    if (cpu->weight) out.push_back({"cpu.weight", *cpu->weight});
    if (!cpu->max.empty()) out.push_back({"cpu.max", cpu->max});
    if (!cpu->cpus.empty()) out.push_back({"cpuset.cpus", cpu->cpus});
    if (!cpu->mems.empty()) out.push_back({"cpuset.mems", cpu->mems});
  }
  if (memory) {
    struct Row {
      const char* file;
      // A pointer to the optional keeps an absent limit apart from a present 0, which is written.
      const std::optional<int64_t>* v;
    };
    for (const Row& r : {Row{"memory.swap.max", &memory->swap}, Row{"memory.min", &memory->min},
                         Row{"memory.max", &memory->max}, Row{"memory.low", &memory->low},
                         Row{"memory.high", &memory->high}}) {
      if (*r.v) out.push_back({r.file, **r.v});
    }
    if (memory->oom_group) out.push_back({"memory.oom.group", std::string(*memory->oom_group ? "1" : "0")});
  }
  // 0 writes nothing, -1 writes "max" and 64 writes "64".
  if (pids && pids->max != 0) {
    if (pids->max < 0) {
      out.push_back({"pids.max", std::string("max")});
    } else {
      out.push_back({"pids.max", pids->max});
    }
  }
  if (io) {
    if (io->bfq.weight != 0) out.push_back({"io.bfq.weight", io->bfq.weight});
    for (const Entry& e : io->max) out.push_back({"io.max", e.String()});
  }
  if (rdma) {
    for (const RDMAEntry& e : rdma->limit) out.push_back({"rdma.max", e.String()});
  }
  if (huge_tlb) {
    for (const HugeTlbEntry& e : *huge_tlb) {
      out.push_back({"hugetlb." + e.huge_page_size + ".max", e.limit});
    }
  }
  return out;
}

// Presence decides, not content: a pids part with max 0 yields no write but still names "pids".
// Only "cpuset" depends on what its part holds.
std::vector<std::string> Resources::EnabledControllers() const {
  std::vector<std::string> out;
  if (cpu) {
    out.push_back("cpu");
    if (!cpu->cpus.empty() || !cpu->mems.empty()) out.push_back("cpuset");
  }
  if (memory) out.push_back("memory");
  if (pids) out.push_back("pids");
  if (io) out.push_back("io");
  if (rdma) out.push_back("rdma");
  if (huge_tlb) out.push_back("hugetlb");
  return out;
}

Result<void> setResources(const std::string& dir, const Resources* resources) {
  if (resources == nullptr) return Ok();
  HB_CHECK(WriteValues(dir, resources->Values()));
  return setDevices(dir, resources->devices);
}

}  // namespace hullbay::cgroups::cgroup2
