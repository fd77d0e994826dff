/*
 * Appends a dm-verity hash tree to a layer file and opens the result as a device-mapper device.
 * FormatLayer grows the file, lets Format build the tree behind the data, and records the root
 * hash and hash offset in a metadata file beside the layer. ReadMetadata returns these two values
 * in the form Open takes; Open maps the data under a name, which VerifyDevice and Close then use.
 * No state is kept in memory between calls: what connects them is the files and the mapped device.
 */
#include "internal/dmverity/dmverity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/mount/loop.h"
#include "log/log.h"
#include "pkg/atomicfile/atomicfile.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "verity/dm/dm.h"
#include "verity/utils/utils.h"
#include "verity/verity.h"

namespace hullbay::dmverity {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;
namespace utils = verity::utils;

namespace {

constexpr char kMetadataSuffix[] = ".dmverity";

// A zero or empty option means "not set" and leaves the value p already has, so a caller can fill
// in just some fields. Salt and UUID are parsed here, and a malformed one fails before any file is
// touched by Format.
Result<verity::Params> ConvertToVerityParams(const DmverityOptions& o) {
  verity::Params p;
  p.HashName = "sha256";
  p.HashType = 1;
  if (!o.HashAlgorithm.empty()) p.HashName = o.HashAlgorithm;
  if (o.DataBlockSize != 0) p.DataBlockSize = o.DataBlockSize;
  if (o.HashBlockSize != 0) p.HashBlockSize = o.HashBlockSize;
  if (o.DataBlocks != 0) p.DataBlocks = o.DataBlocks;
  if (o.HashOffset != 0) p.HashAreaOffset = o.HashOffset;
  if (o.HashType != 0) p.HashType = o.HashType;
  if (!o.Salt.empty()) {
    auto s = utils::ApplySalt(o.Salt, verity::kMaxSaltSize);
    if (!s) return Fail(Wrap(s.error(), "invalid salt"));
    p.Salt = std::move(s->salt);
    p.SaltSize = s->size;
  }
  if (!o.UUID.empty()) {
    auto u = utils::ApplyUUID(o.UUID, false, o.NoSuperblock, {});
    if (!u) return Fail(Wrap(u.error(), "invalid UUID"));
    p.UUID = *u;
  }
  p.NoSuperblock = o.NoSuperblock;
  return p;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The length is compared first, since the subtraction would wrap around for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IEquals(std::string_view a, std::string_view b) { return utils::ToLower(a) == utils::ToLower(b); }

}  // namespace

// Block count, hash offset and UUID are left alone here; FormatLayer works them out for each
// layer.
DmverityOptions DefaultDmverityOptions() {
  DmverityOptions o;
  o.Salt = kDefaultSalt;
  o.HashAlgorithm = "sha256";
  o.DataBlockSize = 4096;
  o.HashBlockSize = 4096;
  o.HashType = 1;
  return o;
}

// Takes the layer's path or the metadata path itself: "layer" and "layer.dmverity" both give
// "layer.dmverity".
std::string MetadataPath(const std::string& path) {
  return EndsWith(path, kMetadataSuffix) ? path : path + kMetadataSuffix;
}

std::string DevicePath(const std::string& name) { return "/dev/mapper/" + name; }

// The answer is true or an error, never false; a missing module comes back as an error with its
// own text.
Result<bool> IsSupported() {
  std::string probe = verity::dm::ModuleProbePath();
  struct stat st {};
  if (::stat(probe.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return Fail(Error::New("dm_verity module not loaded or built-in"));
  return Fail(Wrapf(Error::PathError("stat", probe, errno), "failed to check {}", probe));
}

Result<std::string> Format(const std::string& data_path, const std::string& hash_path, const DmverityOptions* opts) {
  // Given options replace the defaults as a whole; the two are not merged.
  DmverityOptions o = opts ? *opts : DefaultDmverityOptions();
  auto p = ConvertToVerityParams(o);
  if (!p) return Fail(Wrap(p.error(), "failed to convert options"));
  if (p->DataBlocks == 0) {
    // Checked before the division below.
    if (p->DataBlockSize == 0) return Fail(Errorf("invalid data block size: {}", p->DataBlockSize));
    auto size = utils::GetBlockOrFileSize(data_path);
    if (!size) return Fail(Wrap(size.error(), "failed to get device size"));
    // Counts whole blocks: 10000 bytes at 4096 per block give 2.
    p->DataBlocks = *size / p->DataBlockSize;
  }
  auto root = verity::Create(&*p, data_path, hash_path);
  if (!root) return Fail(Wrap(root.error(), "failed to format dm-verity device"));
  return utils::HexEncode(*root);
}

Result<void> FormatLayer(const Context& ctx, const std::string& layer_path, const DmverityOptions* opts) {
  const std::string meta_path = MetadataPath(layer_path);
  struct stat st {};
  // The metadata file is written last, so its presence stands for a finished layer. Neither its
  // content nor opts is looked at, so other options have no effect on a layer that already has
  // one.
  if (::stat(meta_path.c_str(), &st) == 0) {
    log::G(ctx).WithField("path", layer_path).Debug("Layer already formatted with dm-verity, skipping");
    return Ok();
  }
  // A copy, so the block count, offset and UUID set below do not reach the caller's options.
  DmverityOptions o = opts ? *opts : DefaultDmverityOptions();
  if (::stat(layer_path.c_str(), &st) != 0)
    return Fail(Wrap(Error::PathError("stat", layer_path, errno), "failed to stat layer blob"));
  const int64_t size = st.st_size;
  // Checked before the divisions below.
  if (o.DataBlockSize == 0) return Fail(Errorf("invalid data block size: {}", o.DataBlockSize));
  if (o.HashBlockSize == 0) return Fail(Errorf("invalid hash block size: {}", o.HashBlockSize));

  // Rounds up so that a partial last block is covered, and starts the hash area on the next block
  // boundary. 10000 bytes at 4096 per block give 14095 / 4096 = 3 blocks and a hash offset of
  // 12288. Values for these two fields in opts are overwritten.
  o.DataBlocks = (static_cast<uint64_t>(size) + o.DataBlockSize - 1) / o.DataBlockSize;
  o.HashOffset = o.DataBlocks * o.DataBlockSize;
  // An empty algorithm name becomes sha256 just as in ConvertToVerityParams; the size computed
  // here has to be for the same digest that Format will use.
  verity::Params tp{.HashName = o.HashAlgorithm.empty() ? "sha256" : o.HashAlgorithm,
                    .DataBlockSize = o.DataBlockSize,
                    .HashBlockSize = o.HashBlockSize,
                    .DataBlocks = o.DataBlocks,
                    .HashType = o.HashType};
  auto tree = verity::GetHashTreeSize(&tp);
  if (!tree) return Fail(Wrap(tree.error(), "failed to calculate hash tree size"));
  // The superblock sits at the hash offset with the tree behind it, so its space is rounded up to
  // whole hash blocks.
  const uint64_t sb_space = o.NoSuperblock ? 0 : utils::AlignUp(verity::kSuperblockSize, o.HashBlockSize);

  const uint64_t total = o.HashOffset + sb_space + *tree;
  int r;
  do {
    // The added bytes read as zeros, which also pads the last data block: with 10000 bytes of
    // data, bytes 10000 to 12287 are hashed as zeros.
    r = ::truncate(layer_path.c_str(), static_cast<off_t>(total));
  } while (r != 0 && errno == EINTR);
  if (r != 0)
    return Fail(Wrap(Error::PathError("truncate", layer_path, errno), "failed to pre-allocate space for hash tree"));

  // From here on a failure cuts the file back to the plain image, so that a
  // retry formats the same bytes as a clean run.
  auto restore = [&](Error err) -> Result<void> {
    int t;
    do {
      t = ::truncate(layer_path.c_str(), static_cast<off_t>(size));
    } while (t != 0 && errno == EINTR);
    // A failed cut is only logged; the caller still gets the error that led here. Each failure
    // return added below must go through restore too.
    if (t != 0) {
      log::G(ctx)
          .WithField("path", layer_path)
          .WithField("error", Error::PathError("truncate", layer_path, errno))
          .Error("failed to restore layer size after dm-verity formatting failed");
    }
    return Fail(std::move(err));
  };

  if (o.UUID.empty()) {
    auto u = utils::NewRandomUUID();
    if (!u) return restore(Wrap(u.error(), "failed to generate superblock UUID"));
    o.UUID = utils::FormatUUID(*u);
  }
  // Data and hash area share one file; HashOffset keeps them apart.
  auto root = Format(layer_path, layer_path, &o);
  if (!root) return restore(Wrap(root.error(), "failed to format dm-verity"));

  // The ordered type writes the keys in the order they are set, roothash first.
  nlohmann::ordered_json meta;
  meta["roothash"] = *root;
  meta["hashoffset"] = o.HashOffset;
  std::string text = jsontext::Dump(meta, 2);

  auto f = atomicfile::New(meta_path, 0644);
  if (!f) return restore(Wrap(f.error(), "failed to create dm-verity metadata file"));
  if (auto w = (*f)->WriteAll(text); !w) {
    (void)(*f)->Cancel();
    return restore(Wrap(w.error(), "failed to write dm-verity metadata"));
  }
  // An error at Close counts like a failed write: without metadata nobody could find the tree, so
  // the layer is cut back.
  if (auto c = (*f)->Close(); !c) return restore(Wrap(c.error(), "failed to write dm-verity metadata"));

  log::G(ctx)
      .WithField("path", layer_path)
      .WithField("size", size)
      .WithField("blockSize", o.DataBlockSize)
      .WithField("hashOffset", o.HashOffset)
      .WithField("rootHash", *root)
      .Debug("Successfully formatted dm-verity layer");
  return Ok();
}

Result<DmverityMetadata> ReadMetadata(const std::string& path) {
  const std::string meta_path = MetadataPath(path);
  std::ifstream in(meta_path, std::ios::binary);
  if (!in)
    return Fail(Wrapf(Error::PathError("open", meta_path, errno), "failed to read metadata file {}",
                      gofmt::Quote(meta_path)));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad())
    return Fail(Wrapf(Error::PathError("read", meta_path, EIO), "failed to read metadata file {}",
                      gofmt::Quote(meta_path)));
  DmverityMetadata md;
  // Syntax errors, wrong types and the two throws below all end in the one handler, so callers see
  // a single kind of parse failure.
  try {
    auto j = jsontext::Parse<nlohmann::json>(text);
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "metadata is not an object", nullptr);
    // Keys match without regard to case; an exact match wins.
    auto find = [&](std::string_view key) -> const nlohmann::json* {
      // With both "RootHash" and "roothash" present, the first is only remembered and the loop
      // goes on to return the second.
      const nlohmann::json* loose = nullptr;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == key) return &it.value();
        if (!loose && IEquals(it.key(), key)) loose = &it.value();
      }
      return loose;
    };
    // A null counts as a missing key. For the root hash that leads to the error after the handler;
    // for the offset the field keeps its initial value.
    if (const auto* v = find("roothash"); v && !v->is_null()) md.RootHash = v->get<std::string>();
    if (const auto* v = find("hashoffset"); v && !v->is_null()) {
      // Checked by hand because get<uint64_t> converts any number without complaint: -1 would turn
      // into a huge offset and 1.5 into 1.
      if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
        throw nlohmann::json::type_error::create(302, "hashoffset is not an unsigned integer", nullptr);
      md.HashOffset = v->get<uint64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrapf(Error::New(e.what()), "failed to parse metadata file {}", gofmt::Quote(meta_path)));
  }
  if (md.RootHash.empty()) return Fail(Errorf("missing root hash in metadata file {}", gofmt::Quote(meta_path)));
  return md;
}

