// nlohmann-json conversions of the top-level runtime-spec records, for code
// that registers them as typed values or embeds them in JSON of its own.
// They follow the rules of spec.h; decoding throws on malformed input, as
// nlohmann's conversions do.
//
// Pulls in nlohmann-json: include only from .cc files.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/oci/spec.h"

namespace hullbay::oci {

void to_json(nlohmann::ordered_json& j, const Spec& v);
void to_json(nlohmann::ordered_json& j, const Process& v);
void to_json(nlohmann::ordered_json& j, const LinuxResources& v);
void to_json(nlohmann::ordered_json& j, const WindowsResources& v);
void to_json(nlohmann::json& j, const Spec& v);
void to_json(nlohmann::json& j, const Process& v);
void to_json(nlohmann::json& j, const LinuxResources& v);
void to_json(nlohmann::json& j, const WindowsResources& v);
void from_json(const nlohmann::ordered_json& j, Spec& v);
void from_json(const nlohmann::ordered_json& j, Process& v);
void from_json(const nlohmann::ordered_json& j, LinuxResources& v);
void from_json(const nlohmann::ordered_json& j, WindowsResources& v);
void from_json(const nlohmann::json& j, Spec& v);
void from_json(const nlohmann::json& j, Process& v);
void from_json(const nlohmann::json& j, LinuxResources& v);
void from_json(const nlohmann::json& j, WindowsResources& v);

namespace features {
void to_json(nlohmann::ordered_json& j, const Features& v);
void to_json(nlohmann::json& j, const Features& v);
void from_json(const nlohmann::ordered_json& j, Features& v);
void from_json(const nlohmann::json& j, Features& v);
}  // namespace features

}  // namespace hullbay::oci
