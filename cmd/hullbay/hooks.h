// The daemon's hooks into the diff and snapshot subsystems: the builders of
// proxy plug-ins (a snapshotter or differ of another process, reached over
// the gRPC connection the daemon opened to its address) and the registrar
// of the configured stream processors.
#pragma once

namespace hullbay::hooks {

// Installs the builders for "io.hullbay.snapshotter.v1" and
// "io.hullbay.differ.v1" and the stream-processor registrar. Once per
// process, at start-up.
void Install();

}  // namespace hullbay::hooks
