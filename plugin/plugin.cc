#include "plugin/plugin.h"

namespace hullbay::plugin {

#define HB_PLUGIN_ERROR(name, text)             \
  const Error& name() {                         \
    static const Error& e = *new Error(Error::New(text));    \
    return e;                                   \
  }
HB_PLUGIN_ERROR(NoTypeError, "plugin: no type")
HB_PLUGIN_ERROR(NoIDError, "plugin: no id")
HB_PLUGIN_ERROR(DuplicateIDError, "plugin: id already registered")
HB_PLUGIN_ERROR(InvalidRequiresError, "invalid requires")
HB_PLUGIN_ERROR(DependencyLoopError, "plugin: dependency loop detected")
HB_PLUGIN_ERROR(SkipPluginError, "skip plugin")
HB_PLUGIN_ERROR(AlreadyInitializedError, "plugin: already initialized")
HB_PLUGIN_ERROR(NotFoundError, "plugin: not found")
HB_PLUGIN_ERROR(MultipleInstancesError, "plugin: multiple instances")
#undef HB_PLUGIN_ERROR

bool IsSkipPlugin(const Error& err) { return faultset::Is(err, SkipPluginError()); }

Error SkipPluginBecause(std::string_view reason) {
  return faultset::CollapsedError(Error::New(std::string(SkipPluginError().Text()) + ": " + std::string(reason)),
                                  {SkipPluginError()});
}

ConfigMigration MoveConfigEntry(int before_version, std::string from, std::string to) {
  return [before_version, from = std::move(from), to = std::move(to)](const Context&, int version,
                                                                       PluginsTable& t) -> Result<void> {
    if (version >= before_version || !t.Has(from)) return Ok();
    t.Move(from, to);
    t.Erase(from);
    return Ok();
  };
}

Result<void> Set::Add(std::shared_ptr<Plugin> p) {
  const auto& r = p->registration;
  auto& by_id = by_type_and_id_[r.type];
  if (by_id.count(r.id)) {
    return Fail(faultset::Wrapf(AlreadyInitializedError(), "plugin add failed for {}", r.URI()));
  }
  by_id.emplace(r.id, p);
  ordered_.push_back(std::move(p));
  return Ok();
}

std::shared_ptr<Plugin> Set::Get(const Type& type, const std::string& id) const {
  auto t = by_type_and_id_.find(type);
  if (t == by_type_and_id_.end()) return nullptr;
  auto i = t->second.find(id);
  return i == t->second.end() ? nullptr : i->second;
}

const std::map<std::string, std::shared_ptr<Plugin>>* Set::OfType(const Type& type) const {
  auto t = by_type_and_id_.find(type);
  return t == by_type_and_id_.end() ? nullptr : &t->second;
}

Result<std::shared_ptr<Instance>> InitContext::GetSingle(const Type& type) const {
  std::shared_ptr<Instance> found;
  if (const auto* m = plugins_->OfType(type)) {
    for (const auto& [id, p] : *m) {
      if (p->Err()) {
        if (IsSkipPlugin(p->Err())) continue;
        return Fail(p->Err());
      }
      if (found) {
        return Fail(faultset::Wrapf(MultipleInstancesError(), "multiple plugins registered for {}", type));
      }
      found = p->RawInstance();
    }
  }
  if (!found) return Fail(faultset::Wrapf(NotFoundError(), "no plugins registered for {}", type));
  return found;
}

Result<std::shared_ptr<Instance>> InitContext::GetByID(const Type& type, const std::string& id) const {
  auto p = plugins_->Get(type, id);
  if (!p) return Fail(faultset::Wrapf(NotFoundError(), "no plugins registered for {}.{}", type, id));
  return p->GetInstance();
}

Result<std::map<std::string, std::shared_ptr<Instance>>> InitContext::GetByType(const Type& type) const {
  std::map<std::string, std::shared_ptr<Instance>> out;
  if (const auto* m = plugins_->OfType(type)) {
    for (const auto& [id, p] : *m) {
      if (p->Err()) {
        if (IsSkipPlugin(p->Err())) continue;
        return Fail(p->Err());
      }
      out.emplace(id, p->RawInstance());
    }
  }
  if (out.empty()) return Fail(faultset::Wrapf(NotFoundError(), "no plugins registered for {}", type));
  return out;
}

std::shared_ptr<Plugin> Init(const Registration& reg, InitContext& ic) {
  std::shared_ptr<Instance> inst;
  Error err;
  if (reg.init_fn) {
    auto r = reg.init_fn(ic);
    if (r) {
      inst = std::move(*r);
    } else {
      err = r.error();
    }
  }
  return std::make_shared<Plugin>(reg, ic.config, *ic.meta, std::move(inst), std::move(err));
}

}  // namespace hullbay::plugin
