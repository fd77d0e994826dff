// The shim's processes: the Process interface that the init process and
// exec processes implement, the records that configure them, and the
// helpers both share (runc's own error text, kill failures, bounded waits).
//
// A process is a state machine (created, running, paused, pausing, stopped,
// deleted). Refusals are plain errors with fixed texts, for example "cannot
// start a running process"; only the deleted state's Delete and Kill carry
// the not-found kind.
//
// Thread-safety: every operation of a Process may be called from any
// thread; lifecycle operations are serialised by the process's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/stdio/stdio.h"
#include "pkg/sync/wait_group.h"
#include "pkg/timestamp/timestamp.h"
#include "runcdriver/runc.h"

namespace hullbay::fifo {
class Fifo;
}  // namespace hullbay::fifo

namespace hullbay::runcshim::process {

class Process {
 public:
  virtual ~Process() = default;
  // Removes the process: runc state, IO, files.
  virtual Result<void> Delete(const Context& ctx) = 0;
  // Recorded by SetExited (0 before).
  virtual int ExitStatus() = 0;
  // The zero time until the exit is recorded.
  virtual timestamp::Timestamp ExitedAt() = 0;
  // The container ID of an init process, the exec ID of an exec process.
  virtual std::string ID() const = 0;
  virtual Result<void> Kill(const Context& ctx, uint32_t signal, bool all) = 0;
  // 0 until known.
  virtual int Pid() = 0;
  virtual Result<void> Resize(const console::WinSize& ws) = 0;
  virtual void SetExited(int status) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  // "created", "running", "paused", "pausing" or "stopped".
  virtual Result<std::string> Status(const Context& ctx) = 0;
  // The shim's write end of the stdin named pipe, or null.
  virtual std::shared_ptr<fifo::Fifo> Stdin() = 0;
  virtual stdio::Stdio Stdio() const = 0;
  // Returns once the exit is recorded, or with the context's error.
  virtual Result<void> Wait(const Context& ctx) = 0;
};

// A root file-system mount as the create request carries it.
struct Mount {
  std::string Type;
  std::string Source;
  std::string Target;
  std::vector<std::string> Options;
};

// A protobuf Any as carried through: its type URL and value bytes.
struct AnyValue {
  std::string type_url;
  std::string value;
  bool empty() const { return type_url.empty() && value.empty(); }
};

struct CreateConfig {
  std::string ID;
  std::string Bundle;
  std::string Runtime;
  std::vector<Mount> Rootfs;
  bool Terminal = false;
  std::string Stdin;
  std::string Stdout;
  std::string Stderr;
  std::string Checkpoint;  // image directory to restore from; empty: create
  std::string ParentCheckpoint;
  AnyValue Options;
};

struct ExecConfig {
  std::string ID;
  bool Terminal = false;
  std::string Stdin;
  std::string Stdout;
  std::string Stderr;
  AnyValue Spec;  // value bytes: JSON of an OCI process record
};

struct CheckpointConfig {
  std::string WorkDir;
  std::string Path;
  bool Exit = false;
  bool AllowOpenTCP = false;
  bool AllowExternalUnixSockets = false;
  bool AllowTerminal = false;
  bool FileLocks = false;
  std::vector<std::string> EmptyNamespaces;
  std::string ParentPath;
};

// The daemon's state directory, which the daemon hands every shim action
// (and so the long-running shim) in its environment.
inline constexpr char kStateDirEnv[] = "HULLBAY_STATE_DIR";
// runc's root when neither the options nor the daemon name one; also where
// every container lived before the root followed the daemon's state
// directory. The daemon with the default state directory ("/run/hullbay")
// keeps exactly this root.
inline constexpr char kLegacyRuncRoot[] = "/run/hullbay/runc";

// runc's root for options that name none: "runc" in the daemon's state
// directory (kStateDirEnv, when set and absolute), so that daemons with
// separate state directories never share runc's records; else
// kLegacyRuncRoot.
std::string DefaultRuncRoot();

// The runc driver for a container: runtime command, root (root/namespace,
// DefaultRuncRoot()/<ns> when root is empty), log "<path>/log.json" in
// JSON, parent-death signal SIGKILL, the systemd cgroup flag, and one
// scheduler thread for runc's Go runtime (GOMAXPROCS=1, unless the shim's
// environment sets GOMAXPROCS).
std::shared_ptr<runcdriver::Runc> NewRunc(const std::string& root, const std::string& path, const std::string& ns,
                                          const std::string& runtime, bool systemd);

// The last message runc logged at level "error" in its log file (empty
// when none, or when the driver has no log).
Result<std::string> GetLastRuntimeError(const runcdriver::Runc& r);

// A runc failure as "<msg>: <runc's last error>", or "<msg>: %w" when runc
// logged none, or "<msg>: unable to retrieve OCI runtime error (<why>): %w".
// Null for a null error.
Error RuntimeError(const runcdriver::Runc& r, const Error& err, const std::string& msg);

// What runc's record in r's root says of container `id`, as far as the
// bundle `bundle` is concerned.
enum class RuncOwner {
  kAbsent,      // runc has no directory for the ID
  kUnrecorded,  // a directory without a record (a create cut short)
  kThisBundle,  // runc recorded this bundle (the same directory)
  kOtherBundle, // another bundle's container: never to be touched
  kUnknown,     // runc's state could not be read
};
// `detail`: the recorded bundle (kOtherBundle) or the failure (kUnknown).
RuncOwner RuncOwnerOf(const Context& ctx, const runcdriver::Runc& r, const std::string& id,
                      const std::string& bundle, std::string* detail);

// `runc delete --force` of container `id` only when it is this bundle's:
// runc's record names `bundle`, or, with `unrecorded`, runc keeps a
// directory for the ID but no record (which only a create of this bundle
// can have left where the root is this bundle's alone). Another bundle's
// container, and one whose state cannot be read, are left alone and
// logged at warning level. The delete's failure is returned.
Result<void> DeleteOwnContainer(const Context& ctx, const runcdriver::Runc& r, const std::string& id,
                                const std::string& bundle, bool unrecorded);

// Maps kill failures: "process already finished: not found", "no such
// container: not found", else "unknown error after kill: %w".
Error CheckKillError(const Error& err);

// Waits for wg at most `limit`: the derived context's error when it ends
// first (deadline exceeded, or cancelled with ctx).
Result<void> WaitTimeout(const Context& ctx, sync::WaitGroup wg, std::chrono::nanoseconds limit);

}  // namespace hullbay::runcshim::process
