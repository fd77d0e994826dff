// A confined root: a directory opened once, below which every path is
// resolved by the kernel with openat2(RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS
// | RESOLVE_NO_MAGICLINKS). ".." cannot climb out of it and no symbolic link
// is followed, so what is created through it is created below it, whatever
// the tree holds.
//
// Thread-safety: the descriptor is constant after Open until Close; calls
// may run on any thread, Close only when no other call runs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::mount::manager {

class Root {
 public:
  // Opens path (a directory; links in path itself are followed).
  static Result<std::unique_ptr<Root>> Open(const std::string& path);

  // The path the root was opened with.
  const std::string& Path() const { return path_; }
  // Resolves rel below the root and opens it.
  Result<sys::UniqueFd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
  // Creates the last element of rel (its parent must exist).
  Result<void> Mkdir(std::string_view rel, mode_t mode) const;
  // lstat of rel below the root; a symbolic link anywhere fails with ELOOP.
  Result<struct stat> Stat(std::string_view rel) const;
  // The entry names of the directory rel ("." and ".." left out), in the
  // order the directory gives them.
  Result<std::vector<std::string>> ReadDir(std::string_view rel) const;
  // Writes data into a new (or truncated) file rel with mode.
  Result<void> WriteFile(std::string_view rel, std::string_view data, mode_t mode) const;
  Result<void> Close();

 private:
  Root(std::string path, sys::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;  // constant after construction
  sys::UniqueFd fd_;
};

}  // namespace hullbay::mount::manager
