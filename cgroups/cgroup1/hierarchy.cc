/*
 * Builds the ordered list of v1 controllers for a hierarchy root, then keeps those present on
 * disk. Default takes the root from the mount table and passes it to DefaultAt, which filters the
 * list that defaults constructs. The filter keeps the order.
 */
#include <sys/stat.h>

#include <cerrno>

#include "cgroups/cgroup1/internal.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/oom.h"

namespace hullbay::cgroups::cgroup1 {

Result<SubsystemList> defaults(const std::string& root, const std::string& hugepages_dir) {
  // hugetlb first: it is the one controller whose construction can fail.
  std::shared_ptr<Subsystem> hugetlb;
  Result<std::shared_ptr<Subsystem>> h = NewHugetlb(root, hugepages_dir);
  if (h) {
    // ENOENT means the host has no huge page directory, so hugetlb stays null and is left out;
    // another error fails the whole list.
    hugetlb = *h;
  } else if (!faultset::IsErrno(h.error(), ENOENT)) {
    return Fail(h.error());
  }
  SubsystemList s = {
      NewNamed(root, std::string(kSystemd)),
      NewFreezer(root),
      NewPids(root),
      NewNetCls(root),
      NewNetPrio(root),
      NewPerfEvent(root),
      NewCpuset(root),
      NewCpu(root),
      NewCpuacct(root),
      NewMemory(root),
      NewBlkio(root),
      NewRdma(root),
  };
  // Inside a user namespace the devices controller cannot be written.
  if (!sys::RunningInUserNS()) s.push_back(NewDevices(root));
  if (hugetlb) s.push_back(hugetlb);
  return s;
}

Result<SubsystemList> DefaultAt(const std::string& root, const std::string& hugepages_dir) {
  SubsystemList all = HB_TRY(defaults(root, hugepages_dir));
  SubsystemList enabled;
  for (const auto& s : all) {
    const auto* p = dynamic_cast<const Pather*>(s.get());
    if (p == nullptr) continue;
    struct stat st {};
    // The group path "/" names the controller's own directory. Whatever makes lstat fail, the
    // controller is dropped silently.
    if (::lstat(p->Path("/").c_str(), &st) == 0) enabled.push_back(s);
  }
  return enabled;
}

Result<SubsystemList> Default() {
  std::string root = HB_TRY(v1MountPoint());
  return DefaultAt(root, "/sys/kernel/mm/hugepages");
}

}  // namespace hullbay::cgroups::cgroup1
