// A comparable record of a directory tree, for tests that check that two
// ways of making a tree give the same result.
//
// Each entry below the root (the root itself is left out) records its type,
// permission and special bits, owner, size, a sha256 of its contents, link
// target, modification time with nanoseconds, extended attributes, device
// numbers and its hard-link group (the first path, in byte order, sharing
// its inode). Access and change times are not recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::testtree {

struct Entry {
  char type = '?';  // f d l c b p s
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  std::string content;  // sha256 of regular files
  std::string link;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  std::map<std::string, std::string> xattrs;
  uint64_t rdev_major = 0;
  uint64_t rdev_minor = 0;
  std::string link_group;  // empty unless hard-linked within the tree

  std::string String() const;
};

using Tree = std::map<std::string, Entry>;

Result<Tree> Snapshot(const std::string& root);

// Human-readable differences, one line each: "path: field a != b",
// "path: only in a", "path: only in b". Empty when equal.
std::vector<std::string> Compare(const Tree& a, const Tree& b);

// Applies fn to each entry (to express what a round trip may change).
void Transform(Tree& t, const std::function<void(const std::string&, Entry&)>& fn);

}  // namespace hullbay::testtree
