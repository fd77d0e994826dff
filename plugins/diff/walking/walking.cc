#include "plugins/diff/walking/walking.h"

#include "core/images/mediatypes.h"
#include "core/mount/mount.h"
#include "log/log.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/archive/diff.h"
#include "pkg/digest/digest.h"
#include "pkg/epoch/epoch.h"

namespace hullbay::walking {
namespace {

std::string uniqueRef() { return fmt::format("{}-{}", Timestamp::Now().UnixNano(), diff::RandomPart()); }

// Every write goes to both.
class fanOut : public ioutil::Writer {
 public:
  fanOut(ioutil::Writer* w, digest::Digester* d) : w_(w), d_(d) {}
  ioutil::IoResult Write(std::span<const char> buf) override {
    auto r = w_->Write(buf);
    if (r.n > 0) d_->Write(std::string_view(buf.data(), r.n));
    return r;
  }

 private:
  ioutil::Writer* w_;
  digest::Digester* d_;
};

class walkingDiff final : public diff::Comparer {
 public:
  explicit walkingDiff(std::shared_ptr<content::Store> s) : store_(std::move(s)) {}

  Result<oci::Descriptor> Compare(const Context& ctx, const std::vector<mount::Mount>& lower,
                                  const std::vector<mount::Mount>& upper, const std::vector<diff::Opt>& opts) override {
    diff::Config config;
    for (const auto& o : opts) HB_CHECK(o(config));
    if (!config.SourceDateEpoch) config.SourceDateEpoch = epoch::FromContext(ctx);
    std::vector<archive::WriteDiffOpt> wopts;
    if (config.SourceDateEpoch) wopts.push_back(archive::WithSourceDateEpoch(*config.SourceDateEpoch));

    compression::Compression kind;
    if (config.Compressor) {
      if (config.MediaType.empty()) {
        return Fail(faultset::Errorf("media type must be explicitly specified when using custom compressor"));
      }
      kind = compression::kUnknown;
    } else {
      if (config.MediaType.empty()) config.MediaType = images::kMediaTypeImageLayerGzip;
      if (config.MediaType == images::kMediaTypeImageLayer) {
        kind = compression::kUncompressed;
      } else if (config.MediaType == images::kMediaTypeImageLayerGzip) {
        kind = compression::kGzip;
      } else if (config.MediaType == images::kMediaTypeImageLayerZstd) {
        kind = compression::kZstd;
      } else {
        return Fail(
            faultset::Wrapf(faultset::ErrNotImplemented(), "unsupported diff media type: {}", config.MediaType));
      }
    }

    oci::Descriptor out;
    HB_CHECK(mount::WithTempMount(ctx, lower, [&](const std::string& lower_root) -> Result<void> {
      return mount::WithReadonlyTempMount(ctx, upper, [&](const std::string& upper_root) -> Result<void> {
        out = HB_TRY(write(ctx, config, kind, lower_root, upper_root, wopts));
        return Ok();
      });
    }));
    return out;
  }

 private:
  Result<oci::Descriptor> write(const Context& ctx, diff::Config& config, compression::Compression kind,
                                const std::string& lower_root, const std::string& upper_root,
                                const std::vector<archive::WriteDiffOpt>& wopts) {
    bool generated = false;
    if (config.Reference.empty()) {
      config.Reference = uniqueRef();
      generated = true;
    }
    oci::Descriptor wdesc;
    wdesc.MediaType = config.MediaType;
    auto cw_r = store_->Writer(ctx, {content::WithRef(config.Reference), content::WithDescriptor(wdesc)});
    if (!cw_r) return Fail(faultset::Wrap(cw_r.error(), "failed to open writer"));
    std::unique_ptr<content::Writer> cw = std::move(*cw_r);

    digest::Digest dgst;
    auto fill = [&]() -> Result<void> {
      if (!generated) HB_CHECK(cw->Truncate(0));
      if (kind != compression::kUncompressed) {
        std::unique_ptr<compression::WriteCloser> dw;
        if (config.Compressor) {
          auto r = config.Compressor(*cw, config.MediaType);
          if (!r) return Fail(faultset::Wrap(r.error(), "failed to get compressed stream"));
          dw = std::move(*r);
        } else {
          auto r = compression::CompressStream(*cw, kind);
          if (!r) return Fail(faultset::Wrap(r.error(), "failed to get compressed stream"));
          dw = std::move(*r);
        }
        digest::Digester uncompressed(digest::kSHA256);
        fanOut fo(dw.get(), &uncompressed);
        auto wr = archive::WriteDiff(ctx, fo, lower_root, upper_root, wopts);
        // The end of the compressed stream is written whatever the diff did;
        // a stream without its end must never be committed.
        auto cr = dw->Close();
        if (!wr) return Fail(faultset::Wrap(wr.error(), "failed to write compressed diff"));
        if (!cr) return Fail(faultset::Wrap(cr.error(), "failed to write compressed diff"));
        if (!config.Labels) config.Labels.emplace();
        (*config.Labels)[kUncompressedLabel] = uncompressed.Digest().String();
      } else {
        auto wr = archive::WriteDiff(ctx, *cw, lower_root, upper_root, wopts);
        if (!wr) return Fail(faultset::Wrap(wr.error(), "failed to write diff"));
      }
      std::vector<content::Opt> copts;
      if (config.Labels) copts.push_back(content::WithLabels(*config.Labels));
      dgst = cw->Digest();
      auto c = cw->Commit(ctx, 0, dgst, copts);
      if (!c && !faultset::IsAlreadyExists(c.error())) return Fail(faultset::Wrap(c.error(), "failed to commit"));
      return Ok();
    };
    if (auto r = fill(); !r) {
      (void)cw->Close();
      if (generated) {
        if (auto a = store_->Abort(ctx, config.Reference); !a) {
          log::G(ctx).WithField("ref", config.Reference).WithError(a.error()).Warn("failed to delete diff upload");
        }
      }
      return Fail(r.error());
    }
    (void)cw->Close();

    auto info = store_->Info(ctx, dgst);
    if (!info) return Fail(faultset::Wrap(info.error(), "failed to get info from content store"));
    if (!info->Labels.contains(kUncompressedLabel)) {
      std::string v;
      if (config.Labels) {
        if (auto it = config.Labels->find(kUncompressedLabel); it != config.Labels->end()) v = it->second;
      }
      info->Labels[kUncompressedLabel] = v;
      const std::string path = std::string("labels.") + kUncompressedLabel;
      if (auto u = store_->Update(ctx, *info, std::span<const std::string>(&path, 1)); !u) {
        return Fail(faultset::Wrap(u.error(), "error setting uncompressed label"));
      }
    }
    oci::Descriptor out;
    out.MediaType = config.MediaType;
    out.Digest = info->Digest;
    out.Size = info->Size;
    return out;
  }

  const std::shared_ptr<content::Store> store_;
};

}  // namespace

std::shared_ptr<diff::Comparer> NewWalkingDiff(std::shared_ptr<content::Store> store) {
  return std::make_shared<walkingDiff>(std::move(store));
}

}  // namespace hullbay::walking
