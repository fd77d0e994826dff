// The mount manager as the metadata database's collector of activations.
#include "core/metadata/db.h"
#include "core/metadata/gc.h"
#include "core/mount/manager/collect.h"
#include "log/log.h"
#include "plugins/mount/mount.h"

namespace hullbay::mountplugin {
namespace {

// Wraps one collection run of the mount manager so that the database can drive it through its own
// interface. Each call is forwarded to c_, and node callbacks are re-wrapped because the two sides
// use separate callback parameters.
class Run final : public metadata::CollectionContext, public metadata::collectionWithBackRefs {
 public:
  explicit Run(std::unique_ptr<manager::CollectionContext> c) : c_(std::move(c)) {}
  void Active(const std::string& ns, const metadata::NodeFunc& fn) override {
    // The lambda captures fn by reference, so it is valid just for the duration of this call and
    // must not be stored for later.
    c_->Active(ns, [&](const gc::Node& n) { fn(n); });
  }
  void ActiveWithBackRefs(const std::string& ns, const metadata::NodeFunc& fn,
                          const std::function<void(gc::Node, gc::Node)>& bref) override {
    // Both callbacks are borrowed in the same way; bref takes its two nodes in the order the
    // manager gives them.
    c_->ActiveWithBackRefs(
        ns, [&](const gc::Node& n) { fn(n); }, [&](const gc::Node& a, const gc::Node& b) { bref(a, b); });
  }
  void All(const metadata::NodeFunc& fn) override {
    c_->All([&](const gc::Node& n) { fn(n); });
  }
  void Leased(const std::string& ns, const std::string& lease, const metadata::NodeFunc& fn) override {
    c_->Leased(ns, lease, [&](const gc::Node& n) { fn(n); });
  }
  void Remove(const gc::Node& node) override { c_->Remove(node); }
  Result<void> Cancel() override { return c_->Cancel(); }
  Result<void> Finish() override { return c_->Finish(); }

 private:
  // Sole owner of the manager's run, which therefore ends no later than this adapter.
  std::unique_ptr<manager::CollectionContext> c_;
};

class MountCollector final : public metadata::Collector {
 public:
  explicit MountCollector(std::shared_ptr<manager::MountManager> m) : m_(std::move(m)) {}
  std::string ReferenceLabel() const override { return m_->ReferenceLabel(); }
  Result<std::unique_ptr<metadata::CollectionContext>> StartCollection(const Context& ctx) override {
    // A failed start returns here, so a Run is not built around a missing collection.
    auto c = HB_TRY(m_->StartCollection(ctx));
    return std::unique_ptr<metadata::CollectionContext>(new Run(std::move(c)));
  }

 private:
  // Shared, so the manager stays alive for as long as the collector does.
  std::shared_ptr<manager::MountManager> m_;
};

}  // namespace

std::shared_ptr<metadata::Collector> NewCollector(std::shared_ptr<manager::MountManager> m) {
  return std::make_shared<MountCollector>(std::move(m));
}

void RegisterCollector(metadata::DB& db, std::shared_ptr<manager::MountManager> m) {
  db.RegisterCollectibleResource(gc::ResourceMount, NewCollector(std::move(m)));
}

}  // namespace hullbay::mountplugin
