// The limits of one group of the unified hierarchy, in the units and forms
// of its interface files, and the single-file write every part of the
// cgroup2 library uses.
//
//   cgroup2::Resources r;
//   r.memory = cgroup2::Memory{.max = int64_t{1} << 30};
//   r.pids = cgroup2::Pids{.max = 64};
//   auto child = HB_TRY(manager.NewChild("ctr1", &r));   // "+memory +pids" delegated
//
// Every part is optional; an absent part writes nothing. Device rules are
// not files: they become an eBPF program attached to the group
// (devicefilter.h).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faultset/error.h"
#include "pkg/oci/spec.h"

namespace hullbay::cgroups::cgroup2 {

// The "cpu.max" text ("max 100000", "50000 100000"), written unchanged.
using CPUMax = std::string;

struct CPU {
  std::optional<uint64_t> weight;
  CPUMax max;        // empty: not set
  std::string cpus;  // empty: not set
  std::string mems;  // empty: not set
};

struct Memory {
  std::optional<int64_t> swap;
  std::optional<int64_t> min;
  std::optional<int64_t> max;
  std::optional<int64_t> low;
  std::optional<int64_t> high;
  std::optional<bool> oom_group;
};

struct Pids {
  // 0: not set; negative: no limit ("max").
  int64_t max = 0;
};

// An "io.max" key: "rbps", "wbps", "riops", "wiops".
using IOType = std::string;
inline constexpr std::string_view kReadBPS = "rbps";
inline constexpr std::string_view kWriteBPS = "wbps";
inline constexpr std::string_view kReadIOPS = "riops";
inline constexpr std::string_view kWriteIOPS = "wiops";

struct Entry {
  IOType type;
  int64_t major = 0;
  int64_t minor = 0;
  uint64_t rate = 0;
  // The "io.max" line: "%d:%d %s=%d".
  std::string String() const;
};

struct BFQ {
  uint16_t weight = 0;  // 0: not set
};

struct IO {
  BFQ bfq;
  std::vector<Entry> max;
};

struct RDMAEntry {
  std::string device;
  uint32_t hca_handles = 0;
  uint32_t hca_objects = 0;
  // The "rdma.max" line: "%s hca_handle=%d hca_object=%d".
  std::string String() const;
};

struct RDMA {
  std::vector<RDMAEntry> limit;
};

struct HugeTlbEntry {
  std::string huge_page_size;  // "2MB", "1GB": the kernel's file-name form
  uint64_t limit = 0;
};

// One write into a group's interface file. The value is a number (unsigned
// 16-bit, signed or unsigned 64-bit, written in decimal), a text (a CPUMax
// or any string) or raw bytes. A Value without one (std::monostate) fails
// to write with ErrInvalidFormat() and writes nothing: the kinds of value a
// file takes are these and no others.
struct Value {
  using Kind = std::variant<std::monostate, uint16_t, int64_t, uint64_t, std::string, std::vector<uint8_t>>;
  std::string filename;
  Kind value;

  // Writes the value as the whole content of <dir>/<filename> (create with
  // `mode`, truncate, one write). Errors come back unchanged; no retry.
  Result<void> Write(const std::string& dir, unsigned mode = 0) const;
};

// Writes the values in order; stops at the first failure.
Result<void> WriteValues(const std::string& dir, const std::vector<Value>& values);

struct Resources {
  std::optional<CPU> cpu;
  std::optional<Memory> memory;
  std::optional<Pids> pids;
  std::optional<IO> io;
  std::optional<RDMA> rdma;
  std::optional<std::vector<HugeTlbEntry>> huge_tlb;
  std::vector<oci::LinuxDeviceCgroup> devices;

  // The file writes of every present part, in the order CPU, memory, pids,
  // IO, RDMA, huge pages (device rules are not among them).
  std::vector<Value> Values() const;
  // The controllers the present parts need: "cpu", "cpuset" (when CPUs or
  // memory nodes are named), "memory", "pids", "io", "rdma", "hugetlb".
  std::vector<std::string> EnabledControllers() const;
};

// Writes every value, then applies the device rules (an eBPF program).
// Absent resources write nothing.
Result<void> setResources(const std::string& dir, const Resources* resources);

}  // namespace hullbay::cgroups::cgroup2
