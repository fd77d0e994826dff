// Field ownership: which plug-in set which adjustable field of which
// container within one request, so that two plug-ins never set the same
// thing.
//
// The record is the schema's OwningPlugins (container ID -> FieldOwners);
// a FieldOwners keeps, per v1alpha1::Field number, the owner text of a
// simple field (`simple`) or a key table of owner texts for the elements of
// a compound field (`compound`, e.g. one entry per annotation key). An
// owner text is a plug-in identity P (P set it), "-" P (P removed it), or,
// for OciHooks only, identities joined by "," (any number of plug-ins may
// add hooks).
//
// Rules: a claim by P succeeds where nobody owns the field (or element) or
// where P removed it; anywhere else it fails with
//   plugins "P" and "Q" both tried to set <Field> [key]
// and the record stays as it was (a plug-in claiming a field twice
// conflicts with itself). A clear never fails: it stores "-" P whoever held
// the field. Identities are compared byte for byte.
//
// The per-field accessors are generated from PLEXA_OWNED_FIELDS below: for
// each (Field, Stem, kind), Claim<Stem>, <Stem>Owner and Clear<Stem> on a
// FieldOwners and, with the container ID first, on an OwningPlugins:
//
//   kind      Claim                     Owner              Clear
//   SIMPLE    (plugin)                  ()                 (plugin)
//   COMPOUND  (key, plugin)             (key)              (key, plugin)
//
//   auto r = ClaimMemLimit(&owners, "ctr1", "10-resize");
//   auto [who, set] = AnnotationOwner(&owners, "ctr1", "io.x/y");
//
// The OwningPlugins claims and clears create the container's FieldOwners
// when missing; the queries create nothing and answer ("", false) for a
// container, table or element without an entry, and so do the FieldOwners
// queries for an absent (null) record. The conflict text names the Field
// value ("Annotations"), not the accessor stem ("Annotation").
//
// Thread-safety: none; one thread writes a record at a time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "faultset/error.h"
#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::api {

using Field = v1alpha1::Field;

// (Field value, accessor stem, SIMPLE or COMPOUND). None and OciHooks have
// no accessors: OciHooks has ClaimHooks, HooksOwner and ClearHooks.
#define PLEXA_OWNED_FIELDS(X)                           \
  X(Annotations, Annotation, COMPOUND)                  \
  X(Mounts, Mount, COMPOUND)                            \
  X(Devices, Device, COMPOUND)                          \
  X(CdiDevices, CdiDevice, COMPOUND)                    \
  X(Env, Env, COMPOUND)                                 \
  X(Args, Args, SIMPLE)                                 \
  X(MemLimit, MemLimit, SIMPLE)                         \
  X(MemReservation, MemReservation, SIMPLE)             \
  X(MemSwapLimit, MemSwapLimit, SIMPLE)                 \
  X(MemKernelLimit, MemKernelLimit, SIMPLE)             \
  X(MemTCPLimit, MemTCPLimit, SIMPLE)                   \
  X(MemSwappiness, MemSwappiness, SIMPLE)               \
  X(MemDisableOomKiller, MemDisableOomKiller, SIMPLE)   \
  X(MemUseHierarchy, MemUseHierarchy, SIMPLE)           \
  X(CPUShares, CPUShares, SIMPLE)                       \
  X(CPUQuota, CPUQuota, SIMPLE)                         \
  X(CPUPeriod, CPUPeriod, SIMPLE)                       \
  X(CPURealtimeRuntime, CPURealtimeRuntime, SIMPLE)     \
  X(CPURealtimePeriod, CPURealtimePeriod, SIMPLE)       \
  X(CPUSetCPUs, CPUSetCPUs, SIMPLE)                     \
  X(CPUSetMems, CPUSetMems, SIMPLE)                     \
  X(PidsLimit, PidsLimit, SIMPLE)                       \
  X(HugepageLimits, HugepageLimit, COMPOUND)            \
  X(BlockioClass, BlockioClass, SIMPLE)                 \
  X(RdtClass, RdtClass, SIMPLE)                         \
  X(CgroupsUnified, CgroupsUnified, COMPOUND)           \
  X(CgroupsPath, CgroupsPath, SIMPLE)                   \
  X(OomScoreAdj, OomScoreAdj, SIMPLE)                   \
  X(Rlimits, Rlimit, COMPOUND)                          \
  X(IoPriority, IOPriority, SIMPLE)                     \
  X(SeccompPolicy, SeccompPolicy, SIMPLE)               \
  X(Namespace, Namespace, COMPOUND)                     \
  X(Sysctl, Sysctl, COMPOUND)                           \
  X(LinuxNetDevices, LinuxNetDevice, COMPOUND)          \
  X(LinuxSched, LinuxScheduler, SIMPLE)                 \
  X(RdtClosID, RdtClosID, SIMPLE)                       \
  X(RdtSchemata, RdtSchemata, SIMPLE)                   \
  X(RdtEnableMonitoring, RdtEnableMonitoring, SIMPLE)   \
  X(MemoryPolicy, MemoryPolicy, SIMPLE)

