// The kinds of deprecation the daemon can report, each with its explanation.
//
// Thread-safety: constant data.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace hullbay::deprecation {

// "io.hullbay.deprecation/" followed by a short name.
using Warning = std::string;

inline const Warning kCRIRegistryMirrors = "io.hullbay.deprecation/cri-registry-mirrors";
inline const Warning kCRIRegistryAuths = "io.hullbay.deprecation/cri-registry-auths";
inline const Warning kCRIRegistryConfigs = "io.hullbay.deprecation/cri-registry-configs";
inline const Warning kPlexaV010Plugin = "io.hullbay.deprecation/plexa-v010-plugin";
inline const Warning kPlexaPluginInterface = "io.hullbay.deprecation/plexa-plugin-interface";
inline const Warning kCgroupV1 = "io.hullbay.deprecation/cgroup-v1";
inline const Warning kRuncOptionsTaskAPIAddress = "io.hullbay.deprecation/runc-options-task-api-address";
inline const Warning kRuncOptionsTaskAPIVersion = "io.hullbay.deprecation/runc-options-task-api-version";

// The message of a known warning, or nullopt.
std::optional<std::string> Message(const Warning& id);
const std::map<Warning, std::string>& Table();

}  // namespace hullbay::deprecation
