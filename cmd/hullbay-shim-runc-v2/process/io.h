// Process IO: how a process without a terminal gets its standard streams.
// The stdout text selects the way: nothing, named pipes (copied by the
// shim), a file (copied by the shim, stdout and stderr appended through one
// shared writer) or a logging program that reads the output itself.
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
#include "pkg/stdio/stdio.h"
#include "pkg/sync/wait_group.h"
#include "runcdriver/io.h"

namespace hullbay::runcshim::process {

// URIs of the streams are parsed as cio does (pkg/cio).
using URI = cio::URI;
using cio::ParseURI;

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
