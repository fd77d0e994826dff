// LogCopier: a container's standard output and error, read from the two
// FIFOs its task writes, turned into the log lines the node agent reads:
//
//   2024-05-01T10:00:00.123456789Z stdout F a whole line
//   2024-05-01T10:00:00.123456789Z stderr P the first max_line bytes of a longer one
//
// one line per line of output (pkg/logfmt: RFC 3339 with nanoseconds, the stream, "F"
// for a full line and "P" for a part of one: a longer line, or what a
// stream ended with without a newline). The FIFOs stay in place while the
// task runs: the shim keeps writing into them while no copier reads, and a
// copier started again after a daemon restart goes on where the last one
// stopped. Stop writes out what it holds of an unfinished line (as "P"),
// so an orderly restart loses nothing.
//
// Every copier's FIFOs are read by one thread of the process (an epoll
// loop started with the first copier), never a thread per container.
//
// Thread-safety: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "faultset/error.h"
#include "pkg/cio/cio.h"
#include "pkg/context/context.h"

namespace hullbay::cri {

// One log line (without its newline) of `content` read at `unix_nanos`.
std::string FormatLogLine(int64_t unix_nanos, const char* stream, bool partial, std::string_view content);

class LogCopier {
 public:
  // FIFOs "stdout" and "stderr" in dir (made when missing); `path` empty
  // drops the output.
  static Result<std::shared_ptr<LogCopier>> Start(const std::string& dir, const std::string& path, size_t max_line);
  ~LogCopier();
  // The task's IO: the FIFO paths.
  cio::Config IOConfig() const;
  // Closes the log file and opens it anew (after it was moved away).
  Result<void> Reopen();
  // Waits until both streams ended (every writer gone), at most `timeout`.
  bool Wait(std::chrono::nanoseconds timeout);
  // Ends the copying; what the FIFOs still hold stays there.
  void Stop();

  struct Stream;  // one FIFO's reading state (logs.cc)

 private:
  LogCopier(std::string dir, std::string path, size_t max_line) : dir_(std::move(dir)), path_(std::move(path)), max_(max_line) {}
  // Reads what `s` holds; false once its writers are gone.
  bool drain(Stream& s);
  void writeLine(const char* stream, bool partial, std::string_view content);
  void ended(Stream& s);

  const std::string dir_, path_;  // constant after construction
  const size_t max_;              // constant after construction
  std::mutex mu_;
  int fd_ = -1;  // the log file; guarded by mu_
  std::shared_ptr<Stream> out_, err_;  // constant after Start
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  int running_ = 0;      // streams not ended yet; guarded by done_mu_
  std::mutex stop_mu_;   // Stop from two threads at once
  bool stopped_ = false;  // guarded by stop_mu_
};

}  // namespace hullbay::cri
