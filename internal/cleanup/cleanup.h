// cleanup: run clean-up work that must happen even when the request that
// caused it was cancelled, or when the scope that made the mess ends early.
//
//   cleanup::Do(ctx, [&](const Context& cctx) { (void)sn->Remove(cctx, key); });
//
// The function gets a context that keeps the request's values (namespace,
// lease, logger) but not its cancellation or deadline, bounded instead by
// 10 seconds of its own; it is cancelled when the function returns.
//
// Thread-safety: Do may be called from any thread.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include "pkg/context/context.h"

namespace hullbay::cleanup {

inline constexpr std::chrono::seconds kCleanupTimeout{10};

// Runs fn when the scope that holds it ends, however it ends.
//
//   cleanup::Deferred end_span([&] { span.End(); });
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  ~Deferred() { f_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F f_;
};

// The detached, 10-second context Do hands to its function.
std::pair<hullbay::Context, context::CancelFunc> DetachedContext(const hullbay::Context& ctx);

// Runs fn(cleanup context) and returns what it returns.
template <typename F>
auto Do(const hullbay::Context& ctx, F&& fn) -> std::invoke_result_t<F, const hullbay::Context&> {
  auto [cctx, cancel] = DetachedContext(ctx);
  hullbay::context::ScopedCancel guard(cancel);
  return std::forward<F>(fn)(std::as_const(cctx));
}

}  // namespace hullbay::cleanup
