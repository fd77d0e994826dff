/*
 * Opens a directory once and does each later open, mkdir, stat, listing and write starting from
 * that descriptor. The other operations reach the tree through OpenAt, which applies one fixed set
 * of resolve flags, so a new operation should start there too. Failures come back as path errors
 * that name the root's path.
 */
#include "core/mount/manager/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"

namespace hullbay::mount::manager {
namespace {

constexpr uint64_t kResolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int Openat2(int dirfd, const std::string& rel, uint64_t flags, mode_t mode) {
  return sys::Openat2(dirfd, rel, flags | O_CLOEXEC, kResolve, mode);
}

// openat2 fails on an empty path, so "" is turned into ".", the root itself.
std::string RelOrDot(std::string_view rel) {
  if (rel.empty()) return ".";
  return std::string(rel);
}

}  // namespace

Result<std::unique_ptr<Root>> Root::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return std::unique_ptr<Root>(new Root(path, sys::UniqueFd(fd)));
}

Result<sys::UniqueFd> Root::OpenAt(std::string_view rel, int flags, mode_t mode) const {
  std::string r = RelOrDot(rel);
  int fd = Openat2(fd_.Get(), r, static_cast<uint64_t>(flags), mode);
  if (fd < 0) return Fail(Error::PathError("openat", pathutil::Join({path_, r}), errno));
  return sys::UniqueFd(fd);
}

Result<void> Root::Mkdir(std::string_view rel, mode_t mode) const {
  // The leading slash keeps ".." from climbing: "../x" cleans to "/x". "" and "." clean to "/",
  // which exists already.
  std::string clean = pathutil::Clean(std::string("/") + std::string(rel));
  if (clean == "/") return Fail(Error::PathError("mkdir", path_, EEXIST));
  auto [dir, base] = pathutil::Split(clean);
  sys::UniqueFd parent = HB_TRY(OpenAt(dir, O_PATH | O_DIRECTORY));
  std::string name(base);
  if (::mkdirat(parent.Get(), name.c_str(), mode) < 0) {
    return Fail(Error::PathError("mkdir", pathutil::Join({path_, clean}), errno));
  }
  return Ok();
}

Result<struct stat> Root::Stat(std::string_view rel) const {
  std::string r = RelOrDot(rel);
  // With O_PATH and O_NOFOLLOW a link as the last element is opened itself and fstat describes it;
  // a link earlier in the path fails with ELOOP.
  sys::UniqueFd fd = HB_TRY(OpenAt(r, O_PATH | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(fd.Get(), &st) < 0) return Fail(Error::PathError("stat", pathutil::Join({path_, r}), errno));
  return st;
}

Result<std::vector<std::string>> Root::ReadDir(std::string_view rel) const {
  std::string r = RelOrDot(rel);
  sys::UniqueFd fd = HB_TRY(OpenAt(r, O_RDONLY | O_DIRECTORY));
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return Fail(Error::PathError("readdir", pathutil::Join({path_, r}), errno));
  // closedir closes the descriptor from here on; giving it up only after success lets fd close it
  // when fdopendir fails.
  fd.Release();
  std::vector<std::string> names;
  // readdir returns null at the end and on error alike; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::PathError("readdir", pathutil::Join({path_, r}), err));
  return names;
}

// mode counts only when the file is created, less the umask. A failed write leaves what was
// written so far.
Result<void> Root::WriteFile(std::string_view rel, std::string_view data, mode_t mode) const {
  sys::UniqueFd fd = HB_TRY(OpenAt(rel, O_WRONLY | O_CREAT | O_TRUNC, mode));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.Get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathError("write", pathutil::Join({path_, std::string(rel)}), errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<void> Root::Close() {
  // Released before the close, so a second Close finds no descriptor and succeeds.
  int fd = fd_.Release();
  if (fd >= 0 && ::close(fd) < 0) return Fail(Error::PathError("close", path_, errno));
  return Ok();
}

}  // namespace hullbay::mount::manager
