/*
 * Turns the difference between two sets of mounts into a layer blob in the content store. Compare
 * first settles timestamp, media type and compression, then mounts both sides and calls write
 * inside the two mounts. write passes the tree walk as a callback to diff::WriteDiffBlob, so the
 * tar is produced straight into the writer it is given. The store pointer is the only member and
 * never changes.
 */
#include "plugins/diff/walking/walking.h"

#include "core/diff/blob.h"
#include "core/images/mediatypes.h"
#include "core/mount/mount.h"
#include "log/log.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/archive/diff.h"
#include "pkg/digest/digest.h"
#include "pkg/epoch/epoch.h"

namespace hullbay::walking {
namespace {

class walkingDiff final : public diff::Comparer {
 public:
  explicit walkingDiff(std::shared_ptr<content::Store> s) : store_(std::move(s)) {}

  Result<oci::Descriptor> Compare(const Context& ctx, const std::vector<mount::Mount>& lower,
                                  const std::vector<mount::Mount>& upper, const std::vector<diff::Opt>& opts) override {
    diff::Config config;
    for (const auto& o : opts) HB_CHECK(o(config));
    // A date given as an option wins; the one from the context only fills the gap. With neither,
    // no date option reaches the tar writer.
    if (!config.SourceDateEpoch) config.SourceDateEpoch = epoch::FromContext(ctx);
    std::vector<archive::WriteDiffOpt> wopts;
    if (config.SourceDateEpoch) wopts.push_back(archive::WithSourceDateEpoch(*config.SourceDateEpoch));

    compression::Compression kind;
    if (config.Compressor) {
      if (config.MediaType.empty()) {
        return Fail(faultset::Errorf("media type must be explicitly specified when using custom compressor"));
      }
      // With a custom compressor the media type is taken as given and not checked, so no known
      // compression can be named.
      kind = compression::kUnknown;
    } else {
      if (config.MediaType.empty()) config.MediaType = images::kMediaTypeImageLayerGzip;
      // An unsupported media type fails here, before anything is mounted.
      kind = HB_TRY(diff::LayerCompression(config.MediaType));
    }

    oci::Descriptor out;
    // The upper mount is nested in the lower one, so both trees are present while write runs. The
    // callbacks return no value, so the descriptor leaves through the captured variable.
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
    return diff::WriteDiffBlob(
        ctx, *store_, config, kind,
        [&](ioutil::Writer& w) { return archive::WriteDiff(ctx, w, lower_root, upper_root, wopts); },
        "failed to write diff");
  }

  const std::shared_ptr<content::Store> store_;
};

}  // namespace

std::shared_ptr<diff::Comparer> NewWalkingDiff(std::shared_ptr<content::Store> store) {
  return std::make_shared<walkingDiff>(std::move(store));
}

}  // namespace hullbay::walking
