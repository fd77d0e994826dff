// Reading a container's log file (pkg/logfmt/logfmt.h) as it grows: its
// entries from an offset, whole lines only while a writer may still be in
// the middle of one, and a follower for a client that prints a container's
// output as it comes (attach, logs -f).
//
//   logfmt::Reader r(fd, 0);
//   HB_CHECK(r.Poll([](const logfmt::Entry& e) { ... }));   // what is there
//   r.Finish(fn);                                           // the writer is done
//
//   // Everything appended from now on until the process has exited:
//   HB_CHECK(logfmt::Follow(ctx, path, {.done = [&] { return exited.IsSet(); }}, print));
//
// Thread-safety: a Reader belongs to one thread; Follow calls fn on the
// calling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/logfmt/logfmt.h"

namespace hullbay::logfmt {

using EntryFn = std::function<void(const Entry&)>;

class Reader {
 public:
  // Reads fd (not owned) from `offset`.
  Reader(int fd, off_t offset) : fd_(fd), offset_(offset) {}
  // Calls fn for every whole line from the offset to the file's end; what
  // follows the last newline is kept until it is whole (or Finish).
  Result<void> Poll(const EntryFn& fn);
  // Poll, then the rest without its newline as a last line: the file is
  // written no more (or never will be while we read).
  Result<void> Finish(const EntryFn& fn);
  // Where the next read starts (after what has been kept).
  off_t Offset() const { return offset_; }

 private:
  const int fd_;
  off_t offset_;
  std::string pending_;  // the start of a line not yet whole
};

// The offset of the last `n` lines of the file (0 for all when n < 0):
// a line is a run of "P" entries of the same stream with the entry that
// ends it (as the process printed it), or a raw line.
Result<off_t> TailOffset(int fd, int64_t n);

struct FollowOptions {
  // Start at the file's end as it is now (attach); otherwise at its start.
  bool from_end = true;
  // How often the file is looked at for more.
  std::chrono::milliseconds interval{50};
  // Asked after each look: true once the writer has finished (the process
  // has exited and its output has been copied); then what is left is read
  // and Follow returns. Null: until ctx ends.
  std::function<bool()> done;
};

// Calls fn for each entry appended to the log at `path` (waited for while
// it does not exist yet) until opts.done says so, or ctx ends (its error).
Result<void> Follow(const Context& ctx, const std::string& path, const FollowOptions& opts, const EntryFn& fn);

}  // namespace hullbay::logfmt
