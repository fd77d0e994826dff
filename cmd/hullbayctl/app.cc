#include "cmd/hullbayctl/app.h"
#include "cmd/hullbayctl/networks/networks.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <thread>

#include <CLI/CLI.hpp>

#include "client/client.h"
#include "cmd/hullbayctl/output.h"
#include "cmd/hullbayctl/run_options.h"
#include "internal/tomlext/tomlext.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sys/fd.h"
#include "version/version.h"

namespace hullbay::hullbayctl {

Error ExitError(int code, std::string text) { return Error::WithPayload(std::move(text), ExitCode{code}); }

int ExitCodeOf(const Error& err) {
  if (const auto* c = faultset::As<ExitCode>(err)) return c->code;
  return kExitFailure;
}

class Env::Tap final : public SignalTap {
 public:
  Tap(Env& env, std::function<void(int)> fn) : env_(env), fn_(std::move(fn)) {
    std::lock_guard l(env_.mu_);
    env_.taps_.push_back(this);
  }
  // Waits for a delivery to this tap that is under way: its function may
  // use what the command frees after the tap.
  ~Tap() override {
    std::lock_guard l(env_.mu_);
    std::erase(env_.taps_, this);
  }
  void Deliver(int sig) { fn_(sig); }

 private:
  Env& env_;
  std::function<void(int)> fn_;
};

Env::Env() {
  if (const char* a = std::getenv(kAddressEnv); a && *a) globals.address = a;
  if (const char* n = std::getenv(kNamespaceEnv); n && *n) globals.ns = n;
  auto [ctx, cancel] = Context().WithCancel();
  root_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Env::~Env() = default;

const Context& Env::Ctx() {
  std::call_once(ctx_once_, [this] { ctx_ = namespaces::WithNamespace(root_, globals.ns); });
  return ctx_;
}

void Env::Cancel() { cancel_(); }

namespace {

// Whether a unix socket at `path` takes a connection: the reason when not,
// as the system says it ("no such file or directory", "connection refused").
Result<void> probeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Error::New("socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return Fail(Error::Errno(errno));
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(Error::Errno(errno));
  return Ok();
}

Error cannotConnect(const std::string& address, const std::string& reason) {
  return Error::New("cannot connect to the daemon at " + address + ": " + reason + ": is hullbay running?");
}

// The text gRPC gives a call whose channel never connected.
inline constexpr std::string_view kChannelNeverConnected = "failed to connect to all addresses";

// A command's first call that found no daemon answering on a socket that
// takes connections (Client makes no call of its own to find out) says so
// as a socket that is not there does.
Error explainUnreachable(const std::string& address, const Error& err) {
  const std::string text = err.Text();
  auto at = text.find(kChannelNeverConnected);
  if (!faultset::IsKind(err, faultset::Kind::kUnavailable) || at == std::string::npos) return err;
  return cannotConnect(address, text.substr(at));
}

}  // namespace

Result<std::shared_ptr<client::Client>> Env::Client() {
  if (client_) return client_;
  const std::string& address = globals.address;
  if (auto p = probeSocket(address); !p) return Fail(cannotConnect(address, p.error().Text()));
  auto c = client::Client::New(address, {client::WithDefaultNamespace(globals.ns),
                                         client::WithTimeout(globals.timeout)});
  if (!c) return Fail(cannotConnect(address, c.error().Text()));
  client_ = *c;
  return client_;
}

std::unique_ptr<SignalTap> Env::TapSignals(std::function<void(int)> fn) {
  return std::make_unique<Tap>(*this, std::move(fn));
}

void Env::OnSignal(int sig) {
  {
    std::lock_guard l(mu_);
    if (!taps_.empty()) {
      taps_.back()->Deliver(sig);
      return;
    }
  }
  switch (sig) {
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      // Ctrl-Z, or a read or write of the terminal from the background:
      // hullbayctl stops, as any program does, until SIGCONT.
      ::kill(::getpid(), SIGSTOP);
      return;
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGPIPE:
      return;
    default:
      break;
  }
  // Every other signal ends a program by default (SIGQUIT, SIGUSR1,
  // SIGALRM ...): the command is interrupted as by SIGINT.
  if (interrupts_.fetch_add(1) == 0) {
    Cancel();
    return;
  }
  // The second interrupt: whatever did not end at the first one.
  std::_Exit(128 + sig);
}

bool Env::StdinIsTerminal() const { return ::isatty(STDIN_FILENO) == 1; }
bool Env::StdoutIsTerminal() const { return ::isatty(STDOUT_FILENO) == 1; }
bool Env::StderrIsTerminal() const { return ::isatty(STDERR_FILENO) == 1; }

void Env::SetAction(std::function<Result<int>(Env&)> action) { action_ = std::move(action); }

namespace {

sigset_t takenSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&set, s);
  return set;
}

}  // namespace

void BlockSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = takenSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread(Env& env) {
  sigset_t set = takenSignals();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "Error: signalfd: %s\n", std::strerror(errno));
    std::_Exit(kExitFailure);
  }
  std::thread([fd, &env] {
    for (;;) {
      signalfd_siginfo si{};
      ssize_t n = ::read(fd, &si, sizeof(si));
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof(si))) return;
      if (static_cast<int>(si.ssi_signo) == SIGCHLD) continue;
      env.OnSignal(static_cast<int>(si.ssi_signo));
    }
  }).detach();
}

namespace {

// One line on stderr: the error's text with its line breaks flattened.
void printError(const std::string& text) {
  std::string line = text;
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  std::fflush(stdout);
  std::cerr << "Error: " << line << std::endl;
}

// ---- parse errors, in podman's words ----

// The deepest command the parse reached (the app itself when none).
const CLI::App* chosenCommand(const CLI::App& app) {
  const CLI::App* a = &app;
  for (;;) {
    auto subs = a->get_subcommands();
    if (subs.empty()) return a;
    a = subs.back();
  }
}

// "hullbayctl network create".
std::string commandPath(const CLI::App* a) {
  std::string path;
  for (; a != nullptr; a = a->get_parent()) path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  return path;
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The listed commands of `parent` a typo of `word` may mean, in name
// order: within two edits, or that `word` begins.
std::vector<std::string> suggestions(const CLI::App& parent, const std::string& word) {
  std::vector<std::string> out;
  for (const CLI::App* sub : parent.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
    const std::string& name = sub->get_name();
    if (editDistance(word, name) <= 2 || (!word.empty() && name.starts_with(word))) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// podman's lines for a word where a command belongs.
void printUnknownCommand(const CLI::App& parent, const std::string& word) {
  std::fflush(stdout);
  const std::string path = commandPath(&parent);
  std::cerr << "Error: unrecognized command `" << path << " " << word << "`\n";
  auto like = suggestions(parent, word);
  if (!like.empty()) {
    std::cerr << "\nDid you mean this?\n";
    for (const auto& s : like) std::cerr << "\t" << s << "\n";
    std::cerr << "\n";
  }
  std::cerr << "Try '" << path << " --help' for more information" << std::endl;
}

// A parse error of command `cmd`: its line, then where its help is.
void printUsageError(const CLI::App& cmd, const std::string& text) {
  printError(text);
  std::cerr << "See '" << commandPath(&cmd) << " --help'" << std::endl;
}

// The words the parse left over, in the order they were typed.
std::vector<std::string> leftOver(const CLI::App& app, int argc, char** argv) {
  auto rest = app.remaining(true);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string name = a.starts_with("--") ? a.substr(0, a.find('=')) : a;
    auto it = std::find_if(rest.begin(), rest.end(), [&](const std::string& r) { return r == a || r == name; });
    if (it == rest.end()) continue;
    out.push_back(a);
    rest.erase(it);
  }
  return out;
}

// Words nobody took: an option the command does not have (the first one
// typed is named, not the last), a command its noun does not have, or
// arguments it does not take.
int reportExtras(const CLI::App& app, const CLI::ExtrasError& e, int argc, char** argv) {
  const CLI::App* cmd = chosenCommand(app);
  auto words = leftOver(app, argc, argv);
  for (const auto& w : words) {
    if (w.size() < 2 || w[0] != '-') continue;
    if (w.starts_with("--")) {
      printUsageError(*cmd, "unknown flag: " + w.substr(0, w.find('=')));
    } else {
      printUsageError(*cmd, "unknown shorthand flag: '" + w.substr(1, 1) + "' in " + w);
    }
    return kExitFailure;
  }
  const bool noun = !cmd->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }).empty();
  if (!words.empty() && (cmd == &app || noun)) {
    printUnknownCommand(*cmd, words.front());
    return kExitFailure;
  }
  if (!words.empty() && cmd->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty()) {
    printError("`" + commandPath(cmd) + "` takes no arguments");
    return kExitFailure;
  }
  printUsageError(*cmd, e.what());
  return kExitFailure;
}

// Any other parse error: a noun given a command it does not have, an
// option without its value (podman's words), else CLI11's own.
int reportParseError(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  const CLI::App* cmd = chosenCommand(app);
  const bool noun = !cmd->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }).empty();
  auto words = leftOver(app, argc, argv);
  if (noun && !words.empty() && !words.front().starts_with("-")) {
    printUnknownCommand(*cmd, words.front());
    return kExitFailure;
  }
  static const std::regex missing_value(R"(^(-\S+): \d+ required \S+ missing$)");
  std::smatch m;
  const std::string text = e.what();
  if (std::regex_match(text, m, missing_value)) {
    printUsageError(*cmd, "flag needs an argument: " + m[1].str());
    return kExitFailure;
  }
  printUsageError(*cmd, text);
  return kExitFailure;
}

