/*
 * Reads /proc files whole with plain system calls, and takes a parent's pid from the stat text so
 * obtained.
 */
#include "pkg/sys/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "pkg/sys/fd.h"

namespace hullbay::sys {

std::string ReadProcFile(const std::string& path) {
  std::string out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, so bytes gathered before an error are still
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int ParentPid(int pid) {
  std::string stat = ReadProcFile(fmt::format("/proc/{}/stat", pid));
  // "pid (comm) state ppid ...": the name may hold anything but ends at the
  // last ")".
  size_t close = stat.rfind(')');
  // For "7 (a) b) S 3" the text after the last ")" is " S 3", giving 3. An unreadable file arrives
  // as "" and ends here.
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace hullbay::sys
