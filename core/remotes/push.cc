/*
 * Copies an image tree from a content provider to a registry in dependency order. PushContent
 * walks the tree with a chain of handlers: walk finds children and labels them with their source
 * repositories, record sets manifests and indexes aside, and push uploads what record lets
 * through. The recorded manifests go up once the walk has finished, and the indexes follow one by
 * one. Each upload goes through Push, which treats content already present as success.
 */
#include "core/remotes/push.h"

#include <mutex>

#include <fmt/format.h>

#include "core/content/helpers.h"
#include "core/images/mediatypes.h"
#include "core/remotes/fetch.h"
#include "log/log.h"

namespace hullbay::remotes {
namespace {

constexpr char kDistributionSourcePrefix[] = "hullbay.io/distribution.source.";

void CopyDistributionSourceLabels(const content::Labels& from, oci::Descriptor& to) {
  for (const auto& [k, v] : from) {
    if (!k.starts_with(kDistributionSourcePrefix)) continue;
    to.Annotations.emplace(k, v);  // never overwrites
  }
}

// Opens the remote writer before the local reader, so content the registry already holds costs no
// local read. The closers run in reverse order of declaration: reader first, then writer, each
// before its owner frees it.
Result<void> Push(const Context& ctx, content::Provider& provider, Pusher& pusher, const oci::Descriptor& desc) {
  if (desc.Size < 0) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), fmt::format("invalid descriptor size {}", desc.Size)));
  }
  log::G(ctx).Debug("push");
  Result<std::unique_ptr<content::Writer>> cw;
  // A pusher that is also an ingester is opened by reference name, using the same key scheme as
  // fetches; others get the descriptor alone.
  if (auto* ingester = dynamic_cast<content::Ingester*>(&pusher)) {
    cw = content::OpenWriter(ctx, *ingester, {content::WithRef(MakeRefKey(ctx, desc)), content::WithDescriptor(desc)});
  } else {
    cw = pusher.Push(ctx, desc);
  }
  if (!cw) {
    if (faultset::IsAlreadyExists(cw.error())) return Ok();
    return Fail(cw.error());
  }
  struct Closer {
    content::Writer* w;
    ~Closer() { (void)w->Close(); }
  } wcloser{cw->get()};
  auto ra = HB_TRY(provider.ReaderAt(ctx, desc));
  struct RCloser {
    content::ReaderAt* r;
    ~RCloser() { (void)r->Close(); }
  } rcloser{ra.get()};
  ioutil::SectionReader sr(ra.get(), 0, desc.Size);
  auto r = content::Copy(ctx, **cw, sr, desc.Size, desc.Digest);
  // The registry can also report existing content during the copy, for example when another upload
  // finished first.
  if (!r && faultset::IsAlreadyExists(r.error())) return Ok();
  return r;
}

}  // namespace

images::HandlerFunc PushHandler(std::shared_ptr<Pusher> pusher, std::shared_ptr<content::Provider> provider) {
  return [pusher, provider](const Context& ctx_in, const oci::Descriptor& desc) -> Result<images::Descriptors> {
    Context ctx = log::WithLogger(ctx_in, log::G(ctx_in)
                                              .WithField("digest", desc.Digest.String())
                                              .WithField("mediatype", desc.MediaType)
                                              .WithField("size", desc.Size));
    HB_CHECK(Push(ctx, *provider, *pusher, desc));
    return images::Descriptors{};
  };
}

Result<void> PushContent(const Context& ctx, std::shared_ptr<Pusher> pusher, const oci::Descriptor& root,
                         std::shared_ptr<content::Provider> provider, sync::WeightedSemaphore* limiter,
                         platforms::MatcherPtr matcher, HandlerWrapper wrapper) {
  // record may run on several threads during the walk, so the lists need the lock. The later
  // dispatches read them without it, after the walk has returned.
  std::mutex mu;
  std::vector<oci::Descriptor> manifests, indexes;  // guarded by mu
  images::HandlerFunc record = [&](const Context&, const oci::Descriptor& d) -> Result<images::Descriptors> {
    bool m = images::IsManifestType(d.MediaType), i = images::IsIndexType(d.MediaType);
    if (!m && !i) return images::Descriptors{};
    std::lock_guard l(mu);
    (m ? manifests : indexes).push_back(d);
    // Ends the chain before push, so a manifest or index isn't uploaded while its children may
    // still be pending.
    return Fail(images::ErrStopHandlerChain());
  };
  images::HandlerFunc push = PushHandler(pusher, provider);
  images::HandlerFunc walk = images::FilterPlatforms(images::ChildrenHandler(provider), matcher);
  // Labels can be read only when the provider is also a content manager; otherwise children keep
  // just the annotations they came with.
  if (auto manager = std::dynamic_pointer_cast<content::Manager>(provider)) {
    images::HandlerFunc inner = walk;
    walk = [inner, manager](const Context& c, const oci::Descriptor& d) -> Result<images::Descriptors> {
      auto children = HB_TRY(inner(c, d));
      if (!images::IsManifestType(d.MediaType) && !images::IsIndexType(d.MediaType)) return children;
      content::Labels parent_labels;
      // Content absent from the local store simply has no labels; other lookup errors stop the
      // walk.
      if (auto info = manager->Info(c, d.Digest); info) parent_labels = info->Labels;
      else if (!faultset::IsNotFound(info.error())) return Fail(info.error());
      content::Labels parent_annotations(d.Annotations.begin(), d.Annotations.end());
      for (auto& child : children) {
        content::Labels child_labels;
        if (auto info = manager->Info(c, child.Digest); info) child_labels = info->Labels;
        else if (!faultset::IsNotFound(info.error())) return Fail(info.error());
        // Since existing keys are kept, the order sets precedence: the child's own annotations,
        // its labels, the parent's annotations, then the parent's labels. If child and parent both
        // name a source under one key, the child's value wins.
        CopyDistributionSourceLabels(child_labels, child);
        CopyDistributionSourceLabels(parent_annotations, child);
        CopyDistributionSourceLabels(parent_labels, child);
      }
      return children;
    };
  }
  // walk must come before record, because record stops the chain for manifests and indexes and
  // their children would not be found.
  images::HandlerFunc tree = images::Handlers({walk, record, push});
  if (wrapper) tree = wrapper(tree);
  HB_CHECK(images::Dispatch(ctx, tree, limiter, {root}));
  HB_CHECK(images::Dispatch(ctx, push, limiter, manifests));
  // A parent index is recorded before its children are visited, so reverse order puts nested ones
  // first: root R holding N is recorded as R, N and pushed as N, R. Dispatching one at a time
  // makes N finish before R starts.
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    auto r = images::Dispatch(ctx, push, limiter, {*it});
    if (!r) {
      // A registry that refuses an index for the manifests it names
      // answers 400: the pusher's error then wraps exactly that status.
      const Error& e = r.error();
      if (e.Causes().size() == 1 && e.Causes().front().Text().find("400 Bad Request") != std::string::npos) {
        return Fail(faultset::Wrap(e, "manifest list/index references to blobs and/or manifests are missing in your target registry"));
      }
      return Fail(e);
    }
  }
  return Ok();
}

}  // namespace hullbay::remotes
