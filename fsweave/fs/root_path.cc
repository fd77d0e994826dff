#include "fsweave/fs/root_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/pathutil/pathutil.h"

namespace hullbay::fsweave::fs {

namespace {

constexpr int kMaxLinks = 256;

struct Step {
  std::string path;
  bool link = false;
};

std::string CleanAbs(std::string_view path) { return pathutil::Join({"/", path}); }

// Looks at one path under the root: a symbolic link gives its target as
// stored; anything else gives the cleaned path.
Result<Step> WalkLink(std::string_view root, std::string_view path, int* links) {
  if (*links >= kMaxLinks) return Fail(ErrTooManyLinks());
  std::string clean = CleanAbs(path);
  if (clean == "/") return Step{std::move(clean), false};
  std::string real = pathutil::Join({root, clean});
  struct stat st {};
  if (::lstat(real.c_str(), &st) < 0) {
    if (errno == ENOENT) return Step{std::move(clean), false};
    return Fail(Error::PathError("lstat", real, errno));
  }
  if (!S_ISLNK(st.st_mode)) return Step{std::move(clean), false};
  // Sized from the link's own length; a link rewritten in between may
  // have grown, so read until the buffer is not filled.
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 128, '\0');
  while (true) {
    ssize_t n = ::readlink(real.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Error::PathError("readlink", real, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  ++*links;
  return Step{std::move(target), true};
}

// One pass over the path: the directory part first, then the last element.
Result<std::string> WalkLinks(std::string_view root, std::string_view path, int* links) {
  auto [dir, file] = pathutil::Split(path);
  if (dir.empty()) {
    Step s = HB_TRY(WalkLink(root, file, links));
    return std::move(s.path);
  }
  if (file.empty()) {
    if (dir == "/") return std::string("/");
    return WalkLinks(root, dir.substr(0, dir.size() - 1), links);
  }
  std::string new_dir = HB_TRY(WalkLinks(root, dir, links));
  Step s = HB_TRY(WalkLink(root, pathutil::Join({new_dir, file}), links));
  if (!s.link || pathutil::IsAbs(s.path)) return std::move(s.path);
  return pathutil::Join({new_dir, s.path});
}

}  // namespace

const Error& ErrTooManyLinks() {
  static const Error& e = *new Error(Error::New("too many links"));
  return e;
}

Result<std::string> RootPath(std::string_view root, std::string_view path) {
  if (path.empty()) return std::string(root);
  int links = 0;
  std::string current(path);
  while (true) {
    int before = links;
    std::string next = HB_TRY(WalkLinks(root, current, &links));
    if (before == links) {
      next = CleanAbs(next);
      if (next == current) return pathutil::Join({root, next});
    }
    current = std::move(next);
  }
}

}  // namespace hullbay::fsweave::fs
