// Pieces of the mount engine shared by its source files; not for callers.
#pragma once

#include <string>
#include <vector>

#include "core/mount/mount.h"
#include "faultset/error.h"

namespace hullbay::mount::detail {

// A new directory "<prefix><random decimal>" in `location`, mode 0700.
Result<std::string> MakeTempDir(const std::string& location, const std::string& prefix);

// `mounts` itself when the rule keeps every option, else a copy in which
// records that lost options carry only the kept ones.
std::vector<Mount> FilterMountOptions(const std::vector<Mount>& mounts, const KeepRule& keep);

// Our environment, for helper programs that look up others on PATH.
std::vector<std::string> CurrentEnv();

// Runs a program found on PATH with our environment; the error carries the
// combined standard output and error in its text's place of `output`.
struct HelperResult {
  std::string output;
  Error error;
};
HelperResult RunHelper(const std::string& name, const std::vector<std::string>& args);

}  // namespace hullbay::mount::detail
