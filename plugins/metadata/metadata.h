// The metadata plug-in "io.hullbay.metadata.v1.keel": opens meta.db in its
// own directory under the daemon's root and builds the metadata database
// over it, the content store and every snapshotter. Every plug-in that keeps
// records finds the database through this plug-in:
//
//   auto db = HB_TRY(metadataplugin::GetDB(ic));   // in an init function
//
// Thread-safety: the instance is immutable; the database is safe from any
// thread.
#pragma once

#include <memory>

#include "faultset/error.h"
#include "plugin/config_record.h"
#include "plugin/plugin.h"

namespace hullbay::metadata {
class DB;
}  // namespace hullbay::metadata

namespace hullbay::metadataplugin {

inline constexpr char kKeelID[] = "keel";
// How long opening meta.db waits for the file lock; registered with 0 (no
// limit) at program start, changed by the daemon's [timeouts] table.
inline constexpr char kOpenTimeout[] = "io.hullbay.timeout.keel.open";

inline constexpr char kPolicyShared[] = "shared";
inline constexpr char kPolicyIsolated[] = "isolated";

struct KeelConfig : plugin::ConfigRecord {
  // "shared": a writer may take a blob the backend store already holds;
  // "isolated": only one that a namespace labelled shareable holds.
  std::string content_sharing_policy = kPolicyShared;
  // Commits are not synced to disk.
  bool no_sync = false;

  void Fields(plugin::ConfigFields& f) override;
  // Invalid argument "unknown policy: <text>" unless the policy is exactly
  // "shared" or "isolated".
  Result<void> Validate() const;
};

// The plug-in's instance.
class Instance final : public plugin::Instance {
 public:
  explicit Instance(std::shared_ptr<metadata::DB> db) : db_(std::move(db)) {}
  const std::shared_ptr<metadata::DB>& DB() const { return db_; }

 private:
  const std::shared_ptr<metadata::DB> db_;
};

// The database of the single metadata plug-in; its lookup error otherwise.
Result<std::shared_ptr<metadata::DB>> GetDB(const plugin::InitContext& ic);

}  // namespace hullbay::metadataplugin
