// Hard-link keys: whether a file is one of several names of an inode, and
// the key (the inode number alone) that identifies the inode within one
// tree.
//
// Thread-safety: plain calls; the map of GetLinkSource belongs to the
// caller.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace hullbay::fsweave::fs {

// True for a file that is not a directory and has more than one link.
inline bool IsLinked(const struct stat& st) { return !S_ISDIR(st.st_mode) && st.st_nlink > 1; }

// (inode number, hard-linked flag).
inline std::pair<uint64_t, bool> GetLinkInfo(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_ino), IsLinked(st)};
}

// For a hard-linked file: the name recorded for its inode earlier, or ""
// the first time (the name is then recorded). "" for any other file.
inline std::string GetLinkSource(const std::string& name, const struct stat& st,
                                 std::unordered_map<uint64_t, std::string>& inodes) {
  auto [ino, linked] = GetLinkInfo(st);
  if (!linked) return {};
  auto [it, inserted] = inodes.try_emplace(ino, name);
  return inserted ? std::string() : it->second;
}

}  // namespace hullbay::fsweave::fs
