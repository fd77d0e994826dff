// The shim's debug endpoint: a small HTTP/1.x responder on the debug socket
// that the start action makes for a shim started with -debug (descriptor 4,
// or -debug-socket). It serves what a shim can tell about itself without a
// profiler of its own:
//
//   /debug/pprof/           the index
//   /debug/pprof/cmdline    the command line, arguments separated by NUL
//   /debug/pprof/goroutine  every thread with its name, state and wait channel
//   /debug/vars             JSON: the command line and the memory figures
//   /debug/pprof/profile, /debug/pprof/symbol, /debug/pprof/trace: 501
//
//   auto server = std::make_shared<shim::DebugServer>();
//   std::thread([&] { (void)server->Serve(std::move(listener)); }).detach();
//   ...
//   server->Close();   // Serve returns Ok()
//
// One thread answers one connection at a time (each request head must
// arrive within 5 s and fit in 8 KiB), so the endpoint costs the shim one
// thread and no memory between requests.
//
// Thread-safety: Serve runs on one thread; Close may be called from any.
#pragma once

#include <mutex>
#include <string>

#include "faultset/error.h"
#include "pkg/sys/fd.h"
#include "plugin/plugin.h"

namespace hullbay::shim {

// A plug-in instance that serves the debug socket: the run loop serves the
// one of the plug-in with ID "pprof" when the shim runs with -debug.
class ProfilingServer {
 public:
  virtual ~ProfilingServer() = default;
  // Accepts on the listening socket until Close; Ok() then. Any other end
  // is a failure of the endpoint.
  virtual Result<void> Serve(sys::UniqueFd listener) = 0;
  virtual void Close() = 0;
};

class DebugServer final : public ProfilingServer, public plugin::Instance {
 public:
  DebugServer();
  ~DebugServer() override;
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

  Result<void> Serve(sys::UniqueFd listener) override;
  void Close() override;

  // The answer to one request head (status line, headers and body); for
  // tests and for Serve.
  static std::string Respond(std::string_view head);

 private:
  void Handle(int conn);
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // eventfd, made by Serve: readable once Close was called. Set under mu_;
  // read without it by Serve's thread once set.
  sys::UniqueFd wake_;
};

// Every thread of the process: "thread <tid> [<name>] state <s> wchan <w>",
// one a line.
std::string ThreadList();

// A new listening unix socket at `path` (at most 106 bytes: "%q: unix
// socket path too long (> 106)" otherwise), as -socket and -debug-socket
// name them.
Result<sys::UniqueFd> ListenAt(const std::string& path);

// The listening socket of the debug endpoint: a new socket at `path` when
// given (at most 106 bytes), else the inherited descriptor `inherited_fd`,
// which must be a listening socket.
Result<sys::UniqueFd> DebugListener(const std::string& path, int inherited_fd);

}  // namespace hullbay::shim
