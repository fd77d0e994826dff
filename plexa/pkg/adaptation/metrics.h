// Metrics: how the engine reports plug-in calls to its owner. Plug-ins are
// named by their display name (index-name), calls by their event name
// ("Synchronize", "StartContainer", ...). The default hook does nothing.
//
// Thread-safety: implementations must accept calls from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "faultset/error.h"

namespace plexa::pkg::api::v1alpha1 {
class ContainerAdjustment;
}

namespace hullbay::plexa::adaptation {

class Metrics {
 public:
  virtual ~Metrics() = default;
  // `adjustment` may be null.
  virtual void RecordPluginAdjustments(const std::string& plugin, const std::string& event,
                                       const ::plexa::pkg::api::v1alpha1::ContainerAdjustment* adjustment,
                                       int updates, int evictions) = 0;
  // `err` is null for a successful call.
  virtual void RecordPluginInvocation(const std::string& plugin, const std::string& event, const Error& err) = 0;
  virtual void RecordPluginLatency(const std::string& plugin, const std::string& event,
                                   std::chrono::nanoseconds d) = 0;
  virtual void UpdatePluginCount(int count) = 0;
};

// The hook that does nothing.
std::shared_ptr<Metrics> NoopMetrics();

}  // namespace hullbay::plexa::adaptation
