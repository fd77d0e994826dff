// Conversions between the snapshot Info record and its API message, shared
// by the snapshots service and the snapshotter proxy.
//
// Kinds: View and Active map to themselves; every other kind (Unknown
// included) travels as COMMITTED, and every API value other than VIEW and
// ACTIVE reads back as Committed. Times travel through types::ToProto, so
// the zero time is -62135596800 seconds and an absent timestamp reads as the
// Unix epoch.
//
// Thread-safety: pure functions.
#pragma once

#include "core/snapshots/snapshots.h"
#include "services/snapshots/v1/snapshots.pb.h"

namespace hullbay::snapshotsproxy {

services::snapshots::v1::Info InfoToProto(const snapshots::Info& info);
snapshots::Info InfoFromProto(const services::snapshots::v1::Info& info);

}  // namespace hullbay::snapshotsproxy
