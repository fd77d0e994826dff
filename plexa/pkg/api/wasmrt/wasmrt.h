// wasmrt: the WebAssembly runtime under the plexa WebAssembly plug-ins, a
// thin layer over an interpreter that keeps the interpreter's headers (and
// the C++ standard they need) out of everything else. This header uses C++17
// types only.
//
// One Runtime holds one module instance in a store of its own, with the
// WASI snapshot preview 1 functions ("wasi_snapshot_preview1") and, once
// defined, the host module "env" with "log":
//
//   auto rt = wasmrt::Runtime::New({.interruptible = true});
//   rt->DefineLog(fn);                        // before Instantiate
//   Status s = rt->Instantiate(bytes, size, {"_initialize"}, control);
//   int f = rt->Lookup("plugin_configure");   // -1 when not exported
//   s = rt->Call(f, {addr, len}, &results, control);
//   uint8_t* mem = rt->MemoryData();          // re-read after every call
//
// An interruptible runtime rewrites the module once, at Instantiate, so
// that guest code calls back into the host at every function entry and
// loop head; a call whose deadline passes or whose cancel flag is set then
// traps, fails with kInterrupted and closes the instance: every later call
// fails with kClosed. WASI's proc_exit ends the running call with kExit
// (and, outside Instantiate, closes the instance too).
//
// The guest sees no arguments, no environment and no preopened directories;
// descriptors 0 to 2 read end of file and drop what is written; clocks are
// real and random_get reads getrandom. Linear memory is capped at
// kMaxMemoryPages.
//
// Thread-safety: one thread at a time per Runtime. Calls into a runtime
// must not overlap; the cancel flag of a running call may be set from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hullbay::plexa::wasmrt {

// 128 MiB of linear memory in 64 KiB pages.
inline constexpr uint32_t kMaxMemoryPages = 2048;

struct Status {
  enum Code {
    kOk,
    kFailed,       // compilation, instantiation, a trap, a bad call
    kExit,         // the guest called proc_exit (exit_code)
    kInterrupted,  // the call's deadline passed or it was cancelled
    kClosed,       // the instance was closed by an earlier call
  };
  Code code = kOk;
  std::string text;
  uint32_t exit_code = 0;

  bool ok() const { return code == kOk; }
  static Status Failed(std::string text) { return Status{kFailed, std::move(text), 0}; }
};

// What ends one guest call early (interruptible runtimes only).
struct CallControl {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* cancelled = nullptr;  // may be null
};

struct Options {
  // Close on the end of a call's control (deadline or cancel flag).
  bool interruptible = false;
};

class Runtime;

// "env"."log": (offset, size) -> i64. `rt` is the calling module's runtime;
// a non-ok status traps the guest with its text.
using LogFn = std::function<Status(Runtime& rt, uint32_t offset, uint32_t size, uint64_t* result)>;

class Runtime {
 public:
  static std::unique_ptr<Runtime> New(Options opts);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Makes the host module "env" with "log" available to Instantiate.
  Status DefineLog(LogFn fn);
  // Compiles and instantiates the module, then runs those of the `start`
  // exports that it has, in order, under `control`. Only WASI functions
  // and a defined "env"."log" may be imported. A start function that exits
  // with 0 has done its work; another code gives kExit.
  Status Instantiate(const uint8_t* data, size_t size, const std::vector<std::string>& start,
                     const CallControl& control);

  // The handle of a function export, or -1.
  int Lookup(const std::string& name) const;
  // Calls an export with 64-bit arguments (cut to the parameters' types)
  // and gives its results as 64-bit values (32-bit ones zero-extended).
  Status Call(int func, const std::vector<uint64_t>& args, std::vector<uint64_t>* results,
              const CallControl& control);

  // The module's linear memory; null and 0 without one. The base moves
  // when the memory grows: read it again after every call into the guest.
  uint8_t* MemoryData();
  uint64_t MemorySize();

  bool Closed() const;
  // Releases the instance and its store; every later call fails.
  void Close();

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hullbay::plexa::wasmrt
