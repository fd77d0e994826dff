// Registration of plain record types with anykind, encoded as JSON through
// nlohmann-json's to_json/from_json of the type.
//
//   anykind::RegisterJSON<Spec>({"types.hullbay.io", "opencontainers/runtime-spec", "1", "Spec"});
//
// Error payload types add how the decoded object becomes an error:
//   anykind::RegisterJSONError<UnexpectedStatus>({...}, [](const UnexpectedStatus& s) { ... });
#pragma once

#include <nlohmann/json.hpp>

#include "anykind/anykind.h"
#include "pkg/jsontext/jsontext.h"

namespace hullbay::anykind {

template <typename T>
RecordCodec JSONCodec() {
  RecordCodec c;
  c.type = typeid(T);
  c.type_name = typeid(T).name();
  c.encode = [](const void* v) -> Result<std::string> {
    try {
      nlohmann::ordered_json j = *static_cast<const T*>(v);
      return jsontext::Dump(j);
    } catch (const std::exception& e) {
      return Fail(faultset::Errorf("json: {}", e.what()));
    }
  };
  c.decode = [](std::string_view s, void* out) -> Result<void> {
    try {
      *static_cast<T*>(out) = jsontext::Parse<nlohmann::json>(s).get<T>();
      return Ok();
    } catch (const std::exception& e) {
      return Fail(faultset::Errorf("json: {}", e.what()));
    }
  };
  c.make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
  return c;
}

template <typename T>
void RegisterJSON(std::vector<std::string_view> elems) {
  Register(JSONCodec<T>(), std::move(elems));
}

template <typename T, typename F>
void RegisterJSONError(std::vector<std::string_view> elems, F to_error) {
  RecordCodec c = JSONCodec<T>();
  c.to_error = [to_error](const void* v) -> Error { return to_error(*static_cast<const T*>(v)); };
  c.payload_of = [](const Error& e) -> const void* { return e.PayloadIf(typeid(T)); };
  Register(std::move(c), std::move(elems));
}

}  // namespace hullbay::anykind
