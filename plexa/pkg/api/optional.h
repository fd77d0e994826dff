// Optional values and the removal mark.
//
// A setting that must tell "not given" from "zero" is a wrapper message
// (OptionalString, OptionalInt64, ...): an absent wrapper leaves the
// setting alone, a present one sets its value, zero included.
//
// Constructors build a wrapper from a plain value, from a pointer to one
// (the "reference" kind) or from another wrapper. Each accepts exactly its
// kinds as C++ types, and gives nullptr for any other type, for a null
// pointer and for an absent wrapper; the result never shares storage with
// the argument.
//
//   String(std::string("x"))      -> OptionalString "x"
//   Int(int64_t{5})               -> OptionalInt 5
//   Int(5)  Int(5LL)              -> nullptr: int, and long long (64 bits wide
//                                    but a distinct type), are not Int's kinds
//   Int64(~uint64_t{0})           -> OptionalInt64 -1 (bits taken as they are)
//
// Kinds:
//   String          std::string, std::string_view, a string literal or
//                   const char* (not null); a pointer to std::string;
//                   OptionalString (pointer or reference)
//   RepeatedString  std::vector<std::string>, a RepeatedPtrField of
//                   strings; a pointer to either; OptionalRepeatedString
//   Int             int64_t; a pointer to int64_t; OptionalInt
//   Int64, UInt64   int64_t, long long, uint64_t, unsigned long long; a
//                   pointer to any of them; OptionalInt64 for Int64,
//                   OptionalUInt64 for UInt64
//   Bool            bool; a pointer to bool; OptionalBool
// OptionalInt32, OptionalUInt32 and OptionalFileMode have no constructor:
// set their value directly.
//
// Get reads a possibly absent wrapper back as a std::optional holding a
// copy of the value.
//
// The removal mark is one leading "-" on the text that names an element
// (annotation key, environment key, sysctl or net-device name, mount
// destination, device path, namespace type): a marked element in an
// adjustment asks for the removal of the element named by the rest.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::api {

namespace optional_detail {

template <typename T, typename... Us>
inline constexpr bool kOneOf = (std::is_same_v<T, Us> || ...);

template <typename W, typename V>
std::unique_ptr<W> Make(V v) {
  auto w = std::make_unique<W>();
  w->set_value(std::move(v));
  return w;
}

// The wrapper W made from `a`, whose (decayed) type is T, when T is the
// wrapper itself or a pointer to one; nullptr for an absent one.
template <typename W, typename T, typename A>
std::unique_ptr<W> FromWrapper(const A& a) {
  if constexpr (std::is_same_v<T, W>) {
    return std::make_unique<W>(a);
  } else {
    if (a == nullptr) return nullptr;
    return std::make_unique<W>(*a);
  }
}

template <typename T, typename W>
inline constexpr bool kIsWrapper = kOneOf<T, W, W*, const W*>;

// The wrapper W made from `a`: by `make` from a value of W's kinds (kValue)
// or from the value a pointer to one points at (kRef; a null pointer gives
// nullptr), copied from a wrapper W or a pointer to one; nullptr for any
// other type.
template <typename W, bool kValue, bool kRef, typename A, typename Make>
std::unique_ptr<W> Construct(const A& a, Make make) {
  using T = std::decay_t<A>;
  if constexpr (kValue) {
    return make(a);
  } else if constexpr (kRef) {
    if (a == nullptr) return nullptr;
    return make(*a);
  } else if constexpr (kIsWrapper<T, W>) {
    return FromWrapper<W, T>(a);
  } else {
    return nullptr;
  }
}

template <typename T>
inline constexpr bool kInt64Kind = kOneOf<T, long, long long, unsigned long, unsigned long long>;
template <typename T>
inline constexpr bool kInt64Ref = kOneOf<T, long*, const long*, long long*, const long long*, unsigned long*,
                                         const unsigned long*, unsigned long long*, const unsigned long long*>;
static_assert(sizeof(long) == 8, "the 64-bit integer kinds assume LP64");

}  // namespace optional_detail

