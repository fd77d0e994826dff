// hullbayctl's frame: the global options, the context and client every
// command uses, the signal thread, and the way a command reports its exit.
//
// A command registers itself on the CLI11 app (AddContainerCommands and its
// siblings) and, in its callback, hands the frame what it runs:
//
//   auto* cmd = app.add_subcommand("ps", "List containers");
//   cmd->callback([&env, o] {
//     env.SetAction([o](Env& env) -> Result<int> {
//       auto c = HB_TRY(env.Client());
//       ...
//       return 0;
//     });
//   });
//
// After parsing, Main runs the action once: its value is hullbayctl's exit
// code; an error is printed as one line "Error: <text>" on stderr and the
// exit code is 125, or the code an ExitCode payload in the error carries
// (ExitError: 126 for a command that cannot be invoked, 127 for one that is
// not found). An error of the command line itself is given in podman's
// lines: the word at fault ("unknown flag: --foo", "unrecognized command
// `hullbayctl lgos`" with the commands it may mean), then where help is.
//
// Signals: main blocks every signal before any thread exists; one signal
// thread takes them all. Unless a command holds a SignalTap, every signal
// whose default action ends a program (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1 ...) cancels Ctx() (a second one ends hullbayctl at once with
// 128 + signal), SIGTSTP, SIGTTIN and SIGTTOU stop hullbayctl until SIGCONT,
// and SIGCHLD, SIGURG, SIGWINCH and SIGCONT are dropped. While a command
// holds a SignalTap, every signal goes to the tap's function instead, on
// the signal thread (a foreground container's process gets them: see
// SignalForwarder).
//
// The files of this directory may be compiled as one unit: keep the names
// of file-local helpers distinct (an inner namespace per file).
//
// Thread-safety: Env is made and used on the main thread; TapSignals and
// the tap's destruction may run on any thread; Ctx() is safe to read from
// any thread once made.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace CLI {
class App;
}
namespace hullbay::client {
class Client;
}

namespace hullbay::hullbayctl {

inline constexpr int kExitFailure = 125;       // hullbayctl or the daemon failed
inline constexpr int kExitCannotInvoke = 126;  // the command cannot be invoked
inline constexpr int kExitNotFound = 127;      // the command is not found

inline constexpr char kDefaultAddress[] = "/run/hullbay/hullbay.sock";
inline constexpr char kDefaultNamespace[] = "default";
inline constexpr char kAddressEnv[] = "HULLBAY_ADDRESS";
inline constexpr char kNamespaceEnv[] = "HULLBAY_NAMESPACE";

// The exit code an error asks for (payload of ExitError).
struct ExitCode {
  int code = kExitFailure;
};
// An error whose text is `text` and that makes hullbayctl exit with `code`.
Error ExitError(int code, std::string text);
// The exit code for a failed action: the ExitCode payload's, else 125.
int ExitCodeOf(const Error& err);

struct Globals {
  std::string address = kDefaultAddress;
  std::string ns = kDefaultNamespace;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // for connecting
  bool debug = false;
};

// While it lives, signals go to its function (see the header comment).
class SignalTap {
 public:
  virtual ~SignalTap() = default;
};

class Env {
 public:
  Env();
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  Globals globals;

  // The command's context: the namespace of --namespace set; cancelled by
  // a signal that ends a program unless a command holds a SignalTap.
  const Context& Ctx();
  // A client of the daemon at --address, whose socket takes connections
  // (the channel connects within --timeout at the first call); otherwise
  // "cannot connect to the daemon at <address>: <reason>: is hullbay
  // running?". Made once, then shared. No call is made to see the daemon
  // answer: the command's first call tells that.
  Result<std::shared_ptr<client::Client>> Client();
  // While the returned object lives, every signal hullbayctl takes goes to
  // fn (on the signal thread) instead of cancelling Ctx(). Taps nest: the
  // newest one gets the signals.
  std::unique_ptr<SignalTap> TapSignals(std::function<void(int)> fn);
  // Cancels Ctx() (what SIGINT does without a tap).
  void Cancel();

  bool StdinIsTerminal() const;
  bool StdoutIsTerminal() const;
  bool StderrIsTerminal() const;

  // What the chosen subcommand runs after parsing (see the header comment).
  void SetAction(std::function<Result<int>(Env&)> action);
  // The action set, if any (Main's use).
  const std::function<Result<int>(Env&)>& Action() const { return action_; }

  // The signal thread's entry: delivers one signal.
  void OnSignal(int sig);

 private:
  class Tap;
  std::function<Result<int>(Env&)> action_;
  Context root_;                            // constant after construction
  context::CancelFunc cancel_;              // constant after construction
  std::once_flag ctx_once_;
  Context ctx_;                             // constant once made (Ctx)
  std::atomic<int> interrupts_{0};          // cancelling signals taken without a tap
  std::mutex mu_;                           // held while a signal is delivered to a tap
  std::vector<Tap*> taps_;                  // guarded by mu_
  std::shared_ptr<client::Client> client_;  // main thread only
};

// Blocks every signal but the synchronous faults, ignores SIGPIPE (a write
// to a closed pipe fails with EPIPE instead); main calls it first.
void BlockSignals();
// Starts the one thread that takes the blocked signals and hands them to
// env.OnSignal; it runs until the process ends.
void StartSignalThread(Env& env);

// Parses argv, runs the chosen command's action and returns the exit code.
int Main(Env& env, int argc, char** argv);

// The command line's words (without the program's name) as CLI11 reads
// them, with podman's forms of boolean flags: "--rm=false", "-t=true",
// "-it=false" (the last of several short flags), values as Go reads
// booleans (1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False;
// anything else is podman's "invalid argument ... for "-t, --tty" flag"),
// and a short option's "=VALUE" ("-e=K=V"). The words of a command's own
// arguments ("run IMAGE sh -c ...") are left as they are. `at` is set to
// the command the words reached, for the error's "See ... --help".
Result<std::vector<std::string>> NormalizeFlagValues(const CLI::App& app, const std::vector<std::string>& args,
                                                     const CLI::App** at);

// The command groups, each in a file of its own.
void AddContainerCommands(CLI::App& app, Env& env);  // containers.cc
void AddImageCommands(CLI::App& app, Env& env);      // images.cc
// events, namespaces, leases, content, snapshots, info, version, completion
void AddSystemCommands(CLI::App& app, Env& env);     // system.cc

}  // namespace hullbay::hullbayctl
