// dmverity: the daemon's dm-verity layer over the verity library. It
// protects EROFS layer files with a hash tree appended in place, keeps each
// layer's root hash in a metadata file beside it, and opens formatted layers
// as verified device-mapper devices over loop devices.
//
// Layer file after FormatLayer (S the image size, B the data block size,
// H the hash block size, O = ceil(S / B) * B):
//   [0, S)      the image, unchanged
//   [S, O)      zeros up to a whole data block; O is the metadata's hashoffset
//   [O, O+H)    the verity superblock, padded to one hash block
//   [O+H, end)  the hash levels, top level first
// The metadata file is written last: its presence marks a complete layer.
//
// Thread-safety: plain functions without state. One formatting run per
// layer file at a time; Open/Close/VerifyDevice may run side by side for
// different device names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::dmverity {

// Every layer is formatted with this salt; each superblock records it, so
// opening a layer never needs the constant.
inline constexpr char kDefaultSalt[] = "6d8e0b3f4a2c9175e0d4b8a6f3c1e9d7a5b2c4e6f8091a3b5c7d9e1f2a4b6c8d";

struct DmverityOptions {
  std::string Salt;           // hex; empty or "-": no salt; at most 256 bytes decoded
  std::string HashAlgorithm;  // empty: "sha256"
  uint32_t DataBlockSize = 0;
  uint32_t HashBlockSize = 0;
  uint64_t DataBlocks = 0;  // 0: derived from the data device
  uint64_t HashOffset = 0;  // where the verity area begins (the superblock)
  uint32_t HashType = 0;    // 0 or 1; 0 means 1
  bool NoSuperblock = false;
  std::string UUID;  // superblock UUID text; empty: none
};

// The fixed salt, "sha256", 4096-byte blocks, hash type 1.
DmverityOptions DefaultDmverityOptions();

struct DmverityMetadata {
  std::string RootHash;     // lower-case hex
  uint64_t HashOffset = 0;  // byte offset of the superblock in the layer file
};

// "<path>.dmverity", or `path` itself when it already ends so.
std::string MetadataPath(const std::string& path);
// "/dev/mapper/<name>".
std::string DevicePath(const std::string& name);

// Whether the kernel has the verity target (its module directory under
// /sys/module exists). Never false without an error: "dm_verity module not
// loaded or built-in", "failed to check /sys/module/dm_verity: %w".
Result<bool> IsSupported();

// Formats a data/hash device pair and gives the root hash in hex.
Result<std::string> Format(const std::string& data_path, const std::string& hash_path,
                           const DmverityOptions* opts);

// Formats the layer file in place (superblock and tree after the padded
// image) and writes its metadata file last. A layer whose metadata file
// exists is left alone. On a failure after the file was extended, the file
// is cut back to its original size, so a retry starts from the plain image.
Result<void> FormatLayer(const Context& ctx, const std::string& layer_path, const DmverityOptions* opts);

// Reads the metadata of a layer (given the layer's path or the metadata
// file's).
Result<DmverityMetadata> ReadMetadata(const std::string& path);

// Opens a verified device `name` over read-only auto-clearing loop devices
// and gives its node path. Without NoSuperblock in `opts` the parameters
// come from the superblock at `hash_offset` (same file) or at the start of
// the hash file.
Result<std::string> Open(const std::string& data_path, const std::string& name, const std::string& hash_path,
                         const std::string& root_hash, uint64_t hash_offset, const DmverityOptions* opts);
Result<void> Close(const std::string& name);
// Fails unless the device is active, uncorrupted and bound to `root_hash`.
Result<void> VerifyDevice(const std::string& name, const std::string& root_hash);

}  // namespace hullbay::dmverity
