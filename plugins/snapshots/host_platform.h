// The host's platform in the form plug-in metadata lists it; every local
// snapshotter announces it.
#pragma once

#include "platforms/platforms.h"
#include "plugin/plugin.h"

namespace hullbay::snapshotplugins {

inline plugin::Platform HostPlatform() {
  platforms::Platform p = platforms::DefaultSpec();
  return plugin::Platform{std::move(p.OS), std::move(p.Architecture), std::move(p.Variant), std::move(p.OSVersion),
                          std::move(p.OSFeatures)};
}

}  // namespace hullbay::snapshotplugins
