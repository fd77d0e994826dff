#include <cxxabi.h>

#include <chrono>
#include <cstdlib>

#include <atomic>

#include "core/content/helpers.h"
#include "core/mount/mount.h"
#include "core/remotes/distribution.h"
#include "core/remotes/fetch.h"
#include "pkg/gofmt/gofmt.h"
#include "core/images/mediatypes.h"
#include "core/transfer/local/local.h"
#include "log/log.h"
#include "pkg/oci/image.h"
#include "pkg/sync/semaphore.h"
#include "platforms/platforms.h"

namespace hullbay::local {
namespace {

// The annotation that marks the manifests of an imported index; the image
// store object then takes names from their own annotations.
constexpr char kImportRefSource[] = "io.hullbay.import.ref-source";
constexpr char kSchema1Manifest[] = "application/vnd.docker.distribution.manifest.v1+prettyjws";

using Release = std::function<void()>;

class localTransferService final : public Service {
 public:
  localTransferService(std::shared_ptr<content::Store> cs, std::shared_ptr<images::Store> is, TransferConfig cfg)
      : content_(std::move(cs)), images_(std::move(is)), config_(std::move(cfg)) {
    if (config_.MaxConcurrentUploadedLayers > 0) {
      limiterU_ = std::make_shared<sync::WeightedSemaphore>(config_.MaxConcurrentUploadedLayers);
    }
    if (config_.MaxConcurrentDownloads > 0) {
      limiterD_ = std::make_shared<sync::WeightedSemaphore>(config_.MaxConcurrentDownloads);
    }
    if (config_.MaxConcurrentUnpacks > 1) limiterP_ = unpack::NewLimiter(config_.MaxConcurrentUnpacks);
  }

  const TransferConfig& Config() const override { return config_; }
  int64_t DownloadLimit() const override { return limiterD_ ? limiterD_->Size() : 0; }
  int64_t UploadLimit() const override { return limiterU_ ? limiterU_->Size() : 0; }
  int64_t UnpackLimit() const override { return limiterP_ ? config_.MaxConcurrentUnpacks : 0; }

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
  Result<std::pair<Context, Release>> withLease(const Context& ctx) {
    Release none = [] {};
    if (leases::FromContext(ctx).second || !config_.Leases) return std::pair{ctx, none};
    auto l = config_.Leases->Create(ctx, {leases::WithRandomID(), leases::WithExpiration(std::chrono::hours(24))});
    if (!l) return Fail(l.error());
    Context lctx = leases::WithLease(ctx, l->ID);
    auto mgr = config_.Leases;
    // Deleted also when the request was cancelled: a lease left behind would
    // hold everything for a day.
    Release release = [mgr, lctx, lease = *l] { (void)mgr->Delete(lctx.WithoutCancel(), lease); };
    return std::pair{lctx, release};
  }

  Result<void> pull(const Context& ctx0, transfer::ImageFetcher& src, transfer::ImageStorer& dst,
                    const transfer::Config& cfg) {
    auto [ctx, release] = HB_TRY(withLease(ctx0));
    struct Done {
      Release r;
      ~Done() { r(); }
    } done{release};
    auto progress = [&](std::string event, std::string name = {}, std::optional<oci::Descriptor> d = {}) {
      if (cfg.Progress) cfg.Progress(transfer::Progress{.Event = std::move(event), .Name = std::move(name), .Desc = d});
    };
    std::string srcName = name(dynamic_cast<transfer::Object*>(&src));
    progress(fmt::format("Resolving from {}", srcName));

    if (auto* setter = dynamic_cast<transfer::ImageResolverOptionSetter*>(&src)) {
      setter->SetResolverOptions({transfer::WithConcurrentLayerFetchBuffer(config_.ConcurrentLayerFetchBuffer),
                                  transfer::WithMaxConcurrentDownloads(config_.MaxConcurrentDownloads),
                                  transfer::WithDownloadLimiter(limiterD_),
                                  transfer::WithForeignLayerHosts(config_.ForeignLayerHosts)});
    }
    if (auto* h = dynamic_cast<transfer::HostDirSource*>(&src)) HB_CHECK(checkHostDir(h->HostDir()));
    auto resolved = src.Resolve(ctx);
    if (!resolved) return Fail(faultset::Wrap(resolved.error(), "failed to resolve image"));
    auto [rname, root] = *resolved;
    if (root.MediaType == kSchema1Manifest) {
      return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "schema 1 image manifests are no longer supported"));
    }
    HB_CHECK(verify(ctx, rname, root));
    progress(fmt::format("Pulling from {}", srcName));
    progress("fetching image content", rname, root);

