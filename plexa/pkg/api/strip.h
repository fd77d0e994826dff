// Strip: drops the parts of an adjustment or update that ask for nothing.
//
// Builders create nested records on demand, so a reply can hold empty
// records. Strip works in place: a nested record with a Strip of its own is
// stripped first and removed when nothing is left in it; a present
// optional wrapper counts as content whatever it holds; entries of lists
// are never looked into; unknown fields do not count. It returns the record
// itself when something is left, else nullptr, and then leaves the record
// as it is (the caller drops it). C++ lists and maps are empty and absent
// at once, so empty ones need no releasing.
//
//   if (Strip(&adjustment) == nullptr) response.clear_adjust();
//
// Thread-safety: the caller holds the record alone.
#pragma once

#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::api {

v1alpha1::Hooks* Strip(v1alpha1::Hooks* r);
v1alpha1::LinuxMemory* Strip(v1alpha1::LinuxMemory* r);
v1alpha1::LinuxCPU* Strip(v1alpha1::LinuxCPU* r);
// Left only with a limit other than 0: a pids limit of 0 never survives.
v1alpha1::LinuxPids* Strip(v1alpha1::LinuxPids* r);
v1alpha1::LinuxIOPriority* Strip(v1alpha1::LinuxIOPriority* r);
v1alpha1::LinuxScheduler* Strip(v1alpha1::LinuxScheduler* r);
v1alpha1::LinuxResources* Strip(v1alpha1::LinuxResources* r);
v1alpha1::LinuxSeccomp* Strip(v1alpha1::LinuxSeccomp* r);
v1alpha1::LinuxMemoryPolicy* Strip(v1alpha1::LinuxMemoryPolicy* r);
v1alpha1::LinuxRdt* Strip(v1alpha1::LinuxRdt* r);
v1alpha1::LinuxContainerAdjustment* Strip(v1alpha1::LinuxContainerAdjustment* r);
v1alpha1::ContainerAdjustment* Strip(v1alpha1::ContainerAdjustment* r);
v1alpha1::LinuxContainerUpdate* Strip(v1alpha1::LinuxContainerUpdate* r);
v1alpha1::ContainerUpdate* Strip(v1alpha1::ContainerUpdate* r);

}  // namespace hullbay::plexa::api
