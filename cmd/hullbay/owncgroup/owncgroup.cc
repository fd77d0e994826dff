/*
 * Picks the cgroup version at run time, gets a handle to the group through that version's library
 * and adds the calling process's pid to it.
 */
#include "cmd/hullbay/owncgroup/owncgroup.h"

#include <unistd.h>

#include "cgroups/cgroup1/cgroup1.h"
#include "cgroups/cgroup2/manager.h"
#include "cgroups/cgroups.h"

namespace hullbay::owncgroup {

Result<void> Apply(const Context& ctx, const std::string& path) {
  auto pid = static_cast<uint64_t>(::getpid());
  if (cgroups::Mode() == cgroups::CgroupMode::kUnified) {
    cgroups::cgroup2::Manager m = HB_TRY(cgroups::cgroup2::Load(path));
    return m.AddProc(pid);
  }
  Result<std::shared_ptr<cgroups::cgroup1::Cgroup>> cg = cgroups::cgroup1::Load(cgroups::cgroup1::StaticPath(path));
  if (!cg) {
    // Only a deleted-group error leads to creation; any other load error goes back to the caller
    // unchanged.
    if (!faultset::Is(cg.error(), cgroups::cgroup1::ErrCgroupDeleted())) return Fail(cg.error());
    cg = cgroups::cgroup1::New(cgroups::cgroup1::StaticPath(path), oci::LinuxResources{});
    if (!cg) return Fail(cg.error());
  }
  return (*cg)->AddProc(pid);
}

}  // namespace hullbay::owncgroup
