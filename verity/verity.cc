/*
 * Formats, activates, checks and removes dm-verity devices by joining the superblock and hash-tree
 * code to the device-mapper and keyring wrappers. Create writes the superblock and then the tree,
 * and returns the root hash that must be given to Open later. Open fills in the parameters through
 * InitParams, checks the root hash, loads a signature if there is one, then creates, loads and
 * resumes the device. Guard objects undo the steps already taken when a later one fails. Params is
 * an in-out argument throughout: Create and InitParams both update it.
 */
#include "verity/verity.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "pkg/sys/fd.h"
#include "verity/dm/dm.h"
#include "verity/keyring/keyring.h"
#include "verity/utils/utils.h"

namespace hullbay::verity {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;

Result<std::vector<uint8_t>> Create(Params* p, const std::string& data_device, const std::string& hash_device) {
  if (p == nullptr) return Fail(Error::New("verity: nil params"));
  // Declared outside the block so that the descriptor stays open until the function returns.
  sys::UniqueFd sb_fd;
  if (!p->NoSuperblock) {
    Superblock sb = HB_TRY(BuildSuperblockFromParams(p));
    uint64_t sb_offset = 0;
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (data_device == hash_device) {
      // The superblock goes at the old offset and the tree after it, rounded up to a whole hash
      // block. With 4096-byte blocks and an offset of 40960, the tree starts at 45056. This
      // changes the caller's record, so a second Create with the same Params would start from the
      // moved offset.
      sb_offset = p->HashAreaOffset;
      p->HashAreaOffset += utils::AlignUp(kSuperblockSize, p->HashBlockSize);
    } else {
      // Truncation is only for a separate hash device; in the shared case it would wipe the data
      // that is about to be hashed.
      flags |= O_TRUNC;
    }
    int fd = ::open(hash_device.c_str(), flags, 0644);
    if (fd < 0) return Fail(Wrap(Error::PathError("open", hash_device, errno), "cannot open or create hash device"));
    sb_fd.Reset(fd);
    HB_CHECK(WriteSuperblock(fd, sb, sb_offset));
  }
  // Built after the offset has moved, because the engine is given the tree's start and not the
  // superblock's.
  CryptHash engine(p->HashName, p->DataBlockSize, p->HashBlockSize, p->DataBlocks, p->HashType, p->Salt,
                   p->HashAreaOffset, data_device, hash_device, {});
  HB_CHECK(ValidateParams(p, engine.DigestSize()));
  // With false the tree is written rather than verified; RootHash is read only after this has
  // succeeded.
  HB_CHECK(engine.CreateOrVerifyHashTree(false));
  return engine.RootHash();
}

Result<void> InitParams(Params* p, const std::string& data_device, const std::string& hash_device) {
  if (p == nullptr) return Fail(Error::New("verity: nil params"));
  if (p->NoSuperblock) {
    // Checked first: both sizes divide below.
    if (p->HashBlockSize == 0) return Fail(Errorf("invalid hash block size: {}", p->HashBlockSize));
    if (p->HashAreaOffset % p->HashBlockSize != 0)
      return Fail(Errorf("hash offset {} must be aligned to hash block size {}", p->HashAreaOffset,
                         p->HashBlockSize));
    // A block count set by the caller is kept; only zero means "work it out from the device". A
    // 40960-byte file with 4096-byte blocks gives 10.
    if (p->DataBlocks == 0) {
      if (p->DataBlockSize == 0) return Fail(Errorf("invalid data block size: {}", p->DataBlockSize));
      auto size = utils::GetBlockOrFileSize(data_device);
      if (!size) return Fail(Wrap(size.error(), "determine data device size"));
      if (*size % p->DataBlockSize != 0)
        return Fail(Errorf("data size {} not multiple of data block size {}", *size, p->DataBlockSize));
      p->DataBlocks = *size / p->DataBlockSize;
    }
    return Ok();
  }
  int fd = ::open(hash_device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap(Error::PathError("open", hash_device, errno), "open hash device"));
  sys::UniqueFd owner(fd);
  // A separate hash device has its superblock at 0, so HashAreaOffset is used only when both paths
  // are the same.
  uint64_t sb_offset = data_device == hash_device && p->HashAreaOffset != 0 ? p->HashAreaOffset : 0;
  auto sb = ReadSuperblock(fd, sb_offset);
  if (!sb) return Fail(Wrap(sb.error(), "device is not a valid VERITY device"));
  auto a = AdoptParamsFromSuperblock(p, &*sb, sb_offset);
  if (!a) return Fail(Wrap(a.error(), "failed to adopt params from superblock"));
  return Ok();
}

Result<uint64_t> GetHashTreeSize(const Params* p) {
  if (p == nullptr) return Fail(Error::New("verity: nil params"));
  if (p->DataBlocks == 0) return Fail(Error::New("data blocks must be greater than 0"));
  if (p->DataBlockSize == 0) return Fail(Errorf("invalid data block size: {}", p->DataBlockSize));
  if (p->HashBlockSize == 0) return Fail(Errorf("invalid hash block size: {}", p->HashBlockSize));
  // Salt, offset and paths are left empty because the size depends only on the algorithm, block
  // sizes, block count and hash type.
  CryptHash engine(p->HashName, p->DataBlockSize, p->HashBlockSize, p->DataBlocks, p->HashType, {}, 0, "", "", {});
  return engine.GetHashTreeSize();
}


namespace {

// Runs `f` when it goes, unless dismissed.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }
  // Not copyable, since a second copy would run the cleanup twice.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
  bool armed_ = true;
};

constexpr char kDevMapperDir[] = "/dev/mapper/";

}  // namespace