// The field's key in the record: its number.
inline int32_t Key(Field f) { return static_cast<int32_t>(f); }

// "<Field> " followed by the qualifiers joined by single blanks: the blank
// after the name is always there ("MemLimit ", "Annotations io.x/y").
std::string Qualify(Field f, std::initializer_list<std::string_view> qualifiers = {});
// The conflict error: plugins %q and %q both tried to set %s.
Error Conflict(Field f, std::string_view plugin, std::string_view other,
               std::initializer_list<std::string_view> qualifiers = {});

// The claim test of a simple field (reads only).
Result<void> IsSimpleConflict(const v1alpha1::FieldOwners* o, Field f, std::string_view plugin);
// The claim test of element `key` of a compound field; creates the field's
// empty key table when it has none.
Result<void> IsCompoundConflict(v1alpha1::FieldOwners* o, Field f, std::string_view key, std::string_view plugin);

// OCI hooks: a claim appends the plug-in to the owner text (never fails),
// a clear stores "-" P, the owner is the stored text with its commas.
Result<void> ClaimHooks(v1alpha1::FieldOwners* o, std::string_view plugin);
std::pair<std::string, bool> HooksOwner(const v1alpha1::FieldOwners* o);
void ClearHooks(v1alpha1::FieldOwners* o, std::string_view plugin);
Result<void> ClaimHooks(v1alpha1::OwningPlugins* o, std::string_view id, std::string_view plugin);
std::pair<std::string, bool> HooksOwner(const v1alpha1::OwningPlugins* o, std::string_view id);
void ClearHooks(v1alpha1::OwningPlugins* o, std::string_view id, std::string_view plugin);

// Marks RdtClosID, RdtSchemata and RdtEnableMonitoring removed by the
// plug-in (RdtClass is not touched).
void ClearRdt(v1alpha1::FieldOwners* o, std::string_view plugin);
void ClearRdt(v1alpha1::OwningPlugins* o, std::string_view id, std::string_view plugin);

// The container's key table of Namespace (namespace type -> owner), the
// record's own, or nullptr when the container or the table has none.
const google::protobuf::Map<std::string, std::string>* NamespaceOwners(const v1alpha1::OwningPlugins* o,
                                                                       std::string_view id);

#define PLEXA_OWNER_DECL_SIMPLE(F, S)                                                                        \
  Result<void> Claim##S(v1alpha1::FieldOwners* o, std::string_view plugin);                                  \
  std::pair<std::string, bool> S##Owner(const v1alpha1::FieldOwners* o);                                     \
  void Clear##S(v1alpha1::FieldOwners* o, std::string_view plugin);                                          \
  Result<void> Claim##S(v1alpha1::OwningPlugins* o, std::string_view id, std::string_view plugin);           \
  std::pair<std::string, bool> S##Owner(const v1alpha1::OwningPlugins* o, std::string_view id);              \
  void Clear##S(v1alpha1::OwningPlugins* o, std::string_view id, std::string_view plugin);
#define PLEXA_OWNER_DECL_COMPOUND(F, S)                                                                      \
  Result<void> Claim##S(v1alpha1::FieldOwners* o, std::string_view key, std::string_view plugin);            \
  std::pair<std::string, bool> S##Owner(const v1alpha1::FieldOwners* o, std::string_view key);               \
  void Clear##S(v1alpha1::FieldOwners* o, std::string_view key, std::string_view plugin);                    \
  Result<void> Claim##S(v1alpha1::OwningPlugins* o, std::string_view id, std::string_view key,               \
                        std::string_view plugin);                                                            \
  std::pair<std::string, bool> S##Owner(const v1alpha1::OwningPlugins* o, std::string_view id,               \
                                        std::string_view key);                                               \
  void Clear##S(v1alpha1::OwningPlugins* o, std::string_view id, std::string_view key, std::string_view plugin);
#define PLEXA_OWNER_DECL(F, S, KIND) PLEXA_OWNER_DECL_##KIND(F, S)
PLEXA_OWNED_FIELDS(PLEXA_OWNER_DECL)
#undef PLEXA_OWNER_DECL
#undef PLEXA_OWNER_DECL_SIMPLE
#undef PLEXA_OWNER_DECL_COMPOUND

}  // namespace hullbay::plexa::api
