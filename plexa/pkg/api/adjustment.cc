/*
 * Builds up an Adjustment message, one helper per kind of change. Additions and removals share the
 * same containers: a removal is recorded as an entry whose key, path or type has gone through
 * MarkForRemoval, and nothing already recorded is erased. List-backed helpers append, so call
 * order is kept and repeats pile up, while map-backed and single-valued ones overwrite. Helpers
 * taking a unique_ptr hand the object to the message and return a plain pointer that the message
 * owns.
 */
#include "plexa/pkg/api/adjustment.h"

#include "plexa/pkg/api/optional.h"

namespace hullbay::plexa::api {

namespace {

// Moves every element of `from` to the end of `to`, as they are.
void MoveAll(google::protobuf::RepeatedPtrField<v1alpha1::Hook>* from,
             google::protobuf::RepeatedPtrField<v1alpha1::Hook>* to) {
  // ExtractSubrange empties the source and gives up ownership of the elements, and AddAllocated
  // passes it to the target. The two steps belong together: an element extracted but not added
  // would leak.
  int n = from->size();
  std::vector<v1alpha1::Hook*> taken(n);
  from->ExtractSubrange(0, n, taken.data());
  for (auto* h : taken) to->AddAllocated(h);
}

}  // namespace

void AddAnnotation(Adjustment* a, std::string_view key, std::string_view value) {
  (*a->mutable_annotations())[std::string(key)] = std::string(value);
}

void RemoveAnnotation(Adjustment* a, std::string_view key) { (*a->mutable_annotations())[MarkForRemoval(key)] = ""; }

// The pointer is kept before ownership moves, so the caller can go on editing the mount in place.
// It must not be deleted, and it lives no longer than its entry in the adjustment.
v1alpha1::Mount* AddMount(Adjustment* a, std::unique_ptr<v1alpha1::Mount> m) {
  auto* p = m.release();
  a->mutable_mounts()->AddAllocated(p);
  return p;
}

void RemoveMount(Adjustment* a, std::string_view destination) {
  a->add_mounts()->set_destination(MarkForRemoval(destination));
}

// The environment is a list, not a map: setting the same name twice leaves two entries, in call
// order.
void AddEnv(Adjustment* a, std::string_view name, std::string_view value) {
  auto* kv = a->add_env();
  kv->set_key(std::string(name));
  kv->set_value(std::string(value));
}

void RemoveEnv(Adjustment* a, std::string_view name) { a->add_env()->set_key(MarkForRemoval(name)); }

void SetArgs(Adjustment* a, const std::vector<std::string>& args) {
  a->clear_args();
  for (const auto& s : args) a->add_args(s);
}

// Puts one extra entry ahead of the caller's, which sets the result apart from that of SetArgs:
// two arguments give three entries here and two there.
void UpdateArgs(Adjustment* a, const std::vector<std::string>& args) {
  a->clear_args();
  a->add_args("");
  for (const auto& s : args) a->add_args(s);
}

// Appends to the hooks already present, so two calls with one prestart hook each leave two, in
// call order. The result is the adjustment's whole hook set, not just the hooks added by this
// call.
v1alpha1::Hooks* AddHooks(Adjustment* a, std::unique_ptr<v1alpha1::Hooks> hooks) {
  auto* h = a->mutable_hooks();
  MoveAll(hooks->mutable_prestart(), h->mutable_prestart());
  MoveAll(hooks->mutable_create_runtime(), h->mutable_create_runtime());
  MoveAll(hooks->mutable_create_container(), h->mutable_create_container());
  MoveAll(hooks->mutable_start_container(), h->mutable_start_container());
  MoveAll(hooks->mutable_poststart(), h->mutable_poststart());
  MoveAll(hooks->mutable_poststop(), h->mutable_poststop());
  return h;
}

void AddRlimit(Adjustment* a, std::string_view type, uint64_t hard, uint64_t soft) {
  auto* r = a->add_rlimits();
  r->set_type(std::string(type));
  r->set_hard(hard);
  r->set_soft(soft);
}

v1alpha1::LinuxDevice* AddDevice(Adjustment* a, std::unique_ptr<v1alpha1::LinuxDevice> d) {
  auto* p = d.release();
  a->mutable_linux()->mutable_devices()->AddAllocated(p);
  return p;
}

void RemoveDevice(Adjustment* a, std::string_view path) {
  a->mutable_linux()->add_devices()->set_path(MarkForRemoval(path));
}

v1alpha1::CDIDevice* AddCDIDevice(Adjustment* a, std::unique_ptr<v1alpha1::CDIDevice> d) {
  auto* p = d.release();
  a->mutable_cdi_devices()->AddAllocated(p);
  return p;
}

// Only appends; an earlier entry of the same type stays in the list ahead of the new one.
v1alpha1::LinuxNamespace* AddOrReplaceNamespace(Adjustment* a, std::unique_ptr<v1alpha1::LinuxNamespace> ns) {
  auto* p = ns.release();
  a->mutable_linux()->mutable_namespaces()->AddAllocated(p);
  return p;
}

// Just the type is carried over, so other fields of `ns` have no effect on the entry.
void RemoveNamespace(Adjustment* a, const v1alpha1::LinuxNamespace& ns) {
  a->mutable_linux()->add_namespaces()->set_type(MarkForRemoval(ns.type()));
}

v1alpha1::LinuxNetDevice* AddLinuxNetDevice(Adjustment* a, std::string_view host_if,
                                            std::unique_ptr<v1alpha1::LinuxNetDevice> d) {
  // Checked before the map is touched, so a null record leaves the adjustment unchanged, without
  // even an empty linux section.
  if (d == nullptr) return nullptr;
  // Map values live inside the map: the record is moved into its place.
  auto& slot = (*a->mutable_linux()->mutable_net_devices())[std::string(host_if)];
  slot = std::move(*d);
  return &slot;
}

void RemoveLinuxNetDevice(Adjustment* a, std::string_view host_if) {
  auto& slot = (*a->mutable_linux()->mutable_net_devices())[MarkForRemoval(host_if)];
  // The marked key may already be in the map, in which case indexing returns the old record;
  // clearing it leaves a bare marker either way.
  slot.Clear();
}

void SetLinuxMemoryPolicy(Adjustment* a, v1alpha1::MpolMode mode, std::string_view nodes,
                          std::span<const v1alpha1::MpolFlag> flags) {
  auto* p = a->mutable_linux()->mutable_memory_policy();
  p->set_mode(mode);
  p->set_nodes(std::string(nodes));
  // Without this, a second call would add its flags to those of the first instead of replacing
  // them.
  p->clear_flags();
  for (auto f : flags) p->add_flags(f);
}

void SetLinuxRDTClosID(Adjustment* a, std::string_view clos_id) {
  a->mutable_linux()->mutable_rdt()->mutable_clos_id()->set_value(std::string(clos_id));
}

void SetLinuxRDTSchemata(Adjustment* a, const std::vector<std::string>& schemata) {
  // Taking the mutable wrapper marks the field as present, so an empty `schemata` is recorded as
  // an empty list rather than as unset.
  auto* w = a->mutable_linux()->mutable_rdt()->mutable_schemata();
  w->clear_value();
  for (const auto& s : schemata) w->add_value(s);
}

void SetLinuxRDTEnableMonitoring(Adjustment* a, bool enable) {
  a->mutable_linux()->mutable_rdt()->mutable_enable_monitoring()->set_value(enable);
}

// Sets the flag alongside any class, schemata or monitoring values already recorded; they are not
// cleared.
void RemoveLinuxRDT(Adjustment* a) { a->mutable_linux()->mutable_rdt()->set_remove(true); }

void SetLinuxCgroupsPath(Adjustment* a, std::string_view path) {
  a->mutable_linux()->set_cgroups_path(std::string(path));
}

// An absent value clears the field, while 0 is stored as a real setting: the wrapper message keeps
// the two apart.
void SetLinuxOomScoreAdj(Adjustment* a, std::optional<int64_t> value) {
  auto* l = a->mutable_linux();
  if (value) {
    l->mutable_oom_score_adj()->set_value(*value);
  } else {
    l->clear_oom_score_adj();
  }
}

// A second call frees the earlier object, so a pointer returned before is then dangling. Passing
// null clears the field and returns null. The seccomp and scheduler setters work the same way.
v1alpha1::LinuxIOPriority* SetLinuxIOPriority(Adjustment* a, std::unique_ptr<v1alpha1::LinuxIOPriority> p) {
  auto* raw = p.release();
  a->mutable_linux()->set_allocated_io_priority(raw);
  return raw;
}

v1alpha1::LinuxSeccomp* SetLinuxSeccompPolicy(Adjustment* a, std::unique_ptr<v1alpha1::LinuxSeccomp> p) {
  auto* raw = p.release();
  a->mutable_linux()->set_allocated_seccomp_policy(raw);
  return raw;
}

void SetLinuxSysctl(Adjustment* a, std::string_view key, std::string_view value) {
  (*a->mutable_linux()->mutable_sysctl())[std::string(key)] = std::string(value);
}

v1alpha1::LinuxScheduler* SetLinuxScheduler(Adjustment* a, std::unique_ptr<v1alpha1::LinuxScheduler> s) {
  auto* raw = s.release();
  a->mutable_linux()->set_allocated_scheduler(raw);
  return raw;
}

PLEXA_RESOURCE_SETTERS_DEF(Adjustment)

}  // namespace hullbay::plexa::api
