// stdio: the standard IO of a shim process as the daemon asks for it, the
// console platform that copies terminals, and the small-stack tasks that
// copy streams.
//
// Thread-safety: Stdio is a value; a Platform serves any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "console/console.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sync/wait_group.h"

namespace hullbay::stdio {

struct Stdio {
  std::string Stdin;   // named-pipe path, or empty
  std::string Stdout;  // path or URI ("fifo", "file", "binary", "binary-v2")
  std::string Stderr;  // path, or empty
  bool Terminal = false;

  // No stream at all (Terminal does not count).
  bool IsNull() const { return Stdin.empty() && Stdout.empty() && Stderr.empty(); }
};

// Copies the terminals of processes to and from their named pipes or
// logging programs.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual Result<void> Close() = 0;
  // Takes the console over and starts copying; the console to use from now
  // on. `wg` counts the output copy until it ends.
  virtual Result<std::shared_ptr<console::Console>> CopyConsole(const Context& ctx,
                                                                std::unique_ptr<console::Console> con,
                                                                const std::string& id, const std::string& stdin_path,
                                                                const std::string& stdout_path,
                                                                const std::string& stderr_path,
                                                                sync::WaitGroup wg) = 0;
  virtual Result<void> ShutdownConsole(const Context& ctx, const std::shared_ptr<console::Console>& con) = 0;
};

// Stack size of copier tasks: they only move bytes through a pooled buffer.
inline constexpr size_t kCopierStackSize = 128 * 1024;

// Runs fn on a detached thread with a small stack (copiers, waits that end
// with their stream). Fails only when the system cannot make a thread.
Result<void> Go(std::function<void()> fn, size_t stack_size = kCopierStackSize);

// The pool of 4096-byte copy buffers shared by every copier of the shim.
inline constexpr size_t kBufSize = 4096;
std::unique_ptr<char[]> GetBuf();
void PutBuf(std::unique_ptr<char[]> b);

}  // namespace hullbay::stdio
