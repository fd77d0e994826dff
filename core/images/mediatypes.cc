/*
 * Classifies media types by string comparison, and checks documents against the type they were
 * announced with. IsLayerType and DiffCompression both go through parseMediaTypes, so they ignore
 * the order in which suffixes were written. DeleteTarget stands apart: it builds an option that
 * fills in DeleteOptions.
 */
#include "core/images/mediatypes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/jsontext/jsontext.h"

namespace hullbay::images {

bool IsManifestType(std::string_view mt) {
  return mt == kMediaTypeImageManifest || mt == kMediaTypeDockerSchema2Manifest;
}

bool IsIndexType(std::string_view mt) { return mt == kMediaTypeImageIndex || mt == kMediaTypeDockerSchema2ManifestList; }

bool IsConfigType(std::string_view mt) { return mt == kMediaTypeImageConfig || mt == kMediaTypeDockerSchema2Config; }

bool IsLayerType(std::string_view mt) {
  // OCI layers match by prefix, whatever follows it. The other types are compared by base, so
  // "...diff.tar.gzip+enc" is still a layer: ".gzip" belongs to the base and only "+enc" is split
  // off.
  if (mt.starts_with("application/vnd.oci.image.layer.")) return true;
  auto [base, _] = parseMediaTypes(mt);
  return base == kMediaTypeErofsLayer || base == kMediaTypeDockerSchema2Layer ||
         base == kMediaTypeDockerSchema2LayerGzip || base == kMediaTypeDockerSchema2LayerZstd ||
         base == kMediaTypeDockerSchema2LayerForeign || base == kMediaTypeDockerSchema2LayerForeignGzip;
}

bool IsNonDistributable(std::string_view mt) {
  return mt.starts_with("application/vnd.oci.image.layer.nondistributable.") ||
         mt.starts_with("application/vnd.docker.image.rootfs.foreign.");
}

std::pair<std::string, std::vector<std::string>> parseMediaTypes(std::string_view mt) {
  auto plus = mt.find('+');
  if (plus == std::string_view::npos) return {std::string(mt), {}};
  std::string base(mt.substr(0, plus));
  std::string_view rest = mt.substr(plus + 1);
  std::vector<std::string> parts;
  while (true) {
    auto p = rest.find('+');
    // With 49 parts stored, the 50th takes the whole remainder, "+" signs included. For 60
    // suffixes the last part holds 11 of them.
    if (p == std::string_view::npos || parts.size() + 1 == kMaxMediaTypeSuffixes) {
      parts.emplace_back(rest);
      break;
    }
    parts.emplace_back(rest.substr(0, p));
    rest = rest.substr(p + 1);
  }
  std::sort(parts.begin(), parts.end());
  return {std::move(base), std::move(parts)};
}

Result<std::string> DiffCompression(const Context&, std::string_view mt) {
  auto [base, ext] = parseMediaTypes(mt);
  if (base == kMediaTypeImageLayer || base == kMediaTypeImageLayerNonDistributable) {
    // Suffixes are sorted, so "encrypted" comes before "gzip" and "zstd": "+zstd+encrypted" and
    // "+encrypted+zstd" both give "zstd".
    if (!ext.empty() && (ext.back() == "gzip" || ext.back() == "zstd")) return ext.back();
    return std::string();
  }
  // Docker types name their compression in the base, so any suffix means a further wrapping, and
  // the answer becomes the empty string.
  auto only = [&](const char* c) { return ext.empty() ? std::string(c) : std::string(); };
  if (base == kMediaTypeDockerSchema2Layer || base == kMediaTypeDockerSchema2LayerForeign) return only("unknown");
  if (base == kMediaTypeDockerSchema2LayerGzip || base == kMediaTypeDockerSchema2LayerForeignGzip) return only("gzip");
  if (base == kMediaTypeDockerSchema2LayerZstd) return only("zstd");
  return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "unrecognised mediatype {}", mt));
}

Result<void> validateMediaType(std::string_view data, std::string_view mt) {
  nlohmann::json doc;
  try {
    // Parse reports bad JSON by throwing; the exception is turned into an error here so callers
    // see only a Result.
    doc = jsontext::Parse<nlohmann::json>(data);
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("{}", e.what()));
  }
  if (!doc.is_object()) return Fail(faultset::Errorf("json: cannot unmarshal non-object into media-type probe"));
  std::string own;
  if (auto it = doc.find("mediaType"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(faultset::Errorf("json: cannot unmarshal mediaType into string"));
    own = it->get<std::string>();
  }
  // Members given as null count as absent, as they do for raw JSON fields.
  auto has = [&](const char* k) {
    auto it = doc.find(k);
    return it != doc.end() && !it->is_null();
  };
  if (has("fsLayers")) return Fail(faultset::Errorf("media-type: schema 1 not supported"));
  // Members count as well as the document's own mediaType, which may be absent. An empty array is
  // still present: {"manifests":[]} announced as a manifest fails.
  if (IsManifestType(mt) && (has("manifests") || IsIndexType(own))) {
    return Fail(faultset::Errorf("media-type: expected manifest but found index ({})", mt));
  }
  if (IsIndexType(mt) && (has("config") || has("layers") || IsManifestType(own))) {
    return Fail(faultset::Errorf("media-type: expected index but found manifest ({})", mt));
  }
  // Types that are neither manifest nor index reach this point after only the JSON, mediaType and
  // fsLayers checks.
  return Ok();
}

DeleteOpt DeleteTarget(const oci::Descriptor& target) {
  // The target is captured by copy, so the option may outlive the caller's descriptor. It only
  // records the condition; the comparison is left to the store.
  return [target](const Context&, DeleteOptions& o) -> Result<void> {
    o.Target = target;
    return Ok();
  };
}

}  // namespace hullbay::images
