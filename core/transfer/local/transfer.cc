/*
 * Implements the transfer service: Transfer picks a pull, push, tag, import, export or raw stream
 * copy from the interfaces that source and destination implement. Pull and import build a chain of
 * image handlers, walk the descriptor tree with it, wait for the optional unpacker and then record
 * image names. Pull and push can also run a progress task on a detached thread. Clean-up rests on
 * destructors, which cancel that task, wait for it and release the temporary lease, so the order
 * of local declarations matters. Stores, configuration and limiters are fixed at construction and
 * shared by concurrent operations.
 */
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/content/helpers.h"
#include "core/images/mediatypes.h"
#include "core/mount/mount.h"
#include "core/remotes/distribution.h"
#include "core/remotes/docker/converter.h"
#include "core/remotes/fetch.h"
#include "core/remotes/push.h"
#include "core/transfer/local/local.h"
#include "core/transfer/local/progress.h"
#include "core/transfer/local/push_progress.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/oci/image.h"
#include "pkg/snapshotters/snapshotters.h"
#include "pkg/sync/semaphore.h"
#include "platforms/platforms.h"

namespace hullbay::local {
namespace {

// The annotation that marks the manifests of an imported index; the image
// store object then takes names from their own annotations.
constexpr char kImportRefSource[] = "io.hullbay.import.ref-source";
// Compared twice in a pull: against the resolved root before the verifiers run, and against each
// descriptor before it is fetched, which catches one nested in an index.
constexpr char kSchema1Manifest[] = "application/vnd.docker.distribution.manifest.v1+prettyjws";

using Release = std::function<void()>;

// The temporary lease of one operation: its context, and the release run
// when the operation returns (after every other clean-up of it, so declare
// it first).
class tempLease {
 public:
  tempLease(Context ctx, Release r) : ctx_(std::move(ctx)), release_(std::move(r)) {}
  // Exchanging with null, instead of a plain move, guarantees that the moved-from object holds no
  // release, so the lease is released once.
  tempLease(tempLease&& o) noexcept : ctx_(o.ctx_), release_(std::exchange(o.release_, nullptr)) {}
  tempLease(const tempLease&) = delete;
  tempLease& operator=(const tempLease&) = delete;
  ~tempLease() {
    if (release_) release_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Release release_;
};

// The top-level events of an operation; nothing without a progress
// function.
struct reporter {
  const transfer::ProgressFunc& fn;
  void operator()(std::string event, std::string name = {}, std::optional<oci::Descriptor> d = {}) const {
    if (fn) fn(transfer::Progress{.Event = std::move(event), .Name = std::move(name), .Desc = std::move(d)});
  }
};

// Waits for a progress task when the operation returns; declared before
// the child context's cancel so that the wait follows the cancel.
struct trackerWait {
  std::shared_ptr<ProgressTracker> pt;
  // With no progress function `pt` stays null and there is nothing to wait for.
  ~trackerWait() {
    if (pt) pt->Wait();
  }
};

// Starts the tracking task of `pt` on a thread of its own.
void startTracker(const Context& cctx, std::shared_ptr<ProgressTracker> pt, transfer::ProgressFunc pf,
                  std::shared_ptr<StatusTracker> st) {
  // The thread is detached and owns its share of the tracker and the source, because Wait gives up
  // after a time limit and the operation may return while the task is still running.
  std::thread([cctx, pt, pf = std::move(pf), st = std::move(st)] { pt->HandleProgress(cctx, pf, st); }).detach();
}

class localTransferService final : public Service {
 public:
  localTransferService(std::shared_ptr<content::Store> cs, std::shared_ptr<images::Store> is, TransferConfig cfg)
      : content_(std::move(cs)), images_(std::move(is)), config_(std::move(cfg)) {
    // A limit of zero or less leaves the limiter null, and the matching accessor then reports 0.
    if (config_.MaxConcurrentUploadedLayers > 0) {
      limiterU_ = std::make_shared<sync::WeightedSemaphore>(config_.MaxConcurrentUploadedLayers);
    }
    if (config_.MaxConcurrentDownloads > 0) {
      limiterD_ = std::make_shared<sync::WeightedSemaphore>(config_.MaxConcurrentDownloads);
    }
    // Starts at 2, unlike the two above: a setting of 1 creates no limiter and UnpackLimit()
    // returns 0.
    if (config_.MaxConcurrentUnpacks > 1) limiterP_ = unpack::NewLimiter(config_.MaxConcurrentUnpacks);
  }

