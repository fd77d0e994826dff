// userns: the user and group ID maps a snapshot carries in its labels
// "hullbay.io/snapshot/uidmapping" and "hullbay.io/snapshot/gidmapping", and
// the host owner of the container's root they imply.
//
// A map's text is zero or more ranges joined by ","; a range is
// "container:host:size" in decimal, e.g. "0:100000:65536". A snapshotter
// gives a new snapshot's top directory to RootPair's answer.
//
//   userns::IDMap m;
//   HB_CHECK(m.Unmarshal(labels[uid_label], labels[gid_label]));
//   auto [uid, gid] = HB_TRY(m.RootPair());
//
// No error of this package carries an error kind.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"

namespace hullbay::userns {

// No mapping ever yields this ID.
inline constexpr uint32_t kInvalidID = 4294967295u;

// One range of an ID map, as the OCI runtime specification has it.
struct IDMapping {
  uint32_t ContainerID = 0;
  uint32_t HostID = 0;
  uint32_t Size = 0;
  bool operator==(const IDMapping&) const = default;
};

// Parses one range with the scan pattern "%d:%d:%d" (text after the third
// number is ignored); each number must lie in 0..4294967294. Errors:
// "input value %s unparsable: %w", "invalid mapping \"%s\"".
Result<IDMapping> ParseIDMapping(std::string_view piece);

// The host ID of container ID `id` through `ranges` (an empty list maps
// every ID to itself). Fails with "container ID %d cannot be mapped to a
// host ID" when no range maps it, or when the search meets a range whose
// end or result overflows 32 bits.
Result<uint32_t> ToHost(uint32_t id, std::span<const IDMapping> ranges);

struct IDMap {
  std::vector<IDMapping> UidMap;
  std::vector<IDMapping> GidMap;

  // Appends the ranges of `uids` to UidMap, then those of `gids` to GidMap.
  // The first bad range ends it; ranges before it stay appended.
  Result<void> Unmarshal(std::string_view uids, std::string_view gids);
  // The host user and group of container ID 0.
  Result<std::pair<uint32_t, uint32_t>> RootPair() const;
};

}  // namespace hullbay::userns
