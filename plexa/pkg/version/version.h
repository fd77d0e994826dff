// The plexa library version, sent to plug-ins as PLEXA_version in
// Configure. Fixed when the library is built.
#pragma once

#include <string>

namespace hullbay::plexa::version {

// "0.0.0-unknown" when the build recorded no version.
const std::string& GetFromBuildInfo();

}  // namespace hullbay::plexa::version
