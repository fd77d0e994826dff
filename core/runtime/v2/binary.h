// Launching a shim executable's one-shot actions: "start", which answers
// with the address of the long-running shim that the daemon then connects
// to, and "delete", which cleans up after a shim that died.
//
// Every shim's log pipe is copied to the daemon's standard error by one
// shared epoll thread (ShimLogs), not a thread per shim.
//
// Thread-safety: a Binary is used by one caller at a time; different shims
// start concurrently.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "anykind/anykind.h"
#include "core/runtime/runtime.h"
#include "core/runtime/v2/bundle.h"
#include "core/runtime/v2/shim.h"
#include "faultset/error.h"
#include "log/log.h"
#include "pkg/context/context.h"
#include "pkg/process/process.h"
#include "pkg/sys/fd.h"

namespace hullbay::runtime::v2 {

// The environment variable that caps the threads a shim uses; the daemon
// passes 2 (and a shim's own start action passes 4 to its child).
inline constexpr char kShimThreadsEnv[] = "HULLBAY_SHIM_THREADS";
// The daemon's state directory, in the environment of every shim action: a
// shim keeps what it needs of its own under it (the runc shim: runc's
// root, "runc").
inline constexpr char kShimStateDirEnv[] = "HULLBAY_STATE_DIR";

struct CommandConfig {
  std::string id;
  std::string runtime_path;
  std::string bundle_path;  // "-bundle", delete only
  std::string grpc_address;
  std::string ferrow_address;
  std::string work_dir;
  std::vector<std::string> args;
  std::optional<anykind::Any> opts;
  std::vector<std::string> env;
  log::Level log_level = log::Level::kInfo;
  std::string action;  // "start" or "delete"
  std::string socket_dir;
  std::string state_dir;  // the daemon's, as kShimStateDirEnv; empty: none
};

// The prepared command: argv, environment, working directory and standard
// input. Errors: the namespace, "action must be specified in
// commandConfig", the bootstrap encoding.
Result<process::Cmd> Command(const Context& ctx, const CommandConfig& config);

// The error of a failed action: "shim killed after <ctx err>: <err>" when
// the context ended, prefixed by "<trimmed output>: " when there was output.
Error ShimCallError(const Error& ctx_err, std::string_view output, const Error& err);

class Binary {
 public:
  Binary(std::string runtime, std::string grpc_address, std::string ferrow_address, std::string socket_dir,
         v2::Bundle bundle, std::vector<std::string> env, std::string state_dir = "")
      : runtime_(std::move(runtime)), grpc_address_(std::move(grpc_address)),
        ferrow_address_(std::move(ferrow_address)), socket_dir_(std::move(socket_dir)), bundle_(std::move(bundle)),
        env_(std::move(env)), state_dir_(std::move(state_dir)) {}

  // Runs the start action and connects. on_close runs once when the
  // connection ends. When a step after a successful start action fails and
  // the answer could be decoded, the started shim is asked to shut down, so
  // it exits once it serves no container; the start returns after the
  // connection's close action has run.
  Result<std::shared_ptr<Shim>> Start(const Context& ctx, const std::optional<anykind::Any>& opts,
                                      std::function<void()> on_close);
  // Runs the delete action of a dead shim and removes the bundle.
  Result<Exit> Delete(const Context& ctx);

  const v2::Bundle& bundle() const { return bundle_; }
  const std::string& runtime() const { return runtime_; }

 private:
  Result<void> WriteShimBinaryPath() const;

  std::string runtime_;
  std::string grpc_address_;
  std::string ferrow_address_;
  std::string socket_dir_;
  v2::Bundle bundle_;
  std::vector<std::string> env_;  // the start action's only
  std::string state_dir_;         // both actions'
};

// The shim log pipes being copied to standard error.
//
// One thread waits on every pipe. It takes a reference to a ready pipe under
// mu_ and reads and writes without it, at most kMaxCopyPerWake bytes of each
// pipe per wake-up: a standard error that blocks stalls only the copying,
// never a shim start or a connection's close (Add, Remove).
class ShimLogs {
 public:
  static constexpr size_t kMaxCopyPerWake = 64 * 1024;

  static ShimLogs& Default();
  // Takes ownership of fd (a non-blocking pipe) and copies what it carries
  // until Remove.
  Result<void> Add(int fd);
  // Stops copying; fd is closed at once, or by the copying thread as soon
  // as it is done with the pipe's last chunk.
  void Remove(int fd);

 private:
  ShimLogs() = default;
  void Loop();
  int epfd_ = -1;  // constant after construction
  std::mutex mu_;  // guards next_ and live_; never held while copying
  uint64_t next_ = 1;                                                // guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<sys::UniqueFd>> live_;  // token -> pipe, guarded by mu_
};

// Opens the bundle's "log" pipe for reading and writing (created 0700 when
// missing), non-blocking: the open never waits for the shim.
Result<int> OpenShimLog(const v2::Bundle& bundle);

}  // namespace hullbay::runtime::v2
