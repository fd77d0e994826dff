// Image handlers: the traversal of an image from its root descriptor.
//
// A handler takes one descriptor and returns its children; a traversal
// engine then visits those children. Pull, push, export, import, unpack,
// usage and size are all handler chains run by one of the two engines:
//
//   auto h = images::Handlers({fetch, images::ChildrenHandler(store)});
//   HB_CHECK(images::Walk(ctx, h, {root}));             // sequential, depth first
//   HB_CHECK(images::Dispatch(ctx, h, nullptr, {root})); // parallel, by rounds
//
// Handler results steer the traversal: ErrSkipDescriptor (anywhere in the
// error chain) means "do not visit this descriptor's children" and is no
// failure; inside Handlers, ErrStopHandlerChain ends the chain with the
// children collected so far. One traversal visits at most
// kMaxDescriptors descriptors (the starting ones included) and fails with
// "too many descriptors (limit 10000): resource exhausted" past that, so a
// hostile index tree cannot make it run away.
//
// The wrappers below filter children by platform, keep an index's best
// manifests, add referrers, and record garbage-collection reference labels
// on the parent blob. Providers and managers given by reference are
// borrowed: they must outlive the returned handler; the shared_ptr
// overloads keep them alive instead.
//
// Thread-safety: Walk, WalkNotEmpty and Handlers call handlers one at a
// time on the caller's thread. Dispatch calls the handler from up to as many
// tasks at once as its limiter allows (32 by default), on the process's
// shared pool: a handler given to it must be safe for concurrent calls. The
// wrappers keep no state between calls.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/content/content.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"
#include "platforms/compare.h"

namespace hullbay::sync {
class WeightedSemaphore;
}

namespace hullbay::images {

using Descriptors = std::vector<oci::Descriptor>;

// "skip descriptor": not a failure; the descriptor's children are not
// visited.
const Error& ErrSkipDescriptor();
// "stop handler": inside Handlers, stop calling later handlers and succeed
// with the children collected so far.
const Error& ErrStopHandlerChain();
// "image might be filtered out": WalkNotEmpty found nothing.
const Error& ErrFilteredOut();

// The most descriptors one traversal visits.
inline constexpr int64_t kMaxDescriptors = 10000;
// Handler calls Dispatch runs at once without a limiter of the caller's.
inline constexpr int64_t kDefaultDispatchLimit = 32;

// Reference label keys a parent blob carries for its children (value: the
// child's digest). See ChildGCLabels.
inline constexpr char kLabelGCRefContent[] = "hullbay.io/gc.ref.content.";
inline constexpr char kLabelGCRefConfig[] = "hullbay.io/gc.ref.content.config";
inline constexpr char kLabelGCRefManifest[] = "hullbay.io/gc.ref.content.m.";
inline constexpr char kLabelGCRefLayer[] = "hullbay.io/gc.ref.content.l.";
inline constexpr char kLabelGCRefReferrer[] = "hullbay.io/gc.ref.content.referrer.sha256.";
// The annotation that marks a referrer and names its subject's digest.
inline constexpr char kAnnotationManifestSubject[] = "io.hullbay.manifest.subject";

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Result<Descriptors> Handle(const Context& ctx, const oci::Descriptor& desc) const = 0;
};

