// verity: formats files and block devices for the kernel's dm-verity target
// (superblock and hash tree) and reads their parameters back.
//
//   verity::Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096,
//                    .DataBlocks = n, .HashType = 1, .HashAreaOffset = n * 4096, .UUID = uuid};
//   std::vector<uint8_t> root = HB_TRY(verity::Create(&p, path, path));
//
// With data and hash in one file, HashAreaOffset names the superblock's
// offset; Create and InitParams move it one hash block further, to where
// the levels begin.
//
// Notices (the page-size warning) go to standard error, not the structured
// log.
//
// Thread-safety: plain functions without shared state; calls on different
// devices may run side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "verity/merkle.h"
#include "verity/superblock.h"

namespace hullbay::verity {

// Writes the superblock (unless NoSuperblock) and the hash tree, and gives
// the root hash. May move p->HashAreaOffset (see above). Nothing written
// before a failure is rolled back.
Result<std::vector<uint8_t>> Create(Params* p, const std::string& data_device, const std::string& hash_device);

// Completes the record from a formatted device: from its superblock, or with
// NoSuperblock the block count from the data device's size.
Result<void> InitParams(Params* p, const std::string& data_device, const std::string& hash_device);

// Bytes of all hash levels for the record's algorithm, block sizes, block
// count and hash type (the superblock not counted). Errors: "verity: nil
// params", "data blocks must be greater than 0", "invalid data block size:
// 0" (or hash) for a zero block size.
Result<uint64_t> GetHashTreeSize(const Params* p);

}  // namespace hullbay::verity
