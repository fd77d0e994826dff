// Device access of a unified-hierarchy group: the OCI device rules become
// an eBPF program of the cgroup-device kind attached to the group.
//
//   auto prog = HB_TRY(cgroup2::DeviceFilter(rules));   // instructions + licence
//   HB_CHECK(cgroup2::setDevices("/sys/fs/cgroup/ctr1", rules));
//
// The program is loaded and attached with the raw bpf(2) system call (no
// loader library). setDevices leaves exactly one device program of ours on
// the group: it attaches the new one, then detaches the ones that were there,
// so the group is never without a filter.
//
// Thread-safety: pure functions over the kernel's objects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/oci/spec.h"

namespace hullbay::cgroups::cgroup2 {

// One eBPF instruction with its symbolic jump: `label` names this
// instruction (the first of a block), `target` the label a jump goes to
// (its offset is resolved when the program is assembled).
struct Instruction {
  uint8_t opcode = 0;
  uint8_t dst = 0;
  uint8_t src = 0;
  int16_t off = 0;
  int32_t imm = 0;
  std::string label;
  std::string target;

  bool operator==(const Instruction&) const = default;
};

struct DeviceProgram {
  std::vector<Instruction> insns;
  std::string license;  // "Apache"
};

// The program for `rules` (the last rule is tried first; an access no rule
// matches is denied). Errors: "invalid DeviceType %q", "invalid major %d",
// "invalid minor %d", "unknown device access %v".
Result<DeviceProgram> DeviceFilter(const std::vector<oci::LinuxDeviceCgroup>& rules);

// Jump labels resolved into offsets (target index - jump index - 1).
Result<std::vector<Instruction>> Assemble(const std::vector<Instruction>& insns);

// Loads the program (type 15, cgroup device) and attaches it to the group
// directory `dirfd` (attach type 6, BPF_F_ALLOW_MULTI). The returned action
// detaches it again.
using DetachFunc = std::function<Result<void>()>;
Result<DetachFunc> LoadAttachCgroupDeviceFilter(const std::vector<Instruction>& insns, const std::string& license,
                                                int dirfd);

// The ids of all the device programs attached to the group (BPF_PROG_QUERY),
// however many there are.
Result<std::vector<uint32_t>> QueryDevicePrograms(int dirfd);

// Applies the rules to the group directory `dir`: a new program replaces
// the ones attached before. An empty list does nothing. A program the
// kernel refuses fails, except inside a user namespace with rules that all
// deny rwm (where the kernel may not offer device programs at all). Once the
// new program is attached, failing to list or detach the earlier ones fails
// too: they would still deny what the new rules allow.
Result<void> setDevices(const std::string& dir, const std::vector<oci::LinuxDeviceCgroup>& rules);

}  // namespace hullbay::cgroups::cgroup2
