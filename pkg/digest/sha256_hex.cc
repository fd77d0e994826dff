// The one-shot SHA-256 of the low-level interface, which OpenSSL 3 marks
// deprecated in favour of EVP; EVP is what this program must not link here.
// The deprecation is silenced around the calls rather than with
// OPENSSL_SUPPRESS_DEPRECATED: in a unity batch another file includes the
// OpenSSL headers first, and the define would come too late.
#include <openssl/sha.h>

#include "pkg/digest/digest.h"

namespace hullbay::digest {

std::string SHA256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_CTX c;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(sum, &c);
#pragma GCC diagnostic pop
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof sum);
  for (unsigned char b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace hullbay::digest