    auto fetcher = src.Fetcher(ctx, rname);
    if (!fetcher) return Fail(faultset::Wrapf(fetcher.error(), "failed to get fetcher for {:?}", rname));

    auto [cctx, cancel] = ctx.WithCancel();
    context::ScopedCancel cancel_child(cancel);

    std::atomic<bool> convert{false};
    std::vector<images::HandlerFunc> chain(config_.BaseHandlers.begin(), config_.BaseHandlers.end());
    auto f = *fetcher;
    auto cs = content_;
    chain.push_back([cs, f](const Context& c, const oci::Descriptor& d) -> Result<images::Descriptors> {
      if (d.MediaType == kSchema1Manifest) return Fail(faultset::Errorf("{} not supported", d.MediaType));
      auto r = remotes::Fetch(c, *cs, *f, d);
      if (!r && !faultset::IsAlreadyExists(r.error())) return Fail(r.error());
      return images::Descriptors{};
    });
    chain.push_back([&convert](const Context&, const oci::Descriptor& d) -> Result<images::Descriptors> {
      if (d.MediaType == "application/octet-stream") convert = true;
      return images::Descriptors{};
    });
    images::HandlerFunc children = images::ChildrenHandler(std::shared_ptr<content::Provider>(content_));
    if (auto* fl = dynamic_cast<transfer::ImageFilterer*>(&dst)) children = fl->ImageFilter(children, content_);
    chain.push_back(children);
    chain.push_back(HB_TRY(remotes::AppendDistributionSourceLabel(content_, rname)));
    images::HandlerFunc handler = images::Handlers(std::move(chain));

    std::unique_ptr<unpack::Unpacker> unpacker;
    if (auto* u = dynamic_cast<transfer::ImageUnpacker*>(&dst)) {
      auto ucs = u->UnpackPlatforms();
      if (!ucs.empty()) {
        std::vector<unpack::UnpackerOpt> uopts;
        for (const auto& uc : ucs) {
          if (auto p = getSupportedPlatform(ctx, uc, config_.UnpackPlatforms)) {
            uopts.push_back(unpack::WithUnpackPlatform(*p));
          } else {
            log::G(ctx)
                .WithField("platform", platforms::FormatAll(uc.Platform))
                .WithField("snapshotter", uc.Snapshotter)
                .Warn("Unpack configuration not supported, skipping");
          }
        }
        if (config_.DuplicationSuppressor) uopts.push_back(unpack::WithDuplicationSuppressor(config_.DuplicationSuppressor));
        if (limiterP_) uopts.push_back(unpack::WithUnpackLimiter(limiterP_));
        auto un = unpack::NewUnpacker(cctx, content_, std::move(uopts));
        if (!un) return Fail(faultset::Wrap(un.error(), "unable to initialize unpacker"));
        unpacker = std::move(*un);
        handler = unpacker->Unpack(handler);
      }
    }

