// The media-type vocabulary with which image components classify content:
// the names of the known types, the classification functions, the split of
// a type into its base and "+" suffixes, the compression of a layer type,
// and the check that a manifest or index document matches the type it was
// announced with.
//
//   if (images::IsLayerType(desc.MediaType)) ...
//   auto c = HB_TRY(images::DiffCompression(ctx, desc.MediaType));  // "gzip"
//
// Every comparison is exact and case-sensitive.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/images/images.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::images {

inline constexpr char kMediaTypeDockerSchema2Layer[] = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr char kMediaTypeDockerSchema2LayerForeign[] = "application/vnd.docker.image.rootfs.foreign.diff.tar";
inline constexpr char kMediaTypeDockerSchema2LayerGzip[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr char kMediaTypeDockerSchema2LayerForeignGzip[] =
    "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
inline constexpr char kMediaTypeDockerSchema2LayerZstd[] = "application/vnd.docker.image.rootfs.diff.tar.zstd";
inline constexpr char kMediaTypeDockerSchema2Config[] = "application/vnd.docker.container.image.v1+json";
inline constexpr char kMediaTypeDockerSchema2Manifest[] = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kMediaTypeDockerSchema2ManifestList[] =
    "application/vnd.docker.distribution.manifest.list.v2+json";

inline constexpr char kMediaTypeImageLayer[] = "application/vnd.oci.image.layer.v1.tar";
inline constexpr char kMediaTypeImageLayerGzip[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char kMediaTypeImageLayerZstd[] = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr char kMediaTypeImageLayerNonDistributable[] = "application/vnd.oci.image.layer.nondistributable.v1.tar";
inline constexpr char kMediaTypeImageConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kMediaTypeImageManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kMediaTypeImageIndex[] = "application/vnd.oci.image.index.v1+json";

inline constexpr char kMediaTypeErofsLayer[] = "application/vnd.erofs.layer.v1";
inline constexpr char kMediaTypeCheckpointCRIU[] = "application/vnd.hullbay.container.criu.checkpoint.criu.tar";
inline constexpr char kMediaTypeCheckpointConfig[] = "application/vnd.hullbay.container.checkpoint.config.v1+proto";
inline constexpr char kMediaTypeInToto[] = "application/vnd.in-toto+json";

// The most suffixes parseMediaTypes splits off; the last part keeps any
// further "+".
inline constexpr size_t kMaxMediaTypeSuffixes = 50;

bool IsManifestType(std::string_view mt);
bool IsIndexType(std::string_view mt);
bool IsConfigType(std::string_view mt);
bool IsLayerType(std::string_view mt);
bool IsNonDistributable(std::string_view mt);

// The base (before the first "+") and the suffixes sorted in byte order.
std::pair<std::string, std::vector<std::string>> parseMediaTypes(std::string_view mt);

// "gzip", "zstd", "unknown" (detect from the data) or "" (uncompressed, or
// wrapped by a suffix only a stream processor unwraps). An unrecognised base
// fails with "unrecognised mediatype %s: not implemented".
Result<std::string> DiffCompression(const Context& ctx, std::string_view mt);

// Fails when the document contradicts its announced type: "media-type:
// schema 1 not supported", "media-type: expected manifest but found index
// (%s)", "media-type: expected index but found manifest (%s)", or the JSON
// error. No error kind.
Result<void> validateMediaType(std::string_view data, std::string_view mt);

// A delete option that deletes only while the image points at `target`.
DeleteOpt DeleteTarget(const oci::Descriptor& target);

}  // namespace hullbay::images
