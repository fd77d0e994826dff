// Plug-in "io.hullbay.image-verifier.v1.bindir": the binary-directory image
// verifier, configured by the plug-in's table in the daemon configuration:
//
//   [plugins."io.hullbay.image-verifier.v1.bindir"]
//     bin_dir = "/opt/hullbay/image-verifier/bin"
//     max_verifiers = 10            # negative: no limit
//     per_verifier_timeout = "10s"
//
// Consumers find the instance by type and use it as an
// imageverifier::ImageVerifier.
//
// Thread-safety: the configuration is decoded once at start-up; the
// instance answers concurrent calls.
#pragma once

#include <memory>

#include "pkg/imageverifier/bindir/bindir.h"
#include "plugin/config_record.h"
#include "plugin/plugin.h"

namespace hullbay::imageverifierplugin {

inline constexpr char kPluginID[] = "bindir";

struct Config : plugin::ConfigRecord {
  imageverifier::bindir::Config verifier;
  void Fields(plugin::ConfigFields& f) override;
};

class Instance final : public plugin::Instance, public imageverifier::ImageVerifier {
 public:
  explicit Instance(imageverifier::bindir::Config cfg) : verifier_(std::move(cfg)) {}
  Result<imageverifier::Judgement> VerifyImage(const Context& ctx, const std::string& name,
                                               const oci::Descriptor& desc) override {
    return verifier_.VerifyImage(ctx, name, desc);
  }
  const imageverifier::bindir::Config& config() const { return verifier_.config(); }

 private:
  imageverifier::bindir::ImageVerifier verifier_;
};

}  // namespace hullbay::imageverifierplugin
