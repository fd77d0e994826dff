/*
 * Supplies a metrics hook that drops whatever it is given, so the engine can report without
 * testing for a missing hook.
 */
#include "plexa/pkg/adaptation/metrics.h"

namespace hullbay::plexa::adaptation {
namespace {

class Noop : public Metrics {
 public:
  void RecordPluginAdjustments(const std::string&, const std::string&,
                               const ::plexa::pkg::api::v1alpha1::ContainerAdjustment*, int, int) override {}
  void RecordPluginInvocation(const std::string&, const std::string&, const Error&) override {}
  void RecordPluginLatency(const std::string&, const std::string&, std::chrono::nanoseconds) override {}
  void UpdatePluginCount(int) override {}
};

}  // namespace

std::shared_ptr<Metrics> NoopMetrics() {
  // One stateless instance serves all callers; C++ makes the initialization of a local static
  // thread-safe.
  static const std::shared_ptr<Metrics> m = std::make_shared<Noop>();
  return m;
}

}  // namespace hullbay::plexa::adaptation
