// The snapshots service "hullbay.services.snapshots.v1.Snapshots": every
// snapshotter of the daemon on the gRPC API. Two plug-ins make it:
// "io.hullbay.service.v1.snapshots-service" holds the map from snapshotter
// name to the metadata store's namespaced view of it, and
// "io.hullbay.grpc.v1.snapshots" serves that map. Tests build the server over
// any map with NewServer.
//
// Each request names its snapshotter: an empty name fails with
// "snapshotter argument missing: invalid argument", an unknown one with
// "snapshotter not loaded: <name>: invalid argument". Failures of the
// snapshotter keep their kinds; List returns walk and send failures as they
// are and sends at most 100 infos per message. Cleanup answers not
// implemented unless the snapshotter is a snapshots::Cleaner; an Update
// without info is refused with invalid argument.
//
// Thread-safety: the map is fixed at construction; calls run concurrently.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/snapshots/snapshots.h"
#include "plugin/plugin.h"

namespace hullbay::services::snapshots::v1 {
class SnapshotsServer;
}  // namespace hullbay::services::snapshots::v1

namespace hullbay::snapshotsservice {

inline constexpr char kServiceID[] = "snapshots-service";
// The infos one List message carries at most.
inline constexpr size_t kListBatch = 100;

using SnapshotterMap = std::map<std::string, std::shared_ptr<snapshots::Snapshotter>>;

// The instance of "snapshots-service".
class Snapshotters final : public plugin::Instance {
 public:
  explicit Snapshotters(SnapshotterMap m) : map_(std::move(m)) {}
  const SnapshotterMap& Map() const { return map_; }

 private:
  const SnapshotterMap map_;
};

std::shared_ptr<services::snapshots::v1::SnapshotsServer> NewServer(SnapshotterMap snapshotters);

}  // namespace hullbay::snapshotsservice
