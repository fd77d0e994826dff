// oci: the image documents of the OCI image format (manifest, index and
// image configuration) with their JSON text.
//
//   oci::Manifest m = HB_TRY(oci::UnmarshalManifest(bytes));
//   for (const auto& l : m.Layers) ...
//   std::string text = HB_TRY(oci::Marshal(index));
//
// Decoding follows the documents' JSON rules: members matched exactly, then
// without regard to case; nulls and unknown members ignored. Encoding writes
// the members in the specification's order (ordered JSON, so the bytes and
// their digest are stable); optional members are left out when empty.
// "layers" and "manifests" are always written ([] when empty).
//
// Only the members the daemon reads are kept: an image configuration
// decoded and encoded again loses the others. Code that must keep a
// document's bytes hashes the bytes it read, never a re-encoding.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/digest/digest.h"
#include "pkg/oci/descriptor.h"
#include "platforms/platforms.h"

namespace hullbay::oci {

// The image manifest: one platform's config and layers.
struct Manifest {
  int SchemaVersion = 2;                           // "schemaVersion"
  std::string MediaType;                           // "mediaType"
  std::string ArtifactType;                        // "artifactType"
  Descriptor Config;                               // "config"
  std::vector<Descriptor> Layers;                  // "layers"
  std::optional<Descriptor> Subject;               // "subject"
  std::map<std::string, std::string> Annotations;  // "annotations"
  bool operator==(const Manifest&) const = default;
};

// The image index: manifests for several platforms (or further indexes).
struct Index {
  int SchemaVersion = 2;                           // "schemaVersion"
  std::string MediaType;                           // "mediaType"
  std::string ArtifactType;                        // "artifactType"
  std::vector<Descriptor> Manifests;               // "manifests"
  std::optional<Descriptor> Subject;               // "subject"
  std::map<std::string, std::string> Annotations;  // "annotations"
  bool operator==(const Index&) const = default;
};

// "rootfs" of an image configuration.
struct RootFS {
  std::string Type = "layers";           // "type"
  std::vector<digest::Digest> DiffIDs;   // "diff_ids"
  bool operator==(const RootFS&) const = default;
};

// "config" of an image configuration: how a container of the image runs.
struct ImageRunConfig {
  std::string User;                               // "User"
  std::vector<std::string> Env;                   // "Env"
  std::vector<std::string> Entrypoint;            // "Entrypoint"
  std::vector<std::string> Cmd;                   // "Cmd"
  std::string WorkingDir;                         // "WorkingDir"
  std::map<std::string, std::string> Labels;      // "Labels"
  std::string StopSignal;                         // "StopSignal"
  bool operator==(const ImageRunConfig&) const = default;
};

// The image configuration, reduced to its platform, how it runs and its
// layers.
struct ImageConfig {
  std::string Architecture;              // "architecture"
  std::string OS;                        // "os"
  std::string OSVersion;                 // "os.version"
  std::vector<std::string> OSFeatures;   // "os.features"
  std::string Variant;                   // "variant"
  std::optional<ImageRunConfig> Config;  // "config"
  oci::RootFS RootFS;                    // "rootfs"
  bool operator==(const ImageConfig&) const = default;

  // The platform the configuration names, as written (not normalised).
  platforms::Platform Platform() const;
};

// Decoding failures are errors without a kind, with the decoder's text
// ("json: cannot unmarshal string into value of type int", ...).
Result<Manifest> UnmarshalManifest(std::string_view json);
Result<Index> UnmarshalIndex(std::string_view json);
Result<ImageConfig> UnmarshalImageConfig(std::string_view json);
Result<Descriptor> UnmarshalDescriptor(std::string_view json);
Result<platforms::Platform> UnmarshalPlatform(std::string_view json);

// Compact JSON text.
Result<std::string> Marshal(const Manifest& m);
Result<std::string> Marshal(const Index& i);
Result<std::string> Marshal(const ImageConfig& c);
Result<std::string> Marshal(const Descriptor& d);
Result<std::string> Marshal(const platforms::Platform& p);

}  // namespace hullbay::oci