// A function that is a Handler. Lambdas of the right shape convert
// implicitly; an empty HandlerFunc must not be called.
class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<Result<Descriptors>(const Context&, const oci::Descriptor&)>;

  HandlerFunc() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, HandlerFunc> &&
             std::is_invocable_r_v<Result<Descriptors>, F&, const Context&, const oci::Descriptor&>)
  HandlerFunc(F f) : fn_(std::move(f)) {}  // NOLINT: implicit by design

  // A HandlerFunc calling `h`, which it keeps alive.
  static HandlerFunc Of(std::shared_ptr<const Handler> h);

  Result<Descriptors> Handle(const Context& ctx, const oci::Descriptor& desc) const override {
    return fn_(ctx, desc);
  }
  Result<Descriptors> operator()(const Context& ctx, const oci::Descriptor& desc) const { return fn_(ctx, desc); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// Runs the handlers in order on the same descriptor and concatenates their
// children. ErrStopHandlerChain ends the chain successfully; any other
// error (ErrSkipDescriptor too) returns no children and that error.
HandlerFunc Handlers(std::vector<HandlerFunc> handlers);

// Sequential, depth first: a descriptor's children are walked before its
// next sibling.
Result<void> Walk(const Context& ctx, const Handler& handler, const Descriptors& descs);
// Walk that fails with ErrFilteredOut when no handler call returned a
// child.
Result<void> WalkNotEmpty(const Context& ctx, const Handler& handler, const Descriptors& descs);

// Parallel, breadth first: each round hands every queued descriptor to the
// handler in a task group on the shared pool, one limiter unit per call;
// children found in a round are the next round. The first failure cancels
// the round's other calls and is returned. `limiter` may be shared by
// several dispatches; null means a new one of kDefaultDispatchLimit units.
// An empty list succeeds at once, even with a finished context.
Result<void> Dispatch(const Context& ctx, const Handler& handler, sync::WeightedSemaphore* limiter,
                      const Descriptors& descs);

// The engines also take a lambda of the handler's shape directly.
template <typename F>
concept HandlerLike = !std::derived_from<std::decay_t<F>, Handler> &&
                      std::is_invocable_r_v<Result<Descriptors>, F&, const Context&, const oci::Descriptor&>;
template <HandlerLike F>
Result<void> Walk(const Context& ctx, F&& f, const Descriptors& descs) {
  return Walk(ctx, HandlerFunc(std::forward<F>(f)), descs);
}
template <HandlerLike F>
Result<void> WalkNotEmpty(const Context& ctx, F&& f, const Descriptors& descs) {
  return WalkNotEmpty(ctx, HandlerFunc(std::forward<F>(f)), descs);
}
template <HandlerLike F>
Result<void> Dispatch(const Context& ctx, F&& f, sync::WeightedSemaphore* limiter, const Descriptors& descs) {
  return Dispatch(ctx, HandlerFunc(std::forward<F>(f)), limiter, descs);
}

// The children of a manifest (config, then layers) or an index (its
// manifests), read from the provider and checked against the announced
// media type ("children: invalid desc %s: %w"). Layers, configs, the
// checkpoint types and attestations have none; unknown types have none and
// leave a debug line.
Result<Descriptors> Children(const Context& ctx, content::Provider& provider, const oci::Descriptor& desc);
HandlerFunc ChildrenHandler(content::Provider& provider);
HandlerFunc ChildrenHandler(std::shared_ptr<content::Provider> provider);

// The reference label key of a child before numbering (always one key):
// the referrer key for a child with kAnnotationManifestSubject, the config
// key for config and checkpoint types, the manifest, layer or plain content
// key otherwise.
std::vector<std::string> ChildGCLabels(const oci::Descriptor& desc);
// No key for layers; ChildGCLabels otherwise.
std::vector<std::string> ChildGCLabelsFilterLayers(const oci::Descriptor& desc);

using LabelKeyFunc = std::function<std::vector<std::string>(const oci::Descriptor&)>;

// Calls f and labels the handled blob with one reference label per child
// key, numbered per key in child order ("...config", "...config1";
// "...l.0", "...l.1"); referrer keys take the first 12 hexadecimal
// characters of the child's digest, or the whole encoded digest when another
// referrer of the same parent already holds the 12-character key. Only these
// labels are updated. A null label function means ChildGCLabels.
HandlerFunc SetChildrenMappedLabels(content::Manager& manager, HandlerFunc f, LabelKeyFunc label_keys = nullptr);
HandlerFunc SetChildrenMappedLabels(std::shared_ptr<content::Manager> manager, HandlerFunc f,
                                    LabelKeyFunc label_keys = nullptr);
// SetChildrenMappedLabels with ChildGCLabels.
HandlerFunc SetChildrenLabels(content::Manager& manager, HandlerFunc f);

// Keeps the children without platform and those the matcher accepts; a
// null matcher keeps all.
HandlerFunc FilterPlatforms(HandlerFunc f, platforms::MatcherPtr m);

// For an index: sorts the children by the comparer's preference (children
// without platform last, stable otherwise) and keeps the first n; with
// n > 0 an index without children fails with "no match for platform in
// manifest: not found". n <= 0 keeps all. Other types pass unchanged.
HandlerFunc LimitManifests(HandlerFunc f, platforms::MatchComparerPtr m, int n);

// For a manifest or index: appends its referrers after f's children, each
// annotated with kAnnotationManifestSubject = the handled digest.
HandlerFunc SetReferrers(content::ReferrersProvider& referrers, HandlerFunc f);
HandlerFunc SetReferrers(std::shared_ptr<content::ReferrersProvider> referrers, HandlerFunc f);

}  // namespace hullbay::images
