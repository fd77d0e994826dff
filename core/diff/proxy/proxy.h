// The diff proxy: an Applier and Comparer that forwards every call to a diff
// API server ("hullbay.services.diff.v1.Diff"): a differ of another process,
// the daemon's diff service from a client, or the local diff service itself
// in process (it has the API client's shape).
//
//   auto differ = diffproxy::NewDiffApplier(services::diff::v1::NewDiffClient(conn));
//   auto applied = HB_TRY(differ->Apply(ctx, blob, mounts));
//
// Remote errors come back with their kinds; option errors unchanged. A
// progress callback sees 0 before the request and the blob's size after a
// success. A custom Compressor cannot travel and is not sent.
//
// Thread-safety: safe for concurrent use; it keeps only its client.
#pragma once

#include <memory>

#include "core/diff/diff.h"
#include "plugin/plugin.h"

namespace hullbay::services::diff::v1 {
class DiffClient;
}  // namespace hullbay::services::diff::v1

namespace hullbay::diffproxy {

// Both roles in one object; also a plug-in instance, so that a proxy
// plug-in of type "diff" is a differ plug-in like any other.
class Differ : public diff::Applier, public diff::Comparer, public plugin::Instance {};

// A null client is a programming error and aborts.
std::shared_ptr<Differ> NewDiffApplier(std::shared_ptr<services::diff::v1::DiffClient> client);

}  // namespace hullbay::diffproxy
