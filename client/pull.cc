// Pull, fetch and push: the handler chain over a registry's image tree, the
// unpacker that follows the walk, the image record, and the way back.
#include "client/pull.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "client/impl.h"
#include "core/images/images.h"
#include "core/images/mediatypes.h"
#include "core/diff/proxy/proxy.h"
#include "core/remotes/distribution.h"
#include "core/remotes/docker/converter.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "core/remotes/handler.h"
#include "core/remotes/push.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/proxy/proxy.h"
#include "core/unpack/unpacker.h"
#include "internal/cleanup/cleanup.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/reference/reference.h"
#include "pkg/sync/semaphore.h"
#include "pkg/tracing/tracing.h"
#include "platforms/platforms.h"

namespace hullbay::client {

// The resolver must not be null: it replaces the default one, and fetch and Push call it without a
// check.
RemoteOpt WithResolver(std::shared_ptr<remotes::Resolver> r) {
  return [r](Client&, RemoteContext& rc) -> Result<void> {
    rc.Resolver = r;
    return Ok();
  };
}
RemoteOpt WithPlatform(std::string platform) {
  return [platform](Client&, RemoteContext& rc) -> Result<void> {
    // An empty name stands for the default platform and still counts as one entry. Entries add up
    // over repeated options, and Pull refuses more than one unless a matcher is set.
    rc.Platforms.push_back(platform.empty() ? platforms::DefaultString() : platform);
    return Ok();
  };
}
RemoteOpt WithPlatformMatcher(platforms::MatchComparerPtr m) {
  return [m](Client&, RemoteContext& rc) -> Result<void> {
    // Takes precedence over names given with WithPlatform, which are then not even parsed.
    rc.PlatformMatcher = m;
    return Ok();
  };
}
RemoteOpt WithPullUnpack() {
  return [](Client&, RemoteContext& rc) -> Result<void> {
    rc.Unpack = true;
    return Ok();
  };
}
RemoteOpt WithUnpackOpts(std::vector<UnpackOpt> opts) {
  return [opts](Client&, RemoteContext& rc) -> Result<void> {
    // Adds to the options of earlier calls, whereas WithPullSnapshotter replaces both the name and
    // the options set before.
    rc.UnpackOpts.insert(rc.UnpackOpts.end(), opts.begin(), opts.end());
    return Ok();
  };
}
RemoteOpt WithPullSnapshotter(std::string snapshotter, snapshots::Opts opts) {
  return [snapshotter, opts](Client&, RemoteContext& rc) -> Result<void> {
    rc.Snapshotter = snapshotter;
    rc.SnapshotterOpts = opts;
    return Ok();
  };
}
RemoteOpt WithPullLabels(std::map<std::string, std::string> labels) {
  return [labels](Client&, RemoteContext& rc) -> Result<void> {
    // Merged key by key: a later option overwrites only the keys it names.
    for (const auto& [k, v] : labels) rc.Labels[k] = v;
    return Ok();
  };
}
RemoteOpt WithPullLabel(std::string key, std::string value) { return WithPullLabels({{key, value}}); }
RemoteOpt WithImageHandler(images::HandlerFunc h) {
  return [h](Client&, RemoteContext& rc) -> Result<void> {
    // These handlers run in the order given, ahead of the built-in ones, in fetch as well as in
    // Push.
    rc.BaseHandlers.push_back(h);
    return Ok();
  };
}
RemoteOpt WithImageHandlerWrapper(std::function<images::HandlerFunc(images::HandlerFunc)> w) {
  return [w](Client&, RemoteContext& rc) -> Result<void> {
    // There is one wrapper only, so a second option replaces the first. A caller with two wrappers
    // has to compose them itself.
    rc.HandlerWrapper = w;
    return Ok();
  };
}
RemoteOpt WithMaxConcurrentDownloads(int64_t n) {
  return [n](Client&, RemoteContext& rc) -> Result<void> {
    // Pull hands this on to the resolver, together with the layer buffer and the download limiter,
    // if the resolver accepts such options; otherwise the three have no effect on it.
    rc.MaxConcurrentDownloads = n;
    return Ok();
  };
}
RemoteOpt WithConcurrentLayerFetchBuffer(int64_t n) {
  return [n](Client&, RemoteContext& rc) -> Result<void> {
    rc.ConcurrentLayerFetchBuffer = n;
    return Ok();
  };
}
RemoteOpt WithDownloadLimiter(std::shared_ptr<sync::WeightedSemaphore> l) {
  return [l](Client&, RemoteContext& rc) -> Result<void> {
    rc.DownloadLimiter = l;
    return Ok();
  };
}
RemoteOpt WithMaxConcurrentUploadedLayers(int64_t n) {
  return [n](Client&, RemoteContext& rc) -> Result<void> {
    // Zero or a negative number means that Push sets no limit.
    rc.MaxConcurrentUploadedLayers = n;
    return Ok();
  };
}
RemoteOpt WithAllMetadata() {
  return [](Client&, RemoteContext& rc) -> Result<void> {
    rc.AllMetadata = true;
    return Ok();
  };
}
RemoteOpt WithChildLabelMap(images::LabelKeyFunc f) {
  return [f](Client&, RemoteContext& rc) -> Result<void> {
    // An empty function makes fetch fall back to images::ChildGCLabels.
    rc.ChildLabelMap = f;
    return Ok();
  };
}
RemoteOpt WithReferrersProvider(std::shared_ptr<content::ReferrersProvider> p) {
  return [p](Client&, RemoteContext& rc) -> Result<void> {
    rc.ReferrersProvider = p;
    return Ok();
  };
}

UnpackOpt WithUnpackDuplicationSuppressor(std::shared_ptr<kmutex::KeyedLocker> l) {
  return [l](const Context&, UnpackConfig& c) -> Result<void> {
    c.DuplicationSuppressor = l;
    return Ok();
  };
}
UnpackOpt WithUnpackLimiter(std::shared_ptr<sync::WeightedSemaphore> l) {
  return [l](const Context&, UnpackConfig& c) -> Result<void> {
    c.Limiter = l;
    return Ok();
  };
}
UnpackOpt WithUnpackFetchAllContent() {
  return [](const Context&, UnpackConfig& c) -> Result<void> {
    c.FetchAllContent = true;
    return Ok();
  };
}
UnpackOpt WithSnapshotOpts(snapshots::Opts opts) {
  return [opts](const Context&, UnpackConfig& c) -> Result<void> {
    // Appended, and in Pull placed after the options given to WithPullSnapshotter.
    c.SnapshotOpts.insert(c.SnapshotOpts.end(), opts.begin(), opts.end());
    return Ok();
  };
}

namespace {

// fetch refuses this manifest type right after resolving, before a blob is downloaded.
constexpr char kSchema1Manifest[] = "application/vnd.docker.distribution.manifest.v1+prettyjws";

// The unpacker's limiter over the caller's semaphore.
class semaphoreLimiter final : public unpack::Limiter {
 public:
  // Shares ownership, so the semaphore lives as long as the unpacker that uses it. The pointer
  // must not be null; Pull builds a limiter only when one was configured.
  explicit semaphoreLimiter(std::shared_ptr<sync::WeightedSemaphore> s) : s_(std::move(s)) {}
  Result<void> Acquire(const Context& ctx, int64_t n) override { return s_->Acquire(ctx, n); }
  void Release(int64_t n) override { s_->Release(n); }

