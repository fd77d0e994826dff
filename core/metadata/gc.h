// The garbage collector of the metadata database: the interfaces through
// which other components add collectible resources, and the statistics of a
// run. DB::GarbageCollect runs the collection; DB::RegisterCollectibleResource
// adds a collector.
//
// A run holds the database's wlock exclusively while it marks (from the
// roots: leases, unexpired images and ingests, containers, labelled blobs
// and snapshots, sandboxes' references, collectors' live nodes) and removes
// every record marking did not reach, all in one write transaction. It then
// releases the lock and waits for its background work: publishing
// "/images/delete" and "/snapshot/remove", sweeping the content store and
// each snapshotter a deletion touched, and each collector's Finish.
//
//   class mountCollector : public metadata::Collector { ... };
//   db->RegisterCollectibleResource(gc::ResourceMount, std::make_shared<mountCollector>(...));
//   auto stats = HB_TRY(db->GarbageCollect(ctx));
//   log::G(ctx).WithField("d", stats->Elapsed()).Debug("collected");
//
// Thread-safety: a collector's collection context is called from the
// thread of the run only, except Finish, which runs on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/gc/gc.h"

namespace hullbay::metadata {

using NodeFunc = std::function<void(gc::Node)>;

// One collector's view of one run.
class CollectionContext {
 public:
  virtual ~CollectionContext() = default;
  // Reports the live nodes (roots) of a namespace.
  virtual void Active(const std::string& ns, const NodeFunc& fn) = 0;
  // Reports every node the collector holds, in every namespace.
  virtual void All(const NodeFunc& fn) = 0;
  // Reports the nodes a lease holds.
  virtual void Leased(const std::string& ns, const std::string& lease, const NodeFunc& fn) = 0;
  // Told each node that marking did not reach, inside the removal
  // transaction.
  virtual void Remove(const gc::Node& node) = 0;
  // Ends an abandoned run.
  virtual Result<void> Cancel() = 0;
  // Ends a completed run; runs on a task of its own after the removal pass.
  virtual Result<void> Finish() = 0;
};

// Optional capability of a collection context: what a node of its kind
// references.
class collectionWithReferences {
 public:
  virtual ~collectionWithReferences() = default;
  virtual Result<void> References(const Context& ctx, const gc::Node& node, const NodeFunc& fn) = 0;
};

// Optional capability: Active that may also register back references;
// bref(a, b) means b is referenced whenever a is reached.
class collectionWithBackRefs {
 public:
  virtual ~collectionWithBackRefs() = default;
  virtual void ActiveWithBackRefs(const std::string& ns, const NodeFunc& fn,
                                  const std::function<void(gc::Node, gc::Node)>& bref) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The label suffix after "hullbay.io/gc.ref." that refers to this kind;
  // empty for none.
  virtual std::string ReferenceLabel() const = 0;
  // A collector whose StartCollection fails sits the run out.
  virtual Result<std::unique_ptr<CollectionContext>> StartCollection(const Context& ctx) = 0;
};

// What one run measured.
struct GCStats : gc::Stats {
  // Writers were held off from just after the lock was taken to just
  // before it was released.
  std::chrono::nanoseconds MetaD{0};
  // The content sweep; zero when none ran.
  std::chrono::nanoseconds ContentD{0};
  // Each snapshotter sweep; absent when none ran.
  std::optional<std::map<std::string, std::chrono::nanoseconds>> SnapshotD;

  std::chrono::nanoseconds Elapsed() const override { return MetaD; }
};

}  // namespace hullbay::metadata
