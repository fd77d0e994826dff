// pathutil: lexical path helpers with the system's own path-cleaning rules.
//
// These work on text only: they never touch the file system and never
// follow symbolic links, so they must not be used to confine a path from
// outside inside a root (resolve such paths with openat2(RESOLVE_IN_ROOT) or
// the root-confined resolver). std::filesystem::lexically_normal differs
// from Clean ("a/.." gives "." here, "./" there; trailing slashes), which is
// why nothing in hullbay uses it.
//
// Paths use '/' only. Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"

namespace hullbay::pathutil {

// The shortest equivalent path: repeated slashes collapse, "." elements go,
// "dir/.." pairs go, ".." at the root stays at the root, no trailing slash
// (except the root itself); an empty result is ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with '/' and cleans the result; "" when every
// element is empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
template <typename... Args>
std::string JoinAll(Args&&... args) {
  return Join({std::string_view(args)...});
}
// The last element, trailing slashes ignored: Base("/a/b/") = "b",
// Base("") = ".", Base("///") = "/".
std::string Base(std::string_view path);
// Everything but the last element, cleaned: Dir("/a/b") = "/a",
// Dir("a") = ".", Dir("/") = "/", Dir("") = ".".
std::string Dir(std::string_view path);
// The extension of the last element, dot included: Ext("a/b.tar.gz") = ".gz";
// "" without a dot.
std::string_view Ext(std::string_view path);
inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }
// Splits after the last '/': {"a/b/", "c"} for "a/b/c"; dir + file == path.
std::pair<std::string_view, std::string_view> Split(std::string_view path);
// A relative path that joined to `base` names `target`, lexically. Fails
// ("Rel: can't make <target> relative to <base>", invalid argument) when one
// is absolute and the other not, or when it would need to know the name of a
// ".." element of base.
Result<std::string> Rel(std::string_view base, std::string_view target);
// True when `path` is `prefix` or lies under it, compared element by element
// after cleaning both: "/a/bc" is not under "/a/b"; everything absolute is
// under "/"; relative paths are under ".".
bool HasPrefix(std::string_view path, std::string_view prefix);
// True when the path is relative, not empty, and stays inside the directory
// it is evaluated in (does not start with ".." once cleaned).
bool IsLocal(std::string_view path);
// The path made absolute against the working directory, cleaned.
Result<std::string> Abs(std::string_view path);
// The elements of a cleaned path: "/a/b" gives {"a", "b"}, "." and "/" give
// none.
std::vector<std::string> Elements(std::string_view path);

}  // namespace hullbay::pathutil
