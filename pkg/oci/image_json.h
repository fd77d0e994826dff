// nlohmann-json conversions of the image documents and the descriptor, for
// code that embeds them in JSON of its own (archive "index.json" entries,
// docker manifests). Same rules as pkg/oci/image.h; decoding throws as
// nlohmann's conversions do.
//
// Pulls in nlohmann-json: include only from .cc files.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/oci/image.h"

namespace hullbay::oci {

void to_json(nlohmann::ordered_json& j, const Descriptor& v);
void to_json(nlohmann::ordered_json& j, const Manifest& v);
void to_json(nlohmann::ordered_json& j, const Index& v);
void to_json(nlohmann::ordered_json& j, const ImageConfig& v);
void from_json(const nlohmann::ordered_json& j, Descriptor& v);
void from_json(const nlohmann::ordered_json& j, Manifest& v);
void from_json(const nlohmann::ordered_json& j, Index& v);
void from_json(const nlohmann::ordered_json& j, ImageConfig& v);

// The platform object ("architecture", "os", "os.version", "os.features",
// "variant").
nlohmann::ordered_json PlatformToJSON(const platforms::Platform& p);
platforms::Platform PlatformFromJSON(const nlohmann::ordered_json& j);

}  // namespace hullbay::oci
