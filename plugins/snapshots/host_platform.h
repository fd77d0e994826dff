// The host's platform in the form plug-in metadata lists it; every local
// snapshotter announces it.
#pragma once

#include <string>
#include <vector>

#include "platforms/platforms.h"
#include "plugin/plugin.h"

namespace hullbay::snapshotplugins {

inline plugin::Platform HostPlatform() {
  platforms::Platform p = platforms::DefaultSpec();
  return plugin::Platform{std::move(p.OS), std::move(p.Architecture), std::move(p.Variant), std::move(p.OSVersion),
                          std::move(p.OSFeatures)};
}

// The host's platform, then the same with the operating-system feature
// `feature` (the EROFS plug-ins announce "erofs").
inline void AddHostPlatforms(std::vector<plugin::Platform>& out, const std::string& feature) {
  plugin::Platform host = HostPlatform();
  plugin::Platform with_feature = host;
  with_feature.os_features.push_back(feature);
  out.push_back(std::move(host));
  out.push_back(std::move(with_feature));
}

}  // namespace hullbay::snapshotplugins
