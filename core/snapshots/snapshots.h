// snapshots: the vocabulary every snapshotter and every user of one shares.
//
// A snapshotter keeps layered copy-on-write file systems ("snapshots") and
// hands out the mounts through which they are used. A snapshot is Active
// (writable, made by Prepare), a View (read-only, made by View) or Committed
// (made from an Active snapshot by Commit, and the only kind that can be a
// parent). Keys of active and view snapshots and names of committed ones
// share one name space per snapshotter.
//
//   auto mounts = HB_TRY(sn->Prepare(ctx, "extract-1", parent,
//                                    {snapshots::WithLabels({{"a", "b"}})}));
//   ... fill the tree through `mounts` ...
//   HB_CHECK(sn->Commit(ctx, chain_id, "extract-1", {}));
//
// Operations report error kinds callers branch on: already exists (key or
// name taken), not found (unknown key or parent), invalid argument (parent
// not committed), failed precondition (Mounts of a committed snapshot,
// Remove of a snapshot that still has children).
//
// Cleaner is a separate, optional interface; ask with dynamic_cast:
//   if (auto* c = dynamic_cast<snapshots::Cleaner*>(sn.get())) c->Cleanup(ctx);
//
// This header stays free of protobuf and gRPC: it is included widely.
//
// Thread-safety: Info, Usage and the options are plain values. Snapshotter
// implementations are safe for concurrent use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/mount/mount.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::filters {
class Adaptor;
}  // namespace hullbay::filters

namespace hullbay::snapshots {

// The kind of a snapshot. Values outside the enumerators may arrive from
// peers; they print as "Unknown".
enum class Kind : uint8_t {
  kUnknown = 0,
  kView = 1,
  kActive = 2,
  kCommitted = 3,
};

// "Unknown", "View", "Active", "Committed"; "Unknown" for every value above 3.
std::string_view String(Kind k);
// The String text as a JSON string: "\"Active\"".
std::string MarshalJSON(Kind k);
// Reads a JSON string, case-insensitively: "view", "active" and "committed"
// give their kinds, any other string Unknown without an error. Input that is
// not a JSON string fails with the JSON reader's error and leaves *k as it
// was.
Result<void> UnmarshalJSON(std::string_view json, Kind* k);
// The lower-case text the Walk filters compare: "view", "active",
// "committed"; empty for Unknown (the field is absent).
std::string_view FilterText(Kind k);

// One snapshot's record.
struct Info {
  snapshots::Kind Kind = snapshots::Kind::kUnknown;
  // The key of an active or view snapshot, the name of a committed one.
  std::string Name;
  // Name of the committed snapshot below; empty on an empty base.
  std::string Parent;
  // Empty means "no labels".
  std::map<std::string, std::string> Labels;
  Timestamp Created;
  Timestamp Updated;

  bool operator==(const Info&) const = default;
};

// JSON object with the keys "Kind", "Name", "Parent" (left out when empty),
// "Labels" (left out when empty), "Created", "Updated", in this order.
// Times outside the years 0 to 9999 cannot be written (invalid argument).
Result<std::string> MarshalJSON(const Info& info);
Result<Info> UnmarshalInfoJSON(std::string_view json);

// The space a snapshot takes.
struct Usage {
  int64_t Inodes = 0;
  int64_t Size = 0;

  void Add(const Usage& other) {
    Inodes += other.Inodes;
    Size += other.Size;
  }
  bool operator==(const Usage&) const = default;
};

// A snapshot option: fills the Info record an operation reads its labels
// (Prepare, View, Commit) and parent (Commit) from. Operations apply their
// options in order to a fresh Info; the first error ends the operation
// before anything changes.
using Opt = std::function<Result<void>(Info&)>;
using Opts = std::vector<Opt>;

// Copies every pair into the record's labels, replacing values of keys
// already present and keeping the other keys.
Opt WithLabels(std::map<std::string, std::string> labels);
// Sets the record's parent.
Opt WithParent(std::string parent);
// Applies `opts` in order to a fresh Info; the first error is returned
// unchanged.
Result<Info> ApplyOpts(std::span<const Opt> opts);

// Called once per matching snapshot by Walk; an error stops the walk and
// becomes its result.
using WalkFunc = std::function<Result<void>(const Context&, const Info&)>;

// The field adaptor Walk filters see for an Info:
//   "kind"               "view", "active", "committed"; absent for Unknown;
//   "name"               Name;
//   "parent"             Parent (present even when empty);
//   "labels", k1, k2...  the label "k1.k2..." (the rest joined with ".");
//                        absent when the snapshot has no labels at all;
//   anything else        absent.
// The adaptor refers to `info`, which must outlive it.
std::unique_ptr<filters::Adaptor> AdaptInfo(const Info& info);

// Update's field-path rules, applied to `stored` (the stored labels) from
// `given` (the caller's Info):
//   no path or "labels"   the stored labels become given.Labels;
//   "labels.<key>"        that one label takes given's value for <key> (the
//                         empty string when given lacks it);
//   anything else         "cannot update %q field on snapshot %q: invalid
//                         argument" (the path, given.Name); `stored` is then
//                         left unchanged.
// Labels with empty values are then dropped.
Result<void> ApplyUpdatePaths(const Info& given, std::span<const std::string> fieldpaths,
                              std::map<std::string, std::string>* stored);

// The mounts a snapshotter hands out: one record each, with an empty Target.
using MountList = std::vector<mount::Mount>;

// The snapshotter contract. The context carries namespace, lease and logger;
// local implementations are not namespaced (the metadata store's views
// translate keys per namespace in front of them).
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;

