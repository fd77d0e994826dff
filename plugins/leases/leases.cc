// Plug-in "io.hullbay.lease.v1.manager".
#include "plugins/leases/leases.h"

#include "core/metadata/db.h"
#include "core/metadata/leases.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"

namespace hullbay::leaseplugin {
namespace {

// Wraps another lease manager and passes calls straight through, except that Delete can also wait
// for a garbage collection.
class Local final : public leases::Manager, public plugin::Instance {
 public:
  Local(std::unique_ptr<leases::Manager> m, std::shared_ptr<gc::Scheduler> s)
      : m_(std::move(m)), s_(std::move(s)) {}

  Result<leases::Lease> Create(const Context& ctx, const std::vector<leases::Opt>& opts) override {
    return m_->Create(ctx, opts);
  }
  Result<void> Delete(const Context& ctx, const leases::Lease& lease,
                      const std::vector<leases::DeleteOpt>& opts) override {
    leases::DeleteOptions dopts;
    // Options are applied before anything is deleted, so one that fails leaves the lease in place.
    for (const auto& o : opts) HB_CHECK(o(ctx, dopts));
    // The options are not handed on: the inner manager does a plain delete, and the synchronous
    // part is handled here.
    HB_CHECK(m_->Delete(ctx, lease));
    // Must follow the delete, since only a collection that starts later is sure to see the lease
    // gone. The statistics are discarded; an ended ctx or a failed collection comes back as the
    // error.
    if (dopts.Synchronous) HB_CHECK(s_->ScheduleAndWait(ctx));
    return Ok();
  }
  Result<std::vector<leases::Lease>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    return m_->List(ctx, filters);
  }
  Result<void> AddResource(const Context& ctx, const leases::Lease& lease, const leases::Resource& r) override {
    return m_->AddResource(ctx, lease, r);
  }
  Result<void> DeleteResource(const Context& ctx, const leases::Lease& lease, const leases::Resource& r) override {
    return m_->DeleteResource(ctx, lease, r);
  }
  Result<std::vector<leases::Resource>> ListResources(const Context& ctx, const leases::Lease& lease) override {
    return m_->ListResources(ctx, lease);
  }

 private:
  // Owned by this object alone and used by each call, so it must not be null.
  const std::unique_ptr<leases::Manager> m_;
  // Shared with the gc plug-in and used only by a synchronous Delete.
  const std::shared_ptr<gc::Scheduler> s_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kLeasePlugin;
  r.id = "manager";
  // init_fn looks up both of these, so they have to be initialized first.
  r.requires_ = {plugin::kMetadataPlugin, plugin::kGCPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto gcinst = HB_TRY(ic.GetSingle(plugin::kGCPlugin));
    // The registry hands out plugin::Instance; the cast finds the scheduling interface on the same
    // object and shares its ownership.
    auto s = std::dynamic_pointer_cast<gc::Scheduler>(gcinst);
    if (!s) log::L().Fatal("gc plug-in instance does not offer ScheduleAndWait");
    return std::make_shared<Local>(metadata::NewLeaseManager(db), std::move(s));
  };
  return r;
});

}  // namespace

// Builds the same wrapper as the plug-in, for callers that have both parts at hand and no
// registry.
std::shared_ptr<leases::Manager> NewManager(std::unique_ptr<leases::Manager> metadata,
                                            std::shared_ptr<gc::Scheduler> scheduler) {
  return std::make_shared<Local>(std::move(metadata), std::move(scheduler));
}

}  // namespace hullbay::leaseplugin