Result<std::string> Open(const std::string& data_path, const std::string& name, const std::string& hash_path,
                         const std::string& root_hash, uint64_t hash_offset, const DmverityOptions* opts) {
  if (root_hash.empty()) return Fail(Error::New("rootHash cannot be empty"));
  // Parsed before any loop device is set up, so a malformed hash leaves nothing to undo.
  auto root = utils::ParseRootHash(root_hash);
  if (!root) return Fail(Wrap(root.error(), "invalid root hash"));

  verity::Params p;
  // Without a superblock on disk the parameters have to come from opts, the hash offset included.
  // Otherwise hash_offset says where the hash area starts, and the remaining fields of opts are
  // not used.
  if (opts && opts->NoSuperblock) {
    auto c = ConvertToVerityParams(*opts);
    if (!c) return Fail(Wrap(c.error(), "failed to convert options"));
    p = std::move(*c);
  } else {
    p.HashName = "sha256";
    p.HashType = 1;
    p.HashAreaOffset = hash_offset;
  }

  const mount::LoopSettings settings{.ReadOnly = true, .AutoClear = true, .DirectIO = false};
  auto data_loop = mount::SetupLoop(data_path, settings);
  if (!data_loop) return Fail(Wrap(data_loop.error(), "failed to setup loop device for data"));
  std::string hash_dev = data_loop->path;
  // The mapped device keeps the loop devices in use; our handles close on
  // every outcome and automatic clearing frees them when the device goes.
  std::optional<mount::LoopDevice> hash_loop;
  // A layer from FormatLayer holds both parts in one file, so one loop device serves for both. The
  // paths are compared as text: two spellings of one file get a device each.
  if (hash_path != data_path) {
    auto h = mount::SetupLoop(hash_path, settings);
    if (!h) return Fail(Wrap(h.error(), "failed to setup loop device for hash"));
    hash_loop = std::move(*h);
    hash_dev = hash_loop->path;
  }
  // Both loop handles must still be open at this point, since automatic clearing frees a loop
  // device once its last user closes it.
  auto path = verity::Open(&p, name, data_loop->path, hash_dev, *root, "", {});
  if (!path) return Fail(Wrap(path.error(), "failed to open dm-verity device"));
  return path;
}

Result<void> Close(const std::string& name) {
  if (auto r = verity::Close(name); !r) return Fail(Wrap(r.error(), "failed to close dm-verity device"));
  return Ok();
}

// Takes the name that was given to Open, not the path from DevicePath.
Result<void> VerifyDevice(const std::string& name, const std::string& root_hash) {
  auto root = utils::ParseRootHash(root_hash);
  if (!root) return Fail(Wrap(root.error(), "invalid root hash"));
  if (!verity::Check(name, *root)) return Fail(Errorf("dm-verity device {} verification failed", gofmt::Quote(name)));
  return Ok();
}

}  // namespace hullbay::dmverity
