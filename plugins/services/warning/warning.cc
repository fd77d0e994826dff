/*
 * Keeps one time per known warning ID in a map, written by Emit under the exclusive lock and
 * copied out by Warnings under the shared one.
 */
#include "plugins/services/warning/warning.h"

#include <mutex>

#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::warning {

void Local::Emit(const Context& ctx, const deprecation::Warning& id) {
  if (!deprecation::Message(id)) {
    log::G(ctx).WithField("warningID", id).Warn("invalid deprecation warning");
    return;
  }
  auto now = now_();
  std::unique_lock l(mu_);
  last_[id] = now;
}

std::vector<Warning> Local::Warnings() const {
  std::shared_lock l(mu_);
  std::vector<Warning> out;
  // Dereferencing the message relies on Emit's check: an ID without one never enters last_. The
  // map gives the list in ID order.
  for (const auto& [id, t] : last_) out.push_back({id, t, *deprecation::Message(id)});
  return out;
}

namespace {
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kWarningPlugin;
  r.id = "deprecations";
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<Local>();
  };
  return r;
});
}  // namespace

}  // namespace hullbay::warning
