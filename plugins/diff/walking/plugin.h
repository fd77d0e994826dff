// The instance of a differ plug-in: a Comparer and an Applier side by side,
// each operation delegated to its side.
#pragma once

#include <memory>

#include "core/diff/diff.h"
#include "plugin/plugin.h"

namespace hullbay::walking {

inline constexpr char kPluginID[] = "walking";

class DiffPlugin final : public diff::Comparer, public diff::Applier, public plugin::Instance {
 public:
  DiffPlugin(std::shared_ptr<diff::Comparer> c, std::shared_ptr<diff::Applier> a)
      : c_(std::move(c)), a_(std::move(a)) {}
  Result<oci::Descriptor> Compare(const Context& ctx, const std::vector<mount::Mount>& lower,
                                  const std::vector<mount::Mount>& upper, const std::vector<diff::Opt>& opts) override {
    return c_->Compare(ctx, lower, upper, opts);
  }
  Result<oci::Descriptor> Apply(const Context& ctx, const oci::Descriptor& desc,
                                const std::vector<mount::Mount>& mounts,
                                const std::vector<diff::ApplyOpt>& opts) override {
    return a_->Apply(ctx, desc, mounts, opts);
  }

 private:
  const std::shared_ptr<diff::Comparer> c_;
  const std::shared_ptr<diff::Applier> a_;
};

}  // namespace hullbay::walking
