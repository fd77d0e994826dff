/*
 * Visits trees of image descriptors by calling a handler on a descriptor and then on the children
 * it returns. Walk goes depth first on the calling thread, while Dispatch runs one level of the
 * tree at a time on a task group; both stop with an error past kMaxDescriptors. Children finds the
 * edges of the tree by reading manifests and indexes from a provider. The wrappers run an inner
 * function first and then label, filter, sort, cut or extend its list, so nesting matters: labels
 * set outside a filter cover just the children it kept.
 */
#include "core/images/handlers.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/content/helpers.h"
#include "core/images/mediatypes.h"
#include "log/log.h"
#include "pkg/oci/image.h"
#include "pkg/sync/semaphore.h"
#include "pkg/sync/task_group.h"

namespace hullbay::images {

// Walk and Dispatch take this as success without children: the subtree is left out and the
// siblings still run.
const Error& ErrSkipDescriptor() {
  static const Error e = Error::New("skip descriptor");
  return e;
}
// Understood by Handlers alone, which ends its chain and succeeds; returned straight to Walk or
// Dispatch, it fails them like an ordinary error.
const Error& ErrStopHandlerChain() {
  static const Error e = Error::New("stop handler");
  return e;
}
const Error& ErrFilteredOut() {
  static const Error e = Error::New("image might be filtered out");
  return e;
}

// The function shares ownership of the handler, so it stays valid after the caller drops its
// pointer. The pointer must not be null, as it is dereferenced on each call.
HandlerFunc HandlerFunc::Of(std::shared_ptr<const Handler> h) {
  return HandlerFunc([h = std::move(h)](const Context& ctx, const oci::Descriptor& d) { return h->Handle(ctx, d); });
}

// Runs the handlers in order on the same descriptor and joins their lists, duplicates included. If
// the first gives two children and the second stops the chain, the result is those two and the
// third is not called; another error discards what was gathered.
HandlerFunc Handlers(std::vector<HandlerFunc> handlers) {
  return [handlers = std::move(handlers)](const Context& ctx, const oci::Descriptor& desc) -> Result<Descriptors> {
    Descriptors children;
    for (const auto& h : handlers) {
      auto ch = h(ctx, desc);
      if (!ch) {
        if (faultset::Is(ch.error(), ErrStopHandlerChain())) break;
        return Fail(ch.error());
      }
      children.insert(children.end(), std::make_move_iterator(ch->begin()), std::make_move_iterator(ch->end()));
    }
    return children;
  };
}

namespace {

Error TooManyDescriptors() {
  return faultset::Wrapf(faultset::ErrResourceExhausted(), "too many descriptors (limit {})", kMaxDescriptors);
}

}  // namespace

// Depth first with an explicit stack, so a deeply nested (or hostile) tree
// costs heap, not the caller's stack.
Result<void> Walk(const Context& ctx, const Handler& handler, const Descriptors& descs) {
  // Counts descriptors put on the stack, roots included, not distinct digests: a blob listed under
  // two parents counts twice and is handled twice.
  int64_t count = 0;
  struct Frame {
    Descriptors list;
    size_t next = 0;
  };
  if (static_cast<int64_t>(descs.size()) > kMaxDescriptors) return Fail(TooManyDescriptors());
  count = static_cast<int64_t>(descs.size());
  std::vector<Frame> stack;
  stack.push_back(Frame{descs, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.list.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the handler runs, so a skipped or childless descriptor is not
    // visited again. The reference stays valid during the call because the stack changes only
    // afterwards.
    const oci::Descriptor& d = top.list[top.next++];
    auto children = handler.Handle(ctx, d);
    if (!children) {
      if (faultset::Is(children.error(), ErrSkipDescriptor())) continue;
      return Fail(children.error());
    }
    if (children->empty()) continue;
    // Checked before the push, so none of the children that would cross the limit is handled.
    if (count + static_cast<int64_t>(children->size()) > kMaxDescriptors) return Fail(TooManyDescriptors());
    count += static_cast<int64_t>(children->size());
    // The new frame is on top, so children come before the remaining siblings: roots A and B with
    // C under A are visited as A, C, B.
    stack.push_back(Frame{std::move(*children), 0});  // `top` is not used after this
  }
  return Ok();
}

// Success needs at least one descriptor, a root included, whose handler gave children. Empty
// descs, or a tree of childless roots, ends in ErrFilteredOut. The walk does not end early once
// children are found.
Result<void> WalkNotEmpty(const Context& ctx, const Handler& handler, const Descriptors& descs) {
  bool found = false;
  HandlerFunc probe = [&](const Context& c, const oci::Descriptor& d) -> Result<Descriptors> {
    auto children = handler.Handle(c, d);
    if (children && !children->empty()) found = true;
    return children;
  };
  HB_CHECK(Walk(ctx, probe, descs));
  if (!found) return Fail(ErrFilteredOut());
  return Ok();
}

// The handler is called from several threads at once and must allow that. A limiter passed in can
// be shared with other calls and must outlive this one; with null, a private one is made for this
// call.
Result<void> Dispatch(const Context& ctx, const Handler& handler, sync::WeightedSemaphore* limiter,
                      const Descriptors& descs) {
  if (descs.empty()) return Ok();
  if (Error e = ctx.Err()) return Fail(e);
  std::unique_ptr<sync::WeightedSemaphore> own;
  if (limiter == nullptr) {
    own = std::make_unique<sync::WeightedSemaphore>(kDefaultDispatchLimit);
    limiter = own.get();
  }

  std::mutex mu;
  Descriptors queue;   // guarded by mu
  int64_t count = 0;   // guarded by mu
  // Tasks of one pass call this concurrently, hence the lock. A list that would cross the limit is
  // refused whole, leaving the count and the queue unchanged.
  auto enqueue = [&](Descriptors ds) -> Result<void> {
    std::lock_guard l(mu);
    if (count + static_cast<int64_t>(ds.size()) > kMaxDescriptors) return Fail(TooManyDescriptors());
    count += static_cast<int64_t>(ds.size());
    queue.insert(queue.end(), std::make_move_iterator(ds.begin()), std::make_move_iterator(ds.end()));
    return Ok();
  };
  HB_CHECK(enqueue(descs));

  while (true) {
    Descriptors pass;
    {
      std::lock_guard l(mu);
      // The tasks of the previous pass were waited for, so nobody can still add work and an empty
      // queue means the tree is done.
      if (queue.empty()) break;
      pass.swap(queue);
    }
    sync::TaskGroup group(ctx, sync::kOnSharedPool);
    for (auto& d : pass) {
      // Waiting on the group's context lets the loop give up once that context is cancelled. The
      // break reports nothing itself; the checks after the loop do.
      if (!limiter->Acquire(group.context(), 1)) break;
      group.Go([&, d = std::move(d)](const Context& gctx) -> Result<void> {
        auto children = handler.Handle(gctx, d);
        // The slot covers the handler alone and is given back before the error check, so failures
        // and skips return it too.
        limiter->Release(1);
        if (!children) {
          if (faultset::Is(children.error(), ErrSkipDescriptor())) return Ok();
          return Fail(children.error());
        }
        if (children->empty()) return Ok();
        return enqueue(std::move(*children));
      });
    }
    HB_CHECK(group.Wait());
    // A cancelled context can break the loop above while the tasks already started succeed.
    // Without this check the rest of the pass would be dropped and the call could still return Ok.
    if (Error e = ctx.Err()) return Fail(e);
  }
  return Ok();
}

// The config comes first, then the layers in manifest order, so a manifest with three layers gives
// four descriptors. Failing to read, validate or decode the blob is an error, whereas an unknown
// media type is only logged and counts as childless.
Result<Descriptors> Children(const Context& ctx, content::Provider& provider, const oci::Descriptor& desc) {
  if (IsManifestType(desc.MediaType)) {
    std::string p = HB_TRY(content::ReadBlob(ctx, provider, desc, content::kMaxReadBlobSize));
    // The bytes are checked against the media type the descriptor claims before they are decoded
    // as that type.
    if (auto v = validateMediaType(p, desc.MediaType); !v) {
      return Fail(faultset::Wrapf(v.error(), "children: invalid desc {}", desc.Digest.String()));
    }
    oci::Manifest m = HB_TRY(oci::UnmarshalManifest(p));
    Descriptors out;
    out.reserve(m.Layers.size() + 1);
    out.push_back(std::move(m.Config));
    for (auto& l : m.Layers) out.push_back(std::move(l));
    return out;
  }
  if (IsIndexType(desc.MediaType)) {
    std::string p = HB_TRY(content::ReadBlob(ctx, provider, desc, content::kMaxReadBlobSize));
    if (auto v = validateMediaType(p, desc.MediaType); !v) {
      return Fail(faultset::Wrapf(v.error(), "children: invalid desc {}", desc.Digest.String()));
    }
    oci::Index idx = HB_TRY(oci::UnmarshalIndex(p));
    // A member of a local object is not moved implicitly on return; without the move the list
    // would be copied.
    return std::move(idx.Manifests);
  }
  const std::string& mt = desc.MediaType;
  if (IsLayerType(mt) || IsConfigType(mt) || mt == kMediaTypeCheckpointCRIU || mt == kMediaTypeCheckpointConfig ||
      mt == kMediaTypeInToto) {
    return Descriptors{};
  }
  log::G(ctx).Debugf("encountered unknown type {}; children may not be fetched", mt);
  return Descriptors{};
}

// Holds a plain reference, so the provider must outlive the returned function; the shared_ptr
// overload keeps it alive instead.
HandlerFunc ChildrenHandler(content::Provider& provider) {
  return [&provider](const Context& ctx, const oci::Descriptor& d) { return Children(ctx, provider, d); };
}

HandlerFunc ChildrenHandler(std::shared_ptr<content::Provider> provider) {
  return [provider = std::move(provider)](const Context& ctx, const oci::Descriptor& d) {
    return Children(ctx, *provider, d);
  };
}

std::vector<std::string> ChildGCLabels(const oci::Descriptor& desc) {
  // Tested before the media type, because a referrer may itself be a manifest and would otherwise
  // get the manifest key. AddReferrers sets this annotation.
  if (desc.Annotations.contains(kAnnotationManifestSubject)) return {kLabelGCRefReferrer};
  const std::string& mt = desc.MediaType;
  if (mt == kMediaTypeImageConfig || mt == kMediaTypeDockerSchema2Config || mt == kMediaTypeCheckpointCRIU ||
      mt == kMediaTypeCheckpointConfig) {
    return {kLabelGCRefConfig};
  }
  if (IsManifestType(mt)) return {kLabelGCRefManifest};
  if (IsLayerType(mt)) return {kLabelGCRefLayer};
  return {kLabelGCRefContent};
}

// Without a key, LabelChildren records no label for a layer, yet the layer stays in the list it
// returns.
std::vector<std::string> ChildGCLabelsFilterLayers(const oci::Descriptor& desc) {
  if (IsLayerType(desc.MediaType)) return {};
  return ChildGCLabels(desc);
}

namespace {

constexpr size_t kReferrerKeyHexLen = 12;

// Records the children as labels on the parent's content: the key comes from label_keys, or from
// ChildGCLabels when that is empty, and the value is the child's digest. An error or an empty list
// from f is passed on without an update.
Result<Descriptors> LabelChildren(const Context& ctx, content::Manager& manager, const HandlerFunc& f,
                                  const LabelKeyFunc& label_keys, const oci::Descriptor& desc) {
  auto children = f(ctx, desc);
  if (!children || children->empty()) return children;

  std::map<std::string, int64_t> counts;
  content::Labels labels;
  std::vector<std::string> fieldpaths;
  for (const auto& child : *children) {
    for (std::string key : label_keys ? label_keys(child) : ChildGCLabels(child)) {
      // Counted per key as given, before a suffix is added. Two children with key "x." become
      // "x.0" and "x.1"; two with key "x" become "x" and "x1".
      int64_t i = counts[key]++;
      if (key.ends_with(".sha256.")) {
        if (auto v = child.Digest.Validate(); !v) {
          log::G(ctx)
              .WithField("digest", child.Digest.String())
              .WithField("error", v.error())
              .Warn("skipping child with invalid digest for referrer label");
          continue;
        }
        std::string_view enc = child.Digest.Encoded();
        if (enc.size() < kReferrerKeyHexLen) {
          log::G(ctx)
              .WithField("digest", child.Digest.String())
              .Warn("skipping child with digest too short for referrer label");
          continue;
        }
        // Two referrers sharing their first 12 characters would share a key
        // and the earlier one would lose its reference; the later one takes
        // the whole encoded digest instead.
        std::string short_key = key + std::string(enc.substr(0, kReferrerKeyHexLen));
        // The same digest listed twice finds its own value here and keeps the short key.
        if (auto it = labels.find(short_key); it != labels.end() && it->second != child.Digest.String()) {
          key += std::string(enc);
        } else {
          key = std::move(short_key);
        }
      } else if (i > 0 || key.ends_with(".")) {
        key += std::to_string(i);
      }
      // A key written twice is still listed once among the field paths.
      if (!labels.contains(key)) fieldpaths.push_back("labels." + key);
      labels[key] = child.Digest.String();
    }
  }
  // May be empty although there are children, when they gave no keys or were skipped above.
  if (!labels.empty()) {
    content::Info info;
    info.Digest = desc.Digest;
    info.Labels = std::move(labels);
    auto updated = manager.Update(ctx, info, fieldpaths);
    // A failed update hides the children from the caller, so a walk does not go below a parent
    // whose labels were not stored.
    if (!updated) return Fail(updated.error());
  }
  return children;
}

}  // namespace

HandlerFunc SetChildrenMappedLabels(content::Manager& manager, HandlerFunc f, LabelKeyFunc label_keys) {
  return [&manager, f = std::move(f), label_keys = std::move(label_keys)](const Context& ctx,
                                                                           const oci::Descriptor& desc) {
    return LabelChildren(ctx, manager, f, label_keys, desc);
  };
}

HandlerFunc SetChildrenMappedLabels(std::shared_ptr<content::Manager> manager, HandlerFunc f,
                                    LabelKeyFunc label_keys) {
  return [manager = std::move(manager), f = std::move(f), label_keys = std::move(label_keys)](
             const Context& ctx, const oci::Descriptor& desc) {
    return LabelChildren(ctx, *manager, f, label_keys, desc);
  };
}

HandlerFunc SetChildrenLabels(content::Manager& manager, HandlerFunc f) {
  return SetChildrenMappedLabels(manager, std::move(f), nullptr);
}

HandlerFunc FilterPlatforms(HandlerFunc f, platforms::MatcherPtr m) {
  return [f = std::move(f), m = std::move(m)](const Context& ctx, const oci::Descriptor& desc) -> Result<Descriptors> {
    auto children = f(ctx, desc);
    if (!children || !m) return children;
    Descriptors out;
    out.reserve(children->size());
    for (auto& d : *children) {
      // Children without a platform, such as a manifest's config and layers usually are, pass the
      // filter.
      if (!d.Platform || m->Match(*d.Platform)) out.push_back(std::move(d));
    }
    return out;
  };
}

// Acts on the children of an index only. With n of 1 and a comparer preferring amd64, a list of no
// platform, arm64, amd64 is sorted to amd64, arm64, no platform and cut to amd64. With n of zero
// or less it is sorted but not cut, and an empty list is no error.
HandlerFunc LimitManifests(HandlerFunc f, platforms::MatchComparerPtr m, int n) {
  return [f = std::move(f), m = std::move(m), n](const Context& ctx,
                                                 const oci::Descriptor& desc) -> Result<Descriptors> {
    auto children = f(ctx, desc);
    if (!children || !IsIndexType(desc.MediaType)) return children;
    std::stable_sort(children->begin(), children->end(), [&](const oci::Descriptor& a, const oci::Descriptor& b) {
      // Tested first so that two entries without a platform compare as equal, as the sort
      // requires; being stable, it keeps their order.
      if (!a.Platform) return false;
      if (!b.Platform) return true;
      return m && m->Less(*a.Platform, *b.Platform);
    });
    if (n > 0) {
      if (children->empty()) {
        return Fail(faultset::Wrap(faultset::ErrNotFound(), "no match for platform in manifest"));
      }
      if (static_cast<int>(children->size()) > n) children->resize(static_cast<size_t>(n));
    }
    return children;
  };
}

namespace {

// Referrers are looked up for manifests and indexes only and follow the regular children, even
// when f gave none.
Result<Descriptors> AddReferrers(const Context& ctx, content::ReferrersProvider& referrers, const HandlerFunc& f,
                                 const oci::Descriptor& desc) {
  auto children = f(ctx, desc);
  if (!children) return children;
  if (!IsManifestType(desc.MediaType) && !IsIndexType(desc.MediaType)) return children;
  auto refs = referrers.Referrers(ctx, desc);
  if (!refs) return Fail(refs.error());
  for (auto& r : *refs) {
    // Marks the child as a referrer for ChildGCLabels, so labelling has to wrap this function, not
    // sit inside it.
    r.Annotations[kAnnotationManifestSubject] = desc.Digest.String();
    children->push_back(std::move(r));
  }
  return children;
}

}  // namespace

HandlerFunc SetReferrers(content::ReferrersProvider& referrers, HandlerFunc f) {
  return [&referrers, f = std::move(f)](const Context& ctx, const oci::Descriptor& desc) {
    return AddReferrers(ctx, referrers, f, desc);
  };
}

HandlerFunc SetReferrers(std::shared_ptr<content::ReferrersProvider> referrers, HandlerFunc f) {
  return [referrers = std::move(referrers), f = std::move(f)](const Context& ctx, const oci::Descriptor& desc) {
    return AddReferrers(ctx, *referrers, f, desc);
  };
}

}  // namespace hullbay::images