  const TransferConfig& Config() const override { return config_; }
  int64_t DownloadLimit() const override { return limiterD_ ? limiterD_->Size() : 0; }
  int64_t UploadLimit() const override { return limiterU_ ? limiterU_->Size() : 0; }
  int64_t UnpackLimit() const override { return limiterP_ ? config_.MaxConcurrentUnpacks : 0; }

  // The source's interfaces are tried in a fixed order and the first match settles the branch. A
  // source that is both fetcher and getter is treated as a fetcher; if the destination is then not
  // a storer, the call fails as not implemented without trying the getter's pairs. Null objects
  // end in the same error, shown as <nil>.
  Result<void> Transfer(const Context& ctx, transfer::Object* src, transfer::Object* dst,
                        const std::vector<transfer::Opt>& opts) override {
    transfer::Config cfg;
    for (const auto& o : opts) o(cfg);
    if (src != nullptr && dst != nullptr) {
      if (auto* s = dynamic_cast<transfer::ImageFetcher*>(src)) {
        if (auto* d = dynamic_cast<transfer::ImageStorer*>(dst)) return pull(ctx, *s, *d, cfg);
      } else if (auto* s = dynamic_cast<transfer::ImageGetter*>(src)) {
        if (auto* d = dynamic_cast<transfer::ImagePusher*>(dst)) return push(ctx, *s, *d, cfg);
        if (auto* d = dynamic_cast<transfer::ImageExporter*>(dst)) return exportStream(ctx, *s, *d, cfg);
        if (auto* d = dynamic_cast<transfer::ImageStorer*>(dst)) return tag(ctx, *s, *d, cfg);
      } else if (auto* s = dynamic_cast<transfer::ImageImporter*>(src)) {
        // Tried before the storer, so a destination with both interfaces receives the raw stream
        // and nothing is imported. The untyped object is passed because echo looks for a different
        // interface on it.
        if (auto* d = dynamic_cast<transfer::ImageExportStreamer*>(dst)) return echo(ctx, src, *d, cfg);
        if (auto* d = dynamic_cast<transfer::ImageStorer*>(dst)) return importStream(ctx, *s, *d, cfg);
      }
    }
    return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "unable to transfer from {} to {}", name(src),
                                name(dst)));
  }

 private:
  // The context to work under and the release of the temporary lease (a
  // no-op when the request brought its own lease or there is no manager).
  Result<tempLease> withLease(const Context& ctx) {
    // A lease that came with the request stays under its owner's control. For one created here,
    // the 24 hours bound how long it can last if the release never runs.
    if (leases::FromContext(ctx).second || !config_.Leases) return tempLease(ctx, nullptr);
    auto l = config_.Leases->Create(ctx, {leases::WithRandomID(), leases::WithExpiration(std::chrono::hours(24))});
    if (!l) return Fail(l.error());
    Context lctx = leases::WithLease(ctx, l->ID);
    auto mgr = config_.Leases;
    // Deleted also when the request was cancelled: a lease left behind would
    // hold everything for a day.
    Release release = [mgr, lctx, lease = *l] { (void)mgr->Delete(lctx.WithoutCancel(), lease); };
    return tempLease(lctx, std::move(release));
  }

