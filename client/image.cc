// The image handle: an image record and its content, unpacked into
// snapshotters on request.
#include "client/image.h"

#include <fmt/core.h>

#include <mutex>

#include "client/impl.h"
#include "core/content/content.h"
#include "core/content/helpers.h"
#include "core/images/image.h"
#include "core/images/mediatypes.h"
#include "core/images/usage/usage.h"
#include "core/leases/leases.h"
#include "core/diff/proxy/proxy.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/identity/identity.h"
#include "pkg/rootfs/rootfs.h"

namespace hullbay::client {

UsageOpt WithUsageManifestLimit(int n) {
  return [n](UsageOptions& o) -> Result<void> {
    o.manifestLimit = n;
    return Ok();
  };
}
UsageOpt WithManifestUsage() {
  return [](UsageOptions& o) -> Result<void> {
    o.manifestOnly = true;
    return Ok();
  };
}
UsageOpt WithSnapshotUsage() {
  return [](UsageOptions& o) -> Result<void> {
    o.snapshots = true;
    return Ok();
  };
}

namespace {

constexpr char kLabelUncompressed[] = "hullbay.io/uncompressed";
constexpr char kLayerMediaType[] = "application/vnd.oci.image.layer.v1.tar";

// {architecture os os-version [features] variant}
std::string platformText(const platforms::Platform& p) {
  std::string features;
  for (size_t i = 0; i < p.OSFeatures.size(); ++i) features += (i ? " " : "") + p.OSFeatures[i];
  return fmt::format("{{{} {} {} [{}] {}}}", p.Architecture, p.OS, p.OSVersion, features, p.Variant);
}

class image final : public Image {
 public:
  image(std::shared_ptr<Client> c, images::Image record, platforms::MatchComparerPtr platform)
      : client_(std::move(c)), i_(std::move(record)), platform_(platform ? platform : client_->Platform()) {}

  images::Image Metadata() const override { return i_; }
  std::string Name() const override { return i_.Name; }
  oci::Descriptor Target() const override { return i_.Target; }
  std::map<std::string, std::string> Labels() const override { return i_.Labels; }
  Result<std::shared_ptr<content::Store>> ContentStore() override { return client_->ContentStore(); }
  platforms::MatchComparerPtr Platform() const override { return platform_; }

  Result<oci::Descriptor> Config(const Context& ctx) override {
    auto cs = HB_TRY(client_->ContentStore());
    return images::Config(ctx, *cs, i_.Target, platform_);
  }

  Result<oci::ImageConfig> Spec(const Context& ctx) override {
    auto desc = Config(ctx);
    if (!desc) return Fail(Wrap(desc.error(), "get image config descriptor"));
    auto cs = HB_TRY(client_->ContentStore());
    auto blob = content::ReadBlob(ctx, *cs, *desc);
    if (!blob) return Fail(Wrap(blob.error(), "read image config from content store"));
    auto cfg = oci::UnmarshalImageConfig(*blob);
    if (!cfg) return Fail(Wrapf(cfg.error(), "unmarshal image config {}", *blob));
    return *cfg;
  }

  Result<std::vector<digest::Digest>> RootFS(const Context& ctx) override {
    std::lock_guard l(mu_);
    if (diff_ids_) return *diff_ids_;
    auto cs = HB_TRY(client_->ContentStore());
    auto ids = HB_TRY(i_.RootFS(ctx, *cs, platform_));
    diff_ids_ = ids;
    return ids;
  }

  Result<int64_t> Size(const Context& ctx) override {
    auto cs = HB_TRY(client_->ContentStore());
    return usage::CalculateImageUsage(ctx, *cs, i_,
                                      {usage::WithManifestLimit(platform_, 1), usage::WithManifestUsage()});
  }

  Result<int64_t> Usage(const Context& ctx, const std::vector<UsageOpt>& opts) override {
    UsageOptions o;
    for (const auto& f : opts) HB_CHECK(f(o));
    std::vector<usage::Opt> uo;
    if (o.manifestLimit) uo.push_back(usage::WithManifestLimit(platform_, *o.manifestLimit));
    if (o.snapshots) {
      auto c = client_;
      uo.push_back(usage::WithSnapshotters([c](const std::string& name) -> std::shared_ptr<snapshots::Snapshotter> {
        auto s = c->SnapshotService(name);
        return s ? *s : nullptr;
      }));
    }
    if (o.manifestOnly) uo.push_back(usage::WithManifestUsage());
    auto cs = HB_TRY(client_->ContentStore());
    return usage::CalculateImageUsage(ctx, *cs, i_, uo);
  }

  Result<bool> IsUnpacked(const Context& ctx, const std::string& snapshotter) override {
    auto sn = HB_TRY(client_->GetSnapshotter(ctx, snapshotter));
    auto ids = HB_TRY(RootFS(ctx));
    auto chain = identity::ChainID(ids);
    auto st = sn->Stat(ctx, chain.String());
    if (st) return true;
    if (faultset::IsNotFound(st.error())) return false;
    return Fail(st.error());
  }

  Result<void> Unpack(const Context& ctx, const std::string& snapshotter, const std::vector<UnpackOpt>& opts) override {
    return detail::UnderLease(*client_, ctx,
                              [&](const Context& lctx) { return unpack(lctx, snapshotter, opts); });
  }

