#include "verity/verity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/sys/fd.h"
#include "verity/utils/utils.h"

namespace hullbay::verity {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;

Result<std::vector<uint8_t>> Create(Params* p, const std::string& data_device, const std::string& hash_device) {
  if (p == nullptr) return Fail(Error::New("verity: nil params"));
  sys::UniqueFd sb_fd;
  if (!p->NoSuperblock) {
    Superblock sb = HB_TRY(BuildSuperblockFromParams(p));
    uint64_t sb_offset = 0;
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (data_device == hash_device) {
      sb_offset = p->HashAreaOffset;
      p->HashAreaOffset += utils::AlignUp(kSuperblockSize, p->HashBlockSize);
    } else {
      flags |= O_TRUNC;
    }
    int fd = ::open(hash_device.c_str(), flags, 0644);
    if (fd < 0) return Fail(Wrap(Error::PathError("open", hash_device, errno), "cannot open or create hash device"));
    sb_fd.Reset(fd);
    HB_CHECK(WriteSuperblock(fd, sb, sb_offset));
  }
  CryptHash engine(p->HashName, p->DataBlockSize, p->HashBlockSize, p->DataBlocks, p->HashType, p->Salt,
                   p->HashAreaOffset, data_device, hash_device, {});
  HB_CHECK(ValidateParams(p, engine.DigestSize()));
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
  CryptHash engine(p->HashName, p->DataBlockSize, p->HashBlockSize, p->DataBlocks, p->HashType, {}, 0, "", "", {});
  return engine.GetHashTreeSize();
}

}  // namespace hullbay::verity
