/*
 * Parses, checks and builds "algorithm:encoded" texts, and computes them by streaming bytes
 * through OpenSSL's EVP functions. MdOf alone decides which algorithms exist, so validation and
 * hashing agree on them. Bad text is reported as an error Result, whereas a failure while hashing
 * aborts the process. The one-shot FromBytes functions go through a Digester like any streaming
 * caller.
 */
#include "pkg/digest/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace hullbay::digest {

// Each sentinel is a function-local static, created on first use, so static initialisers in other
// files can use it too.
const Error& ErrDigestInvalidFormat() {
  static const Error e = Error::New("invalid checksum digest format");
  return e;
}
const Error& ErrDigestInvalidLength() {
  static const Error e = Error::New("invalid checksum digest length");
  return e;
}
const Error& ErrDigestUnsupported() {
  static const Error e = Error::New("unsupported digest algorithm");
  return e;
}

namespace {

// The hash behind an algorithm name, or null. EVP_sha256() and friends
// return static tables, so the lookup is cheap and needs no caching.
const EVP_MD* MdOf(std::string_view name) {
  // Names match exactly, in lower case: "SHA256" gives null and so counts as unsupported.
  if (name == "sha256") return EVP_sha256();
  if (name == "sha384") return EVP_sha384();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9]+([.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+
bool LooksLikeDigest(std::string_view s) {
  size_t i = 0;
  // Consumes one run of [a-z0-9] from the shared position i and fails on an empty run. So
  // "sha256+b64:x" passes, while "sha256+:x" and "a..b:x" do not.
  auto component = [&] {
    size_t start = i;
    while (i < s.size() && IsLowerAlnum(s[i])) ++i;
    return i > start;
  };
  if (!component()) return false;
  while (i < s.size() && (s[i] == '.' || s[i] == '+' || s[i] == '_' || s[i] == '-')) {
    ++i;
    if (!component()) return false;
  }
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool ok = IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool Algorithm::Available() const { return MdOf(name_) != nullptr; }

size_t Algorithm::EncodedSize() const {
  const EVP_MD* md = MdOf(name_);
  // Two hexadecimal digits per byte: the 32 bytes of sha256 give 64.
  return md ? static_cast<size_t>(EVP_MD_get_size(md)) * 2 : 0;
}

Result<void> Algorithm::Validate(std::string_view encoded) const {
  size_t want = EncodedSize();
  if (want == 0) return Fail(ErrDigestUnsupported());
  // Length comes before alphabet, so 63 uppercase letters under sha256 are a length error, and 64
  // of them a format error.
  if (encoded.size() != want) return Fail(ErrDigestInvalidLength());
  for (char c : encoded) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail(ErrDigestInvalidFormat());
  }
  return Ok();
}

// The qualified digest::Digester is needed because inside the class the plain name means this
// method.
digest::Digester Algorithm::Digester() const { return digest::Digester(*this); }

Digest Algorithm::FromBytes(std::string_view data) const {
  digest::Digester d(*this);
  d.Write(data);
  return d.Digest();
}

Digest Algorithm::FromEncoded(std::string_view encoded) const {
  return Digest::NewDigestFromEncoded(*this, encoded);
}

Digest Digest::NewDigestFromEncoded(const digest::Algorithm& alg, std::string_view encoded) {
  std::string s;
  s.reserve(alg.String().size() + 1 + encoded.size());
  s.append(alg.String()).push_back(':');
  s.append(encoded);
  return Digest(std::move(s));
}

Result<Digest> Digest::Parse(std::string_view s) {
  Digest d{std::string(s)};
  HB_CHECK(d.Validate());
  return d;
}

Result<void> Digest::Validate() const {
  size_t i = s_.find(':');
  // Refuses "sha256", ":abc" and "sha256:". Only the first colon splits, so a later one stays in
  // the encoded part and fails there.
  if (i == std::string::npos || i == 0 || i + 1 == s_.size()) return Fail(ErrDigestInvalidFormat());
  digest::Algorithm alg(std::string_view(s_).substr(0, i));
  if (!alg.Available()) {
    // "md5:abc" is well formed and so unsupported; "MD5:abc" breaks the grammar and is an invalid
    // format.
    if (!LooksLikeDigest(s_)) return Fail(ErrDigestInvalidFormat());
    return Fail(ErrDigestUnsupported());
  }
  return alg.Validate(std::string_view(s_).substr(i + 1));
}

digest::Algorithm Digest::Algorithm() const {
  size_t i = s_.find(':');
  return digest::Algorithm(i == std::string::npos ? std::string_view(s_) : std::string_view(s_).substr(0, i));
}

// The view points into s_, so it must not outlive this Digest or a change to it.
std::string_view Digest::Encoded() const {
  size_t i = s_.find(':');
  if (i == std::string::npos) return {};
  return std::string_view(s_).substr(i + 1);
}

struct Digester::Impl {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
  // Only the context is owned; md points to OpenSSL's static table and is kept for Reset. Freeing
  // a null context does nothing.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digester::Digester(const digest::Algorithm& alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
  impl_->md = MdOf(alg.String());
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->md == nullptr || impl_->ctx == nullptr ||
      EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) {
    std::fprintf(stderr, "digest: cannot hash with algorithm %s\n", alg.String().c_str());
    std::abort();
  }
}

// Defaulted here, where Impl is complete, since unique_ptr needs its destructor. A moved-from
// Digester has a null impl_ and may only be assigned to or destroyed.
Digester::Digester(Digester&&) noexcept = default;
Digester& Digester::operator=(Digester&&) noexcept = default;
Digester::~Digester() = default;

void Digester::Write(std::string_view data) {
  // An empty view may hold a null pointer, which thus never reaches OpenSSL.
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    std::fprintf(stderr, "digest: hash update failed\n");
    std::abort();
  }
}

Digest Digester::Digest() const {
  // Finishing a copy keeps the running state open for further writes.
  EVP_MD_CTX* tmp = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (tmp == nullptr || EVP_MD_CTX_copy_ex(tmp, impl_->ctx) != 1 ||
      EVP_DigestFinal_ex(tmp, out, &len) != 1) {
    std::fprintf(stderr, "digest: hash finish failed\n");
    std::abort();
  }
  EVP_MD_CTX_free(tmp);
  std::string s;
  s.reserve(alg_.String().size() + 1 + len * 2);
  s.append(alg_.String()).push_back(':');
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x2c becomes "2c".
    s.push_back(kHex[out[i] >> 4]);
    s.push_back(kHex[out[i] & 0xf]);
  }
  return digest::Digest(std::move(s));
}

void Digester::Reset() {
  // Initialising again with the same md drops the running state but reuses the allocated context.
  if (EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) {
    std::fprintf(stderr, "digest: hash reset failed\n");
    std::abort();
  }
}

Digest FromBytes(std::string_view data) { return Canonical().FromBytes(data); }

}  // namespace hullbay::digest
