// merkle: the hash engine that creates and checks a dm-verity hash tree over
// the blocks of a data device, in the kernel target's layout (hash types 0
// and 1, levels stored top level first from the hash area's start).
//
// A pass reads its input sequentially, one block at a time, with positional
// reads into one reused buffer, and assembles each output block in one
// reused buffer that goes out in a single positional write. No level is kept
// in memory.
//
// Thread-safety: one engine per run; engines on different devices may run
// side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::verity {

struct HashTreeLevel {
  uint64_t offset = 0;     // byte offset of the level on the hash device
  uint64_t numBlocks = 0;  // hash blocks in the level
};

// The digest function of a hash name: SHA-1, SHA-256 or SHA-512 by name
// (trimmed, any case), SHA-256 for any other name.
struct HashFunc;

class CryptHash {
 public:
  CryptHash(std::string hash_name, uint32_t data_block_size, uint32_t hash_block_size, uint64_t data_blocks,
            uint32_t hash_type, std::vector<uint8_t> salt, uint64_t hash_area_offset, std::string data_device,
            std::string hash_device, const std::vector<uint8_t>& root_hash);

  // Verify (true) or create (false) the whole tree and the root hash.
  Result<void> CreateOrVerifyHashTree(bool verify);
  // Bytes of all hash levels.
  Result<uint64_t> GetHashTreeSize() const;
  const std::vector<uint8_t>& RootHash() const { return root_hash_; }
  uint32_t DigestSize() const { return digest_size_; }
  // The levels, level 0 (digests of data blocks) first in the vector.
  Result<std::vector<HashTreeLevel>> HashLevels(uint64_t data_blocks) const;

 private:
  struct Pass;
  Result<void> CreateOrVerify(int in_fd, int out_fd, uint64_t input_block, uint32_t input_block_size,
                              uint64_t output_block, uint32_t output_block_size, uint64_t blocks, bool verify,
                              uint8_t* digest);
  Result<void> DigestBlock(const uint8_t* block, size_t n, uint8_t* out);
  uint32_t DigestSizeFull() const;

  std::string hash_name_;
  uint32_t data_block_size_;
  uint32_t hash_block_size_;
  uint64_t data_blocks_;
  uint32_t hash_type_;
  std::vector<uint8_t> salt_;
  uint64_t hash_area_offset_;
  std::string data_device_;
  std::string hash_device_;
  std::vector<uint8_t> root_hash_;
  const void* md_;  // the OpenSSL digest (EVP_MD), constant after construction
  uint32_t digest_size_;
};

}  // namespace hullbay::verity
