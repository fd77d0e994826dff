#include "pkg/sys/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/pathutil/pathutil.h"

namespace hullbay::sys {

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = pathutil::Dir(path);
  if (parent != path) HB_CHECK(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) return Fail(Error::PathError("mkdir", path, errno));
  return Ok();
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return Fail(Error::PathError("unlinkat", path, ec.value()));
  return Ok();
}

}  // namespace hullbay::sys
