// Plug-in "io.hullbay.gc.v1.scheduler": the scheduler over the metadata
// database.
#include <typeinfo>

#include "core/metadata/db.h"
#include "core/metadata/gc.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/gc/scheduler.h"
#include "plugins/metadata/metadata.h"

namespace hullbay::gcscheduler {
namespace {

// Adapts the metadata database to the interface the scheduler works with. It shares ownership, so
// the database lives at least as long as the scheduler's collector.
class DBCollector final : public Collector {
 public:
  explicit DBCollector(std::shared_ptr<metadata::DB> db) : db_(std::move(db)) {}
  Result<std::shared_ptr<gc::Stats>> GarbageCollect(const Context& ctx) override {
    auto s = HB_TRY(db_->GarbageCollect(ctx));
    // The result is moved into a pointer of the type the interface promises; a failed collection
    // has already returned its error above.
    return std::shared_ptr<gc::Stats>(std::move(s));
  }
  void RegisterMutationCallback(std::function<void(bool)> cb) override {
    db_->RegisterMutationCallback(std::move(cb));
  }

 private:
  const std::shared_ptr<metadata::DB> db_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGCPlugin;
  r.id = "scheduler";
  r.requires_ = {plugin::kMetadataPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto inst = HB_TRY(ic.GetSingle(plugin::kMetadataPlugin));
    // GetSingle hands out the general plug-in type. The cast gives null for any other
    // implementation, and the error then names the real type found.
    auto md = std::dynamic_pointer_cast<metadataplugin::Instance>(inst);
    if (!md) {
      const plugin::Instance& ref = *inst;
      return Fail(faultset::Errorf("{} {} must implement collector", plugin::kMetadataPlugin, typeid(ref).name()));
    }
    auto cfg = ic.ConfigAs<Config>();
    // The scheduler gets a copy or reference made from *cfg just below, so a null pointer must be
    // caught here.
    if (!cfg) log::L().Fatal("gc scheduler configuration of an unexpected type");
    auto s = std::make_shared<Scheduler>(ic.context, std::make_shared<DBCollector>(md->DB()), *cfg);
    // The exported values are read back from the scheduler and not from the configuration, so they
    // show what it really works with.
    ic.meta->exports["PauseThreshold"] = fmt::format("{}", s->PauseThreshold());
    ic.meta->exports["DeletionThreshold"] = std::to_string(s->DeletionThreshold());
    ic.meta->exports["MutationThreshold"] = std::to_string(s->MutationThreshold());
    ic.meta->exports["ScheduleDelay"] = gofmt::FormatDuration(s->ScheduleDelay());
    return s;
  };
  return r;
});

}  // namespace
}  // namespace hullbay::gcscheduler
