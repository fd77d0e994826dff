// gc::Scheduler: what a component that deletes with a synchronous flag needs
// of the daemon's garbage-collection scheduler (the instance of the
// "io.hullbay.gc.v1" plug-in offers it).
//
// Thread-safety: implementations are safe from any thread.
#pragma once

#include <memory>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/gc/gc.h"

namespace hullbay::gc {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Waits for a collection that starts after the call: its statistics, the
  // context's error, or "gc failed" when the collection failed or the
  // scheduler stopped.
  virtual Result<std::shared_ptr<Stats>> ScheduleAndWait(const Context& ctx) = 0;
};

}  // namespace hullbay::gc
