// Builders of a ContainerAdjustment: the changes a plug-in asks for on a
// container being created, filled one change at a time.
//
// Each builder creates the nested records on the way to its field when they
// are missing (never replacing one that exists), then sets, appends or puts
// one value. Nothing is checked: empty names, duplicates and conflicting
// settings are stored as given; conflicts between plug-ins are found when
// the runtime merges the replies. A removal writes the removal mark ("-"
// followed by the name, as MarkForRemoval forms it) and leaves earlier
// entries under the plain name in place.
//
// Records handed to a builder pass as std::unique_ptr and are stored as
// they are (not copied); the builder returns the stored record, so later
// changes through the returned pointer show in the adjustment. Lists (args,
// schemata, memory-policy flags) are copied.
//
//   v1alpha1::ContainerAdjustment adj;
//   AddAnnotation(&adj, "io.example/x", "1");
//   SetLinuxMemoryLimit(&adj, 512 << 20);
//   auto* m = AddMount(&adj, std::make_unique<v1alpha1::Mount>());
//   m->set_destination("/data");
//
// Thread-safety: one thread fills an adjustment at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plexa/pkg/api/api.h"
#include "plexa/pkg/api/builder_internal.h"

namespace hullbay::plexa::api {

using Adjustment = v1alpha1::ContainerAdjustment;

void AddAnnotation(Adjustment* a, std::string_view key, std::string_view value);
// Puts "-key" with an empty value.
void RemoveAnnotation(Adjustment* a, std::string_view key);
v1alpha1::Mount* AddMount(Adjustment* a, std::unique_ptr<v1alpha1::Mount> m);
// Appends a mount whose destination is "-destination".
void RemoveMount(Adjustment* a, std::string_view destination);
void AddEnv(Adjustment* a, std::string_view name, std::string_view value);
// Appends the entry "-name" with an empty value.
void RemoveEnv(Adjustment* a, std::string_view name);
// args = a copy of the list.
void SetArgs(Adjustment* a, const std::vector<std::string>& args);
// args = "" followed by a copy of the list: these arguments may replace
// those an earlier plug-in set.
void UpdateArgs(Adjustment* a, const std::vector<std::string>& args);
// Moves each hook of the six lists of `hooks` to the end of the same list
// of the adjustment's hooks (made when missing, even when `hooks` holds
// none); returns the adjustment's hooks.
v1alpha1::Hooks* AddHooks(Adjustment* a, std::unique_ptr<v1alpha1::Hooks> hooks);
void AddRlimit(Adjustment* a, std::string_view type, uint64_t hard, uint64_t soft);
v1alpha1::LinuxDevice* AddDevice(Adjustment* a, std::unique_ptr<v1alpha1::LinuxDevice> d);
// Appends a device whose path is "-path".
void RemoveDevice(Adjustment* a, std::string_view path);
v1alpha1::CDIDevice* AddCDIDevice(Adjustment* a, std::unique_ptr<v1alpha1::CDIDevice> d);
// Appends the namespace; replacement by type happens where the adjustment
// is applied.
v1alpha1::LinuxNamespace* AddOrReplaceNamespace(Adjustment* a, std::unique_ptr<v1alpha1::LinuxNamespace> ns);
// Appends a namespace of type "-" + ns.type() and no path.
void RemoveNamespace(Adjustment* a, const v1alpha1::LinuxNamespace& ns);
// Puts the device under the host interface name; a null device does
// nothing at all (nullptr is returned).
v1alpha1::LinuxNetDevice* AddLinuxNetDevice(Adjustment* a, std::string_view host_if,
                                            std::unique_ptr<v1alpha1::LinuxNetDevice> d);
// Puts "-host_if" with an empty device (C++ maps hold no absent value; the
// wire form is the same).
void RemoveLinuxNetDevice(Adjustment* a, std::string_view host_if);
// Sets mode and nodes, and the flags to a copy of those given.
void SetLinuxMemoryPolicy(Adjustment* a, v1alpha1::MpolMode mode, std::string_view nodes,
                          std::span<const v1alpha1::MpolFlag> flags);
inline void SetLinuxMemoryPolicy(Adjustment* a, v1alpha1::MpolMode mode, std::string_view nodes,
                                 std::initializer_list<v1alpha1::MpolFlag> flags = {}) {
  SetLinuxMemoryPolicy(a, mode, nodes, std::span<const v1alpha1::MpolFlag>(flags.begin(), flags.size()));
}
void SetLinuxRDTClosID(Adjustment* a, std::string_view clos_id);
// A present schemata wrapper, also for an empty list.
void SetLinuxRDTSchemata(Adjustment* a, const std::vector<std::string>& schemata);
void SetLinuxRDTEnableMonitoring(Adjustment* a, bool enable);
// Sets `remove`; the other RDT fields stay.
void RemoveLinuxRDT(Adjustment* a);
void SetLinuxCgroupsPath(Adjustment* a, std::string_view path);
// nullopt clears oom_score_adj (the Linux part is made either way).
void SetLinuxOomScoreAdj(Adjustment* a, std::optional<int64_t> value);
// nullptr clears the field (the Linux part is made either way).
v1alpha1::LinuxIOPriority* SetLinuxIOPriority(Adjustment* a, std::unique_ptr<v1alpha1::LinuxIOPriority> p);
v1alpha1::LinuxSeccomp* SetLinuxSeccompPolicy(Adjustment* a, std::unique_ptr<v1alpha1::LinuxSeccomp> p);
void SetLinuxSysctl(Adjustment* a, std::string_view key, std::string_view value);
v1alpha1::LinuxScheduler* SetLinuxScheduler(Adjustment* a, std::unique_ptr<v1alpha1::LinuxScheduler> s);

// The resource setters, on the adjustment's linux.resources.
PLEXA_RESOURCE_SETTERS_DECL(Adjustment)

}  // namespace hullbay::plexa::api
