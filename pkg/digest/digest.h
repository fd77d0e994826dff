// digest: content addresses ("algorithm:encoded") and the streaming hashes
// that produce them.
//
// A Digest names a blob by the hash of its bytes: "sha256:" followed by 64
// lowercase hexadecimal digits, or the same with sha384 (96 digits) or
// sha512 (128 digits). sha256 is the canonical algorithm: whatever hashes
// content without being told otherwise uses it.
//
//   digest::Digest d = digest::FromBytes("hello");       // sha256:2cf2...
//   HB_CHECK(d.Validate());
//   auto dg = digest::Canonical().Digester();
//   dg.Write(chunk); ... dg.Digest();
//
// A Digest is a plain text value; nothing checks it on construction, so a
// digest from outside must be validated (Parse or Validate) before its
// parts are used to build paths. Validation fails with one of the three
// sentinels below (compare with faultset::Is); they carry no error kind, so
// callers wrap them with the kind their operation needs.
//
// Thread-safety: Digest and Algorithm are values. A Digester is used by one
// thread at a time.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "faultset/error.h"

namespace hullbay::digest {

// "invalid checksum digest format"
const Error& ErrDigestInvalidFormat();
// "invalid checksum digest length"
const Error& ErrDigestInvalidLength();
// "unsupported digest algorithm"
const Error& ErrDigestUnsupported();

class Digest;
class Digester;

// The name of a hash function as it appears before the colon of a digest.
class Algorithm {
 public:
  Algorithm() = default;
  explicit Algorithm(std::string_view name) : name_(name) {}

  const std::string& String() const { return name_; }
  bool empty() const { return name_.empty(); }
  // True for sha256, sha384 and sha512 when the hash library offers them.
  bool Available() const;
  // Length of the hexadecimal encoding (64, 96, 128); 0 when not available.
  size_t EncodedSize() const;
  // Checks an encoded part for this algorithm: length, then lowercase hex.
  // An unavailable algorithm gives ErrDigestUnsupported().
  Result<void> Validate(std::string_view encoded) const;
  // A fresh streaming hash. Must only be called on an available algorithm
  // (programming error otherwise: aborts).
  digest::Digester Digester() const;
  // The digest of the bytes.
  digest::Digest FromBytes(std::string_view data) const;
  // The digest built from an encoded part, not validated.
  digest::Digest FromEncoded(std::string_view encoded) const;

  bool operator==(const Algorithm&) const = default;
  std::strong_ordering operator<=>(const Algorithm& o) const { return name_ <=> o.name_; }

 private:
  std::string name_;
};

inline const Algorithm kSHA256{"sha256"};
inline const Algorithm kSHA384{"sha384"};
inline const Algorithm kSHA512{"sha512"};
// The algorithm used when none is asked for.
inline const Algorithm& Canonical() { return kSHA256; }

class Digest {
 public:
  Digest() = default;
  // Takes the text as is; see Validate.
  explicit Digest(std::string s) : s_(std::move(s)) {}
  static Digest NewDigestFromEncoded(const digest::Algorithm& alg, std::string_view encoded);

  // Validates the text (Validate) and returns it as a Digest.
  static Result<Digest> Parse(std::string_view s);

  // The format rules, in this order: a non-empty algorithm, ":" and a
  // non-empty encoded part (else invalid format); an unavailable algorithm is
  // unsupported when the text otherwise looks like a digest
  // ([a-z0-9]+([.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+) and invalid format when it
  // does not; then the algorithm's length (invalid length) and alphabet
  // (invalid format).
  Result<void> Validate() const;

  // The part before the first colon (the whole text without a colon).
  digest::Algorithm Algorithm() const;
  // The part after the first colon (empty without a colon).
  std::string_view Encoded() const;
  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }

  bool operator==(const Digest&) const = default;
  std::strong_ordering operator<=>(const Digest& o) const { return s_ <=> o.s_; }

 private:
  std::string s_;
};

// A running hash. Digest() may be asked at any point and does not end the
// stream: writing may go on afterwards.
class Digester {
 public:
  explicit Digester(const digest::Algorithm& alg);
  Digester(Digester&&) noexcept;
  Digester& operator=(Digester&&) noexcept;
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  ~Digester();

  void Write(std::string_view data);
  // The digest of everything written since construction or the last Reset.
  digest::Digest Digest() const;
  // Forgets everything written.
  void Reset();
  const digest::Algorithm& Algorithm() const { return alg_; }

 private:
  struct Impl;
  digest::Algorithm alg_;
  std::unique_ptr<Impl> impl_;
};

// The canonical (sha256) digest of the bytes.
Digest FromBytes(std::string_view data);
inline Digest FromString(std::string_view data) { return FromBytes(data); }

// FromBytes(data).Encoded(), computed without OpenSSL's EVP layer, whose
// algorithm fetching pulls every provider into a statically linked program
// (3 MB of the shim). For small programs that hash a name or two; it lives
// in its own file so that linking it links nothing else of this library.
std::string SHA256Hex(std::string_view data);

}  // namespace hullbay::digest

// Formats as the text. Written against fmt/core.h alone (like Error's
// formatter) so that this header does not pull in fmt/format.h.
template <>
struct fmt::formatter<hullbay::digest::Digest> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const hullbay::digest::Digest& d, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : d.String()) *out++ = c;
    return out;
  }
};
template <>
struct fmt::formatter<hullbay::digest::Algorithm> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const hullbay::digest::Algorithm& a, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : a.String()) *out++ = c;
    return out;
  }
};

template <>
struct std::hash<hullbay::digest::Digest> {
  size_t operator()(const hullbay::digest::Digest& d) const noexcept {
    return std::hash<std::string>()(d.String());
  }
};
