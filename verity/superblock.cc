/*
 * Converts a verity superblock to and from its 512-byte stored form, reads and writes it through a
 * file descriptor, and reconciles it with a Params record. Outbound, BuildSuperblockFromParams
 * checks the parameters and fills a Superblock, which WriteSuperblock serialises and stores.
 * Inbound, ReadSuperblock fetches and decodes the bytes, and AdoptParamsFromSuperblock completes
 * the caller's Params from the result or rejects a mismatch. ValidateParams separately checks a
 * completed Params, with or without a superblock.
 */
#include "verity/superblock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"
#include "verity/utils/utils.h"

namespace hullbay::verity {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;
namespace {

constexpr uint8_t kSignature[8] = {'v', 'e', 'r', 'i', 't', 'y', 0, 0};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Puts the lowest byte first whatever the host's byte order: 4096 (0x1000) becomes 00 10 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The signature goes first, since a version number means nothing in a block that is not a
// superblock.
Result<void> ValidateBasic(const Superblock& sb) {
  if (std::memcmp(sb.Signature, kSignature, 8) != 0) return Fail(ErrInvalidSignature());
  if (sb.Version != 1) return Fail(ErrUnsupportedVersion().WithMessage(fmt::format("verity: unsupported superblock version: {}", sb.Version)));
  return Ok();
}

// Runs before the offset is cast to the signed off_t. The largest value that passes is 2^63 - 512,
// so adding up to 511 bytes of read progress still fits.
Result<void> CheckOffset(uint64_t offset) {
  if (offset % kSuperblockSize != 0)
    return Fail(Errorf("verity: superblock offset {} is not {}-byte aligned", offset, kSuperblockSize));
  if (offset > utils::kMaxInt64) return Fail(Errorf("verity: superblock offset overflows int64: {}", offset));
  return Ok();
}

}  // namespace

const Error& ErrInvalidSignature() {
  static const Error e = Error::New("verity: invalid superblock signature");
  return e;
}
const Error& ErrUnsupportedVersion() {
  static const Error e = Error::New("verity: unsupported superblock version");
  return e;
}

Superblock DefaultSuperblock() {
  Superblock sb;
  std::memcpy(sb.Signature, kSignature, 8);
  sb.Version = 1;
  return sb;
}

// The buffer starts zeroed, so the gaps at bytes 82 to 87 and 344 to 511 stay zero. The offsets
// must match those in DeserializeSuperblock, or stored superblocks are misread.
std::vector<uint8_t> Superblock::Serialize() const {
  std::vector<uint8_t> out(kSuperblockSize, 0);
  uint8_t* p = out.data();
  std::memcpy(p, Signature, 8);
  Put32(p + 8, Version);
  Put32(p + 12, HashType);
  std::memcpy(p + 16, UUID.data(), 16);
  std::memcpy(p + 32, Algorithm, 32);
  Put32(p + 64, DataBlockSize);
  Put32(p + 68, HashBlockSize);
  Put64(p + 72, DataBlocks);
  Put16(p + 80, SaltSize);
  std::memcpy(p + 88, Salt, 256);
  return out;
}

Result<std::string> Superblock::UUIDString() const {
  if (utils::IsZeroUUID(UUID)) return Fail(Error::New("verity: superblock missing UUID"));
  return utils::FormatUUID(UUID);
}

// UUID is assigned only after parsing succeeds, so bad text leaves the old value. The error quotes
// the untrimmed text.
Result<void> Superblock::SetUUIDFromString(std::string_view text) {
  auto u = utils::ParseUUID(utils::TrimSpace(text));
  if (!u) return Fail(Wrapf(u.error(), "verity: invalid UUID {}", gofmt::Quote(text)));
  UUID = *u;
  return Ok();
}

// Scans back from the end instead of looking for a terminator, so a name that fills all 32 bytes
// stays within the array.
std::string Superblock::AlgorithmString() const {
  size_t n = sizeof Algorithm;
  while (n > 0 && Algorithm[n - 1] == 0) --n;
  return utils::ToLower(std::string_view(reinterpret_cast<const char*>(Algorithm), n));
}

// Input longer than 512 bytes is accepted and the rest ignored. SaltSize is not range-checked
// here, so it must be bounded before it serves as a length into Salt. A zero UUID also passes;
// ReadSuperblock is the one that rejects it.
Result<Superblock> DeserializeSuperblock(const uint8_t* p, size_t n) {
  if (n < kSuperblockSize) return Fail(Errorf("verity: data too short for superblock ({} bytes)", n));
  Superblock sb;
  std::memcpy(sb.Signature, p, 8);
  sb.Version = Get32(p + 8);
  sb.HashType = Get32(p + 12);
  std::memcpy(sb.UUID.data(), p + 16, 16);
  std::memcpy(sb.Algorithm, p + 32, 32);
  sb.DataBlockSize = Get32(p + 64);
  sb.HashBlockSize = Get32(p + 68);
  sb.DataBlocks = Get64(p + 72);
  sb.SaltSize = Get16(p + 80);
  std::memcpy(sb.Salt, p + 88, 256);
  HB_CHECK(ValidateBasic(sb));
  return sb;
}

Result<Superblock> ReadSuperblock(int fd, uint64_t offset) {
  HB_CHECK(CheckOffset(offset));
  uint8_t buf[kSuperblockSize];
  size_t got = 0;
  // pread may return less than asked, so the loop resumes at offset + got: after 200 bytes it asks
  // for 312 more. End of file leaves the loop for the short-read error.
  while (got < sizeof buf) {
    ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(Error::SyscallError("pread", errno), "verity: read superblock failed"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof buf) return Fail(Errorf("verity: short read for superblock: got {} bytes", got));
  auto sb = HB_TRY(DeserializeSuperblock(buf, sizeof buf));
  if (utils::IsZeroUUID(sb.UUID)) return Fail(Error::New("verity: superblock missing UUID"));
  return sb;
}

Result<void> WriteSuperblock(int fd, const Superblock& sb, uint64_t offset) {
  HB_CHECK(CheckOffset(offset));
  std::vector<uint8_t> bytes = sb.Serialize();
  if (bytes.size() != kSuperblockSize)
    return Fail(Errorf("verity: serialized superblock has unexpected length {}", bytes.size()));
  ssize_t n;
  // Only an interrupted call that wrote nothing is retried. A partial write is reported as an
  // error, with its bytes already in the file.
  do {
    n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Wrap(Error::SyscallError("pwrite", errno), "verity: write superblock failed"));
  if (static_cast<size_t>(n) != bytes.size())
    return Fail(Errorf("verity: short write for superblock: wrote {} bytes", n));
  return Ok();
}

bool IsBlockSizeValid(uint32_t size) {
  // The last test admits powers of two: 1536 & 1535 is 1024, so 1536 fails. Zero would pass it,
  // which is why the lower bound matters.
  return size % 512 == 0 && size >= 512 && size <= 524288 && (size & (size - 1)) == 0;
}

bool IsHashAlgorithmSupported(std::string_view name) { return utils::SelectHashSize(name) > 0; }

Result<Superblock> BuildSuperblockFromParams(const Params* p) {
  if (p == nullptr) return Fail(Error::New("verity: nil params provided"));
  if (!IsBlockSizeValid(p->DataBlockSize) || !IsBlockSizeValid(p->HashBlockSize))
    return Fail(Errorf("verity: invalid block sizes: data {} hash {}", p->DataBlockSize, p->HashBlockSize));
  if (p->HashType > 1) return Fail(Errorf("verity: unsupported hash type {}", p->HashType));
  // Because the two sizes must be equal, the limit on SaltSize below also bounds the vector copied
  // into the 256-byte field.
  if (p->Salt.size() != p->SaltSize)
    return Fail(Errorf("verity: salt size mismatch: declared {} actual {}", p->SaltSize, p->Salt.size()));
  if (p->SaltSize > kMaxSaltSize) return Fail(Errorf("verity: salt too large: {} > {}", p->SaltSize, kMaxSaltSize));
  std::string name = utils::ToLower(utils::TrimSpace(p->HashName));
  if (name.empty()) return Fail(Error::New("verity: hash algorithm required"));
  if (!IsHashAlgorithmSupported(name)) return Fail(Errorf("verity: hash algorithm {} not supported", name));
  Superblock sb = DefaultSuperblock();
  sb.HashType = p->HashType;
  sb.DataBlockSize = p->DataBlockSize;
  sb.HashBlockSize = p->HashBlockSize;
  sb.DataBlocks = p->DataBlocks;
  sb.SaltSize = p->SaltSize;
  sb.UUID = p->UUID;
  std::memcpy(sb.Algorithm, name.data(), std::min(name.size(), sizeof sb.Algorithm));
  // An unsalted tree has an empty salt, whose null data memcpy must not see.
  if (!p->Salt.empty()) std::memcpy(sb.Salt, p->Salt.data(), std::min(p->Salt.size(), sizeof sb.Salt));
  return sb;
}

// A zero or empty field in p means unset and is filled from the superblock; a set one must agree
// with it. Filling goes on as the checks proceed, so a later mismatch returns with earlier fields
// already written.
Result<void> AdoptParamsFromSuperblock(Params* p, const Superblock* sb, uint64_t sb_offset) {
  if (p == nullptr || sb == nullptr) return Fail(Error::New("verity: nil params or superblock"));
  HB_CHECK(ValidateBasic(*sb));
  if (sb->HashType > 1) return Fail(Errorf("verity: unsupported hash type {}", sb->HashType));
  if (!IsBlockSizeValid(sb->DataBlockSize) || !IsBlockSizeValid(sb->HashBlockSize))
    return Fail(Errorf("verity: invalid block size in superblock: data {} hash {}", sb->DataBlockSize,
                       sb->HashBlockSize));
  // Must precede the salt copy below: SaltSize is the length taken from the 256-byte array, and a
  // decoded value can be as high as 65535.
  if (sb->SaltSize > kMaxSaltSize) return Fail(Errorf("verity: superblock salt too large: {}", sb->SaltSize));
  std::string algo = sb->AlgorithmString();
  if (algo.empty()) return Fail(Error::New("verity: missing hash algorithm in superblock"));
  if (p->HashName.empty()) {
    p->HashName = algo;
  } else if (utils::ToLower(p->HashName) != algo) {
    return Fail(Errorf("verity: algorithm mismatch: param {} superblock {}", p->HashName, algo));
  }
  if (!IsHashAlgorithmSupported(p->HashName))
    return Fail(Errorf("verity: hash algorithm {} not supported", p->HashName));
  if (p->DataBlockSize == 0) {
    p->DataBlockSize = sb->DataBlockSize;
  } else if (p->DataBlockSize != sb->DataBlockSize) {
    return Fail(Errorf("verity: data block size mismatch: param {} sb {}", p->DataBlockSize, sb->DataBlockSize));
  }
  if (p->HashBlockSize == 0) {
    p->HashBlockSize = sb->HashBlockSize;
  } else if (p->HashBlockSize != sb->HashBlockSize) {
    return Fail(Errorf("verity: hash block size mismatch: param {} sb {}", p->HashBlockSize, sb->HashBlockSize));
  }
  if (p->DataBlocks == 0) {
    p->DataBlocks = sb->DataBlocks;
  } else if (p->DataBlocks != sb->DataBlocks) {
    return Fail(Errorf("verity: data blocks mismatch: param {} sb {}", p->DataBlocks, sb->DataBlocks));
  }
  // An empty vector marks the salt as unset, whatever SaltSize holds. The lengths are compared
  // before memcmp, which keeps it inside both buffers.
  if (!p->Salt.empty()) {
    if (p->SaltSize != sb->SaltSize || p->Salt.size() != sb->SaltSize ||
        std::memcmp(p->Salt.data(), sb->Salt, p->Salt.size()) != 0)
      return Fail(Error::New("verity: salt mismatch"));
  } else {
    p->Salt.assign(sb->Salt, sb->Salt + sb->SaltSize);
    p->SaltSize = sb->SaltSize;
  }
  // Zero is a valid hash type and cannot stand for unset, so the superblock's value replaces the
  // caller's without a comparison.
  p->HashType = sb->HashType;
  if (utils::IsZeroUUID(p->UUID)) {
    p->UUID = sb->UUID;
  } else if (p->UUID != sb->UUID) {
    return Fail(Error::New("verity: UUID mismatch"));
  }
  p->NoSuperblock = false;
  // Needs the hash block size settled above. The superblock takes up one whole hash block: at 8192
  // with 4096-byte blocks, the levels start at 12288.
  p->HashAreaOffset = sb_offset + p->HashBlockSize;
  return Ok();
}

Result<void> ValidateParams(const Params* p, uint32_t digest_size) {
  if (p == nullptr) return Fail(Error::New("verity: nil params"));
  if (p->HashType > 1) return Fail(Errorf("verity: unsupported hash type {}", p->HashType));
  if (p->HashName.empty()) return Fail(Error::New("verity: hash algorithm required"));
  if (p->SaltSize > kMaxSaltSize)
    return Fail(Errorf("salt size {} exceeds maximum of {} bytes", p->SaltSize, kMaxSaltSize));
  if (digest_size > kMaxDigestSize)
    return Fail(Errorf("digest size {} exceeds maximum of {} bytes", digest_size, kMaxDigestSize));
  if (!IsBlockSizeValid(p->DataBlockSize)) return Fail(Errorf("invalid data block size: {}", p->DataBlockSize));
  // Must come before the alignment test below, where a zero HashBlockSize would be a division by
  // zero.
  if (!IsBlockSizeValid(p->HashBlockSize)) return Fail(Errorf("invalid hash block size: {}", p->HashBlockSize));
  if (utils::Uint64MultOverflow(p->DataBlocks, p->DataBlockSize))
    return Fail(Errorf("data device offset overflow: {} blocks * {} bytes", p->DataBlocks, p->DataBlockSize));
  // Without a superblock the hash area may start at 0. With one, the levels lie beyond it, so 0
  // means the offset was not set.
  if (p->NoSuperblock) {
    if (p->HashAreaOffset % p->HashBlockSize != 0)
      return Fail(Errorf("hash offset {} must be aligned to hash block size {}", p->HashAreaOffset,
                         p->HashBlockSize));
  } else if (p->HashAreaOffset == 0) {
    return Fail(Error::New("verity: hash area offset not initialised for superblock mode"));
  }
  // sysconf returns -1 on failure, and the warning is then skipped. A data block larger than a
  // page is only logged; validation still succeeds.
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0 && p->DataBlockSize > static_cast<uint64_t>(page))
    utils::StderrLog(fmt::format("WARNING: Kernel cannot activate device if data block size ({}) exceeds page size ({})",
                                 p->DataBlockSize, page));
  return Ok();
}

}  // namespace hullbay::verity
