// The one-shot SHA-256 of the low-level interface, which OpenSSL 3 marks
// deprecated in favour of EVP; EVP is what this program must not link here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "pkg/digest/digest.h"

namespace hullbay::digest {

std::string SHA256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(sum, &c);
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