 private:
  Result<void> unpack(const Context& ctx, const std::string& snapshotter, const std::vector<UnpackOpt>& opts) {
    UnpackConfig cfg;
    for (const auto& o : opts) HB_CHECK(o(ctx, cfg));
    auto cs = HB_TRY(client_->ContentStore());
    auto manifest = HB_TRY(images::Manifest(ctx, *cs, i_.Target, platform_));
    auto ids = RootFS(ctx);
    if (!ids) return Fail(Wrap(ids.error(), "failed to resolve rootfs"));
    std::vector<oci::Descriptor> blobs;
    for (const auto& l : manifest.Layers) {
      if (images::IsLayerType(l.MediaType)) blobs.push_back(l);
    }
    if (blobs.size() != ids->size()) return Fail(Error::New("mismatched image rootfs and manifest layers"));
    std::vector<rootfs::Layer> layers;
    for (size_t i = 0; i < blobs.size(); ++i) {
      rootfs::Layer l;
      l.Diff.MediaType = kLayerMediaType;
      l.Diff.Digest = (*ids)[i];
      l.Blob = blobs[i];
      layers.push_back(std::move(l));
    }
    auto differ = HB_TRY(client_->DiffService());
    std::string name = HB_TRY(client_->ResolveSnapshotterName(ctx, snapshotter));
    auto sn = HB_TRY(client_->GetSnapshotter(ctx, name));

    auto platform = HB_TRY(images::ConfigPlatform(ctx, *cs, manifest.Config));
    if (!platform.OSFeatures.empty() || cfg.CheckPlatformSupported) {
      auto supported = HB_TRY(client_->GetSnapshotterSupportedPlatforms(ctx, name));
      if (!supported->Match(platform)) {
        return Fail(Error::New(fmt::format("snapshotter {} does not support platform {} for image {}", name,
                                           platformText(platform), manifest.Config.Digest.String())));
      }
    }

    // Every chain of the image goes into the unpack's lease before its
    // existence is checked: a chain found in place (or committed by a
    // concurrent unpack) then stays until the lease ends, whatever a
    // collection does before the config's label pins the top. Without the
    // hold, a chain nothing else refers to could be collected between the
    // check and that label.
    std::shared_ptr<leases::Manager> lm;
    auto [lease_id, leased] = leases::FromContext(ctx);
    if (leased) lm = HB_TRY(client_->LeasesService());
    const std::string resource_type = "snapshots/" + name;

    std::vector<digest::Digest> chain;
    for (const auto& layer : layers) {
      if (lm) {
        std::vector<digest::Digest> with = chain;
        with.push_back(layer.Diff.Digest);
        const std::string target = identity::ChainID(with).String();
        if (auto held = lm->AddResource(ctx, leases::Lease{.ID = lease_id}, leases::Resource{target, resource_type});
            !held) {
          return Fail(Wrapf(held.error(), "failed to hold snapshot {} in lease {}", target, gofmt::Quote(lease_id)));
        }
      }
      auto applied = rootfs::ApplyLayerWithOpts(ctx, layer, chain, *sn, *differ, cfg.SnapshotOpts, cfg.ApplyOpts);
      if (!applied) return Fail(Wrapf(applied.error(), "apply layer error for {}", gofmt::Quote(i_.Name)));
      if (*applied) {
        content::Info info;
        info.Digest = layer.Blob.Digest;
        info.Labels = {{kLabelUncompressed, layer.Diff.Digest.String()}};
        const std::string path = std::string("labels.") + kLabelUncompressed;
        HB_TRY(cs->Update(ctx, info, std::span<const std::string>(&path, 1)));
      }
      chain.push_back(layer.Diff.Digest);
    }

    auto config = HB_TRY(images::Config(ctx, *cs, i_.Target, platform_));
    const std::string key = "hullbay.io/gc.ref.snapshot." + name;
    content::Info info;
    info.Digest = config.Digest;
    info.Labels = {{key, identity::ChainID(chain).String()}};
    const std::string path = "labels." + key;
    HB_TRY(cs->Update(ctx, info, std::span<const std::string>(&path, 1)));
    return Ok();
  }

  const std::shared_ptr<Client> client_;
  const images::Image i_;
  const platforms::MatchComparerPtr platform_;
  std::mutex mu_;
  std::optional<std::vector<digest::Digest>> diff_ids_;  // guarded by mu_
};

}  // namespace

namespace detail {
std::shared_ptr<Image> NewImage(std::shared_ptr<Client> c, images::Image record, platforms::MatchComparerPtr platform) {
  return std::make_shared<image>(std::move(c), std::move(record), std::move(platform));
}
}  // namespace detail

Result<std::shared_ptr<Image>> Client::GetImage(const Context& ctx, const std::string& name) {
  auto is = HB_TRY(ImageService());
  auto rec = HB_TRY(is->Get(ctx, name));
  return detail::NewImage(shared_from_this(), std::move(rec));
}

Result<std::vector<std::shared_ptr<Image>>> Client::ListImages(const Context& ctx,
                                                                const std::vector<std::string>& filters) {
  auto is = HB_TRY(ImageService());
  auto recs = HB_TRY(is->List(ctx, filters));
  std::vector<std::shared_ptr<Image>> out;
  for (auto& r : recs) out.push_back(detail::NewImage(shared_from_this(), std::move(r)));
  return out;
}

}  // namespace hullbay::client