  // The unpacker a destination asks for, or null. A pull also logs the
  // configurations it skips, bounds unpacks with the daemon-wide limiter,
  // reports extraction progress to `pt` and tells whether the remote
  // snapshot annotations are wanted; an import does none of these.
  struct unpackSetup {
    std::unique_ptr<unpack::Unpacker> unpacker;
    bool remoteAnnotations = false;
  };
  Result<unpackSetup> newUnpacker(const Context& ctx, transfer::ImageStorer& dst, bool pull,
                                  const std::shared_ptr<ProgressTracker>& pt) {
    unpackSetup out;
    auto* u = dynamic_cast<transfer::ImageUnpacker*>(&dst);
    // A destination that cannot unpack, or asks for no platform, gets a null unpacker, which the
    // callers take as "store the content only".
    if (u == nullptr) return out;
    auto ucs = u->UnpackPlatforms();
    if (ucs.empty()) return out;
    std::vector<unpack::UnpackerOpt> uopts;
    for (const auto& uc : ucs) {
      auto p = getSupportedPlatform(ctx, uc, config_.UnpackPlatforms);
      if (!p) {
        if (pull) {
          log::G(ctx)
              .WithField("platform", platforms::FormatAll(uc.Platform))
              .WithField("snapshotter", uc.Snapshotter)
              .Warn("Unpack configuration not supported, skipping");
        }
        continue;
      }
      if (pull) {
        if (auto it = p->SnapshotterExports.find("enable_remote_snapshot_annotations");
            it != p->SnapshotterExports.end() && it->second == "true") {
          out.remoteAnnotations = true;
        }
        if (pt) {
          // `p` is a copy of the configured entry, so this option, which is tied to one pull's
          // tracker, does not leak into the shared configuration.
          p->ApplyOpts.push_back(
              diff::WithProgress([pt](const oci::Descriptor& d, int64_t n) { pt->ExtractProgress(d, n); }));
        }
      }
      uopts.push_back(unpack::WithUnpackPlatform(*p));
    }
    // Added for imports as well as pulls, unlike the limiter below.
    if (config_.DuplicationSuppressor) uopts.push_back(unpack::WithDuplicationSuppressor(config_.DuplicationSuppressor));
    if (pull && limiterP_) uopts.push_back(unpack::WithUnpackLimiter(limiterP_));
    auto un = unpack::NewUnpacker(ctx, content_, std::move(uopts));
    if (!un) return Fail(faultset::Wrap(un.error(), "unable to initialize unpacker"));
    out.unpacker = std::move(*un);
    return out;
  }

  // Walks with `walk`, then waits for the unpacker (also when the walk
  // failed, whose error then wins).
  static Result<void> walkAndUnpack(const std::function<Result<void>()>& walk, unpack::Unpacker* unpacker) {
    auto r = walk();
    if (unpacker) {
      auto u = unpacker->Wait();
      if (r && !u) return Fail(u.error());
    }
    return r;
  }

  // Resolves the name, has the root approved, fetches and unpacks the tree, and records the image
  // last, so a failure before that point leaves no new image name behind.
  Result<void> pull(const Context& ctx0, transfer::ImageFetcher& src, transfer::ImageStorer& dst,
                    const transfer::Config& cfg) {
    auto lease = HB_TRY(withLease(ctx0));
    const Context& ctx = lease.ctx();
    reporter progress{cfg.Progress};
    std::string srcName = name(dynamic_cast<transfer::Object*>(&src));
    progress(fmt::format("Resolving from {}", srcName));

    if (auto* setter = dynamic_cast<transfer::ImageResolverOptionSetter*>(&src)) {
      setter->SetResolverOptions({transfer::WithConcurrentLayerFetchBuffer(config_.ConcurrentLayerFetchBuffer),
                                  transfer::WithMaxConcurrentDownloads(config_.MaxConcurrentDownloads),
                                  transfer::WithDownloadLimiter(limiterD_),
                                  transfer::WithForeignLayerHosts(config_.ForeignLayerHosts)});
    }
    // Comes before Resolve, so that a directory outside the configured one is refused before the
    // source is asked to contact a registry.
    if (auto* h = dynamic_cast<transfer::HostDirSource*>(&src)) HB_CHECK(checkHostDir(h->HostDir()));
    auto resolved = src.Resolve(ctx);
    if (!resolved) return Fail(faultset::Wrap(resolved.error(), "failed to resolve image"));
    auto [rname, root] = *resolved;
    if (root.MediaType == kSchema1Manifest) {
      return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "schema 1 image manifests are no longer supported"));
    }
    // Runs on the resolved descriptor before a fetcher is requested, so a blocked image has none
    // of its content fetched by this chain.
    HB_CHECK(verify(ctx, rname, root));
    progress(fmt::format("Pulling from {}", srcName));
    progress("fetching image content", rname, root);