template <typename A>
std::unique_ptr<v1alpha1::OptionalString> String(const A& a) {
  using T = std::decay_t<A>;
  using W = v1alpha1::OptionalString;
  namespace d = optional_detail;
  if constexpr (d::kOneOf<T, const char*, char*> && !std::is_array_v<A>) {
    if (a == nullptr) return nullptr;
    return d::Make<W>(std::string(a));
  } else {
    return d::Construct<W, d::kOneOf<T, std::string, std::string_view> || std::is_array_v<A>,
                        d::kOneOf<T, std::string*, const std::string*>>(
        a, [](const auto& v) { return d::Make<W>(std::string(v)); });
  }
}

template <typename A>
std::unique_ptr<v1alpha1::OptionalRepeatedString> RepeatedString(const A& a) {
  using T = std::decay_t<A>;
  using W = v1alpha1::OptionalRepeatedString;
  using Field = google::protobuf::RepeatedPtrField<std::string>;
  namespace d = optional_detail;
  return d::Construct<W, d::kOneOf<T, std::vector<std::string>, Field>,
                      d::kOneOf<T, std::vector<std::string>*, const std::vector<std::string>*, Field*, const Field*>>(
      a, [](const auto& list) {
        auto w = std::make_unique<W>();
        w->mutable_value()->Reserve(static_cast<int>(list.size()));
        for (const auto& s : list) w->add_value(s);
        return w;
      });
}

template <typename A>
std::unique_ptr<v1alpha1::OptionalInt> Int(const A& a) {
  using T = std::decay_t<A>;
  using W = v1alpha1::OptionalInt;
  namespace d = optional_detail;
  return d::Construct<W, std::is_same_v<T, int64_t>, d::kOneOf<T, int64_t*, const int64_t*>>(
      a, [](int64_t v) { return d::Make<W>(v); });
}

template <typename A>
std::unique_ptr<v1alpha1::OptionalInt64> Int64(const A& a) {
  using T = std::decay_t<A>;
  using W = v1alpha1::OptionalInt64;
  namespace d = optional_detail;
  return d::Construct<W, d::kInt64Kind<T>, d::kInt64Ref<T>>(
      a, [](auto v) { return d::Make<W>(static_cast<int64_t>(v)); });
}

template <typename A>
std::unique_ptr<v1alpha1::OptionalUInt64> UInt64(const A& a) {
  using T = std::decay_t<A>;
  using W = v1alpha1::OptionalUInt64;
  namespace d = optional_detail;
  return d::Construct<W, d::kInt64Kind<T>, d::kInt64Ref<T>>(
      a, [](auto v) { return d::Make<W>(static_cast<uint64_t>(v)); });
}

template <typename A>
std::unique_ptr<v1alpha1::OptionalBool> Bool(const A& a) {
  using T = std::decay_t<A>;
  using W = v1alpha1::OptionalBool;
  namespace d = optional_detail;
  return d::Construct<W, std::is_same_v<T, bool>, d::kOneOf<T, bool*, const bool*>>(
      a, [](bool v) { return d::Make<W>(v); });
}

// The value of a possibly absent wrapper, copied; nullopt when absent.
std::optional<std::string> Get(const v1alpha1::OptionalString* w);
std::optional<std::vector<std::string>> Get(const v1alpha1::OptionalRepeatedString* w);
std::optional<int64_t> Get(const v1alpha1::OptionalInt* w);
std::optional<int32_t> Get(const v1alpha1::OptionalInt32* w);
std::optional<uint32_t> Get(const v1alpha1::OptionalUInt32* w);
std::optional<int64_t> Get(const v1alpha1::OptionalInt64* w);
std::optional<uint64_t> Get(const v1alpha1::OptionalUInt64* w);
std::optional<bool> Get(const v1alpha1::OptionalBool* w);
// A file mode: the same 32 bits.
std::optional<uint32_t> Get(const v1alpha1::OptionalFileMode* w);

// (name, marked): the text without its one leading "-" and true, or the
// text unchanged and false ("" gives "" and false; "--x" gives "-x" and
// true).
std::pair<std::string, bool> IsMarkedForRemoval(std::string_view text);
// The same test on a record's identifying field.
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::KeyValue& kv);           // key
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::Mount& m);               // destination
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::LinuxDevice& d);         // path
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::LinuxNamespace& n);      // type
// "-" followed by the text, whatever it holds ("-x" gives "--x").
std::string MarkForRemoval(std::string_view text);

}  // namespace hullbay::plexa::api