  // Releases what the implementation holds open.
  virtual Result<void> Close() = 0;
  // Turns the active snapshot `key` into the committed snapshot `name`,
  // keeping its storage. Labels come from the options only; a parent from
  // the options is taken only when the active snapshot has none.
  virtual Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                              const Opts& opts = {}) = 0;
  // Mounts of an active or view snapshot.
  virtual Result<MountList> Mounts(const Context& ctx, const std::string& key) = 0;
  // New active snapshot `key` over the committed `parent` (empty: an empty
  // base); its mounts.
  virtual Result<MountList> Prepare(const Context& ctx, const std::string& key,
                                            const std::string& parent, const Opts& opts = {}) = 0;
  // Removes a snapshot of any kind by key or name.
  virtual Result<void> Remove(const Context& ctx, const std::string& key) = 0;
  virtual Result<Info> Stat(const Context& ctx, const std::string& key) = 0;
  // Changes labels only (ApplyUpdatePaths); returns the updated Info.
  virtual Result<Info> Update(const Context& ctx, const Info& info,
                              const std::vector<std::string>& fieldpaths = {}) = 0;
  virtual Result<snapshots::Usage> Usage(const Context& ctx, const std::string& key) = 0;
  // Like Prepare, but the snapshot is a read-only View.
  virtual Result<MountList> View(const Context& ctx, const std::string& key,
                                         const std::string& parent, const Opts& opts = {}) = 0;
  // Calls fn for every snapshot matching any of `filters` (none: all).
  virtual Result<void> Walk(const Context& ctx, const WalkFunc& fn,
                            const std::vector<std::string>& filters = {}) = 0;
};

// Optional: removes stored data that no snapshot record references. An
// answer of the not-implemented kind counts as success for callers.
class Cleaner {
 public:
  virtual ~Cleaner() = default;
  virtual Result<void> Cleanup(const Context& ctx) = 0;
};

// Snapshot labels this layer gives a meaning to.
inline constexpr char kLabelUIDMapping[] = "hullbay.io/snapshot/uidmapping";
inline constexpr char kLabelGIDMapping[] = "hullbay.io/snapshot/gidmapping";
inline constexpr char kLabelOverlayUpperdir[] = "hullbay.io/snapshot/overlay.upperdir";
// The size of a block-mode writable image.
inline constexpr char kLabelSnapshotMaxSize[] = "hullbay.io/snapshot/max-size";
inline constexpr char kLabelSnapshotRef[] = "hullbay.io/snapshot.ref";
inline constexpr char kLabelDiffID[] = "hullbay.io/snapshot/diff-id";
inline constexpr char kLabelParentChainID[] = "hullbay.io/snapshot/parent-chain-id";
inline constexpr char kLabelCRIImageRef[] = "hullbay.io/snapshot/cri.image-ref";
inline constexpr char kLabelCRILayerDigest[] = "hullbay.io/snapshot/cri.layer-digest";
inline constexpr char kLabelCRIImageLayers[] = "hullbay.io/snapshot/cri.image-layers";
inline constexpr char kLabelCRIManifestDigest[] = "hullbay.io/snapshot/cri.manifest-digest";

// Capabilities a snapshotter plug-in may announce in its metadata.
inline constexpr char kCapabilityRebase[] = "rebase";
inline constexpr char kCapabilityRemapIDs[] = "remap-ids";
inline constexpr char kCapabilityOnlyRemapIDs[] = "only-remap-ids";

// The plug-in IDs of the built-in snapshotters.
inline constexpr char kOverlayID[] = "overlayfs";
inline constexpr char kNativeID[] = "native";
inline constexpr char kBlockfileID[] = "blockfile";
inline constexpr char kErofsID[] = "erofs";

}  // namespace hullbay::snapshots

// Prints a Kind as its String text.
template <>
struct fmt::formatter<hullbay::snapshots::Kind> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(hullbay::snapshots::Kind k, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : hullbay::snapshots::String(k)) *out++ = c;
    return out;
  }
};