// ---- boolean flags with values, as podman's flags take them ----

// The option `name` ("--tty", "-t") of `cmd` or of a command above it (a
// parent's options are taken after the verb too).
const CLI::Option* findOption(const CLI::App* cmd, const std::string& name) {
  for (const CLI::App* a = cmd; a != nullptr; a = a->get_parent()) {
    if (const CLI::Option* o = a->get_option_no_throw(name)) return o;
  }
  return nullptr;
}

bool isFlag(const CLI::Option* o) { return o->get_expected_max() == 0 || o->get_type_size_max() == 0; }

// "-t, --tty" as podman names a flag in its messages.
std::string flagDisplay(const CLI::Option* o) {
  std::string out;
  for (const auto& s : o->get_snames()) out += (out.empty() ? "-" : ", -") + s;
  for (const auto& l : o->get_lnames()) out += (out.empty() ? "--" : ", --") + l;
  return out;
}

// The flag with `value` as CLI11 takes it: "--tty=true".
Result<std::string> flagWithValue(const CLI::Option* o, const std::string& value) {
  auto b = ParseGoBool(value);
  if (!b) {
    return Fail(Error::New("invalid argument " + JSONQuote(value) + " for " + JSONQuote(flagDisplay(o)) +
                           " flag: strconv.ParseBool: parsing " + JSONQuote(value) + ": invalid syntax"));
  }
  const auto& longs = o->get_lnames();
  if (!longs.empty()) return "--" + longs.front() + (*b ? "=true" : "=false");
  const auto& shorts = o->get_snames();
  // A flag without a long name: given or not.
  return *b && !shorts.empty() ? "-" + shorts.front() : std::string();
}

// An option and its value as one word when the value looks like an
// option itself, which CLI11 would not take as a value ("--signal=-INT").
std::vector<std::string> withValue(const CLI::Option* o, const std::string& typed, const std::string& value) {
  if (!value.starts_with("-") || o == nullptr) return {typed, value};
  const auto& longs = o->get_lnames();
  if (!longs.empty()) return {"--" + longs.front() + "=" + value};
  return {typed + value};  // "-s-INT"
}

}  // namespace