 private:
  const std::shared_ptr<sync::WeightedSemaphore> s_;
};

Result<RemoteContext> newRemoteContext(Client& c, const std::vector<RemoteOpt>& opts) {
  RemoteContext rc;
  // The default is set before the options run, so that WithResolver can replace it. Options run in
  // order and the first error ends the call.
  rc.Resolver = remotes::docker::NewResolver({});
  for (const auto& o : opts) HB_CHECK(o(c, rc));
  return rc;
}

// Fetch and push without a matcher: the named platforms, else all of them.
Result<void> matchNamedPlatforms(RemoteContext& rc) {
  // An explicit matcher wins. Otherwise "linux/amd64" and "linux/arm64" together give a matcher
  // that accepts either, and no names at all accept every platform. Pull does not use this:
  // without names it falls back to the client's own platform.
  if (rc.PlatformMatcher) return Ok();
  if (rc.Platforms.empty()) {
    rc.PlatformMatcher = platforms::AllPlatforms();
  } else {
    rc.PlatformMatcher = platforms::Any(HB_TRY(platforms::ParseAll(rc.Platforms)));
  }
  return Ok();
}

}  // namespace

// Resolves and downloads the image for one platform under a lease, unpacks layers alongside the
// download when asked, and writes the image record only once both have succeeded. If the unpacker
// reports that it unpacked nothing, the stored image is unpacked in a separate step at the end.
Result<std::shared_ptr<Image>> Client::Pull(const Context& ctx, const std::string& ref,
                                            const std::vector<RemoteOpt>& opts) {
  auto [pctx, span] = tracing::StartSpan(ctx, tracing::Name("pull", "Pull"), {});
  detail::Deferred end_span([&] { span.End(); });

  auto rc = HB_TRY(newRemoteContext(*this, opts));
  // Download settings are optional for a resolver, hence the cast: one without the interface is
  // used as it is.
  if (auto* ro = dynamic_cast<remotes::ResolverWithOptions*>(rc.Resolver.get())) {
    remotes::DownloadOptions d;
    d.ConcurrentLayerFetchBuffer = rc.ConcurrentLayerFetchBuffer;
    d.MaxConcurrentDownloads = rc.MaxConcurrentDownloads;
    d.DownloadLimiter = rc.DownloadLimiter;
    ro->SetOptions(d);
  }
  // One named platform is parsed into a matcher, none means the client's, and two or more are
  // refused, because a pull ends in a single image handle with a single platform. The check comes
  // before the lease and any network access.
  if (!rc.PlatformMatcher) {
    if (rc.Platforms.size() > 1) return Fail(Error::New("cannot pull multiplatform image locally, try Fetch"));
    if (rc.Platforms.size() == 1) {
      auto p = platforms::Parse(rc.Platforms[0]);
      if (!p) return Fail(Wrapf(p.error(), "invalid platform {}", rc.Platforms[0]));
      rc.PlatformMatcher = platforms::Only(*p);
    } else {
      rc.PlatformMatcher = platform_;
    }
  }
  span.SetAttributes({tracing::Attribute("image.ref", ref), tracing::Attribute("unpack", rc.Unpack),
                      tracing::Attribute("max.concurrent.downloads", rc.MaxConcurrentDownloads),
                      tracing::Attribute("concurrent.layer.fetch.buffer", rc.ConcurrentLayerFetchBuffer),
                      tracing::Attribute("platforms.count", static_cast<int64_t>(rc.Platforms.size()))});

  // Holds the downloaded content until the record refers to it. The release further down uses a
  // context without cancellation, so the lease is given back even when the caller has cancelled
  // the pull.
  auto scope = HB_TRY(WithLease(pctx));
  const Context& lctx = scope.ctx;
  // Released last, after every unpack of the walk has ended.
  detail::Deferred release([&] { (void)scope.release(ctx.WithoutCancel()); });

  // The order of these declarations is part of the logic, since destruction runs backwards: first
  // join waits, then the unpacker is destroyed, then the lease is released. Declaring the unpacker
  // after join would leave join waiting on a destroyed object.
  std::unique_ptr<unpack::Unpacker> unpacker;
  // Waits for the unpacker's background work however Pull returns.
  detail::Deferred join([&] {
    if (unpacker) (void)unpacker->Wait();
  });
  if (rc.Unpack) {
    auto name = ResolveSnapshotterName(lctx, rc.Snapshotter);
    if (!name) return Fail(Wrap(name.error(), "unable to resolve snapshotter"));
    span.SetAttributes({tracing::Attribute("snapshotter.name", *name)});
    auto caps = GetSnapshotterCapabilities(lctx, *name);
    if (!caps) return Fail(Wrap(caps.error(), "unable to get snapshotter capabilities"));
    UnpackConfig uc;
    for (const auto& o : rc.UnpackOpts) HB_CHECK(o(lctx, uc));
    unpack::Platform target;
    // Without the check, the unpacker accepts every platform and leaves the choice to the filter
    // that fetch puts on the walk.
    if (!uc.CheckPlatformSupported) target.Platform = platforms::AllPlatforms();
    target.SnapshotterKey = *name;
    target.Snapshotter = HB_TRY(GetSnapshotter(lctx, *name));
    target.SnapshotOpts = rc.SnapshotterOpts;
    // The pull's own snapshot options come first and those from the unpack options after them.
    target.SnapshotOpts.insert(target.SnapshotOpts.end(), uc.SnapshotOpts.begin(), uc.SnapshotOpts.end());
    target.Applier = HB_TRY(DiffService());
    target.ApplyOpts = uc.ApplyOpts;
    target.SnapshotterCapabilities = *caps;
    std::vector<unpack::UnpackerOpt> uopts{unpack::WithUnpackPlatform(std::move(target))};
    if (uc.FetchAllContent) uopts.push_back(unpack::WithFetchAllContent());
    if (uc.DuplicationSuppressor) uopts.push_back(unpack::WithDuplicationSuppressor(uc.DuplicationSuppressor));
    if (uc.Limiter) uopts.push_back(unpack::WithUnpackLimiter(std::make_shared<semaphoreLimiter>(uc.Limiter)));
    auto cs = HB_TRY(ContentStore());
    auto u = unpack::NewUnpacker(lctx, cs, std::move(uopts));
    if (!u) return Fail(Wrap(u.error(), "unable to initialize unpacker"));
    unpacker = std::move(*u);
    // The wrapper borrows the unpacker through a plain pointer. That holds because the wrapper is
    // called only inside fetch, while this function still owns the unpacker.
    auto* up = unpacker.get();
    // A wrapper set by the caller is kept and applied first, so the unpacker is outermost and sees
    // the walk as the caller's wrapper has shaped it.
    auto previous = rc.HandlerWrapper;
    rc.HandlerWrapper = [previous, up](images::HandlerFunc h) {
      if (previous) h = previous(std::move(h));
      return up->Unpack(std::move(h));
    };
  }

  // The limit of 1 keeps a single manifest even when several match the platform. On failure the
  // record is not written, and join still waits for unpacks already under way.
  auto record = HB_TRY(fetch(lctx, rc, ref, 1));

  // Stays -1 without an unpacker; 0 means that one ran but unpacked nothing, which triggers the
  // fallback below.
  int32_t unpacks = -1;
  if (unpacker) {
    auto [wctx, wspan] = tracing::StartSpan(lctx, tracing::Name("pull", "UnpackWait"), {});
    // Has to come before the record is written, so that a failed unpack leaves no image behind.
    // join calls Wait a second time on the way out, so Wait must allow repeated calls.
    auto n = unpacker->Wait();
    if (!n) {
      wspan.SetStatus(n.error());
      wspan.End();
      return Fail(Wrap(n.error(), "unpack"));
    }
    unpacks = *n;
    wspan.SetAttributes({tracing::Attribute("unpack.count", static_cast<int64_t>(unpacks))});
    wspan.End();
  }

  bool created = false;
  // `created` tells a new record from an updated one; only a new one may be removed if the
  // fallback unpack fails.
  auto stored = HB_TRY(createNewImage(lctx, std::move(record), &created));
  auto img = detail::NewImage(shared_from_this(), stored, rc.PlatformMatcher);
  // Replaces the reference the caller typed with the name the resolver gave, under which the
  // record is stored.
  span.SetAttributes({tracing::Attribute("image.ref", stored.Name)});
  // The fallback goes through the image handle and so needs the stored record's target, which may
  // be a converted manifest that the walk never saw.
  if (unpacker && unpacks == 0) {
    auto r = img->Unpack(lctx, rc.Snapshotter, rc.UnpackOpts);
    if (!r) {
      // A record this pull made must not outlive the failed pull: its
      // content may be incomplete, and the lease that held it is going.
      // A record that was there before is left to its owner.
      if (created) removeRecord(lctx, stored.Name);
      return Fail(Wrapf(r.error(), "failed to unpack image on snapshotter {}", rc.Snapshotter));
    }
  }
  return img;
}

// Resolves the reference, walks the image tree to store its blobs, and returns the record without
// saving it; Pull and Fetch do that through createNewImage. The caller must hold a lease on ctx
// and must have set rc.PlatformMatcher. A limit of 0 means no limit on manifests.
Result<images::Image> Client::fetch(const Context& ctx, RemoteContext& rc, const std::string& ref, int limit) {
  return detail::Traced(ctx, tracing::Name("pull", "fetch"), {}, [&](const Context& fctx, tracing::Span& span)
                                                                     -> Result<images::Image> {
    auto resolved = rc.Resolver->Resolve(fctx, ref);
    if (!resolved) {
      return Fail(
          Wrapf(reference::ExplainForm(ref, resolved.error()), "failed to resolve reference {}", gofmt::Quote(ref)));
    }
    const std::string& name = resolved->Name;
    // A copy, because a conversion at the end may put another descriptor in its place.
    oci::Descriptor desc = resolved->Desc;
    span.SetAttributes({tracing::Attribute("container.image.ref", ref), tracing::Attribute("image.name", name),
                        tracing::Attribute("target.mediaType", desc.MediaType),
                        tracing::Attribute("image.digest", desc.Digest.String())});
    auto fetcher = rc.Resolver->Fetcher(fctx, name);
    if (!fetcher) return Fail(Wrapf(fetcher.error(), "failed to get fetcher for {}", gofmt::Quote(name)));
    if (desc.MediaType == kSchema1Manifest) {
      return Fail(Error::New(
          fmt::format("{}: media type {} is no longer supported since hullbay v2.1, please rebuild the image as {} or {}",
                      faultset::ErrNotImplemented().Text(), gofmt::Quote(desc.MediaType),
                      gofmt::Quote(images::kMediaTypeDockerSchema2Manifest), gofmt::Quote(images::kMediaTypeImageManifest)),
          faultset::Kind::kNotImplemented));
    }
    auto store = HB_TRY(ContentStore());

    images::HandlerFunc children = images::ChildrenHandler(store);
    if (rc.ReferrersProvider) children = images::SetReferrers(rc.ReferrersProvider, children);
    // Labels are set inside the platform filter, the reverse of Import's order: a parent is
    // labelled for the children of all platforms, including those the filter then drops from the
    // walk.
    children = images::SetChildrenMappedLabels(store, children, rc.ChildLabelMap ? rc.ChildLabelMap : images::ChildGCLabels);
    // Both filters use the same matcher. The first is for callers who want the metadata of the
    // other platforms too, the second drops their descriptors altogether.
    if (rc.AllMetadata) {
      children = remotes::FilterManifestByPlatformHandler(children, rc.PlatformMatcher);
    } else {
      children = images::FilterPlatforms(children, rc.PlatformMatcher);
    }
    // Applied after the filter, so the limit counts only manifests that match. Pull passes 1,
    // Fetch 0.
    if (limit > 0) children = images::LimitManifests(children, rc.PlatformMatcher, limit);

    // Shared between the handler's copies and this function, and atomic so that handlers running
    // at the same time can set it.
    auto convertible = std::make_shared<std::atomic<bool>>(false);
    images::HandlerFunc marker([convertible](const Context&, const oci::Descriptor& d) -> Result<images::Descriptors> {
      // Only notes that such a blob occurs. The conversion has to wait until the walk has stored
      // the manifest it reads.
      if (d.MediaType == "application/octet-stream") convertible->store(true);
      return images::Descriptors{};
    });
    auto labeller = HB_TRY(remotes::AppendDistributionSourceLabel(store, ref));

    // The order is essential: the caller's handlers come first, then the fetch, and only then
    // `children`, which reads from the store the blob just fetched. With the fetch later, the
    // children of a new manifest could not be read.
    std::vector<images::HandlerFunc> chain = rc.BaseHandlers;
    chain.push_back(remotes::FetchHandler(store, *fetcher));
    chain.push_back(marker);
    chain.push_back(children);
    chain.push_back(labeller);
    images::HandlerFunc handler = images::Handlers(std::move(chain));
    // Wraps the complete chain, the fetch included. In an unpacking pull this is where the
    // unpacker joins the walk.
    if (rc.HandlerWrapper) handler = rc.HandlerWrapper(handler);

    HB_CHECK(detail::Traced(fctx, tracing::Name("pull", "dispatch"), {},
                            [&](const Context& dctx, tracing::Span&) -> Result<void> {
                              return images::Dispatch(dctx, handler, nullptr, {desc});
                            }));
    // The conversion returns a new descriptor, and the record then points at that instead of the
    // one the registry resolved.
    if (convertible->load()) {
      desc = HB_TRY(detail::Traced(fctx, tracing::Name("pull", "convert_manifest"), {},
                                   [&](const Context& cctx, tracing::Span&) -> Result<oci::Descriptor> {
                                     return remotes::docker::ConvertManifest(cctx, *store, desc);
                                   }));
    }
    images::Image img;
    // The resolver's name, not the caller's `ref`, so the two may differ.
    img.Name = name;
    img.Target = desc;
    img.Labels = rc.Labels;
    return img;
  });
}

// Makes its best effort: a failure is logged and not returned, so that Pull can report the unpack
// error that led here. A record that is already gone counts as removed.
void Client::removeRecord(const Context& ctx, const std::string& name) {
  cleanup::Do(ctx, [&](const Context& cctx) {
    auto is = ImageService();
    // Failing to get the service is turned into the same kind of result as a failed delete, so one
    // check covers both.
    auto r = is ? (*is)->Delete(cctx, name) : Result<void>(Fail(is.error()));
    if (!r && !faultset::IsNotFound(r.error())) {
      log::G(cctx).WithError(r.error()).Warnf("failed to remove image record {} of a failed pull", gofmt::Quote(name));
    }
  });
}

// Creates the record, or updates the one that has the name. `made` may be null and is written only
// when the record is created, so the caller must set it to false beforehand.
Result<images::Image> Client::createNewImage(const Context& ctx, images::Image img, bool* made) {
  return detail::Traced(ctx, tracing::Name("pull", "pull.createNewImage"), {},
                        [&](const Context& cctx, tracing::Span&) -> Result<images::Image> {
                          auto is = HB_TRY(ImageService());
                          // Another client can act between the two calls. If Create finds the name
                          // taken and the record is deleted before Update, Update reports not
                          // found and the loop tries Create again. Any other error ends it.
                          while (true) {
                            // Ends the retries when the caller cancels, even if other clients keep
                            // creating and deleting the record.
                            if (auto e = cctx.Err()) return Fail(e);
                            auto created = is->Create(cctx, img);
                            if (created) {
                              if (made) *made = true;
                              return *created;
                            }
                            if (!faultset::IsAlreadyExists(created.error())) return Fail(created.error());
                            auto updated = is->Update(cctx, img);
                            if (updated) return *updated;
                            if (!faultset::IsNotFound(updated.error())) return Fail(updated.error());
                          }
                        });
}

Result<images::Image> Client::Fetch(const Context& ctx, const std::string& ref, const std::vector<RemoteOpt>& opts) {
  auto rc = HB_TRY(newRemoteContext(*this, opts));
  // Refused before anything is resolved, instead of silently ignoring the request to unpack.
  if (rc.Unpack) {
    return Fail(Error::New(fmt::format("unpack on fetch not supported, try pull: {}", faultset::ErrNotImplemented().Text()),
                           faultset::Kind::kNotImplemented));
  }
  HB_CHECK(matchNamedPlatforms(rc));
  return detail::UnderLease(*this, ctx, [&](const Context& lctx) -> Result<images::Image> {
    // Without a manifest limit, every matching platform is fetched. The record is written while
    // the lease is still held, so the content is never without a reference.
    auto record = HB_TRY(fetch(lctx, rc, ref, 0));
    return createNewImage(lctx, std::move(record));
  });
}

Result<void> Client::Push(const Context& ctx, const std::string& ref, const oci::Descriptor& desc,
                          const std::vector<RemoteOpt>& opts) {
  auto rc = HB_TRY(newRemoteContext(*this, opts));
  HB_CHECK(matchNamedPlatforms(rc));
  std::string target = ref;
  // Ties the push to the exact content: "host/app:1" becomes "host/app:1@" followed by the digest
  // of desc. A reference that already contains "@" is used unchanged, even if its digest differs.
  if (target.find('@') == std::string::npos) target += "@" + desc.Digest.String();
  auto pusher = HB_TRY(rc.Resolver->Pusher(ctx, target));

  remotes::HandlerWrapper wrapper = rc.HandlerWrapper;
  if (!rc.BaseHandlers.empty()) {
    // Puts the caller's handlers ahead of the push's own handler and the caller's wrapper around
    // the result, the same nesting as in fetch. The vector is captured by value and copied on each
    // call, so the wrapper can be used more than once.
    wrapper = [base = rc.BaseHandlers, outer = rc.HandlerWrapper](images::HandlerFunc h) {
      std::vector<images::HandlerFunc> chain = base;
      chain.push_back(std::move(h));
      images::HandlerFunc all = images::Handlers(std::move(chain));
      return outer ? outer(std::move(all)) : all;
    };
  }
  // Stays null when no limit is set. PushContent only borrows it, so it must live until that call
  // returns.
  std::unique_ptr<sync::WeightedSemaphore> limiter;
  if (rc.MaxConcurrentUploadedLayers > 0) {
    limiter = std::make_unique<sync::WeightedSemaphore>(rc.MaxConcurrentUploadedLayers);
  }
  auto store = HB_TRY(ContentStore());
  return remotes::PushContent(ctx, std::move(pusher), desc, store, limiter.get(), rc.PlatformMatcher, wrapper);
}

Result<void> Client::Transfer(const Context& ctx, transfer::Object* src, transfer::Object* dst,
                              const std::vector<transfer::Opt>& opts) {
  return detail::UnderLease(*this, ctx, [&](const Context& lctx) -> Result<void> {
    auto conn = HB_TRY(connection());
    // The stream creator uses the same connection as the transfer itself. The lease covers the
    // whole transfer and is released whether it succeeds or fails.
    auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
    return t->Transfer(lctx, src, dst, opts);
  });
}

}  // namespace hullbay::client