    auto fetcher = src.Fetcher(ctx, rname);
    if (!fetcher) return Fail(faultset::Wrapf(fetcher.error(), "failed to get fetcher for {:?}", rname));

    // Destroyed in reverse order: the child context is cancelled first, which lets the tracking
    // task end, and then the waiter waits. Swapped, each pull with progress would sit out the full
    // wait limit.
    trackerWait waiter;
    auto [cctx, cancel] = ctx.WithCancel();
    context::ScopedCancel cancel_child(cancel);
    std::shared_ptr<ProgressTracker> pt;
    if (cfg.Progress) {
      pt = std::make_shared<ProgressTracker>(rname, "downloading");
      startTracker(cctx, pt, cfg.Progress, NewContentStatusTracker(content_));
      waiter.pt = pt;
    }

    // Set by a handler in the chain and read after the walk; atomic so that handlers on different
    // threads may set it.
    std::atomic<bool> convert{false};
    std::vector<images::HandlerFunc> chain(config_.BaseHandlers.begin(), config_.BaseHandlers.end());
    // Placed ahead of the fetch handler, so a blob is announced as waiting before its download
    // starts.
    if (pt) {
      chain.push_back([pt](const Context&, const oci::Descriptor& d) -> Result<images::Descriptors> {
        pt->Add(d);
        return images::Descriptors{};
      });
    }
    // Has to precede the children handler, which reads a manifest's children back from the content
    // store.
    chain.push_back(fetchHandler(content_, *fetcher, pt));
    chain.push_back([&convert](const Context&, const oci::Descriptor& d) -> Result<images::Descriptors> {
      if (d.MediaType == "application/octet-stream") convert = true;
      return images::Descriptors{};
    });
    images::HandlerFunc children = images::ChildrenHandler(std::shared_ptr<content::Provider>(content_));
    // The filter goes on before the progress wrapper below, so children that the destination
    // filters out are not announced.
    if (auto* fl = dynamic_cast<transfer::ImageFilterer*>(&dst)) children = fl->ImageFilter(children, content_);
    if (pt) {
      children = [children, pt](const Context& c, const oci::Descriptor& d) -> Result<images::Descriptors> {
        auto ch = HB_TRY(children(c, d));
        pt->AddChildren(d, ch);
        return ch;
      };
    }
    chain.push_back(children);
    // Comes after the fetch, as the label is put on a blob that is in the store.
    chain.push_back(HB_TRY(remotes::AppendDistributionSourceLabel(content_, rname)));
    images::HandlerFunc handler = images::Handlers(std::move(chain));

    auto un = HB_TRY(newUnpacker(cctx, dst, true, pt));
    // The annotation wrapper is applied first and the unpacker around it, so the unpacker receives
    // descriptors that already carry the snapshot annotations.
    if (un.remoteAnnotations) handler = snapshotters::AppendInfoHandlerWrapper(rname)(handler);
    if (un.unpacker) handler = un.unpacker->Unpack(handler);