Result<std::string> Open(Params* p, const std::string& name, const std::string& data_device,
                         const std::string& hash_device, const std::vector<uint8_t>& root_hash,
                         const std::string& signature_path, const std::vector<std::string>& optional_args) {
  const bool signed_root = !signature_path.empty();
  // Kernel support is checked before anything is read or created, so an unsupported system fails
  // with nothing to undo.
  if (signed_root) {
    if (auto r = keyring::CheckKeyringSupport(); !r)
      return Fail(Wrap(r.error(), "signature verification requires kernel keyring support"));
    if (auto r = dm::CheckVeritySignatureSupport(); !r)
      return Fail(Wrap(r.error(), "failed to check dm-verity signature support"));
  }
  // Must come before the root hash check: with a superblock, the algorithm name that sets the
  // expected length is adopted here. It also rejects a null `p` before the first dereference.
  if (auto r = InitParams(p, data_device, hash_device); !r) return Fail(Wrap(r.error(), "InitParams failed"));
  HB_CHECK(utils::ValidateRootHashSize(root_hash, p->HashName));

  // The key lives in this thread's keyring: adding it, loading, resuming and
  // unlinking all happen on this thread, inside this call.
  std::string key_desc;
  keyring::KeySerial key = 0;
  if (signed_root) {
    std::ifstream in(signature_path, std::ios::binary);
    if (!in) return Fail(Wrap(Error::PathError("open", signature_path, errno), "failed to read signature file"));
    std::vector<uint8_t> sig((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return Fail(Wrap(Error::PathError("read", signature_path, EIO), "failed to read signature file"));
    // The description is what the table uses to name the key to the kernel, so the same string
    // goes to the keyring and to RootHashSigKeyDesc. The UUID part is left out when there is none.
    key_desc = utils::IsZeroUUID(p->UUID) ? fmt::format("cryptsetup:{}", name)
                                          : fmt::format("cryptsetup:{}-{}", utils::FormatUUID(p->UUID), name);
    auto k = keyring::AddKeyToThreadKeyring("user", key_desc, sig);
    if (!k) return Fail(Wrap(k.error(), "failed to load signature into keyring"));
    key = *k;
    std::fprintf(stderr, "Loaded signature into thread keyring (key ID: %d, description: %s)\n", key, key_desc.c_str());
  }
  // Runs on success as well as failure, as it is never dismissed; the key is needed only while the
  // device is being set up. Being declared before `remove_device`, it is destroyed after it, so on
  // failure the device goes first.
  OnExit unlink_key([&] {
    if (!signed_root) return;
    if (auto r = keyring::UnlinkKeyFromThreadKeyring(key); !r)
      utils::StderrLog(fmt::format("Warning: failed to unlink key from keyring: {}", r.error().Text()));
  });

  dm::VerityTarget target{.Version = p->HashType,
                          .DataDevice = data_device,
                          .HashDevice = hash_device,
                          .DataBlockSize = p->DataBlockSize,
                          .HashBlockSize = p->HashBlockSize,
                          .DataBlocks = p->DataBlocks,
                          .HashAlgorithm = p->HashName,
                          .RootDigest = root_hash,
                          .Salt = p->Salt,
                          .HashStart = p->HashAreaOffset,
                          .OptionalArgs = optional_args,
                          .RootHashSigKeyDesc = key_desc};
  std::string line = HB_TRY(dm::BuildTargetParams(target));

  dm::Control control = HB_TRY(dm::Control::Open());
  HB_TRY(control.CreateDevice(name));
  // Armed only once CreateDevice has succeeded, so a failure there, such as a name already in use,
  // does not remove a device this call did not make.
  OnExit remove_device([&] { (void)control.RemoveDevice(name); });

  // Device-mapper counts in 512-byte sectors: a 4096-byte block is 8 of them, so 1000 blocks give
  // a length of 8000.
  dm::Target t{.SectorStart = 0,
               .Length = p->DataBlocks * (p->DataBlockSize / 512),
               .Type = "verity",
               .Parameters = line};
  if (auto r = control.LoadTable(name, {t}); !r) return Fail(Wrap(r.error(), "load table"));
  // With false this resumes the device, which makes the loaded table the active one.
  if (auto r = control.SuspendDevice(name, false); !r) {
    if (signed_root && faultset::IsErrno(r.error(), EKEYREJECTED))
      return Fail(Error::New("signature verification failed: key rejected by kernel (check trusted keyring)"));
    return Fail(Wrap(r.error(), "resume device"));
  }
  // From here on the device belongs to the caller, who removes it with Close.
  remove_device.Dismiss();

  std::string path = kDevMapperDir + name;
  // The node may appear a little after the resume, so this polls up to 50 times at 20 ms, about
  // one second. The path is returned whether or not the node was seen.
  for (int i = 0; i < 50; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return path;
}

Result<void> Close(const std::string& name) {
  auto control = dm::Control::Open();
  if (!control) return Fail(Wrap(control.error(), "open dm control"));
  // Asking for the status first gives a missing device its own message, apart from a failed
  // removal.
  if (auto r = control->DeviceStatus(name); !r)
    return Fail(Wrapf(r.error(), "device '{}' not found or inaccessible", name));
  if (auto r = control->RemoveDevice(name); !r) return Fail(Wrap(r.error(), "remove device"));
  return Ok();
}

// Any failure along the way gives false, so that answer can also mean the state could not be read.
bool Check(const std::string& name, const std::vector<uint8_t>& root_hash) {
  auto control = dm::Control::Open();
  if (!control) return false;
  auto info = control->DeviceStatus(name);
  if (!info || !info->ActivePresent) return false;
  auto status = control->TableStatus(name, false);
  // The dm-verity status is "V" while no corruption has been found and "C" afterwards.
  if (!status || status->find('V') == std::string::npos) return false;
  if (!root_hash.empty()) {
    // With true the table line is fetched instead of the status. The root hash is searched for as
    // lower-case hex, the form in which the kernel prints it.
    auto table = control->TableStatus(name, true);
    if (!table || table->find(utils::HexEncode(root_hash)) == std::string::npos) return false;
  }
  return true;
}

}  // namespace hullbay::verity
