/*
 * Hashes a data device block by block into levels of digests, each level covering the one below,
 * until a single block is left whose digest is the root hash. CreateOrVerifyHashTree takes the
 * layout from HashLevels and runs CreateOrVerify per level from the bottom up, then once more for
 * the root. Creating and verifying share these loops: one writes digests and zero padding, the
 * other compares them with what the hash device holds. When creating, the order matters, since the
 * input of an upper level exists only after the pass below has written it.
 */
#include "verity/merkle.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "pkg/sys/fd.h"
#include "verity/utils/utils.h"

namespace hullbay::verity {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;
namespace {

const EVP_MD* SelectMD(const std::string& name) {
  std::string n = utils::ToLower(utils::TrimSpace(name));
  if (n == "sha1") return EVP_sha1();
  if (n == "sha512") return EVP_sha512();
  return EVP_sha256();
}

// Base-2 logarithm rounded down, with 0 for both 0 and 1. A 4096-byte block has room for 204 SHA-1
// digests, which gives 7, so 128 are stored per block and level sizes can be computed with shifts.
uint32_t BitsDown(uint32_t q) {
  uint32_t i = 0;
  while ((q >> i) > 1) ++i;
  return i;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads exactly n bytes at off; a short read is an unexpected end of file.
Result<void> PreadFull(int fd, uint8_t* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      // A signal that arrives before any byte is no failure; the same range is requested again.
      if (errno == EINTR) continue;
      return Fail(Error::SyscallError("pread", errno));
    }
    if (r == 0) return Fail(Error::New(got == 0 ? "EOF" : "unexpected EOF"));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// Continues a partial write from the byte it reached. On an error the front part of the block may
// already be on the device.
Result<void> PwriteFull(int fd, const uint8_t* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::SyscallError("pwrite", errno));
    }
    done += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace

CryptHash::CryptHash(std::string hash_name, uint32_t data_block_size, uint32_t hash_block_size,
                     uint64_t data_blocks, uint32_t hash_type, std::vector<uint8_t> salt, uint64_t hash_area_offset,
                     std::string data_device, std::string hash_device, const std::vector<uint8_t>& root_hash)
    : hash_name_(std::move(hash_name)),
      data_block_size_(data_block_size),
      hash_block_size_(hash_block_size),
      data_blocks_(data_blocks),
      hash_type_(hash_type),
      salt_(std::move(salt)),
      hash_area_offset_(hash_area_offset),
      data_device_(std::move(data_device)),
      hash_device_(std::move(hash_device)) {
  const EVP_MD* md = SelectMD(hash_name_);
  // OpenSSL owns the digest object, so the pointer is kept without being freed.
  md_ = md;
  digest_size_ = static_cast<uint32_t>(EVP_MD_get_size(md));
  root_hash_.assign(digest_size_, 0);
  // No root hash yet (sizing a tree): nothing to copy, and memcpy must not
  // see the empty vector's null pointer.
  if (!root_hash.empty()) {
    std::memcpy(root_hash_.data(), root_hash.data(), std::min<size_t>(root_hash.size(), digest_size_));
  }
}

// Smallest power of two that holds a digest: 20 bytes give 32, while 32 and 64 stay as they are.
uint32_t CryptHash::DigestSizeFull() const {
  uint32_t f = 1;
  while (f < digest_size_) f <<= 1;
  return f;
}

Result<std::vector<HashTreeLevel>> CryptHash::HashLevels(uint64_t data_blocks) const {
  if (digest_size_ == 0) return Fail(Error::New("invalid digest size"));
  uint32_t bits = BitsDown(hash_block_size_ / digest_size_);
  // With room for one digest at most, a level would have as many blocks as the one below and the
  // tree would not narrow.
  if (bits == 0) return Fail(Error::New("hash block size too small for digest"));
  // The first test keeps the shift below 64, beyond which it is undefined. One data block gives no
  // level. A count of 0 wraps around in data_blocks - 1, runs to the limit and is refused by one
  // of the checks below.
  uint32_t levels = 0;
  while (bits * levels < 64 && ((data_blocks - 1) >> (bits * levels)) != 0) ++levels;
  if (levels > 63u) return Fail(Errorf("hash tree exceeds maximum levels: {}", levels));
  std::vector<HashTreeLevel> out(levels);
  // Positions count whole hash blocks, so an offset inside a block is rounded down to its start.
  uint64_t position = hash_area_offset_ / hash_block_size_;
  // Runs from the top level down, because a level's offset depends on the sizes of the levels
  // stored before it.
  for (int j = static_cast<int>(levels) - 1; j >= 0; --j) {
    out[j].offset = position * hash_block_size_;
    uint64_t shift = static_cast<uint64_t>(j + 1) * bits;
    if (shift > 63) return Fail(Errorf("shift overflow at level {}", j));
    // Rounds up, so a partly filled block counts: with 128 digests per block, 129 data blocks need
    // (129 + 127) >> 7 = 2 blocks at level 0 and 1 at level 1.
    out[j].numBlocks = (data_blocks + (uint64_t{1} << shift) - 1) >> shift;
    uint64_t next = position + out[j].numBlocks;
    if (next < position) return Fail(Error::New("hash position overflow"));
    position = next;
  }
  return out;
}

Result<uint64_t> CryptHash::GetHashTreeSize() const {
  auto levels = HB_TRY(HashLevels(data_blocks_));
  uint64_t blocks = 0;
  for (const auto& l : levels) blocks += l.numBlocks;
  return blocks * hash_block_size_;
}

// The context is reused by later calls on the same thread, and EVP_DigestInit_ex resets it for the
// next block. out must have room for digest_size_ bytes.
Result<void> CryptHash::DigestBlock(const uint8_t* block, size_t n, uint8_t* out) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(Error::New("cannot allocate digest context"));
  const auto* md = static_cast<const EVP_MD*>(md_);
  bool ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  // Type 1 hashes the salt before the block, type 0 after it, so the same data gives different
  // digests under the two types.
  if (hash_type_ == 1 && !salt_.empty()) ok = ok && EVP_DigestUpdate(ctx.get(), salt_.data(), salt_.size()) == 1;
  ok = ok && EVP_DigestUpdate(ctx.get(), block, n) == 1;
  if (hash_type_ != 1 && !salt_.empty()) ok = ok && EVP_DigestUpdate(ctx.get(), salt_.data(), salt_.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  if (!ok) return Fail(Error::New("digest computation failed"));
  return Ok();
}

// One pass over consecutive input blocks. With a negative out_fd nothing is stored or compared:
// the pass returns after the first block and leaves its digest in digest. Otherwise digest is
// scratch space.
Result<void> CryptHash::CreateOrVerify(int in_fd, int out_fd, uint64_t input_block, uint32_t input_block_size,
                                       uint64_t output_block, uint32_t output_block_size, uint64_t blocks,
                                       bool verify, uint8_t* digest) {
  const uint32_t ds = digest_size_;
  const uint32_t full = DigestSizeFull();
  // An output block size of 0, as the root pass gives, yields 1 here.
  const uint64_t per_block = uint64_t{1} << BitsDown(output_block_size / ds);

  if (utils::Uint64MultOverflow(input_block, input_block_size))
    return Fail(Errorf("data seek offset overflow: {} > MaxInt64", input_block * input_block_size));
  uint64_t input_offset = input_block * input_block_size;
  // pread takes a signed offset, so fitting into 64 unsigned bits is not enough.
  if (input_offset > utils::kMaxInt64) return Fail(Errorf("data seek offset overflow: {} > MaxInt64", input_offset));
  uint64_t output_offset = 0;
  if (out_fd >= 0) {
    output_offset = output_block * output_block_size;
    if (utils::Uint64MultOverflow(output_block, output_block_size) || output_offset > utils::kMaxInt64)
      return Fail(Errorf("hash seek offset overflow: {} > MaxInt64", output_offset));
  }

  // One input block buffer and one output block buffer for the whole pass.
  std::vector<uint8_t> in(input_block_size);
  std::vector<uint8_t> out(out_fd >= 0 ? output_block_size : 0);
  uint64_t in_pos = input_offset;
  uint64_t out_pos = output_offset;
  uint64_t remaining = blocks;
  while (remaining > 0) {
    if (out_fd >= 0) {
      if (verify) {
        auto r = PreadFull(out_fd, out.data(), out.size(), out_pos);
        if (!r) return Fail(Wrap(r.error(), "cannot read digest from hash device"));
      } else {
        // Clears the digests of the previous output block. Slot padding and the unfilled end of
        // the last block thus reach the device as zeros, which verify mode demands.
        std::memset(out.data(), 0, out.size());
      }
    }
    size_t used = 0;
    // remaining also ends this loop, so 129 inputs fill one output block with 128 digests and put
    // a single one into the next.
    for (uint64_t k = 0; k < per_block && remaining > 0; ++k, --remaining) {
      auto r = PreadFull(in_fd, in.data(), in.size(), in_pos);
      if (!r) return Fail(Wrap(r.error(), "cannot read data block"));
      in_pos += in.size();
      auto h = DigestBlock(in.data(), in.size(), digest);
      if (!h) return Fail(Wrap(h.error(), "hash calculation failed"));
      if (out_fd < 0) return Ok();  // only the first digest matters
      if (verify) {
        uint8_t diff = 0;
        for (uint32_t i = 0; i < ds; ++i) diff |= static_cast<uint8_t>(out[used + i] ^ digest[i]);
        if (diff != 0) return Fail(Errorf("verification failed at data position {}", input_offset));
      } else {
        std::memcpy(out.data() + used, digest, ds);
      }
      used += ds;
      if (hash_type_ == 1 && full > ds) {
        if (verify) {
          for (uint32_t i = 0; i < full - ds; ++i)
            if (out[used + i] != 0)
              return Fail(Errorf("spare area is not zeroed at position {}", input_offset + i));
        }
        used += full - ds;
      }
    }
    if (verify) {
      // Type 0 packs digests without gaps, so the unused bytes gather here: 4096 - 128 * 20 = 1536
      // for SHA-1.
      for (size_t i = used; i < out.size(); ++i)
        if (out[i] != 0) return Fail(Errorf("spare area is not zeroed at position {}", input_offset + (i - used)));
    } else {
      auto w = PwriteFull(out_fd, out.data(), out.size(), out_pos);
      if (!w) return Fail(Wrap(w.error(), "cannot write digest to hash device"));
    }
    out_pos += out.size();
  }
  return Ok();
}

Result<void> CryptHash::CreateOrVerifyHashTree(bool verify) {
  auto levels_r = HashLevels(data_blocks_);
  if (!levels_r) return Fail(Wrap(levels_r.error(), "failed to calculate hash levels"));
  const auto& levels = *levels_r;
  int data_raw = ::open(data_device_.c_str(), O_RDONLY | O_CLOEXEC);
  if (data_raw < 0)
    return Fail(Wrapf(Error::PathError("open", data_device_, errno), "cannot open data device {}", data_device_));
  sys::UniqueFd data_fd(data_raw);
  // There is no O_CREAT, so the hash file must already exist. Creating needs read access too,
  // since the root pass reads the top level back through this descriptor.
  int hash_raw = ::open(hash_device_.c_str(), (verify ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (hash_raw < 0)
    return Fail(Wrapf(Error::PathError("open", hash_device_, errno), "cannot open hash device {}", hash_device_));
  sys::UniqueFd hash_fd(hash_raw);

  std::vector<uint8_t> digest(digest_size_);
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i == 0) {
      HB_CHECK(CreateOrVerify(data_fd.Get(), hash_fd.Get(), 0, data_block_size_, levels[0].offset / hash_block_size_,
                              hash_block_size_, data_blocks_, verify, digest.data()));
    } else {
      int rd = ::open(hash_device_.c_str(), O_RDONLY | O_CLOEXEC);
      if (rd < 0)
        return Fail(Wrap(Error::PathError("open", hash_device_, errno), "cannot open hash device for reading"));
      sys::UniqueFd in_fd(rd);
      // The blocks of the level below are the input, so its numBlocks is the number of digests
      // this level receives.
      HB_CHECK(CreateOrVerify(in_fd.Get(), hash_fd.Get(), levels[i - 1].offset / hash_block_size_, hash_block_size_,
                              levels[i].offset / hash_block_size_, hash_block_size_, levels[i - 1].numBlocks, verify,
                              digest.data()));
    }
  }
  if (!levels.empty()) {
    const auto& top = levels.back();
    // The top level is a single block, and its digest is the root hash.
    HB_CHECK(CreateOrVerify(hash_fd.Get(), -1, top.offset / hash_block_size_, hash_block_size_, 0, 0,
                            top.numBlocks, verify, digest.data()));
  } else {
    // Without levels there is exactly one data block, and its own digest is the root.
    HB_CHECK(CreateOrVerify(data_fd.Get(), -1, 0, data_block_size_, 0, 0, data_blocks_, verify, digest.data()));
  }
  if (verify) {
    uint8_t diff = root_hash_.size() == digest.size() ? 0 : 1;
    for (size_t i = 0; i < digest.size() && i < root_hash_.size(); ++i)
      diff |= static_cast<uint8_t>(root_hash_[i] ^ digest[i]);
    if (diff != 0) return Fail(Error::New("root hash verification failed"));
  } else {
    root_hash_ = digest;
  }
  return Ok();
}

}  // namespace hullbay::verity
