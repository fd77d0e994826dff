// The shim program's framework: the command line, the one-shot "start" and
// "delete" actions, and the long-running shim that serves the task API over
// ferrow until it is shut down. The runtime-specific work sits behind Shim.
//
//   int main(int argc, char** argv) {
//     shim::RunShim(argc, argv, std::make_shared<runc::Manager>("io.hullbay.runc.v2"));
//   }
//
// Signals: every signal is blocked before any thread starts and taken on the
// main thread through a signalfd, which hands SIGCHLD to the reaper, SIGTERM
// and SIGINT to the shutdown service and SIGUSR1 to the stack dump; SIGPIPE
// is ignored (sends use MSG_NOSIGNAL).
//
// Memory: one allocator arena per allowed thread (HULLBAY_SHIM_THREADS, 2 by
// default). The long-running shim's loop gives the allocator's free memory
// and the program's clean pages back once no call has started or ended for
// half a second, and every 30 s while it stays quiet (idle.h); the delete
// action's loop trims the allocator every 30 s.
//
// Thread-safety: RunShim is called once, from main, before any other thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "faultset/error.h"
#include "ferrow/client.h"
#include "ferrow/services.h"
#include "pkg/context/context.h"
#include "pkg/shim/publisher.h"
#include "pkg/shutdown/shutdown.h"
#include "plugin/plugin.h"
#include "pkg/timestamp/timestamp.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"

namespace hullbay::task::v3 {
class RuntimeInfo;
}  // namespace hullbay::task::v3

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace hullbay::shim {

// The environment variable that caps the threads allowed to run the shim's
// code at once (mapped onto the allocator's arenas).
inline constexpr char kThreadsEnv[] = "HULLBAY_SHIM_THREADS";

// The allocator setting the long-running shim is started with (in
// GLIBC_TUNABLES, read when the program starts): the stacks of ended threads
// are given back at once instead of kept for the next thread (a quiet shim
// ends its idle threads). RunShim takes it out of its environment again, so
// its own children never see it.
inline constexpr char kStackCacheTunable[] = "glibc.pthread.stack_cache_size=0";
// The value of GLIBC_TUNABLES with kStackCacheTunable added (current: the
// value now, null when unset) or taken out again.
std::string WithStackCacheTunable(const char* current);
std::string WithoutStackCacheTunable(const char* current);

struct StopStatus {
  int pid = 0;
  int exit_status = 0;
  Timestamp exited_at;
};

// The flags a shim was started with, for its Shim implementation.
struct Flags {
  bool debug = false;
  bool version = false;
  bool info = false;
  std::string namespace_;
  std::string id;
  std::string socket;
  std::string debug_socket;
  std::string bundle;
  std::string address;
  std::string publish_binary;
  std::string action;
};

// The runtime-specific part of a shim program.
class Shim {
 public:
  virtual ~Shim() = default;
  // The runtime's information; opts_data are the encoded runtime options
  // (may be empty).
  virtual Result<std::string> Info(const Context& ctx, std::string_view opts_data) = 0;
  virtual std::string Name() const = 0;
  // The start action: find or start the long-running shim of the group.
  virtual Result<runtime::bootstrap::v1::BootstrapResult> Start(const Context& ctx,
                                                       const runtime::bootstrap::v1::BootstrapParams& params) = 0;
  // The delete action: clean up after a container whose shim died.
  virtual Result<StopStatus> Stop(const Context& ctx, const std::string& id) = 0;
};

// Plug-in instances that add interceptors to the shim's ferrow server or to
// the event publisher's client.
class FERROWServerUnaryOptioner {
 public:
  virtual ~FERROWServerUnaryOptioner() = default;
  virtual ferrow::UnaryServerInterceptor UnaryServerInterceptor() = 0;
};
class FERROWClientUnaryOptioner {
 public:
  virtual ~FERROWClientUnaryOptioner() = default;
  virtual ferrow::UnaryClientInterceptor UnaryClientInterceptor() = 0;
};

// The instances of the run loop's own plug-ins ("io.hullbay.event.v1"/
// "publisher" and "io.hullbay.internal.v1"/"shutdown"), for the plug-ins that
// require them.
class PublisherInstance final : public plugin::Instance {
 public:
  explicit PublisherInstance(std::shared_ptr<Publisher> p) : publisher(std::move(p)) {}
  const std::shared_ptr<Publisher> publisher;
};
class ShutdownInstance final : public plugin::Instance {
 public:
  explicit ShutdownInstance(std::shared_ptr<shutdown::Service> s) : service(std::move(s)) {}
  const std::shared_ptr<shutdown::Service> service;
};

struct Config {
  bool no_subreaper = false;
  bool no_reaper = false;
  bool no_setup_logger = false;
  // Registers the program's message types by name, for a program that
  // defers that from its start-up (the runc shim). Called before every role
  // except the start action, which looks no type up by name.
  void (*register_types)() = nullptr;
  // The same begun in the background, for the long-running shim, whose
  // set-up needs no type by name: it then overlaps that set-up instead of
  // delaying the first answer. Until it has finished, whatever needs the
  // types waits for it. Null: register_types there too.
  void (*start_registering_types)() = nullptr;
};

// Runs the program and ends the process: status 0, 1 after an error printed
// as "<name>: <error>" on standard error, 2 for a bad command line. It ends
// with _exit so that no static destructor races the shim's threads.
[[noreturn]] void RunShim(int argc, char** argv, std::shared_ptr<Shim> shim, Config config = {});

// The flags of the running shim (valid once RunShim parsed them).
const Flags& CurrentFlags();

// The text of a command line's flags: Flags plus the index of the action
// word. Errors carry the usage text.
Result<Flags> ParseFlags(int argc, char** argv);

// "shim was started through the deprecated API but was built against the new
// API; if you upgraded hullbay, you may need to restart the daemon".
const Error& ErrDeprecatedAPI();
// Whether err is, or carries, the deprecated-API error.
bool IsDeprecatedAPI(const Error& err);
// Decodes the start action's parameters and checks them against -id and
// -namespace.
Result<runtime::bootstrap::v1::BootstrapParams> ParseBootstrapParams(std::string_view data, const std::string& id,
                                                           const std::string& ns);

// The runtime options on standard input of -info: the not-found error when
// there are none; "invalid type %T: invalid argument" for another message.
Result<void> ReadRuntimeOptions(std::string_view data, google::protobuf::Message* out);

// The version text printed by -version.
std::string VersionText(const std::string& argv0);

}  // namespace hullbay::shim