    if (auto r = images::Dispatch(cctx, handler, nullptr, {root}); !r) {
      if (unpacker) (void)unpacker->Wait();
      return Fail(r.error());
    }
    if (unpacker) {
      if (auto r = unpacker->Wait(); !r) return Fail(r.error());
    }
    if (convert) {
      return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "images with manifests of schema 2 media type "
                                                                "\"application/octet-stream\" cannot be converted"));
    }
    auto imgs = HB_TRY(dst.Store(ctx, root, *images_));
    for (const auto& img : imgs) progress("saved", img.Name, img.Target);
    progress(fmt::format("Completed pull from {}", srcName));
    return Ok();
  }

  // A hosts directory of the request is read as TLS and mirror
  // configuration: only the configured one, or one below it, with every
  // link resolved.
  Result<void> checkHostDir(const std::string& dir) {
    if (dir.empty()) return Ok();
    std::string shown = dir.size() > 256 ? dir.substr(0, 256) : dir;
    Error refused = faultset::Wrapf(faultset::ErrInvalidArgument(),
                                    "host_dir {} is outside the configured registry hosts directory", gofmt::Quote(shown));
    if (config_.RegistryConfigPath.empty() || dir.find('\0') != std::string::npos) return Fail(refused);
    auto root = mount::CanonicalizePath(config_.RegistryConfigPath);
    auto got = mount::CanonicalizePath(dir);
    if (!root || !got) return Fail(refused);
    if (*got == *root || *root == "/" || got->starts_with(*root + "/")) return Ok();
    return Fail(refused);
  }

  Result<void> verify(const Context& ctx, const std::string& rname, const oci::Descriptor& root) {
    for (const auto& [vname, v] : config_.Verifiers) {
      auto l = log::G(ctx).WithField("name", rname).WithField("digest", root.Digest.String()).WithField("verifier", vname);
      l.Debug("Verifying image pull");
      auto j = v->VerifyImage(ctx, rname, root);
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
  Result<void> push(const Context&, transfer::ImageGetter&, transfer::ImagePusher&, const transfer::Config&) {
    return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "push is not available"));
  }

  Result<void> tag(const Context& ctx0, transfer::ImageGetter& src, transfer::ImageStorer& dst,
                   const transfer::Config&) {
    auto [ctx, release] = HB_TRY(withLease(ctx0));
    struct Done {
      Release r;
      ~Done() { r(); }
    } done{release};
    auto img = HB_TRY(src.Get(ctx, *images_));
    HB_CHECK(dst.Store(ctx, img.Target, *images_));
    return Ok();
  }

  Result<void> echo(const Context& ctx, transfer::Object* src, transfer::ImageExportStreamer& dst,
                    const transfer::Config&) {
    auto* is = dynamic_cast<transfer::ImageImportStreamer*>(src);
    if (is == nullptr) {
      return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "echo requires access to raw stream"));
    }
    auto in = HB_TRY(is->ImportStream(ctx));
    auto out = HB_TRY(dst.ExportStream(ctx));
    auto cr = ioutil::Copy(*out.first, *in.first);
    auto cl = out.first->Close();
    if (cr.err) return Fail(cr.err);
    if (!cl) return Fail(cl.error());
    return Ok();
  }

  Result<void> importStream(const Context& ctx0, transfer::ImageImporter& src, transfer::ImageStorer& dst,
                            const transfer::Config& cfg) {
    auto [ctx, release] = HB_TRY(withLease(ctx0));
    struct Done {
      Release r;
      ~Done() { r(); }
    } done{release};
    auto progress = [&](std::string event, std::string name = {}, std::optional<oci::Descriptor> d = {}) {
      if (cfg.Progress) cfg.Progress(transfer::Progress{.Event = std::move(event), .Name = std::move(name), .Desc = d});
    };
    progress("Importing");

    oci::Descriptor index = HB_TRY(src.Import(ctx, *content_));
    std::vector<oci::Descriptor> descs{index};

    images::HandlerFunc handler = [this, &index, &descs](const Context& c,
                                                         const oci::Descriptor& d) -> Result<images::Descriptors> {
      if (d.Digest == index.Digest) {
        auto bytes = HB_TRY(content::ReadBlob(c, *content_, d));
        auto idx = HB_TRY(oci::UnmarshalIndex(bytes));
        for (auto& m : idx.Manifests) {
          m.Annotations[kImportRefSource] = "annotation";
          descs.push_back(m);
        }
        return idx.Manifests;
      }
      return images::Children(c, *content_, d);
    };
    if (auto* f = dynamic_cast<transfer::ImageFilterer*>(&dst)) handler = f->ImageFilter(handler, content_);

    std::unique_ptr<unpack::Unpacker> unpacker;
    if (auto* u = dynamic_cast<transfer::ImageUnpacker*>(&dst)) {
      auto ucs = u->UnpackPlatforms();
      if (!ucs.empty()) {
        std::vector<unpack::UnpackerOpt> uopts;
        for (const auto& uc : ucs) {
          if (auto p = getSupportedPlatform(ctx, uc, config_.UnpackPlatforms)) {
            uopts.push_back(unpack::WithUnpackPlatform(*p));
          }
        }
        if (config_.DuplicationSuppressor) uopts.push_back(unpack::WithDuplicationSuppressor(config_.DuplicationSuppressor));
        auto un = unpack::NewUnpacker(ctx, content_, std::move(uopts));
        if (!un) return Fail(faultset::Wrap(un.error(), "unable to initialize unpacker"));
        unpacker = std::move(*un);
        handler = unpacker->Unpack(handler);
      }
    }

    if (auto r = images::WalkNotEmpty(ctx, handler, {index}); !r) {
      if (unpacker) (void)unpacker->Wait();
      return Fail(r.error());
    }
    if (unpacker) {
      if (auto r = unpacker->Wait(); !r) return Fail(r.error());
    }

    for (const auto& d : descs) {
      auto imgs = dst.Store(ctx, d, *images_);
      if (!imgs) {
        if (faultset::IsNotFound(imgs.error())) {
          log::G(ctx).Infof("No images store for {}", d.Digest.String());
          continue;
        }
        return Fail(imgs.error());
      }
      for (const auto& img : *imgs) progress("saved", img.Name, d);
    }
    progress("Completed import");
    return Ok();
  }

  Result<void> exportStream(const Context& ctx0, transfer::ImageGetter& src, transfer::ImageExporter& dst,
                            const transfer::Config& cfg) {
    auto [ctx, release] = HB_TRY(withLease(ctx0));
    struct Done {
      Release r;
      ~Done() { r(); }
    } done{release};
    if (cfg.Progress) cfg.Progress(transfer::Progress{.Event = "Exporting"});
    std::vector<images::Image> imgs;
    if (auto* l = dynamic_cast<transfer::ImageLookup*>(&src)) {
      imgs = HB_TRY(l->Lookup(ctx, *images_));
    } else {
      imgs.push_back(HB_TRY(src.Get(ctx, *images_)));
    }
    HB_CHECK(dst.Export(ctx, *content_, imgs));
    if (cfg.Progress) cfg.Progress(transfer::Progress{.Event = "Completed export"});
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
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (d == nullptr) return mangled;
  std::string out(d);
  std::free(d);
  return out;
}

}  // namespace

