// The resource setters shared by the adjustment and update builders. Not
// for users: include adjustment.h or update.h.
#pragma once

#include <string_view>

#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::api::builder_internal {

// `initLinuxResources` and the steps below it: each creates what is
// missing on the way and never replaces an existing record.
template <typename R>
v1alpha1::LinuxResources* Resources(R* r) {
  // Protobuf's mutable_ accessors create an unset submessage and return a pointer to it, or to the
  // one already there. The call thus marks both linux and resources as present even if the caller
  // then writes nothing, so it is no way to ask whether they exist. R needs a linux field whose
  // type has a resources field. The pointer belongs to *r: do not delete it, and do not use it
  // after r is destroyed or its linux part is cleared. r must not be null.
  return r->mutable_linux()->mutable_resources();
}
// Serves the setters whose value sits in the memory record. The values there are wrapper messages,
// which keep absent and zero apart: SetLinuxMemoryLimit(r, 0) leaves a limit that is present and
// 0, while a record never touched has no limit. The conversion in oci.cc passes the difference on,
// as an optional holding 0 or an empty one.
template <typename R>
v1alpha1::LinuxMemory* Memory(R* r) {
  // Going through Resources each time lets the setters add up in one record: a limit of 100 and a
  // swap of 200 end in a single memory record that holds both, whichever call comes first.
  return Resources(r)->mutable_memory();
}
// The CPU fields are of two kinds. Shares, quota, period and the two realtime values are wrappers,
// present or absent, but cpus and mems are plain strings. Setting cpus to an empty text therefore
// creates the CPU record, yet cpus itself reads the same as if it had never been set.
template <typename R>
v1alpha1::LinuxCPU* CPU(R* r) {
  // The CPU record sits beside the memory record under the same resources, so creating one does
  // not make the other present.
  return Resources(r)->mutable_cpu();
}

}  // namespace hullbay::plexa::api::builder_internal

// The twenty resource setters of record type R, declared (DECL) for the
// headers and defined (DEF) in the units.
#define PLEXA_RESOURCE_SETTERS_DECL(R)                                                 \
  void SetLinuxMemoryLimit(R* r, int64_t limit);                                       \
  void SetLinuxMemoryReservation(R* r, int64_t limit);                                 \
  void SetLinuxMemorySwap(R* r, int64_t limit);                                        \
  void SetLinuxMemoryKernel(R* r, int64_t limit);                                      \
  void SetLinuxMemoryKernelTCP(R* r, int64_t limit);                                   \
  void SetLinuxMemorySwappiness(R* r, uint64_t swappiness);                            \
  void SetLinuxMemoryDisableOomKiller(R* r);                                           \
  void SetLinuxMemoryUseHierarchy(R* r);                                               \
  void SetLinuxCPUShares(R* r, uint64_t shares);                                       \
  void SetLinuxCPUQuota(R* r, int64_t quota);                                          \
  /* The period is stored unsigned: the same 64 bits (-1 is 2^64-1). */               \
  void SetLinuxCPUPeriod(R* r, int64_t period);                                        \
  void SetLinuxCPURealtimeRuntime(R* r, int64_t runtime);                              \
  void SetLinuxCPURealtimePeriod(R* r, uint64_t period);                               \
  void SetLinuxCPUSetCPUs(R* r, std::string_view cpus);                                \
  void SetLinuxCPUSetMems(R* r, std::string_view mems);                                \
  void SetLinuxPidLimits(R* r, int64_t limit);                                         \
  void AddLinuxHugepageLimit(R* r, std::string_view page_size, uint64_t limit);        \
  void SetLinuxBlockIOClass(R* r, std::string_view blockio_class);                     \
  void SetLinuxRDTClass(R* r, std::string_view rdt_class);                             \
  void AddLinuxUnified(R* r, std::string_view key, std::string_view value);

