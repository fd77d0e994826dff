// Prints the cgroup mode of a fresh process: "<mode>" or, with "recheck",
// "<first> <second>" where the second call follows the unmounting of
// /sys/fs/cgroup (which must not change the remembered answer).
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include "cgroups/cgroups.h"

int main(int argc, char** argv) {
  int first = static_cast<int>(hullbay::cgroups::Mode());
  if (argc > 1 && std::strcmp(argv[1], "recheck") == 0) {
    if (::umount2("/sys/fs/cgroup", MNT_DETACH) != 0) {
      std::perror("umount /sys/fs/cgroup");
      return 1;
    }
    std::printf("%d %d\n", first, static_cast<int>(hullbay::cgroups::Mode()));
    return 0;
  }
  std::printf("%d\n", first);
  return 0;
}
