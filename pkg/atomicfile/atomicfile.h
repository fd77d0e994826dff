// atomicfile: write a file so that readers see either its old content or
// the complete new one, never a mix, even across a crash.
//
//   auto f = HB_TRY(atomicfile::New(path, 0644));
//   if (auto w = f->Write(data); !w) { (void)f->Cancel(); return Fail(w.error()); }
//   HB_CHECK(f->Close());   // sync, close, rename over `path`, sync the directory
//
// Files of a volatile state directory pass Durability::kProcessCrash and
// skip both syncs.
//
// The content goes to a new temporary file in the same directory; Close
// moves it over the final name, Cancel removes it. After Close or Cancel,
// Read and Write fail with "file is closed" and further Close/Cancel calls
// do nothing.
//
// Thread-safety: one writer at a time is the caller's duty; Close, Cancel,
// Read and Write may race each other safely (the closed state is locked).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::atomicfile {

class File {
 public:
  virtual ~File() = default;
  // Discards the content; the final path is untouched.
  virtual Result<void> Cancel() = 0;
  // Commits the content to the final path. On failure the temporary file is
  // removed; the file counts as closed either way.
  virtual Result<void> Close() = 0;
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  virtual Result<size_t> Write(const void* buf, size_t n) = 0;
  // Writes all of `data` (repeating short writes).
  Result<void> WriteAll(std::string_view data);
};

// "file is closed".
const Error& ErrFileClosed();

// What Close guarantees beyond the all-or-nothing view.
enum class Durability {
  // The new content survives a crash of the machine: the file and its
  // directory are synced.
  kMachineCrash,
  // Only readers and a crash of the writing process are covered, with no
  // sync: for files of a volatile state directory (runtime state under
  // /run), whose contents mean nothing once the machine restarted, and
  // whose writers sit on a container's start and exit.
  kProcessCrash,
};

// A File that will replace `path`, with file mode `mode`. Errors:
// "failed to create temp file: %w", "failed to change temp file
// permissions: %w" (the temporary file is removed again).
Result<std::unique_ptr<File>> New(const std::string& path, mode_t mode,
                                  Durability durability = Durability::kMachineCrash);

}  // namespace hullbay::atomicfile
