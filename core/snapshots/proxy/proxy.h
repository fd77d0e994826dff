// A snapshotter whose every operation is a call of a snapshots service
// ("hullbay.services.snapshots.v1.Snapshots") on a connection someone else
// opened: a snapshotter plug-in of another process, or the daemon's
// snapshotters seen from a client.
//
//   auto sn = snapshotsproxy::NewSnapshotter(
//       services::snapshots::v1::NewSnapshotsClient(conn), "overlayfs");
//   auto mounts = HB_TRY(sn->Prepare(ctx, "k", ""));
//
// Errors of the remote side come back with their kinds (not found, already
// exists, ...); option and walk-function errors come back unconverted. The
// result is also a snapshots::Cleaner and a plugin::Instance. Close sends nothing: the connection
// belongs to whoever made it.
//
// Thread-safety: safe for concurrent use; it keeps only its client.
#pragma once

#include <memory>
#include <string>

#include "core/snapshots/snapshots.h"

namespace hullbay::services::snapshots::v1 {
class SnapshotsClient;
}  // namespace hullbay::services::snapshots::v1

namespace hullbay::snapshotsproxy {

// A null client is a programming error and aborts.
std::shared_ptr<snapshots::Snapshotter> NewSnapshotter(
    std::shared_ptr<services::snapshots::v1::SnapshotsClient> client, std::string snapshotter_name);

}  // namespace hullbay::snapshotsproxy
