// Process IO: how a process without a terminal gets its standard streams.
// The stdout text selects the way: nothing, named pipes (copied by the
// shim), a file (copied by the shim, stdout and stderr appended through one
// shared writer) or a logging program that reads the output itself.
//
// A file URI with "?format=k8s-file" gets the output as log lines with a
// time and stream each (pkg/logfmt); with "&fifo=PATH" as well (on the
// stdout URI, and on the stderr URI for standard error) each stream is
// also passed on, as it came, to that named pipe (a foreground client's):
// the log is written first, so that it keeps the output once the pipe's
// reader has gone (its writes fail, and the pipe is dropped).
//
//   auto pio = HB_TRY(process::CreateIO(ctx, id, uid, gid, stdio));
//   runc.Create(ctx, id, bundle, {.io = pio->IO(), ...});
//   HB_CHECK(pio->Copy(ctx, wg));      // copiers run until their streams end
//   ...
//   (void)pio->Close();
//
// Logging programs get the process's stdout on descriptor 3, its stderr on
// 4 and a ready pipe on 5, and an environment of only CONTAINER_ID and
// CONTAINER_NAMESPACE. Waiting for the ready byte ends with the request
// context ("failed to read from logging binary: %w").
//
// Copiers are small-stack threads (pkg/stdio) with pooled 4 KiB buffers;
// the stdout and stderr copiers are counted in the caller's wait group.
//
// Thread-safety: a ProcessIO belongs to one process; Copy once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/cio/cio.h"
#include "pkg/context/context.h"
#include "pkg/process/process.h"
#include "pkg/sys/fd.h"
#include "pkg/stdio/stdio.h"
#include "pkg/sync/wait_group.h"
#include "runcdriver/io.h"

namespace hullbay::runcshim::process {

// URIs of the streams are parsed as cio does (pkg/cio).
using URI = cio::URI;
using cio::ParseURI;

// What a "file" URI asks for: the file, whether it holds log lines
// (pkg/logfmt) or the output as it came, and a named pipe the stream also
// goes to (empty for none).
struct FileLog {
  std::string path;
  bool formatted = false;
  std::string fifo;
};
// A format other than "k8s-file", or a fifo that is not an absolute path,
// is refused.
Result<FileLog> ParseFileLog(const URI& uri);

// Opens the named pipe of a FileLog for writing, blocking writes; an
// invalid descriptor when nobody reads it (any more). A path that is not a
// named pipe is refused: the URI comes from the API caller.
Result<sys::UniqueFd> OpenTee(const std::string& path);

// Writes all of p to fd, again after EINTR; false once it refuses (the
// reader went away).
bool WriteAllFd(int fd, const char* p, size_t n);

class ProcessIO {
 public:
  ~ProcessIO();
  // The IO handed to runc (null IO, pipe IO or the logging program's).
  runcdriver::IO* IO() const { return io_.get(); }
  // Closes the runc IO.
  Result<void> Close();
  // Starts the copiers (when the shim copies) and returns once each runs.
  Result<void> Copy(const Context& ctx, sync::WaitGroup wg);
  const stdio::Stdio& Stdio() const { return stdio_; }

 private:
  friend Result<std::unique_ptr<ProcessIO>> CreateIO(const Context&, const std::string&, int, int,
                                                     const stdio::Stdio&);
  ProcessIO() = default;
  std::unique_ptr<runcdriver::IO> io_;
  std::optional<URI> uri_;
  bool copy_ = false;
  // A "file" URI's log: the stdout URI's, and the stderr URI's pipe.
  std::optional<FileLog> log_;
  std::string err_fifo_;
  stdio::Stdio stdio_;
};

Result<std::unique_ptr<ProcessIO>> CreateIO(const Context& ctx, const std::string& id, int uid, int gid,
                                            const stdio::Stdio& stdio);

// The logging program's command (not started): the URI's path, its query
// as arguments (key, then the key's first value when it has one), and only
// CONTAINER_ID and CONTAINER_NAMESPACE in the environment.
hullbay::process::Cmd NewBinaryCmd(const URI& uri, const std::string& id, const std::string& ns);

// Starts the logging program and waits for its ready byte (bounded by ctx).
Result<std::unique_ptr<runcdriver::IO>> NewBinaryIO(const Context& ctx, const std::string& id, const URI& uri);

// How long the logging program gets to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kBinaryStopTimeout{12};

}  // namespace hullbay::runcshim::process