Result<std::vector<std::string>> NormalizeFlagValues(const CLI::App& app, const std::vector<std::string>& args,
                                                     const CLI::App** at) {
  const CLI::App* cmd = &app;
  *at = cmd;
  bool positional_seen = false;  // of cmd
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      const CLI::Option* o = findOption(cmd, a.substr(0, eq));
      if (o != nullptr && isFlag(o) && eq != std::string::npos) {
        std::string w = HB_TRY(flagWithValue(o, a.substr(eq + 1)));
        if (!w.empty()) out.push_back(std::move(w));
        continue;
      }
      // The value of an option given apart ("--name web"): the next word,
      // whatever it looks like ("--signal -INT").
      if (o != nullptr && !isFlag(o) && eq == std::string::npos && i + 1 < args.size()) {
        for (auto& w : withValue(o, a, args[++i])) out.push_back(std::move(w));
        continue;
      }
      out.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // Short flags, maybe several ("-dit"), the last with "=VALUE" for a
      // flag ("-t=false") or an option's value ("-e=K=V", "-uroot").
      const std::string chain = a.substr(1);
      std::vector<std::string> words;
      bool rewritten = false, takes_next = false, unknown = false;
      for (size_t j = 0; j < chain.size(); ++j) {
        const CLI::Option* o = findOption(cmd, std::string("-") + chain[j]);
        if (o == nullptr) {
          unknown = true;
          break;
        }
        const bool has_value = j + 1 < chain.size() && chain[j + 1] == '=';
        if (isFlag(o)) {
          if (has_value) {
            std::string w = HB_TRY(flagWithValue(o, chain.substr(j + 2)));
            if (!w.empty()) words.push_back(std::move(w));
            rewritten = true;
            break;
          }
          words.push_back(std::string("-") + chain[j]);
          continue;
        }
        words.push_back(std::string("-") + chain[j]);
        if (has_value) {
          words.push_back(chain.substr(j + 2));
          rewritten = true;
        } else if (j + 1 < chain.size()) {
          words.push_back(chain.substr(j + 1));
        } else {
          takes_next = true;
        }
        break;
      }
      if (!unknown && takes_next && i + 1 < args.size()) {
        // The last option's value is the next word, whatever it looks like
        // ("-s -INT").
        const std::string last = words.back();
        words.pop_back();
        for (auto& w : withValue(findOption(cmd, last), last, args[++i])) words.push_back(std::move(w));
        rewritten = true;
      }
      if (unknown || !rewritten) {
        out.push_back(a);  // as typed: CLI11 reads it (or names what it does not know)
      } else {
        out.insert(out.end(), words.begin(), words.end());
      }
      continue;
    }
    out.push_back(a);
    if (!positional_seen) {
      const CLI::App* sub = nullptr;
      for (const CLI::App* s : cmd->get_subcommands([](const CLI::App*) { return true; })) {
        if (s->check_name(a)) sub = s;
      }
      if (sub != nullptr) {
        cmd = sub;
        *at = cmd;
        continue;
      }
    }
    positional_seen = true;
    // The command's own words follow ("run IMAGE sh -c ..."): left as typed.
    if (cmd->get_positionals_at_end()) {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
  }
  return out;
}

int Main(Env& env, int argc, char** argv) {
  CLI::App app{"hullbayctl: run and manage containers and images through the hullbay daemon", "hullbayctl"};
  app.set_version_flag("--version", std::string("hullbayctl version ") + version::kVersion);
  app.require_subcommand(0, 1);
  app.fallthrough();
  app.add_option("--address", env.globals.address, "Address of the daemon's socket (or $HULLBAY_ADDRESS)")
      ->capture_default_str();
  app.add_option("-n,--namespace", env.globals.ns, "Namespace to work in (or $HULLBAY_NAMESPACE)")
      ->capture_default_str();
  std::string timeout = "10s";
  app.add_option("--timeout", timeout, "How long to wait for the daemon when connecting")->capture_default_str();
  app.add_flag("--debug", env.globals.debug, "Log the client library's debug messages");

  AddContainerCommands(app, env);
  AddImageCommands(app, env);
  AddSystemCommands(app, env);
  networks::AddNetworkCommands(app, env);

  // podman's forms of flags with values ("-t=true", "--rm=false") in the
  // words CLI11 reads.
  std::vector<std::string> words;
  {
    const CLI::App* at = &app;
    auto normal = NormalizeFlagValues(app, std::vector<std::string>(argv + 1, argv + argc), &at);
    if (!normal) {
      printUsageError(*at, normal.error().Text());
      return kExitFailure;
    }
    words = std::move(*normal);
  }
  std::vector<char*> wargv{argv[0]};
  for (auto& w : words) wargv.push_back(w.data());
  wargv.push_back(nullptr);
  argc = static_cast<int>(wargv.size()) - 1;
  argv = wargv.data();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    return reportExtras(app, e, argc, argv);
  } catch (const CLI::ParseError& e) {
    return reportParseError(app, e, argc, argv);
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    printError("missing command 'hullbayctl COMMAND'");
    return kExitFailure;
  }

  (void)log::SetLevel(env.globals.debug ? "debug" : "warn");
  auto t = tomlext::ParseDuration(timeout);
  if (!t || *t <= std::chrono::nanoseconds(0)) {
    printError("invalid --timeout " + timeout + ": want a positive duration such as \"10s\"");
    return kExitFailure;
  }
  env.globals.timeout = *t;
  if (env.globals.ns.empty()) {
    printError("the namespace must not be empty");
    return kExitFailure;
  }
  if (!env.Action()) {
    printError("no command to run");
    return kExitFailure;
  }
  Result<int> code = [&]() -> Result<int> {
    try {
      return env.Action()(env);
    } catch (const std::exception& e) {
      return Fail(Error::New(e.what()));
    }
  }();
  std::fflush(stdout);
  if (!code) {
    printError(explainUnreachable(env.globals.address, code.error()).Text());
    return ExitCodeOf(code.error());
  }
  return *code;
}

}  // namespace hullbay::hullbayctl
