// utils: small parsers and size helpers shared by the verity library: hash
// and salt text, UUIDs, device sizes and overflow-safe arithmetic.
//
// Thread-safety: plain functions without state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"

namespace hullbay::verity::utils {

// A binary UUID; all zero means "none".
using UUID = std::array<uint8_t, 16>;

// Parses the standard text forms of a UUID: 36 characters with dashes,
// the same prefixed by "urn:uuid:" or wrapped in braces, and 32 bare hex
// digits. Either case. Errors: "invalid UUID length: N",
// "invalid urn prefix: ...", "invalid UUID format".
Result<UUID> ParseUUID(std::string_view text);
// The canonical 36-character lower-case form.
std::string FormatUUID(const UUID& u);
// A random (version 4, variant 10) UUID from the system's secure random
// source.
Result<UUID> NewRandomUUID();
bool IsZeroUUID(const UUID& u);
// The name-based (version 5, SHA-1, variant 10) UUID of `name` in the
// namespace `ns`: the same inputs always give the same UUID.
UUID NewSHA1UUID(const UUID& ns, std::string_view name);
// The URL namespace of name-based UUIDs, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUID kNamespaceURL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Lower-case hex of bytes, and its reverse (either case). Decoding errors
// read "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'".
std::string HexEncode(const uint8_t* data, size_t n);
inline std::string HexEncode(const std::vector<uint8_t>& v) { return HexEncode(v.data(), v.size()); }
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// Digest size of "sha1", "sha256" or "sha512" (trimmed, any case); -1 for
// any other name.
int SelectHashSize(std::string_view name);
// "invalid root hash size: got %d bytes, expected %d bytes for %s".
Result<void> ValidateRootHashSize(const std::vector<uint8_t>& root, std::string_view name);
// Trimmed hex; "root hash is required" or "invalid root hex: %w".
Result<std::vector<uint8_t>> ParseRootHash(std::string_view text);
// Empty text or "-" is no salt. Errors: "invalid salt hex: %w",
// "salt too large: %d > %d".
Result<std::vector<uint8_t>> ParseSaltHex(std::string_view text, size_t max_size);

struct SaltValue {
  std::vector<uint8_t> salt;
  uint16_t size = 0;
};
Result<SaltValue> ApplySalt(std::string_view text, size_t max_size);

// Non-empty text is parsed ("invalid UUID format: %w"); empty text gives the
// zero UUID unless `generate` is set and `no_superblock` is not, in which case
// `generator` supplies the text ("failed to generate UUID: %w",
// "invalid generated UUID: %w").
Result<UUID> ApplyUUID(std::string_view text, bool generate, bool no_superblock,
                       const std::function<Result<std::string>()>& generator);

// Size in bytes of a block device (BLKGETSIZE64), regular file or character
// device. Errors pass unchanged (path errors naming the operation).
Result<uint64_t> GetBlockOrFileSize(const std::string& path);

// Rounds up to a multiple of `align`; an alignment of 0 leaves the value.
uint64_t AlignUp(uint64_t value, uint64_t align);
// True when a * b does not fit in 64 bits.
bool Uint64MultOverflow(uint64_t a, uint64_t b);
// The largest offset a file or device can have (off_t is signed).
inline constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Trims ASCII white space.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);

// Prints a notice on standard error in the plain logger's form
// ("YYYY/MM/DD hh:mm:ss text\n"), outside the structured log.
void StderrLog(std::string_view text);

}  // namespace hullbay::verity::utils
