/*
 * Turns any message into JSON and back through reflection, without code for single message types.
 * Writing goes from MarshalNativeJSON to EncodeMessage, which picks the fields to write and calls
 * EncodeScalar for each value; reading goes from UnmarshalNativeJSON to DecodeMessage and
 * DecodeValue. Both pairs call each other for nested messages, so recursion follows the depth of
 * the data. Values of the wrong type come back as error results, while exceptions thrown on the
 * way are caught in the two entry points.
 */
#include "api/types/nativejson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/jsontext/jsontext.h"

namespace hullbay::types {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json = nlohmann::ordered_json;

// The position of a character is its 6-bit value; val in Base64Decode is the inverse and has to
// agree with it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 bytes become 4 characters, with a short last group padded. The reserve is exact: 4 bytes
// give (4 + 2) / 3 * 4 = 8 characters. The uint8_t casts matter where char is signed, since a byte
// above 0x7f would otherwise spill ones into the higher bits.
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left: its 8 bits are spread over two characters, the last 4 bits being zero. 0x4D
  // gives 19 and 16, hence "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict reading: the length must be a multiple of 4, so text without its padding is refused, and
// so are line breaks and spaces. Empty input gives an empty result.
Result<std::string> Base64Decode(std::string_view in) {
  auto bad = [] { return Fail(Error::New("illegal base64 data", faultset::Kind::kInvalidArgument)); };
  if (in.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (int j = 0; j < 4; j++) {
      char c = in[i + j];
      // Padding counts only in the last two places of the last group; elsewhere '=' reaches val,
      // which gives -1. The shift keeps the earlier characters in their usual bit positions.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        pad++;
        v <<= 6;
        continue;
      }
      int d = val(c);
      // The pad test refuses a character after padding, as in "TQ=A".
      if (d < 0 || pad > 0) return bad();
      v = (v << 6) | uint32_t(d);
    }
    out += char((v >> 16) & 0xff);
    // Each padding character takes one byte off the group: "TQ==" has pad 2 and yields only 0x4D.
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

json EncodeMessage(const Message& m);

// An index of 0 or more reads that element of a repeated field; -1 reads a singular field. The two
// need different reflection calls, and using the wrong kind is a fatal error in the library.
json EncodeScalar(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Strings and bytes share one C++ type, so only the declared type tells which of them needs
      // base64.
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Base64Encode(s);
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return EncodeMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

bool IsZeroScalar(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: return r->GetString(m, f).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE: return !r->HasField(m, f);
  }
  return true;
}

// Walks the schema's fields in declaration order, which the ordered JSON object keeps in the
// output. Unknown fields are not part of the descriptor and so are not written.
json EncodeMessage(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  json out = json::object();
  for (int i = 0; i < d->field_count(); i++) {
    const FieldDescriptor* f = d->field(i);
    // Must come before the is_repeated test, because a map field is repeated as well and would
    // otherwise be written as an array of entries.
    if (f->is_map()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      const FieldDescriptor* kf = f->message_type()->map_key();
      const FieldDescriptor* vf = f->message_type()->map_value();
      // Later entries win, as on the wire; keys are written sorted.
      std::vector<std::pair<std::string, json>> entries;
      for (int j = 0; j < n; j++) {
        const Message& e = r->GetRepeatedMessage(m, f, j);
        json k = EncodeScalar(e, e.GetReflection(), kf, -1);
        // JSON keys must be strings, so a numeric or boolean key is written as its JSON text: 5
        // becomes "5".
        std::string key = k.is_string() ? k.get<std::string>() : jsontext::Dump(k);
        json v = EncodeScalar(e, e.GetReflection(), vf, -1);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& p) { return p.first == key; });
        if (it != entries.end()) it->second = std::move(v);
        else entries.emplace_back(std::move(key), std::move(v));
      }
      // Map iteration order is not fixed, so sorting keeps the output stable. Keys are compared as
      // text: the integer keys 2 and 10 come out as "10", "2".
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      json obj = json::object();
      for (auto& [k, v] : entries) obj[k] = std::move(v);
      out[f->name()] = std::move(obj);
    } else if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      json arr = json::array();
      for (int j = 0; j < n; j++) arr.push_back(EncodeScalar(m, r, f, j));
      out[f->name()] = std::move(arr);
    } else {
      // With explicit presence, being set decides, so a field set to 0 or an empty submessage is
      // still written. Without it, zero cannot be told from unset and is left out.
      bool present = f->has_presence() ? r->HasField(m, f) : !IsZeroScalar(m, r, f);
      if (!present) continue;
      out[f->name()] = EncodeScalar(m, r, f, -1);
    }
  }
  return out;
}

Error TypeError(const FieldDescriptor* f, const json& v) {
  return faultset::Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(),
                          f->full_name(), f->type_name());
}

