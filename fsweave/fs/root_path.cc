#include "fsweave/fs/root_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/pathutil/pathutil.h"

namespace hullbay::fsweave::fs {

namespace {

constexpr int kMaxLinks = 256;
// Elements looked at in one call, from the path and from link targets
// together. A path the kernel takes has at most PATH_MAX / 2 of them; this
// bounds the work a hostile path or chain of targets can ask for.
constexpr size_t kMaxElements = 8192;

// Pushes the elements of p onto the stack so that the first is on top.
void PushElements(std::vector<std::string>* stack, std::string_view p) {
  size_t end = p.size();
  while (end > 0) {
    size_t slash = p.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (begin < end) stack->emplace_back(p.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

Result<std::string> ReadLinkAt(const std::string& real, const struct stat& st) {
  // Sized from the link's own length; a link rewritten in between may
  // have grown, so read until the buffer is not filled.
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 128, '\0');
  while (true) {
    ssize_t n = ::readlink(real.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Error::PathError("readlink", real, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::string Cut(std::string_view s) {
  constexpr size_t kMax = 256;
  return s.size() <= kMax ? std::string(s) : std::string(s.substr(0, kMax)) + "...";
}

}  // namespace

const Error& ErrTooManyLinks() {
  static const Error& e = *new Error(Error::New("too many links"));
  return e;
}

Result<std::string> RootPath(std::string_view root, std::string_view path) {
  if (path.empty()) return std::string(root);
  // One element at a time, left to right, as a loop: elements still to
  // resolve wait on a stack (a link's target is pushed in place of the
  // link), `resolved` is the clean path found so far. ".." drops the last
  // resolved element and never climbs above the root; an absolute target
  // starts again at the root; a missing element is kept as text.
  std::string base = pathutil::Clean(std::string(root));
  if (base == "/") base.clear();
  std::vector<std::string> todo;
  PushElements(&todo, path);
  std::string resolved;
  int links = 0;
  size_t elements = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.back());
    todo.pop_back();
    if (++elements > kMaxElements) {
      return Fail(Error::PathError("lstat", std::string(root) + "/" + Cut(path), ENAMETOOLONG));
    }
    if (elem == ".") continue;
    if (elem == "..") {
      resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    if (links >= kMaxLinks) return Fail(ErrTooManyLinks());
    std::string next = resolved + "/" + elem;
    std::string real = base + next;
    struct stat st {};
    if (::lstat(real.c_str(), &st) < 0) {
      if (errno != ENOENT) return Fail(Error::PathError("lstat", Cut(real), errno));
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    std::string target = HB_TRY(ReadLinkAt(real, st));
    ++links;
    if (pathutil::IsAbs(target)) resolved.clear();
    PushElements(&todo, target);
  }
  return base.empty() && resolved.empty() ? std::string("/") : (base.empty() ? resolved : base + resolved);
}

}  // namespace hullbay::fsweave::fs