std::string name(const transfer::Object* obj) {
  if (obj == nullptr) return "<nil>";
  if (const auto* s = dynamic_cast<const transfer::Stringer*>(obj)) return s->String();
  if (const auto* a = dynamic_cast<const transfer::AnyObject*>(obj)) return a->TypeURL();
  return "*" + demangle(typeid(*obj).name());
}

std::optional<unpack::Platform> getSupportedPlatform(const Context& ctx, const transfer::UnpackConfiguration& uc,
                                                     const std::vector<unpack::Platform>& supported) {
  std::optional<unpack::Platform> found;
  for (const auto& sp : supported) {
    bool match = !sp.Platform || sp.Platform->Match(uc.Platform);
    if (match) {
      if (uc.Snapshotter == sp.SnapshotterKey) return sp;
      if (uc.Snapshotter.empty()) {
        if (sp.SnapshotterKey == "overlayfs") return sp;
        if (!found) found = sp;
      }
    } else if (uc.Snapshotter == sp.SnapshotterKey) {
      log::G(ctx)
          .WithField("platform", platforms::FormatAll(uc.Platform))
          .WithField("snapshotter", uc.Snapshotter)
          .Info("Found unpack with matching snapshotter but platform does not match");
    }
  }
  return found;
}

std::shared_ptr<Service> NewTransferService(std::shared_ptr<content::Store> cs, std::shared_ptr<images::Store> is,
                                            TransferConfig cfg) {
  return std::make_shared<localTransferService>(std::move(cs), std::move(is), std::move(cfg));
}

}  // namespace hullbay::local
