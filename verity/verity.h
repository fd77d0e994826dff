// verity: formats files and block devices for the kernel's dm-verity target
// (superblock and hash tree), reads their parameters back, and activates,
// checks and removes verified device-mapper devices.
//
//   verity::Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096,
//                    .DataBlocks = n, .HashType = 1, .HashAreaOffset = n * 4096, .UUID = uuid};
//   std::vector<uint8_t> root = HB_TRY(verity::Create(&p, path, path));
//
// With data and hash in one file, HashAreaOffset names the superblock's
// offset; Create and InitParams move it one hash block further, to where
// the levels begin.
//
// Notices (the page-size warning, keyring messages) go to standard error,
// not the structured log.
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

// Activates the device `name` over the formatted data and hash devices and
// gives its node path ("/dev/mapper/<name>"). A non-empty `signature_path`
// names a root-hash signature that is loaded into the thread keyring for
// the kernel to check. A failure after the device was created removes it.
Result<std::string> Open(Params* p, const std::string& name, const std::string& data_device,
                         const std::string& hash_device, const std::vector<uint8_t>& root_hash,
                         const std::string& signature_path, const std::vector<std::string>& optional_args);

// Removes the device `name`.
Result<void> Close(const std::string& name);

// True when `name` is active with no corruption seen and, when `root_hash`
// is non-empty, a table naming that root hash.
bool Check(const std::string& name, const std::vector<uint8_t>& root_hash);

}  // namespace hullbay::verity
