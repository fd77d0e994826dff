// oci: records of the OCI image format that travel through the content
// store; this file holds the content descriptor.
//
// A Descriptor points at one blob: what it is (MediaType), its address
// (Digest), its exact length (Size), optionally where else to fetch it
// (URLs), free-form annotations, its bytes inline (Data, for small blobs),
// the platform it targets and, for artifacts, their type. The content
// store reads Digest, Size and Data; image records keep media type, digest,
// size and annotations.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/digest/digest.h"
#include "platforms/platforms.h"

namespace hullbay::oci {

struct Descriptor {
  std::string MediaType;                           // "mediaType"
  digest::Digest Digest;                           // "digest"
  int64_t Size = 0;                                // "size"
  std::vector<std::string> URLs;                   // "urls"
  std::map<std::string, std::string> Annotations;  // "annotations"
  // The blob's bytes when carried inline ("data", base64 in JSON). Empty
  // means none; a blob of size 0 has no bytes either way.
  std::string Data;                                      // "data"
  std::optional<platforms::Platform> Platform;           // "platform"
  std::string ArtifactType;                              // "artifactType"

  bool operator==(const Descriptor&) const = default;
};

}  // namespace hullbay::oci
