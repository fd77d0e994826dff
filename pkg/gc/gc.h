// gc: the vocabulary of garbage collection and the marking algorithm.
//
// The collector sees every collectible record as a Node: a resource type, a
// namespace and a key. Marking starts from the roots and follows the
// references a caller supplies; what it does not reach may be removed.
//
//   auto reached = HB_TRY(gc::Tricolor(roots, [&](const gc::Node& n, std::vector<gc::Node>* out) {
//     return references(n, out);
//   }));
//
// The reference labels named here are what clients put on records to keep
// other records alive; the collector in core/metadata reads them.
//
// Thread-safety: Node and the functions keep no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "faultset/error.h"

namespace hullbay::gc {

// The kind of a collectible record.
using ResourceType = uint8_t;

inline constexpr ResourceType ResourceContent = 1;
inline constexpr ResourceType ResourceSnapshot = 2;
inline constexpr ResourceType ResourceContainer = 3;
inline constexpr ResourceType ResourceImage = 5;
inline constexpr ResourceType ResourceLease = 6;
inline constexpr ResourceType ResourceIngest = 7;
// Types of collectors registered by other components.
inline constexpr ResourceType ResourceStream = 9;
inline constexpr ResourceType ResourceMount = 10;
// Registered collectors use types from 8 up to this one.
inline constexpr ResourceType ResourceMax = 30;
// Set on a node held by a flat lease: it keeps only itself (and, for
// snapshots and images, its parent chain or target) alive. Marking clears it.
inline constexpr ResourceType ResourceFlat = 0x20;
inline constexpr ResourceType ResourceTypeMask = 0x1f;

struct Node {
  ResourceType Type = 0;
  std::string Namespace;
  std::string Key;

  bool operator==(const Node&) const = default;
  auto operator<=>(const Node&) const = default;
};

struct NodeHash {
  size_t operator()(const Node& n) const noexcept;
};

using NodeSet = std::unordered_set<Node, NodeHash>;

// What a collection run reports.
class Stats {
 public:
  virtual ~Stats() = default;
  // The time writers were held off.
  virtual std::chrono::nanoseconds Elapsed() const = 0;
};

// Appends the nodes `node` references to *out (which arrives empty).
using RefsFunc = std::function<Result<void>(const Node& node, std::vector<Node>* out)>;

// Marks from `roots` (duplicates allowed) through `refs`: the set of every
// node reached, each with the flat bit cleared. A flat node and its base
// node are expanded separately (their references differ) but mark the same
// record. The first error of refs is returned and no set.
Result<NodeSet> Tricolor(const std::vector<Node>& roots, const RefsFunc& refs);

// Reference labels. A key equal to a prefix, or continuing it with '.' or
// '/', references the record its value names.
inline constexpr std::string_view kLabelRefContent = "hullbay.io/gc.ref.content";
inline constexpr std::string_view kLabelRefImage = "hullbay.io/gc.ref.image";
// Followed by the snapshotter name; the value is the snapshot key.
inline constexpr std::string_view kLabelRefSnapshot = "hullbay.io/gc.ref.snapshot.";
// Followed by a registered collector's reference label.
inline constexpr std::string_view kLabelRefPrefix = "hullbay.io/gc.ref.";
// Back references: the labelled record is kept whenever the named one is.
inline constexpr std::string_view kLabelBackRefContainer = "hullbay.io/gc.bref.container";
inline constexpr std::string_view kLabelBackRefContent = "hullbay.io/gc.bref.content";
inline constexpr std::string_view kLabelBackRefImage = "hullbay.io/gc.bref.image";
inline constexpr std::string_view kLabelBackRefSnapshot = "hullbay.io/gc.bref.snapshot.";
// Makes a blob or a snapshot a root, whatever the value.
inline constexpr std::string_view kLabelRoot = "hullbay.io/gc.root";
// Conditional snapshot references: "usedat<24h|<key>".
inline constexpr std::string_view kLabelCondSnapshot = "hullbay.io/gc.cond.snapshot";
// The RFC 3339 time a snapshot was last used, for the conditions above.
inline constexpr std::string_view kLabelCondValueUsedAt = "hullbay.io/gc.cond.value-usedat";
// On a lease or an image: an RFC 3339 time after which it is no longer live.
inline constexpr std::string_view kLabelExpire = "hullbay.io/gc.expire";
// On a lease: present means flat.
inline constexpr std::string_view kLabelFlat = "hullbay.io/gc.flat";

}  // namespace hullbay::gc
