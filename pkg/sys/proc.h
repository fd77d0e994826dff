// Reading a process's files under /proc.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <string>

namespace hullbay::sys {

// The whole of a /proc file, or "" when it cannot be read. Read with plain
// system calls: a process that ends while its files are read makes the read
// fail (ESRCH), which the standard streams report by throwing.
std::string ReadProcFile(const std::string& path);

// The parent of pid from /proc/<pid>/stat, or -1 when it cannot be read.
int ParentPid(int pid);

}  // namespace hullbay::sys
