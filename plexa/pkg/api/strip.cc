/*
 * Works from the leaves up: each Strip first strips the nested records that have an overload of
 * their own, through StripNested, and then judges by the fields that remain, through Keep. The
 * verdict travels back as a pointer, null for nothing left, and tells the level above whether to
 * clear its field. Calls start at ContainerAdjustment or ContainerUpdate for whole replies, but
 * each overload also works alone and takes null as nothing left.
 */
#include "plexa/pkg/api/strip.h"

#include <type_traits>

namespace hullbay::plexa::api {

namespace {

// Replaces a present nested record by what its Strip leaves: the field is
// cleared when nothing is. True when the field is present afterwards.
template <typename R, typename T>
bool StripNested(R* r, bool (R::*has)() const, T* (R::*mut)(), void (R::*clear)()) {
  // Presence has to be tested first, because a mutable accessor creates an absent record. The
  // header declares the overloads ahead of this template, so their order below does not matter.
  if (!(r->*has)()) return false;
  if (Strip((r->*mut)()) != nullptr) return true;
  (r->*clear)();
  return false;
}
// Derives the has, mutable and clear accessors from the field's name. It therefore fits only
// single nested records, and r must be a pointer to the record that holds the field.
#define PLEXA_STRIP_NESTED(r, field) \
  StripNested(r, &std::remove_pointer_t<decltype(r)>::has_##field, &std::remove_pointer_t<decltype(r)>::mutable_##field, \
              &std::remove_pointer_t<decltype(r)>::clear_##field)

// Turns the verdict into the return value that the overloads share.
template <typename T>
T* Keep(T* r, bool left) {
  return left ? r : nullptr;
}

}  // namespace

// Only list sizes count, so a single hook entry without any content keeps the record.
v1alpha1::Hooks* Strip(v1alpha1::Hooks* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->prestart_size() > 0 || r->create_runtime_size() > 0 || r->create_container_size() > 0 ||
                     r->start_container_size() > 0 || r->poststart_size() > 0 || r->poststop_size() > 0);
}

// Presence decides here and not the value: a limit explicitly set to 0 is a request and stays.
v1alpha1::LinuxMemory* Strip(v1alpha1::LinuxMemory* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->has_limit() || r->has_reservation() || r->has_swap() || r->has_kernel() ||
                     r->has_kernel_tcp() || r->has_swappiness() || r->has_disable_oom_killer() ||
                     r->has_use_hierarchy());
}

// The numbers count by presence, but cpus and mems by content, so setting either to an empty text
// asks for nothing.
v1alpha1::LinuxCPU* Strip(v1alpha1::LinuxCPU* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->has_shares() || r->has_quota() || r->has_period() || r->has_realtime_runtime() ||
                     r->has_realtime_period() || !r->cpus().empty() || !r->mems().empty());
}

// The limit is judged by value, unlike the memory limit, so 0 reads the same as unset.
v1alpha1::LinuxPids* Strip(v1alpha1::LinuxPids* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->limit() != 0);
}

v1alpha1::LinuxIOPriority* Strip(v1alpha1::LinuxIOPriority* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->class_() != v1alpha1::IOPRIO_CLASS_NONE || r->priority() != 0);
}

v1alpha1::LinuxScheduler* Strip(v1alpha1::LinuxScheduler* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->policy() != v1alpha1::SCHED_NONE || r->nice() != 0 || r->priority() != 0 ||
                     r->runtime() != 0 || r->deadline() != 0 || r->period() != 0 || r->flags_size() > 0);
}

v1alpha1::LinuxResources* Strip(v1alpha1::LinuxResources* r) {
  if (r == nullptr) return nullptr;
  // The results go into variables before the || chain. Inside it, evaluation would stop at the
  // first part with content: with a memory limit set, an empty cpu record would never be reached
  // and would stay.
  bool memory = PLEXA_STRIP_NESTED(r, memory);
  bool cpu = PLEXA_STRIP_NESTED(r, cpu);
  bool pids = PLEXA_STRIP_NESTED(r, pids);
  return Keep(r, memory || cpu || pids || r->hugepage_limits_size() > 0 || !r->unified().empty() ||
                     r->devices_size() > 0 || r->has_blockio_class() || r->has_rdt_class());
}

v1alpha1::LinuxSeccomp* Strip(v1alpha1::LinuxSeccomp* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, !r->default_action().empty() || !r->listener_path().empty() || !r->listener_metadata().empty() ||
                     r->has_default_errno() || r->architectures_size() > 0 || r->flags_size() > 0 ||
                     r->syscalls_size() > 0);
}

v1alpha1::LinuxMemoryPolicy* Strip(v1alpha1::LinuxMemoryPolicy* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->mode() != v1alpha1::MPOL_DEFAULT || !r->nodes().empty() || r->flags_size() > 0);
}

// remove counts only when true, while the other fields count as soon as they are present.
v1alpha1::LinuxRdt* Strip(v1alpha1::LinuxRdt* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, r->remove() || r->has_clos_id() || r->has_schemata() || r->has_enable_monitoring());
}

v1alpha1::LinuxContainerAdjustment* Strip(v1alpha1::LinuxContainerAdjustment* r) {
  if (r == nullptr) return nullptr;
  // Again all six are stripped before the test, so content in one cannot shield an empty record in
  // another.
  bool resources = PLEXA_STRIP_NESTED(r, resources);
  bool io_priority = PLEXA_STRIP_NESTED(r, io_priority);
  bool seccomp = PLEXA_STRIP_NESTED(r, seccomp_policy);
  bool scheduler = PLEXA_STRIP_NESTED(r, scheduler);
  bool rdt = PLEXA_STRIP_NESTED(r, rdt);
  bool memory_policy = PLEXA_STRIP_NESTED(r, memory_policy);
  return Keep(r, resources || io_priority || seccomp || scheduler || rdt || memory_policy || r->devices_size() > 0 ||
                     r->namespaces_size() > 0 || !r->sysctl().empty() || !r->net_devices().empty() ||
                     !r->cgroups_path().empty() || r->has_oom_score_adj());
}

v1alpha1::ContainerAdjustment* Strip(v1alpha1::ContainerAdjustment* r) {
  if (r == nullptr) return nullptr;
  bool hooks = PLEXA_STRIP_NESTED(r, hooks);
  bool linux_part = PLEXA_STRIP_NESTED(r, linux);
  return Keep(r, hooks || linux_part || !r->annotations().empty() || r->mounts_size() > 0 || r->env_size() > 0 ||
                     r->rlimits_size() > 0 || r->cdi_devices_size() > 0 || r->args_size() > 0);
}

v1alpha1::LinuxContainerUpdate* Strip(v1alpha1::LinuxContainerUpdate* r) {
  if (r == nullptr) return nullptr;
  return Keep(r, PLEXA_STRIP_NESTED(r, resources));
}

// An id or ignore_failure alone keeps the update, even when its Linux part has just been cleared.
v1alpha1::ContainerUpdate* Strip(v1alpha1::ContainerUpdate* r) {
  if (r == nullptr) return nullptr;
  bool linux_part = PLEXA_STRIP_NESTED(r, linux);
  return Keep(r, linux_part || !r->container_id().empty() || r->ignore_failure());
}

#undef PLEXA_STRIP_NESTED

}  // namespace hullbay::plexa::api
