/*
 * Handles '/'-separated paths as plain text, built around one normaliser, Clean. Functions that
 * compare or combine paths clean their input or their result, so they can rely on single slashes,
 * no inner "." and ".." only at the front of a relative path. The functions that merely cut off a
 * piece work on the raw text, and some return views into the caller's string. Only Abs asks the
 * system for anything: the working directory.
 */
#include "pkg/pathutil/pathutil.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "faultset/error.h"

namespace hullbay::pathutil {

// Builds the result one element at a time in `out`, treating it as a stack that ".." pops. The
// result is never longer than a non-empty input, so one reserve is enough.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of `out` below which ".." may not back up: past the root, or
  // past leading ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Drop the last element (and the slash before it).
        size_t k = out.size() - 1;
        while (k > dotdot && out[k] != '/') --k;
        // For "abc/def/..", k stops at the slash at index 3 and "abc" remains; for "/a/.." it
        // stops at dotdot = 1, which keeps the root slash.
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." becomes part of the floor, so "../.." grows to two elements instead of
        // cancelling itself out. A rooted path skips this branch and drops the "..".
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

// Trailing slashes go first, so a path made only of slashes becomes empty here and is reported as
// "/".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  // Keeps the trailing slash so that "/foo" yields "/" rather than an empty string; Clean removes
  // it elsewhere.
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return Clean(dir);
}

// Scans backwards and stops at a slash, so the dot in "a.dir/b" does not count. The result points
// into `path` and must not outlive its storage.
std::string_view Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::pair<std::string_view, std::string_view> Split(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, i + 1), path.substr(i + 1)};
}

// Skips the leading elements both cleaned paths share, then climbs out of what is left of base and
// descends into what is left of target. For "a/b/c" and "a/c/d" the walk stops at index 2 in both;
// "b/c" gives "../.." and the result is "../../c/d".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  auto fail = [&] {
    return Fail(Error::New(fmt::format("Rel: can't make {} relative to {}", targpath, basepath),
                           faultset::Kind::kInvalidArgument));
  };
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // An empty base has no elements to climb out of, so the target comes back whole.
  if (base == ".") base.clear();
  if (IsAbs(base) != IsAbs(targ)) return fail();
  // Walk both to the first element where they differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Compares whole elements, so "cd" and "cde" differ. When one path runs out first, its element
    // is empty and the walk stops there.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Undoing a ".." would need the name of the directory it left, which the text does not contain.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // One ".." for every element of base left over.
    std::string out = "..";
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool HasPrefix(std::string_view path, std::string_view prefix) {
  std::string p = Clean(path);
  std::string pre = Clean(prefix);
  if (pre == "/") return IsAbs(p);
  // A cleaned relative path lies under "." unless it starts with a ".." element; a name such as
  // "..a" still qualifies.
  if (pre == ".") return !IsAbs(p) && p != ".." && p.rfind("../", 0) != 0;
  if (p.size() < pre.size() || p.compare(0, pre.size(), pre) != 0) return false;
  // The byte after the prefix must be a slash: for "/a/bc" and "/a/b" it is 'c', so the answer is
  // false.
  return p.size() == pre.size() || p[pre.size()] == '/';
}

bool IsLocal(std::string_view path) {
  if (path.empty() || IsAbs(path)) return false;
  std::string c = Clean(path);
  return c != ".." && c.rfind("../", 0) != 0;
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) {
    return Fail(faultset::Wrap(Error::Errno(errno), "getwd"));
  }
  return Join({std::string_view(buf), path});
}

std::vector<std::string> Elements(std::string_view path) {
  std::string c = Clean(path);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < c.size()) {
    size_t j = c.find('/', i);
    if (j == std::string::npos) j = c.size();
    if (j > i) {
      std::string_view e = std::string_view(c).substr(i, j - i);
      if (e != ".") out.emplace_back(e);
    }
    // Steps over the slash. When no slash was left, j is the size and this ends the loop.
    i = j + 1;
  }
  return out;
}

}  // namespace hullbay::pathutil