// Expand this once per R, in a .cc file: the functions are not inline, so a second expansion for
// the same R in another unit defines them twice. It must stand where builder_internal can be
// found, such as in hullbay::plexa::api. Each line but the last needs its backslash, and a //
// comment inside would swallow the rest of the macro, because lines are joined before comments are
// removed. The Set functions overwrite an earlier value. AddLinuxHugepageLimit appends, so one
// page size given twice yields two entries; AddLinuxUnified writes to a map, so a repeated key
// keeps the last value.
#define PLEXA_RESOURCE_SETTERS_DEF(R)                                                                      \
  void SetLinuxMemoryLimit(R* r, int64_t v) { builder_internal::Memory(r)->mutable_limit()->set_value(v); } \
  void SetLinuxMemoryReservation(R* r, int64_t v) {                                                        \
    builder_internal::Memory(r)->mutable_reservation()->set_value(v);                                      \
  }                                                                                                        \
  void SetLinuxMemorySwap(R* r, int64_t v) { builder_internal::Memory(r)->mutable_swap()->set_value(v); }   \
  void SetLinuxMemoryKernel(R* r, int64_t v) { builder_internal::Memory(r)->mutable_kernel()->set_value(v); } \
  void SetLinuxMemoryKernelTCP(R* r, int64_t v) {                                                          \
    builder_internal::Memory(r)->mutable_kernel_tcp()->set_value(v);                                       \
  }                                                                                                        \
  void SetLinuxMemorySwappiness(R* r, uint64_t v) {                                                        \
    builder_internal::Memory(r)->mutable_swappiness()->set_value(v);                                       \
  }                                                                                                        \
  void SetLinuxMemoryDisableOomKiller(R* r) {                                                              \
    builder_internal::Memory(r)->mutable_disable_oom_killer()->set_value(true);                            \
  }                                                                                                        \
  void SetLinuxMemoryUseHierarchy(R* r) { builder_internal::Memory(r)->mutable_use_hierarchy()->set_value(true); } \
  void SetLinuxCPUShares(R* r, uint64_t v) { builder_internal::CPU(r)->mutable_shares()->set_value(v); }    \
  void SetLinuxCPUQuota(R* r, int64_t v) { builder_internal::CPU(r)->mutable_quota()->set_value(v); }       \
  void SetLinuxCPUPeriod(R* r, int64_t v) {                                                                \
    builder_internal::CPU(r)->mutable_period()->set_value(static_cast<uint64_t>(v));                       \
  }                                                                                                        \
  void SetLinuxCPURealtimeRuntime(R* r, int64_t v) {                                                       \
    builder_internal::CPU(r)->mutable_realtime_runtime()->set_value(v);                                    \
  }                                                                                                        \
  void SetLinuxCPURealtimePeriod(R* r, uint64_t v) {                                                       \
    builder_internal::CPU(r)->mutable_realtime_period()->set_value(v);                                     \
  }                                                                                                        \
  void SetLinuxCPUSetCPUs(R* r, std::string_view v) { builder_internal::CPU(r)->set_cpus(std::string(v)); } \
  void SetLinuxCPUSetMems(R* r, std::string_view v) { builder_internal::CPU(r)->set_mems(std::string(v)); } \
  void SetLinuxPidLimits(R* r, int64_t v) { builder_internal::Resources(r)->mutable_pids()->set_limit(v); } \
  void AddLinuxHugepageLimit(R* r, std::string_view page_size, uint64_t limit) {                           \
    auto* h = builder_internal::Resources(r)->add_hugepage_limits();                                       \
    h->set_page_size(std::string(page_size));                                                              \
    h->set_limit(limit);                                                                                   \
  }                                                                                                        \
  void SetLinuxBlockIOClass(R* r, std::string_view v) {                                                    \
    builder_internal::Resources(r)->mutable_blockio_class()->set_value(std::string(v));                    \
  }                                                                                                        \
  void SetLinuxRDTClass(R* r, std::string_view v) {                                                        \
    builder_internal::Resources(r)->mutable_rdt_class()->set_value(std::string(v));                        \
  }                                                                                                        \
  void AddLinuxUnified(R* r, std::string_view key, std::string_view value) {                               \
    (*builder_internal::Resources(r)->mutable_unified())[std::string(key)] = std::string(value);           \
  }
