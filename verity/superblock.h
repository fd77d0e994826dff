// superblock: the 512-byte verity superblock that precedes the hash levels
// on a formatted device, and the parameter record that describes a verity
// device, with the checks that bind the two.
//
// The superblock is encoded field by field, little-endian, never by
// casting a struct, so its bytes do not depend on the compiler's layout.
//
// Thread-safety: value types; plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "verity/utils/utils.h"

namespace hullbay::verity {

inline constexpr size_t kSuperblockSize = 512;
inline constexpr size_t kMaxSaltSize = 256;
inline constexpr size_t kMaxDigestSize = 1024;
inline constexpr uint32_t kMaxLevels = 63;

struct Superblock {
  uint8_t Signature[8] = {};
  uint32_t Version = 0;
  uint32_t HashType = 0;
  utils::UUID UUID{};
  uint8_t Algorithm[32] = {};
  uint32_t DataBlockSize = 0;
  uint32_t HashBlockSize = 0;
  uint64_t DataBlocks = 0;
  uint16_t SaltSize = 0;
  uint8_t Salt[256] = {};

  // The 512 bytes.
  std::vector<uint8_t> Serialize() const;
  // "verity: superblock missing UUID" for an all-zero UUID.
  Result<std::string> UUIDString() const;
  // "verity: invalid UUID %q: %w".
  Result<void> SetUUIDFromString(std::string_view text);
  // The algorithm with trailing zero bytes removed, lower-cased.
  std::string AlgorithmString() const;
};

// Signature "verity", version 1, everything else zero.
Superblock DefaultSuperblock();

// "verity: invalid superblock signature".
const Error& ErrInvalidSignature();
// "verity: unsupported superblock version" (wrapped with the version).
const Error& ErrUnsupportedVersion();

// Decodes 512 bytes and runs the signature and version checks.
Result<Superblock> DeserializeSuperblock(const uint8_t* data, size_t n);
// Positioned read of a superblock from `fd` at `offset` (a multiple of 512).
Result<Superblock> ReadSuperblock(int fd, uint64_t offset);
// Positioned write of the superblock to `fd` at `offset`.
Result<void> WriteSuperblock(int fd, const Superblock& sb, uint64_t offset);

// The parameters of a verity device. Callers fill what they know; Create and
// InitParams complete the rest.
struct Params {
  std::string HashName;
  uint32_t DataBlockSize = 0;
  uint32_t HashBlockSize = 0;
  uint64_t DataBlocks = 0;
  uint32_t HashType = 0;
  std::vector<uint8_t> Salt;
  uint16_t SaltSize = 0;
  // Byte offset of the hash levels on the hash device. With data and hash in
  // one file and a superblock, callers give the superblock's offset here and
  // Create/InitParams move it one hash block further.
  uint64_t HashAreaOffset = 0;
  bool NoSuperblock = false;
  utils::UUID UUID{};
};

// Multiple of 512, power of two, 512 to 512 KiB.
bool IsBlockSizeValid(uint32_t size);
// True for "sha1", "sha256" and "sha512" (trimmed, any case).
bool IsHashAlgorithmSupported(std::string_view name);

Result<Superblock> BuildSuperblockFromParams(const Params* p);
Result<void> AdoptParamsFromSuperblock(Params* p, const Superblock* sb, uint64_t sb_offset);
Result<void> ValidateParams(const Params* p, uint32_t digest_size);

}  // namespace hullbay::verity
