// bindir: the image verifier that asks every program in one directory.
//
// For each image the directory is listed anew (so programs can be added or
// removed while the daemon runs) and its entries run one after another in
// name order, at most MaxVerifiers of them:
//
//   <BinDir>/<entry> -name <image> -digest <digest>
//                    -stdin-media-type application/vnd.oci.descriptor.v1+json
//
// with the descriptor's JSON and a newline on standard input, the daemon's
// environment and working directory, in a process group of its own. Exit
// code 0 accepts, any other code rejects with the program's trimmed
// standard output as the reason, and the first rejection ends the call. A
// program that is killed, or that outlives PerVerifierTimeout (its whole
// group then gets SIGKILL), gives no verdict: the call fails.
//
// Only 32 KiB of a program's standard output (its reason) and of its
// standard error (logged at debug level) are kept; the rest is read and
// dropped so that the program never blocks on a full pipe.
//
// A missing or empty directory accepts every image, with a reason that says
// so.
//
// Thread-safety: the verifier holds only its configuration; concurrent calls
// run independently.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/imageverifier/imageverifier.h"

namespace hullbay::imageverifier::bindir {

using namespace std::chrono_literals;

struct Config {
  // The directory whose entries are the verifier programs.
  std::string BinDir = "/opt/hullbay/image-verifier/bin";
  // Most entries run for one image; negative: no limit.
  int64_t MaxVerifiers = 10;
  // Time allowed to each program.
  std::chrono::nanoseconds PerVerifierTimeout = 10s;
};

// The bytes of a program's standard output read as its reason, and of its
// standard error logged.
inline constexpr size_t kOutputLimit = 32768;

// The media type of what a program reads on standard input.
inline constexpr char kStdinMediaType[] = "application/vnd.oci.descriptor.v1+json";

class ImageVerifier final : public imageverifier::ImageVerifier {
 public:
  explicit ImageVerifier(Config cfg) : config_(std::move(cfg)) {}

  Result<Judgement> VerifyImage(const Context& ctx, const std::string& name,
                                const oci::Descriptor& desc) override;

  const Config& config() const { return config_; }

 private:
  struct Verdict {
    int exit_code = 0;
    std::string reason;
  };
  Result<Verdict> runVerifier(const Context& ctx, const std::string& entry, const std::string& image_name,
                              const oci::Descriptor& desc) const;

  const Config config_;  // constant after construction
};

// The descriptor as one line of OCI descriptor JSON (what programs read).
std::string DescriptorJSON(const oci::Descriptor& desc);

}  // namespace hullbay::imageverifier::bindir
