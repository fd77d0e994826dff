/*
 * Resolves an image's root descriptor by walking its content tree with handlers that return the
 * children to visit next and gather results in captured locals. Manifest makes the platform
 * choice; Config takes the config descriptor from its result, and Image::RootFS goes on from there
 * to the config blob's diff IDs. Platforms and Image::Size run walks of their own, with a
 * collecting handler placed ahead of ChildrenHandler. No state outlives a call.
 */
#include "core/images/image.h"

#include <algorithm>
#include <optional>

#include "core/content/helpers.h"
#include "core/images/handlers.h"
#include "core/images/mediatypes.h"

namespace hullbay::images {

namespace {

// Entries without a platform sort last and compare equal to each other, which keeps this a valid
// strict ordering. With a matcher that prefers amd64, [none, arm64, amd64] becomes [amd64, arm64,
// none].
bool PreferredFirst(const platforms::MatchComparerPtr& m, const oci::Descriptor& a, const oci::Descriptor& b) {
  if (!a.Platform) return false;
  if (!b.Platform) return true;
  return m->Less(*a.Platform, *b.Platform);
}

}  // namespace

Result<oci::Manifest> Manifest(const Context& ctx, content::Provider& provider, const oci::Descriptor& image,
                               platforms::MatchComparerPtr platform) {
  std::vector<oci::Manifest> found;
  bool index_filtered = false;
  HandlerFunc h = [&](const Context& c, const oci::Descriptor& desc) -> Result<Descriptors> {
    if (IsManifestType(desc.MediaType)) {
      std::string p = HB_TRY(content::ReadBlob(c, provider, desc, content::kMaxReadBlobSize));
      if (auto v = validateMediaType(p, desc.MediaType); !v) {
        return Fail(faultset::Wrapf(v.error(), "manifest: invalid desc {}", desc.Digest.String()));
      }
      oci::Manifest m = HB_TRY(oci::UnmarshalManifest(p));
      // The root is recognised by digest and skips the test. Below it, a label on the descriptor
      // decides; only an unlabelled manifest costs an extra read of its config.
      if (desc.Digest != image.Digest && platform) {
        if (desc.Platform) {
          if (!platform->Match(*desc.Platform)) return Descriptors{};
        } else {
          platforms::Platform cp = HB_TRY(ConfigPlatform(c, provider, m.Config));
          if (!platform->Match(cp)) return Descriptors{};
        }
      }
      found.push_back(std::move(m));
      return Descriptors{};
    }
    if (IsIndexType(desc.MediaType)) {
      std::string p = HB_TRY(content::ReadBlob(c, provider, desc, content::kMaxReadBlobSize));
      if (auto v = validateMediaType(p, desc.MediaType); !v) {
        return Fail(faultset::Wrapf(v.error(), "manifest: invalid desc {}", desc.Digest.String()));
      }
      oci::Index idx = HB_TRY(oci::UnmarshalIndex(p));
      if (!platform) return std::move(idx.Manifests);
      Descriptors keep;
      for (auto& d : idx.Manifests) {
        // Unlabelled entries stay: their platform is known only once the manifest's config is
        // read, or they may be nested indexes.
        if (!d.Platform || platform->Match(*d.Platform)) keep.push_back(std::move(d));
      }
      std::stable_sort(keep.begin(), keep.end(),
                       [&](const oci::Descriptor& a, const oci::Descriptor& b) { return PreferredFirst(platform, a, b); });
      // Set for every index read with a matcher, even if no entry was dropped; it only selects the
      // error text below.
      index_filtered = true;
      // Only the preferred entry is walked, so if its config then names a rejected platform, no
      // sibling is tried.
      if (keep.size() > 1) keep.resize(1);
      return keep;
    }
    return Fail(faultset::Wrapf(faultset::ErrNotFound(), "unexpected media type {} for {}", desc.MediaType,
                                desc.Digest.String()));
  };
  HB_CHECK(Walk(ctx, h, {image}));
  if (found.empty()) {
    if (index_filtered) {
      return Fail(faultset::Wrapf(faultset::ErrNotFound(), "no match for platform in manifest {}", image.Digest.String()));
    }
    return Fail(faultset::Wrapf(faultset::ErrNotFound(), "manifest {}", image.Digest.String()));
  }
  // Without a matcher several manifests may have been collected; the first in walk order wins.
  return std::move(found.front());
}

Result<oci::Descriptor> Config(const Context& ctx, content::Provider& provider, const oci::Descriptor& image,
                               platforms::MatchComparerPtr platform) {
  oci::Manifest m = HB_TRY(Manifest(ctx, provider, image, std::move(platform)));
  return std::move(m.Config);
}

Result<std::vector<digest::Digest>> RootFS(const Context& ctx, content::Provider& provider,
                                           const oci::Descriptor& config) {
  std::string p = HB_TRY(content::ReadBlob(ctx, provider, config, content::kMaxReadBlobSize));
  oci::ImageConfig c = HB_TRY(oci::UnmarshalImageConfig(p));
  return std::move(c.RootFS.DiffIDs);
}

Result<platforms::Platform> ConfigPlatform(const Context& ctx, content::Provider& provider,
                                           const oci::Descriptor& config) {
  std::string p = HB_TRY(content::ReadBlob(ctx, provider, config, content::kMaxReadBlobSize));
  oci::ImageConfig c = HB_TRY(oci::UnmarshalImageConfig(p));
  return platforms::Normalize(c.Platform());
}

Result<std::vector<platforms::Platform>> Platforms(const Context& ctx, content::Provider& provider,
                                                   const oci::Descriptor& image) {
  std::vector<platforms::Platform> out;
  HandlerFunc collect = [&](const Context& c, const oci::Descriptor& desc) -> Result<Descriptors> {
    if (desc.Platform) {
      if (desc.Platform->OS != "unknown" && desc.Platform->Architecture != "unknown") {
        out.push_back(*desc.Platform);
      }
      // Stops the descent for known and unknown labels alike. Otherwise the walk would reach the
      // config below and add a second platform for the same entry.
      return Fail(ErrSkipDescriptor());
    }
    if (IsConfigType(desc.MediaType)) {
      out.push_back(HB_TRY(ConfigPlatform(c, provider, desc)));
    }
    return Descriptors{};
  };
  HB_CHECK(Walk(ctx, Handlers({collect, ChildrenHandler(provider)}), {image}));
  return out;
}

Result<oci::Descriptor> Image::Config(const Context& ctx, content::Provider& provider,
                                      std::shared_ptr<const platforms::MatchComparer> platform) const {
  // The qualifier is required: inside the class, a plain Config finds this member, which hides the
  // free function.
  return images::Config(ctx, provider, Target, std::move(platform));
}

Result<std::vector<digest::Digest>> Image::RootFS(const Context& ctx, content::Provider& provider,
                                                  std::shared_ptr<const platforms::MatchComparer> platform) const {
  oci::Descriptor config = HB_TRY(Config(ctx, provider, std::move(platform)));
  return images::RootFS(ctx, provider, config);
}

Result<int64_t> Image::Size(const Context& ctx, content::Provider& provider,
                            std::shared_ptr<const platforms::MatchComparer> platform) const {
  int64_t total = 0;
  HandlerFunc size = [&](const Context&, const oci::Descriptor& desc) -> Result<Descriptors> {
    // A negative size would silently lower the total, so it fails the whole call.
    if (desc.Size < 0) {
      return Fail(faultset::Errorf("invalid size {} in {} ({})", desc.Size, desc.Digest.String(), desc.MediaType));
    }
    total += desc.Size;
    return Descriptors{};
  };
  // Filtering sits inside the limit, so the one manifest kept per index is chosen among acceptable
  // ones. The matcher is passed twice and so must not be moved into either call.
  HB_CHECK(Walk(ctx,
                Handlers({size, LimitManifests(FilterPlatforms(ChildrenHandler(provider), platform), platform, 1)}),
                {Target}));
  return total;
}

}  // namespace hullbay::images
