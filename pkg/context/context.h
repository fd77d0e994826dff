// Context: the request context every blocking or request-scoped operation
// takes first.
//
// A Context is an immutable chain of nodes: a deadline, cancellation, and
// typed values (namespace, logger, metadata, span, ...). Deriving never
// changes the parent. Cancellation propagates from parent to children; a
// deadline is enforced by one process-wide timer thread that cancels the
// context with ErrDeadlineExceeded, so every waiter only has to watch for
// cancellation:
//   - OnDone() registers a callback (removed when the returned handle dies);
//   - DoneFd() is an eventfd that becomes readable once the context is done,
//     for poll()-based waits on sockets.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faultset/error.h"

namespace hullbay::context {

using Clock = std::chrono::steady_clock;

namespace detail {
struct Node;
class CancelState;
}  // namespace detail

// A typed key for context values. Keys are compared by address, so each key
// is a single object with static storage duration:
//   inline constexpr context::Key<std::string> kNamespaceKey{"namespace"};
template <typename T>
struct Key {
  const char* name;
};

// Handle of a registered done-callback; dropping it unregisters. Once the
// handle is dropped (or Reset) the callback is not running and will not run,
// so it may refer to what the registrant owns: when it is running on another
// thread at that moment, dropping waits for it to return. Do not drop a
// handle while holding a lock the callback takes.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  ~DoneRegistration();
  void Reset();
  // Unregisters without waiting for a callback running now; for callbacks
  // that own everything they touch, dropped with a lock they take held.
  void ResetNoWait();

 private:
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class CancelFunc;

class Context {
 public:
  // The root context: never done, no values. Default-constructed contexts
  // are Background().
  Context();
  static Context Background() { return Context(); }

  // Null when live; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (may be negative), or nullopt without one.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Calls `fn` once when the context becomes done (at once, on this thread,
  // if it already is). Never called for a context that cannot be cancelled,
  // nor once the returned handle is gone (see DoneRegistration).
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;
  // An eventfd readable once the context is done, or -1 when it can never be.
  // Owned by the context: do not close it.
  int DoneFd() const;
  // Blocks until done or the time passes; returns true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Sleeps for d unless the context ends first; returns Err() at the end.
  Error Sleep(std::chrono::nanoseconds d) const;

  template <typename T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }
  template <typename T>
  Context WithValue(const Key<T>& key, T value) const {
    return WithRawValue(&key, std::make_shared<const T>(std::move(value)));
  }

  std::pair<Context, CancelFunc> WithCancel() const;
  friend bool RenewWithCancel(const Context& parent, Context* ctx, CancelFunc* cancel);
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(std::chrono::nanoseconds d) const;
  // Keeps the values, drops cancellation and deadline.
  Context WithoutCancel() const;
  // Keeps the values and reports this context's deadline as its own, but
  // ends only through the returned function: neither this context's
  // cancellation nor its deadline ends it.
  std::pair<Context, CancelFunc> WithDetachedCancel() const;

 private:
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  const void* FindValue(const void* key) const;
  Context WithRawValue(const void* key, std::shared_ptr<const void> v) const;
  std::shared_ptr<const detail::Node> node_;
};

// Makes a cancellable context used for one request a fresh
// parent.WithCancel() again, in place, so that a server answering one request
// after another needs no new allocation per request. Only when nothing but
// *ctx and *cancel holds it (no copy, no context derived from it, no
// done-registration), it was made by WithCancel of a parent that cannot be
// cancelled, and `parent` cannot be cancelled either; otherwise it returns
// false and changes nothing (the caller makes a new one). Whoever held the
// old context saw it done and no longer holds it, so nobody sees it live
// again.
bool RenewWithCancel(const Context& parent, Context* ctx, CancelFunc* cancel);

// Cancels its context (with ErrCanceled) when called. Copyable; calling it
// more than once is harmless. It does not cancel on destruction: keep it and
// call it when the work is over, as the context's owner.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  friend bool RenewWithCancel(const Context& parent, Context* ctx, CancelFunc* cancel);
  std::shared_ptr<detail::CancelState> state_;
};

// RAII helper: cancels on scope exit.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() { f_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

// Metadata: string keys with lists of values (gRPC headers, ferrow metadata).
using MD = std::map<std::string, std::vector<std::string>>;

// ferrow metadata of a request context.
Context WithFerrowMetadata(const Context& ctx, MD md);
const MD* FerrowMetadata(const Context& ctx);
// Outgoing and incoming gRPC metadata of a request context.
Context WithOutgoingGrpcMetadata(const Context& ctx, MD md);
const MD* OutgoingGrpcMetadata(const Context& ctx);
Context WithIncomingGrpcMetadata(const Context& ctx, MD md);
const MD* IncomingGrpcMetadata(const Context& ctx);

}  // namespace hullbay::context

namespace hullbay {
using context::Context;
}  // namespace hullbay
