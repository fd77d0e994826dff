/*
 * Seals files and queries the seal through ioctl calls on a descriptor opened read-only. The
 * support probe goes through the same Enable call as real files, on a scratch file, so it tests
 * the actual file system and not just the kernel version.
 */
#include "internal/fsverity/fsverity.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pkg/kernelversion/kernelversion.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::fsverity {

namespace {

// The kernel's struct fsverity_enable_arg, spelled out here so that the
// build does not depend on the headers of the machine it runs on.
struct EnableArg {
  uint32_t version;
  uint32_t hash_algorithm;
  uint32_t block_size;
  uint32_t salt_size;
  uint64_t salt_ptr;
  uint32_t sig_size;
  uint32_t reserved1;
  uint64_t sig_ptr;
  uint64_t reserved2[11];
};
// The fields add up to 16 + 8 + 8 + 8 + 88 = 128 bytes without padding. The request number below
// encodes this size too (0x0080 in its upper half), so the two must agree.
static_assert(sizeof(EnableArg) == 128, "fsverity enable record is 128 bytes");

constexpr unsigned long kEnableVerity = 0x40806685;  // FS_IOC_ENABLE_VERITY
constexpr unsigned long kGetFlags = 0x80086601;      // FS_IOC_GETFLAGS
constexpr uint32_t kVerityFlag = 0x100000;           // FS_VERITY_FL
constexpr uint32_t kHashSHA256 = 1;

// An open interrupted by a signal is tried again; other errors are returned with the path.
Result<sys::UniqueFd> OpenReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return sys::UniqueFd(fd);
}

}  // namespace

Result<bool> IsSupported(const std::string& dir) {
  bool new_enough = HB_TRY(kernelversion::GreaterEqualThan({5, 4}));
  if (!new_enough) return false;

  // mkdtemp replaces the X characters in place, so afterwards this string is the real directory
  // name. The cleanup object is created only after success and removes nothing if that call
  // failed.
  std::string tmpl = dir + "/.fsverity-check-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::PathError("mkdirtemp", tmpl, errno));
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { (void)sys::RemoveAll(path); }
  } cleanup{tmpl};

  std::string file = tmpl + "/supported";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::PathError("open", file, errno));
  ::close(fd);

  // The writing descriptor is closed by now, as the kernel refuses to seal a file that is open for
  // writing. A refusal is returned as an error, not as false.
  HB_CHECK(Enable(file));
  return true;
}

Result<bool> IsEnabled(const std::string& path) {
  sys::UniqueFd fd = HB_TRY(OpenReadOnly(path));
  // The request is declared as taking a long, but the kernel reads and
  // writes a 32-bit int.
  int32_t flags = 0;
  if (::ioctl(fd.Get(), kGetFlags, &flags) < 0) {
    return Fail(faultset::Wrap(Error::Errno(errno), "error getting inode flags"));
  }
  return (static_cast<uint32_t>(flags) & kVerityFlag) != 0;
}

Result<void> Enable(const std::string& path) {
  sys::UniqueFd fd = HB_TRY(OpenReadOnly(path));

  EnableArg arg;
  // Zero means no salt and no signature here, and the kernel rejects a record whose reserved
  // fields are not zero.
  std::memset(&arg, 0, sizeof arg);
  arg.version = 1;
  arg.hash_algorithm = kHashSHA256;
  // With 64 KiB pages and a preferred size of 4096, the result is 4096. If stat fails, the page
  // size stays; if sysconf returns -1, the fallback is 4096.
  long block = ::sysconf(_SC_PAGESIZE);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_blksize < block) block = st.st_blksize;
  if (block <= 0) block = 4096;
  arg.block_size = static_cast<uint32_t>(block);

  if (::ioctl(fd.Get(), kEnableVerity, &arg) < 0) {
    return Fail(faultset::Wrap(Error::Errno(errno), "enable fsverity failed"));
  }
  return Ok();
}

}  // namespace hullbay::fsverity
