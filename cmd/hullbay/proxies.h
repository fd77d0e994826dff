// The builders of proxy plug-ins: a snapshotter or differ of another process
// reached over the gRPC connection the daemon opened to its address.
#pragma once

namespace hullbay::proxies {

// Installs the builders for "io.hullbay.snapshotter.v1" and
// "io.hullbay.differ.v1". Once per process, at start-up.
void Install();

}  // namespace hullbay::proxies
