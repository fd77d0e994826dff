// diff: the two roles of a differ and their options.
//
// A Comparer makes a layer from the difference between two file trees (each
// a list of mounts) and stores it in the content store; an Applier applies a
// layer blob from the content store onto a file tree and answers the
// Descriptor of the plain tar stream it applied (its digest is the layer's
// diff ID).
//
//   auto layer = HB_TRY(differ->Compare(ctx, lower, upper,
//                                       {diff::WithMediaType(images::kMediaTypeImageLayerZstd)}));
//   auto applied = HB_TRY(applier->Apply(ctx, layer, mounts, {diff::WithSyncFs(true)}));
//
// Thread-safety: option records are plain values; implementations of the
// two roles are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "anykind/anykind.h"
#include "core/mount/mount.h"
#include "faultset/error.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::diff {

// Takes the destination and the media type; returns a compressing writer
// that the caller closes.
using Compressor = std::function<Result<std::unique_ptr<compression::WriteCloser>>(ioutil::Writer& dest,
                                                                                  const std::string& media_type)>;

// The options of a Compare.
struct Config {
  std::string MediaType;
  // The content-store ingest reference the blob is written under.
  std::string Reference;
  std::optional<std::map<std::string, std::string>> Labels;
  diff::Compressor Compressor;
  // Clamps file times in the produced tar.
  std::optional<Timestamp> SourceDateEpoch;
};
using Opt = std::function<Result<void>(Config&)>;

// The options of an Apply.
struct ApplyConfig {
  // Payload per stream-processor ID.
  std::map<std::string, anykind::Any> ProcessorPayloads;
  bool SyncFs = false;
  std::function<void(int64_t)> Progress;
};
// Sees the Descriptor being applied, so it can bind it.
using ApplyOpt = std::function<Result<void>(const Context&, const oci::Descriptor&, ApplyConfig&)>;

class Comparer {
 public:
  virtual ~Comparer() = default;
  virtual Result<oci::Descriptor> Compare(const Context& ctx, const std::vector<mount::Mount>& lower,
                                          const std::vector<mount::Mount>& upper, const std::vector<Opt>& opts = {}) = 0;
};

class Applier {
 public:
  virtual ~Applier() = default;
  virtual Result<oci::Descriptor> Apply(const Context& ctx, const oci::Descriptor& desc,
                                        const std::vector<mount::Mount>& mounts,
                                        const std::vector<ApplyOpt>& opts = {}) = 0;
};

Opt WithMediaType(std::string m);
Opt WithReference(std::string ref);
// Replaces the whole label map.
Opt WithLabels(std::map<std::string, std::string> labels);
Opt WithSourceDateEpoch(Timestamp t);

// Replaces the whole payload map.
ApplyOpt WithPayloads(std::map<std::string, anykind::Any> payloads);
ApplyOpt WithSyncFs(bool sync);
// The callback gets the Descriptor Apply was called with and each count.
ApplyOpt WithProgress(std::function<void(const oci::Descriptor&, int64_t)> f);

// The unique part of temporary names: "%d-%s" with the nanosecond of the
// current second and the URL-safe base64 text of 3 random bytes.
std::string UniquePart();
// The URL-safe base64 text (4 characters) of 3 random bytes.
std::string RandomPart();

}  // namespace hullbay::diff
