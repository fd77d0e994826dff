// Change detection between two directory trees: one callback per path
// saying how the upper tree differs from the lower one.
//
//   fs::Changes(ctx, lower, upper,
//               [&](fs::ChangeKind k, const std::string& path, const fs::FileInfo* fi,
//                   const Error& err) -> Result<void> { ... });
//
// Paths are rooted at the trees: "/" then the elements relative to the two
// roots. The file info is the upper file's for add, modify and unchanged,
// and absent (nullptr) for delete. Changes come in directory order (a
// directory, then its entries, then the next sibling: /a, /a/x, /a.b).
//
// Changes walks both trees at once (two walker tasks and a merger, joined
// by hand-off queues, so each walk is at most an entry ahead of the merge).
// DiffDirChanges reads the changes out of an overlay upper directory, which
// holds only what changed, and checks each name against the lower tree.
//
// Thread-safety: the callback is called from one task at a time and needs
// no locking of its own.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::fsweave::fs {

enum class ChangeKind : int { kUnmodified = 0, kAdd = 1, kModify = 2, kDelete = 3 };

// "unmodified", "add", "modify", "delete".
std::string_view ChangeKindString(ChangeKind k);

// A walked file: its base name and the status record of an lstat.
struct FileInfo {
  std::string name;
  struct stat st {};
  bool IsDir() const { return S_ISDIR(st.st_mode); }
  Timestamp ModTime() const { return Timestamp::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }
};

using ChangeFunc = std::function<Result<void>(ChangeKind kind, const std::string& path, const FileInfo* fi,
                                              const Error& err)>;

// Compares two complete trees. An empty lower path means there is no lower
// tree: every upper entry is an add. The first error of a walk, of a
// comparison or of the callback ends the comparison and is returned.
Result<void> Changes(const Context& ctx, const std::string& lower, const std::string& upper,
                     const ChangeFunc& change_fn);

// Where DiffDirChanges reads the changes from; an overlay upper directory is
// the only source.
enum class DiffSource : int { kOverlayFS = 0 };

// Reports the changes recorded in an overlay upper directory `diff` against
// the lower tree `base`: a character device 0:0 is a deletion, an opaque
// directory ("trusted.overlay.opaque" or "user.overlay.opaque" = "y") gives
// a delete of <dir>/.wh..opq before its own change. Missing parents of adds
// and deletes are reported as modified first (the lookup's error, if any,
// as the callback's error argument).
Result<void> DiffDirChanges(const Context& ctx, const std::string& base, const std::string& diff, DiffSource source,
                            const ChangeFunc& change_fn);

// The two times are identical, or fall in the same second with at least one
// nanosecond part zero (file systems that store whole seconds).
bool SameFsTime(const Timestamp& a, const Timestamp& b);

// Directory order: bytes compared unsigned with "/" counted as 0, the
// shorter of a prefix pair first. Negative, zero or positive.
int DirectoryCompare(std::string_view a, std::string_view b);

namespace detail {
// The contents of two walked regular files compared, each opened without
// following a link and only if it is still the inode of its status record;
// a file replaced after the walk is an error. Exposed for tests.
Result<bool> CompareFileContent(const std::string& p1, const struct stat& s1, const std::string& p2,
                                const struct stat& s2);
}  // namespace detail

}  // namespace hullbay::fsweave::fs