// Reads a whole number into T and fails when it does not fit instead of cutting it off. Numbers
// with a fraction or exponent, even 1.0, are stored as floating point and refused.
template <typename T>
Result<T> Integer(const FieldDescriptor* f, const json& v) {
  if (!v.is_number_integer()) return Fail(TypeError(f, v));
  if constexpr (std::is_signed_v<T>) {
    // The parser stores non-negative numbers as unsigned. They are compared as uint64_t, since a
    // value above the int64_t maximum would turn negative if read as signed. For an int32 field
    // 2147483647 passes and 2147483648 fails.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<T>::max())) return Fail(TypeError(f, v));
      return T(u);
    }
    auto s = v.get<int64_t>();
    if (s < int64_t(std::numeric_limits<T>::min()) || s > int64_t(std::numeric_limits<T>::max()))
      return Fail(TypeError(f, v));
    return T(s);
  } else {
    // Only negative numbers are stored as signed after parsing; converting -1 would give the
    // largest value of T.
    if (!v.is_number_unsigned()) return Fail(TypeError(f, v));
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<T>::max())) return Fail(TypeError(f, v));
    return T(u);
  }
}

Result<void> DecodeMessage(const json& j, Message* m);

// Sets (or, for repeated fields, adds) one value of field f.
Result<void> DecodeValue(const json& v, Message* m, const FieldDescriptor* f) {
  const Reflection* r = m->GetReflection();
  bool rep = f->is_repeated();
  // Null leaves a singular field unset and adds nothing to a list.
  if (v.is_null()) return Ok();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto x = HB_TRY(Integer<int32_t>(f, v));
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto x = HB_TRY(Integer<int64_t>(f, v));
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto x = HB_TRY(Integer<uint32_t>(f, v));
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto x = HB_TRY(Integer<uint64_t>(f, v));
      rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Whole numbers are accepted too, so 3 is a valid value for a double field.
      if (!v.is_number()) return Fail(TypeError(f, v));
      double x = v.get<double>();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      else rep ? r->AddFloat(m, f, float(x)) : r->SetFloat(m, f, float(x));
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!v.is_boolean()) return Fail(TypeError(f, v));
      rep ? r->AddBool(m, f, v.get<bool>()) : r->SetBool(m, f, v.get<bool>());
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Only numbers are read, matching what EncodeScalar writes; the name of an enum value is a
      // string and fails here.
      auto x = HB_TRY(Integer<int32_t>(f, v));
      rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return Fail(TypeError(f, v));
      std::string s = v.get<std::string>();
      if (f->type() == FieldDescriptor::TYPE_BYTES) s = HB_TRY(Base64Decode(s));
      rep ? r->AddString(m, f, std::move(s)) : r->SetString(m, f, std::move(s));
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.is_object()) return Fail(TypeError(f, v));
      // MutableMessage marks the field as set even when v is {}, so an empty submessage survives a
      // round trip.
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return DecodeMessage(v, sub);
    }
  }
  return Ok();
}

// Fields are set as they are met, so an error leaves those before it in m.
Result<void> DecodeMessage(const json& j, Message* m) {
  if (!j.is_object()) {
    return Fail(faultset::Errorf("json: cannot unmarshal {} into {}", j.type_name(),
                                 m->GetDescriptor()->full_name()));
  }
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The lookup uses the schema name and is case-sensitive; a lower-camel-case key is skipped
    // like any unknown one.
    const FieldDescriptor* f = d->FindFieldByName(it.key());
    if (f == nullptr) continue;
    const json& v = it.value();
    if (f->is_map()) {
      if (v.is_null()) continue;
      if (!v.is_object()) return Fail(TypeError(f, v));
      const FieldDescriptor* kf = f->message_type()->map_key();
      const FieldDescriptor* vf = f->message_type()->map_value();
      for (auto e = v.begin(); e != v.end(); ++e) {
        // Reflection shows a map as a list of entry messages, so key and value are set as the
        // entry's two fields. With a null value the entry is still there, holding the default.
        Message* entry = r->AddMessage(m, f);
        json key = e.key();
        // Undoes the key text of EncodeMessage: "5" is parsed to the number 5 before the type
        // check. String keys skip this, or a key "5" would be refused as a number.
        if (kf->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
          key = jsontext::ParseOrDiscard<json>(e.key());
          if (key.is_discarded()) return Fail(TypeError(f, json(e.key())));
        }
        HB_CHECK(DecodeValue(key, entry, kf));
        HB_CHECK(DecodeValue(e.value(), entry, vf));
      }
    } else if (f->is_repeated()) {
      if (v.is_null()) continue;
      if (!v.is_array()) return Fail(TypeError(f, v));
      for (const json& x : v) HB_CHECK(DecodeValue(x, m, f));
    } else {
      HB_CHECK(DecodeValue(v, m, f));
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> MarshalNativeJSON(const Message& m) {
  // The JSON library reports trouble by throwing; callers expect a Result, so nothing may escape
  // from here.
  try {
    // A string field may hold bytes that are not UTF-8 (a path from a
    // configuration file); they are written as U+FFFD, as the system's JSON
    // encoder does, instead of failing the whole document.
    return jsontext::Dump(EncodeMessage(m), -1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("json: {}", e.what()));
  }
}

Result<void> UnmarshalNativeJSON(std::string_view data, Message* m) {
  // Clearing before the parse means that invalid JSON leaves m empty rather than with its old
  // content.
  m->Clear();
  json j = jsontext::ParseOrDiscard<json>(data);
  if (j.is_discarded()) {
    return Fail(Error::New("invalid character in JSON input", faultset::Kind::kInvalidArgument));
  }
  try {
    return DecodeMessage(j, m);
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("json: {}", e.what()));
  }
}

std::string EnumString(const google::protobuf::EnumDescriptor* e, int number) {
  // Where several names share a number, the library returns the one defined first.
  if (const auto* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

}  // namespace hullbay::types
