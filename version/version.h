// The daemon's version record, stamped in by the build.
#pragma once

namespace hullbay::version {

// The release, "2.4.3": the project version of the top CMakeLists.txt.
extern const char* const kVersion;
// The 40-hexadecimal-digit source revision.
extern const char* const kRevision;
// The path of the daemon's source, as the version output prints it.
extern const char* const kPackage;

}  // namespace hullbay::version