    HB_CHECK(walkAndUnpack([&] { return images::Dispatch(cctx, handler, nullptr, {root}); }, un.unpacker.get()));
    // Waits until the walk is over, since conversion reads the old manifest's content from the
    // store; the new root replaces the resolved one in what is recorded.
    if (convert) root = HB_TRY(remotes::docker::ConvertManifest(ctx, *content_, root));
    auto imgs = HB_TRY(dst.Store(ctx, root, *images_));
    // One event for each name the destination stored, so a single pull can report several.
    for (const auto& img : imgs) progress("saved", img.Name, img.Target);
    progress(fmt::format("Completed pull from {}", srcName));
    return Ok();
  }

  // Fetches each descriptor into the store; one already there counts as
  // fetched and is reported as existing.
  static images::HandlerFunc fetchHandler(std::shared_ptr<content::Store> cs, std::shared_ptr<remotes::Fetcher> f,
                                          std::shared_ptr<ProgressTracker> pt) {
    return [cs, f, pt](const Context& c0, const oci::Descriptor& d) -> Result<images::Descriptors> {
      // Attaches the blob's identity to the logger, so that messages logged further down the fetch
      // name the blob.
      Context c = log::WithLogger(c0, log::G(c0)
                                          .WithField("digest", d.Digest.String())
                                          .WithField("mediatype", d.MediaType)
                                          .WithField("size", d.Size));
      if (d.MediaType == kSchema1Manifest) return Fail(faultset::Errorf("{} not supported", d.MediaType));
      auto r = remotes::Fetch(c, *cs, *f, d);
      if (!r) {
        // Other errors stop the walk; this one means the content is in the store, so the chain
        // goes on to read its children.
        if (!faultset::IsAlreadyExists(r.error())) return Fail(r.error());
        if (pt) pt->MarkExists(d);
      }
      return images::Descriptors{};
    };
  }

  // A hosts directory of the request is read as TLS and mirror
  // configuration: only the configured one, or one below it, with every
  // link resolved.
  Result<void> checkHostDir(const std::string& dir) {
    if (dir.empty()) return Ok();
    // Cuts the request's text to 256 bytes, which keeps the error short whatever was sent; the
    // check itself uses the full path.
    std::string shown = dir.size() > 256 ? dir.substr(0, 256) : dir;
    Error refused = faultset::Wrapf(faultset::ErrInvalidArgument(),
                                    "host_dir {} is outside the configured registry hosts directory", gofmt::Quote(shown));
    // Without a configured directory no request may name one. A NUL byte is refused because system
    // calls would end the path there, and the path opened would differ from the path compared.
    if (config_.RegistryConfigPath.empty() || dir.find('\0') != std::string::npos) return Fail(refused);
    auto root = mount::CanonicalizePath(config_.RegistryConfigPath);
    auto got = mount::CanonicalizePath(dir);
    // A path that cannot be resolved, for instance because it does not exist, gets the same answer
    // as one outside, so the error does not tell the two apart.
    if (!root || !got) return Fail(refused);
    // The added slash stops a sibling from matching: with root /etc/reg, /etc/reg/a passes and
    // /etc/reg2 does not. A root of "/" needs its own case, as the prefix would become "//".
    if (*got == *root || *root == "/" || got->starts_with(*root + "/")) return Ok();
    return Fail(refused);
  }

  // Each configured verifier has to allow the image; the first error or refusal ends the loop and
  // the pull. With no verifiers the image passes.
  Result<void> verify(const Context& ctx, const std::string& rname, const oci::Descriptor& root) {
    for (const auto& [vname, v] : config_.Verifiers) {
      auto l = log::G(ctx).WithField("name", rname).WithField("digest", root.Digest.String()).WithField("verifier", vname);
      l.Debug("Verifying image pull");
      auto j = v->VerifyImage(ctx, rname, root);
      // A verifier that fails to answer blocks the pull just as a refusal does.
      if (!j) {
        l.WithError(j.error()).Error("No judgement received from verifier");
        return Fail(faultset::Wrapf(j.error(), "blocking pull of {} with digest {}: image verifier {} returned error",
                                    rname, root.Digest.String(), vname));
      }
      l = l.WithField("ok", j->OK).WithField("reason", j->Reason);
      if (!j->OK) {
        l.Warn("Image verifier blocked pull");
        return Fail(faultset::Errorf("image verifier {} blocked pull of {} with digest {} for reason: {}", vname, rname,
                                     root.Digest.String(), j->Reason));
      }
      l.Debug("Image verifier allowed pull");
    }
    return Ok();
  }
  Result<void> push(const Context& ctx, transfer::ImageGetter& src, transfer::ImagePusher& dst,
                    const transfer::Config& cfg) {
    platforms::MatcherPtr matcher = platforms::AllPlatforms();
    if (auto* pg = dynamic_cast<transfer::ImagePlatformsGetter*>(&src)) {
      // An empty platform list means no restriction, so the matcher for all platforms stays in
      // place.
      if (auto ps = pg->Platforms(); !ps.empty()) matcher = platforms::Any(ps);
    }
    // Checked before the image is looked up and before the destination builds its pusher.
    if (auto* h = dynamic_cast<transfer::HostDirSource*>(&dst)) HB_CHECK(checkHostDir(h->HostDir()));
    auto img = HB_TRY(src.Get(ctx, *images_));
    reporter progress{cfg.Progress};
    std::string dstName = name(dynamic_cast<transfer::Object*>(&dst));
    progress(fmt::format("Pushing to {}", dstName));
    progress("pushing content", img.Name, img.Target);
    std::shared_ptr<remotes::Pusher> pusher = HB_TRY(dst.Pusher(ctx, img.Target));

    // Same order as in pull: cancel runs first on the way out, then the wait.
    trackerWait waiter;
    auto [cctx, cancel] = ctx.WithCancel();
    context::ScopedCancel cancel_child(cancel);
    remotes::HandlerWrapper wrapper;
    if (cfg.Progress) {
      auto pt = std::make_shared<ProgressTracker>(img.Name, "uploading");
      auto pp = std::make_shared<progressPusher>(pusher, pt);
      // One object serves as both pusher and status source. The tracker has to poll the very
      // instance that PushContent writes through, or it would see an empty upload table.
      startTracker(cctx, pt, cfg.Progress, pp);
      waiter.pt = pt;
      pusher = pp;
      wrapper = [pp](images::HandlerFunc h) { return pp->WrapHandler(std::move(h)); };
    }
    // Without progress the plain pusher and an empty wrapper go in, and the limiter pointer is
    // null when no upload limit is configured.
    HB_CHECK(remotes::PushContent(cctx, pusher, img.Target, content_, limiterU_.get(), matcher, wrapper));
    progress("pushed content", img.Name, img.Target);
    progress(fmt::format("Completed push to {}", dstName), {}, img.Target);
    return Ok();
  }

  // Looks up the source image and stores its target descriptor through the destination; no blob is
  // copied here.
  Result<void> tag(const Context& ctx0, transfer::ImageGetter& src, transfer::ImageStorer& dst,
                   const transfer::Config&) {
    auto lease = HB_TRY(withLease(ctx0));
    const Context& ctx = lease.ctx();
    auto img = HB_TRY(src.Get(ctx, *images_));
    HB_CHECK(dst.Store(ctx, img.Target, *images_));
    return Ok();
  }

  Result<void> echo(const Context& ctx, transfer::Object* src, transfer::ImageExportStreamer& dst,
                    const transfer::Config&) {
    // Being an importer is not enough: the source must also expose its undecoded stream, which is
    // tested before either stream is opened.
    auto* is = dynamic_cast<transfer::ImageImportStreamer*>(src);
    if (is == nullptr) {
      return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "echo requires access to raw stream"));
    }
    auto in = HB_TRY(is->ImportStream(ctx));
    auto out = HB_TRY(dst.ExportStream(ctx));
    auto cr = ioutil::Copy(*out.first, *in.first);
    // Closed even after a failed copy, and its result matters, since buffered data may fail to be
    // written only at this point. The copy's error takes precedence.
    auto cl = out.first->Close();
    if (cr.err) return Fail(cr.err);
    if (!cl) return Fail(cl.error());
    return Ok();
  }

  // A blob the import relies on is in the content store under the digest
  // that names it, with the size it is given: an archive may name blobs it
  // does not hold (or holds as links, or under bytes of another digest,
  // which the store keeps under that digest), and content that was there
  // before counts. Non-distributable layers are not expected in an archive.
  Result<void> checkImported(const Context& ctx, const oci::Descriptor& d) {
    // Validated before the store is asked, so a malformed digest is reported as a fault of the
    // archive and not as a store error.
    if (auto v = d.Digest.Validate(); !v) {
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid digest {} in the archive: {}",
                                  gofmt::Quote(d.Digest.String()), v.error().Text()));
    }
    // Follows the digest check, so even a layer that may be absent needs a well-formed digest.
    if (images::IsNonDistributable(d.MediaType)) return Ok();
    auto info = content_->Info(ctx, d.Digest);
    if (!info) {
      // Absence becomes an invalid-argument error about the archive; other store errors pass
      // through as they are.
      if (!faultset::IsNotFound(info.error())) return Fail(info.error());
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(),
                                  "content {} named in the archive is missing: the archive holds no blob with "
                                  "those bytes",
                                  d.Digest.String()));
    }
    if (info->Size != d.Size) {
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(),
                                  "content {} named in the archive has size {}, not the {} it is given",
                                  d.Digest.String(), info->Size, d.Size));
    }
    return Ok();
  }

  // The import's walk below the archive's index, before the destination's
  // filter and the unpacker: the index's entries get the import marker and,
  // when `descs` is given, join the descriptors to store. With `check`, each
  // descriptor is checked before its children are read.
  images::HandlerFunc importHandler(const oci::Descriptor& index, std::vector<oci::Descriptor>* descs, bool check) {
    // Captures `this` and the raw `descs` pointer, so the handler may be used only while the
    // service and the caller's vector are alive.
    return [this, index, descs, check](const Context& c, const oci::Descriptor& d) -> Result<images::Descriptors> {
      if (check) HB_CHECK(checkImported(c, d));
      // Matches the archive's top index by digest. Nested indexes take the generic path below, so
      // their entries are neither marked nor collected.
      if (d.Digest == index.Digest) {
        auto bytes = HB_TRY(content::ReadBlob(c, *content_, d));
        auto idx = HB_TRY(oci::UnmarshalIndex(bytes));
        for (auto& m : idx.Manifests) {
          // Set on the entry itself, so the mark shows both in the descriptors collected for
          // storing and in the children passed on to the filter and the unpacker.
          m.Annotations[kImportRefSource] = "annotation";
          if (descs) descs->push_back(m);
        }
        return idx.Manifests;
      }
      return images::Children(c, *content_, d);
    };
  }

  Result<void> importStream(const Context& ctx0, transfer::ImageImporter& src, transfer::ImageStorer& dst,
                            const transfer::Config& cfg) {
    auto lease = HB_TRY(withLease(ctx0));
    const Context& ctx = lease.ctx();
    reporter progress{cfg.Progress};
    progress("Importing");

    // Puts the archive's blobs into the content store and returns its index. The lease is taken
    // before this, so the new content is written under it.
    oci::Descriptor index = HB_TRY(src.Import(ctx, *content_));
    auto* filterer = dynamic_cast<transfer::ImageFilterer*>(&dst);
    // What the import relies on is checked before the walk that unpacks and
    // records it: the blobs that walk visits, through the destination's own
    // filter (platforms, manifest limit, all metadata). A manifest of a
    // platform not asked for may be absent, as it is from the archive of one
    // platform of a multi-platform image (a pull's, or our own default
    // export).
    images::HandlerFunc verify = importHandler(index, nullptr, true);
    // Both walks go through the same filter, so the checks cover the blobs that the second walk is
    // going to use.
    if (filterer) verify = filterer->ImageFilter(verify, content_);
    HB_CHECK(images::Walk(ctx, verify, {index}));

    // Starts with the index; the second walk appends its entries. An index of two manifests
    // therefore leads to three Store calls below.
    std::vector<oci::Descriptor> descs{index};
    // The first walk passed null for `descs`, otherwise each manifest would be listed twice.
    images::HandlerFunc handler = importHandler(index, &descs, false);
    if (filterer) handler = filterer->ImageFilter(handler, content_);
    auto un = HB_TRY(newUnpacker(ctx, dst, false, nullptr));
    if (un.unpacker) handler = un.unpacker->Unpack(handler);
    HB_CHECK(walkAndUnpack([&] { return images::WalkNotEmpty(ctx, handler, {index}); }, un.unpacker.get()));

    for (const auto& d : descs) {
      auto imgs = dst.Store(ctx, d, *images_);
      if (!imgs) {
        // Not found means that the destination has no name for this descriptor, which is normal
        // for some entries, so the others are still stored.
        if (faultset::IsNotFound(imgs.error())) {
          log::G(ctx).Infof("No images store for {}", d.Digest.String());
          continue;
        }
        return Fail(imgs.error());
      }
      // Reports the descriptor that was stored under the name, which may be an entry of the index
      // and not the index itself.
      for (const auto& img : *imgs) progress("saved", img.Name, d);
    }
    progress("Completed import");
    return Ok();
  }

  Result<void> exportStream(const Context& ctx0, transfer::ImageGetter& src, transfer::ImageExporter& dst,
                            const transfer::Config& cfg) {
    auto lease = HB_TRY(withLease(ctx0));
    const Context& ctx = lease.ctx();
    reporter progress{cfg.Progress};
    progress("Exporting");
    std::vector<images::Image> imgs;
    // Lookup can select several images for one archive; a source without it supplies exactly one
    // through Get.
    if (auto* l = dynamic_cast<transfer::ImageLookup*>(&src)) {
      imgs = HB_TRY(l->Lookup(ctx, *images_));
    } else {
      imgs.push_back(HB_TRY(src.Get(ctx, *images_)));
    }
    HB_CHECK(dst.Export(ctx, *content_, imgs));
    progress("Completed export");
    return Ok();
  }

  const std::shared_ptr<content::Store> content_;
  const std::shared_ptr<images::Store> images_;
  const TransferConfig config_;
  std::shared_ptr<sync::WeightedSemaphore> limiterU_;  // constant after construction
  std::shared_ptr<sync::WeightedSemaphore> limiterD_;  // constant after construction
  std::shared_ptr<unpack::Limiter> limiterP_;          // constant after construction
};

