// The shim's shutdown service: whoever decides that the shim should stop
// calls Shutdown; the parts that hold resources registered callbacks
// beforehand; the callbacks run in parallel under one time-out, and when
// they have all returned the service is done.
//
//   auto [ctx, svc] = shutdown::WithShutdown(parent);
//   svc->RegisterCallback([&](const Context& c) { return server.Close(c); });
//   ...
//   svc->Shutdown();                 // returns at once
//   svc->Done().WaitFor(...);        // or ctx: done when the shutdown is
//   Error e = svc->Err();            // ErrShutdown() when all succeeded
//
// The returned context keeps the parent's values and reports its deadline;
// it is done exactly when the shutdown has completed (not when the parent
// ends, nor when its deadline passes). Its own Err() is
// the context's cancellation error; the shutdown's result is Err() of the
// service.
//
// Callbacks get a context with a 30-second time-out that is cancelled as
// soon as one callback fails; they run concurrently (a worker of the
// shared pool runs one of them), so a slow one never holds back another. A
// callback that ignores its context delays the completion as long as it
// runs.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::shutdown {

// "shutdown": the result of a shutdown whose callbacks all succeeded.
const Error& ErrShutdown();

using Callback = std::function<Result<void>(const Context&)>;

class Service {
 public:
  virtual ~Service() = default;
  // Done once the shutdown has completed.
  virtual const Context& Done() const = 0;
  // The shutdown's result; null before completion.
  virtual Error Err() const = 0;
  // Callbacks registered after Shutdown was called never run.
  virtual void RegisterCallback(Callback cb) = 0;
  // Starts the shutdown once; returns before the callbacks have run.
  virtual void Shutdown() = 0;
};

// The service over `parent`, and the service as a context.
std::pair<Context, std::shared_ptr<Service>> WithShutdown(const Context& parent);

// Test hook: the time allowed to the callbacks of services made in the
// scope (30 seconds otherwise).
class ScopedTimeout {
 public:
  explicit ScopedTimeout(std::chrono::nanoseconds d);
  ~ScopedTimeout();
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;

 private:
  std::chrono::nanoseconds prev_;
};

}  // namespace hullbay::shutdown
