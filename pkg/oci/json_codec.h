// JSON coding of plain records by field lists, with the rules of the
// records in this directory (see spec.h): keys matched exactly, then without
// regard to case; nulls and unknown keys ignored; plain fields left out when
// empty unless marked kAlways; optionals written whenever present; nested
// records always written.
//
// A record joins by an overload found by argument-dependent lookup, declared
// before the first coding call:
//   template <class V> void VisitFields(V& v, Box& x) {
//     v("height", x.height, json_codec::kAlways);
//     v("width", x.width, json_codec::kAlways);
//   }
// Types with a coding of their own specialise json_codec::Custom<T> with
// static Encode(const T&) -> Json and Decode(const Json&, T&).
//
// This header pulls in nlohmann-json: include it only from .cc files.
//
// Thread-safety: stateless functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "faultset/error.h"
#include "pkg/jsontext/jsontext.h"

namespace hullbay::oci::json_codec {

using Json = nlohmann::ordered_json;

// kOmitEmptyContents: an optional list or map whose presence matters to the
// reader but which is written, like a plain field, only when it holds
// something.
enum Opt { kOmitEmpty, kAlways, kOmitEmptyContents };

// Thrown inside the coders, turned into an Error by the entry points.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
struct Custom;  // specialised by types with a coding of their own

template <typename T>
concept HasCustom = requires(const T& c, T& m, const Json& j) {
  { Custom<T>::Encode(c) } -> std::same_as<Json>;
  Custom<T>::Decode(j, m);
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// The member of an object under `key`: exact match first, then ASCII
// case-insensitive; null when absent.
inline const Json* Find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size() && eq; ++n) {
      char a = k[n], b = key[n];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) return &i.value();
  }
  return nullptr;
}

[[noreturn]] inline void TypeMismatch(const Json& j, std::string_view want) {
  throw DecodeError("json: cannot unmarshal " + std::string(j.type_name()) + " into value of type " +
                    std::string(want));
}

template <typename T>
Json Encode(const T& v);
template <typename T>
void Decode(const Json& j, T& v);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (HasCustom<T>) {
    return Custom<T>::Encode(v).is_null();
  } else {
    return false;  // records are always written
  }
}

struct Encoder {
  Json* out;
  template <typename T>
  void operator()(const char* key, const T& field, Opt opt = kOmitEmpty) {
    if (opt == kOmitEmpty && IsEmpty(field)) return;
    if constexpr (IsOptional<T>::value) {
      if (opt == kOmitEmptyContents && (!field || IsEmpty(*field))) return;
    }
    (*out)[key] = Encode(field);
  }
};

struct Decoder {
  const Json* in;
  template <typename T>
  void operator()(const char* key, T& field, Opt = kOmitEmpty) {
    const Json* m = Find(*in, key);
    if (m == nullptr || m->is_null()) return;
    Decode(*m, field);
  }
};

template <typename T>
Json Encode(const T& v) {
  if constexpr (HasCustom<T>) {
    return Custom<T>::Encode(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : Json();
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = Encode(e);
    return o;
  } else {
    Json o = Json::object();
    Encoder enc{&o};
    VisitFields(enc, const_cast<T&>(v));  // the encoder only reads
    return o;
  }
}

template <typename T>
void Decode(const Json& j, T& v) {
  if constexpr (HasCustom<T>) {
    Custom<T>::Decode(j, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) TypeMismatch(j, "bool");
    v = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) TypeMismatch(j, std::is_signed_v<T> ? "int" : "uint");
    bool fits;
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      fits = u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (fits) v = static_cast<T>(u);
    } else {
      int64_t s = j.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        fits = s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
               s <= static_cast<int64_t>(std::numeric_limits<T>::max());
      } else {
        fits = s >= 0 && static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      }
      if (fits) v = static_cast<T>(s);
    }
    if (!fits) {
      throw DecodeError("json: cannot unmarshal number " + jsontext::Dump(j) + " into value of type " +
                        (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) TypeMismatch(j, "float64");
    v = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) TypeMismatch(j, "string");
    v = j.get<std::string>();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    Decode(j, *v);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) TypeMismatch(j, "array");
    v.clear();
    v.resize(j.size());
    size_t n = 0;
    for (const auto& e : j) Decode(e, v[n++]);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) TypeMismatch(j, "object");
    for (auto it = j.begin(); it != j.end(); ++it) Decode(it.value(), v[it.key()]);
  } else {
    if (!j.is_object()) TypeMismatch(j, "object");
    Decoder dec{&j};
    VisitFields(dec, v);
  }
}

// Entry points: text in, text out, errors as Error values.
template <typename T>
Result<std::string> MarshalText(const T& v) {
  try {
    return jsontext::Dump(Encode(v));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

template <typename T>
Result<void> UnmarshalText(std::string_view text, T* v) {
  try {
    Json j = jsontext::Parse<Json>(text);
    if (j.is_null()) return Ok();
    Decode(j, *v);
    return Ok();
  } catch (const DecodeError& e) {
    return Fail(Error::New(e.what()));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

}  // namespace hullbay::oci::json_codec