std::string demangle(const char* mangled) {
  int status = 0;
  // Given no buffer, the function allocates one with malloc, so the text is copied and the buffer
  // then released with free. It returns null for a name it cannot decode, and the raw name is used
  // instead: "3Foo" gives "Foo", "?" stays "?".
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (d == nullptr) return mangled;
  std::string out(d);
  std::free(d);
  return out;
}

}  // namespace

// Prefers the object's own text, then its type URL, and falls back to the C++ type. Dereferencing
// inside typeid yields the dynamic type, so an object of class Foo prints as "*Foo" even through a
// base pointer.
std::string name(const transfer::Object* obj) {
  if (obj == nullptr) return "<nil>";
  if (const auto* s = dynamic_cast<const transfer::Stringer*>(obj)) return s->String();
  if (const auto* a = dynamic_cast<const transfer::AnyObject*>(obj)) return a->TypeURL();
  return "*" + demangle(typeid(*obj).name());
}

// Picks the configured entry for a request. A named snapshotter needs an exact match on a fitting
// platform. With no name, overlayfs wins wherever it stands in the list, and otherwise the first
// fitting entry is used: for {native, overlayfs} the result is overlayfs, for {native, btrfs} it
// is native.
std::optional<unpack::Platform> getSupportedPlatform(const Context& ctx, const transfer::UnpackConfiguration& uc,
                                                     const std::vector<unpack::Platform>& supported) {
  std::optional<unpack::Platform> found;
  for (const auto& sp : supported) {
    // An entry without a platform matcher accepts each requested platform.
    bool match = !sp.Platform || sp.Platform->Match(uc.Platform);
    if (match) {
      if (uc.Snapshotter == sp.SnapshotterKey) return sp;
      if (uc.Snapshotter.empty()) {
        if (sp.SnapshotterKey == "overlayfs") return sp;
        // Remembered instead of returned, because an overlayfs entry may still follow.
        if (!found) found = sp;
      }
    } else if (uc.Snapshotter == sp.SnapshotterKey) {
      log::G(ctx)
          .WithField("platform", platforms::FormatAll(uc.Platform))
          .WithField("snapshotter", uc.Snapshotter)
          .Info("Found unpack with matching snapshotter but platform does not match");
    }
  }
  // Empty when nothing fits; newUnpacker then skips the configuration.
  return found;
}

std::shared_ptr<Service> NewTransferService(std::shared_ptr<content::Store> cs, std::shared_ptr<images::Store> is,
                                            TransferConfig cfg) {
  return std::make_shared<localTransferService>(std::move(cs), std::move(is), std::move(cfg));
}

}  // namespace hullbay::local
