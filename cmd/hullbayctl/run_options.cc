/*
 * Turns the text of run flags into checked values, then into spec options and labels for a
 * container. The Parse functions each read one flag's value; the SpecOptions functions call them
 * and collect client::SpecOpt values in the order given, returning the first failure. Stop
 * settings travel as labels: AddExtraLabels writes them in plain decimal, and StopSettingsOf reads
 * them back. CidFile reserves its file first, takes the ID through Write and removes the file on
 * destruction if no ID was written. CheckWorkdir works on a container that already exists.
 */
#include "cmd/hullbayctl/run_options.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "client/client.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/output.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::hullbayctl {

namespace runoptsimpl {

// Keeps empty fields: "a::b" gives "a", "" and "b", and an empty string gives one empty field. The
// result thus has at least one element, which callers rely on when they read the first without a
// check.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(sep, start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

Error invalid(std::string text) { return Error::New(std::move(text), faultset::Kind::kInvalidArgument); }

// Go's strconv.Atoi: an optional sign and decimal digits that fit int64.
std::optional<int64_t> goAtoi(std::string_view s) {
  // The sign is taken off first because from_chars accepts no leading '+'; only a '-' is put back.
  // A lone sign, a space or a value beyond int64 gives no result.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // Parsed with its sign, so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

struct SignalNameEntry {
  const char* name;
  int number;
};

// podman's names of the signals (the first of a number is the one printed).
const std::vector<SignalNameEntry>& signalNames() {
  // The order matters where two names share a number: SignalName takes the first match, so SIGABRT
  // prints as ABRT and not IOT, and SIGCHLD as CHLD and not CLD. ParseSignal accepts either.
  static const std::vector<SignalNameEntry> names = [] {
    std::vector<SignalNameEntry> v = {
        {"HUP", SIGHUP},       {"INT", SIGINT},       {"QUIT", SIGQUIT},   {"ILL", SIGILL},       {"TRAP", SIGTRAP},
        {"ABRT", SIGABRT},     {"IOT", SIGIOT},       {"BUS", SIGBUS},     {"FPE", SIGFPE},       {"KILL", SIGKILL},
        {"USR1", SIGUSR1},     {"SEGV", SIGSEGV},     {"USR2", SIGUSR2},   {"PIPE", SIGPIPE},     {"ALRM", SIGALRM},
        {"TERM", SIGTERM},     {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD},   {"CLD", SIGCHLD},      {"CONT", SIGCONT},
        {"STOP", SIGSTOP},     {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},     {"URG", SIGURG},
        {"XCPU", SIGXCPU},     {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},   {"WINCH", SIGWINCH},
        {"IO", SIGIO},         {"POLL", SIGPOLL},     {"PWR", SIGPWR},     {"SYS", SIGSYS},
    };
    return v;
  }();
  return names;
}

// The real-time names podman knows: RTMIN, RTMIN+1 .. RTMIN+15,
// RTMAX-14 .. RTMAX-1, RTMAX.
std::optional<int> realTimeSignal(const std::string& s) {
  // These are compared in code and kept out of the name table because the C library may settle
  // SIGRTMIN and SIGRTMAX only at run time. The caller passes the name in upper case, without
  // "SIG".
  if (s == "RTMIN") return SIGRTMIN;
  if (s == "RTMAX") return SIGRTMAX;
  if (s.size() < 7 || !(s.starts_with("RTMIN+") || s.starts_with("RTMAX-"))) return std::nullopt;
  const std::string off_text = s.substr(6);
  // Refuses "RTMIN+05" and "RTMIN+100", so each offset has one spelling.
  if (off_text.empty() || off_text[0] == '0' || off_text.size() > 2) return std::nullopt;
  auto off = goAtoi(off_text);
  // goAtoi takes a sign of its own, so without this "RTMIN+-5" or "RTMIN++5" would get as far as
  // the range checks.
  if (!off || off_text[0] == '+' || off_text[0] == '-') return std::nullopt;
  if (s.starts_with("RTMIN+") && *off >= 1 && *off <= 15) return SIGRTMIN + static_cast<int>(*off);
  if (s.starts_with("RTMAX-") && *off >= 1 && *off <= 14) return SIGRTMAX - static_cast<int>(*off);
  return std::nullopt;
}

// One limit under its three names: the one typed in --ulimit, the one written to the spec, and the
// number getrlimit takes.
struct RlimitName {
  const char* name;
  const char* type;
  int resource;
};

// Serves both the lookup in ParseUlimit and the walk in hostRlimits, so an entry added here takes
// effect in both.
const RlimitName kRlimits[] = {
    {"as", "RLIMIT_AS", RLIMIT_AS},
    {"core", "RLIMIT_CORE", RLIMIT_CORE},
    {"cpu", "RLIMIT_CPU", RLIMIT_CPU},
    {"data", "RLIMIT_DATA", RLIMIT_DATA},
    {"fsize", "RLIMIT_FSIZE", RLIMIT_FSIZE},
    {"locks", "RLIMIT_LOCKS", RLIMIT_LOCKS},
    {"memlock", "RLIMIT_MEMLOCK", RLIMIT_MEMLOCK},
    {"msgqueue", "RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE},
    {"nice", "RLIMIT_NICE", RLIMIT_NICE},
    {"nofile", "RLIMIT_NOFILE", RLIMIT_NOFILE},
    {"nproc", "RLIMIT_NPROC", RLIMIT_NPROC},
    {"rss", "RLIMIT_RSS", RLIMIT_RSS},
    {"rtprio", "RLIMIT_RTPRIO", RLIMIT_RTPRIO},
    {"rttime", "RLIMIT_RTTIME", RLIMIT_RTTIME},
    {"sigpending", "RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
    {"stack", "RLIMIT_STACK", RLIMIT_STACK},
};

// -1 is no limit.
uint64_t rlimitValue(int64_t v) { return v < 0 ? RLIM_INFINITY : static_cast<uint64_t>(v); }

// Go's strconv.ParseInt of a limit, with its words for a failure.
Result<int64_t> parseLimit(const std::string& s) {
  auto v = goAtoi(s);
  if (!v) {
    // Digits that do not fit are out of range to Go, anything else a
    // syntax error.
    bool digits = !s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos &&
                  s.find_first_of("0123456789") != std::string::npos;
    return Fail(invalid("strconv.ParseInt: parsing " + JSONQuote(s) + (digits ? ": value out of range" : ": invalid syntax")));
  }
  return *v;
}

// Every limit of this process's own, as --ulimit host gives them.
std::vector<oci::POSIXRlimit> hostRlimits() {
  std::vector<oci::POSIXRlimit> out;
  for (const auto& r : kRlimits) {
    struct rlimit rl {};
    // A limit the kernel does not report is left out, and the others are still passed on.
    if (::getrlimit(r.resource, &rl) != 0) continue;
    // The hard limit comes before the soft one, the same order as in ParseUlimit; swapping them
    // would still compile.
    out.push_back(oci::POSIXRlimit{r.type, rl.rlim_max, rl.rlim_cur});
  }
  return out;
}

inline constexpr char kZoneinfoDir[] = "/usr/share/zoneinfo";

// The host's zone file that --tz names: "local" is the host's own
// /etc/localtime; a name is looked up under the zone directory and must
// stay inside it (no absolute names, no "..").
Result<std::string> zoneFile(const std::string& tz) {
  std::string path;
  if (tz == "local") {
    path = "/etc/localtime";
  } else {
    bool climbs = false;
    // Compares whole path components, so ".." is refused but a name such as "a..b" is not.
    for (const auto& part : split(tz, '/')) climbs = climbs || part == "..";
    // front() needs a non-empty name, which ExtraSpecOptions makes sure of. A NUL byte is refused
    // because c_str() would end there, and the path looked up would differ from the one checked.
    if (tz.front() == '/' || climbs || tz.find('\0') != std::string::npos) {
      return Fail(invalid("invalid --tz " + JSONQuote(tz) + ": want \"local\" or a zone name such as \"Europe/Berlin\""));
    }
    path = std::string(kZoneinfoDir) + "/" + tz;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::PathError("stat", path, errno));
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Fail(Error::PathError("realpath", path, errno));
  // realpath allocates its result; copying and freeing it here leaves nothing to release on the
  // returns below.
  std::string resolved(real);
  std::free(real);
  if (!S_ISREG(st.st_mode)) return Fail(invalid("invalid --tz " + JSONQuote(tz) + ": " + path + " is not a zone file"));
  // The zone directory is resolved too: were it a link itself, the resolved file would never lie
  // under its unresolved name. If that fails, the plain name is compared.
  char* dir = ::realpath(kZoneinfoDir, nullptr);
  const std::string zones = dir != nullptr ? dir : kZoneinfoDir;
  std::free(dir);
  // The name check above can't see links, so the resolved path is compared as well. "local" is
  // exempt, since the host's own file may lie anywhere.
  if (tz != "local" && !pathutil::HasPrefix(resolved, zones)) {
    return Fail(invalid("invalid --tz " + JSONQuote(tz) + ": " + path + " leads outside " + kZoneinfoDir));
  }
  return resolved;
}

// --mount type=bind,src=/a,dst=/b[,ro]
Result<VolumeSpec> parseMount(const std::string& m) {
  // Fields may come in any order, and a repeated key keeps its last value. Empty fields, as after
  // a trailing comma, are skipped. The checks on type and paths wait until all fields are read, so
  // a missing type is refused too.
  VolumeSpec b;
  std::string type;
  bool ro = false;
  for (const auto& kv : split(m, ',')) {
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string k = kv.substr(0, eq), val = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (k == "type") {
      type = val;
    } else if (k == "src" || k == "source") {
      b.src = val;
    } else if (k == "dst" || k == "destination" || k == "target") {
      b.dst = val;
    } else if (k == "ro" || k == "readonly") {
      // The bare word means true: "ro" and "ro=1" give a read-only mount, "ro=0" a writable one.
      ro = eq == std::string::npos || ParseGoBool(val).value_or(false);
    } else {
      return Fail(invalid("unknown mount option " + JSONQuote(k) + " in " + JSONQuote(m)));
    }
  }
  if (type != "bind") return Fail(invalid("unsupported mount type " + JSONQuote(type) + ": only \"bind\""));
  if (b.src.empty() || b.src[0] != '/' || b.dst.empty() || b.dst[0] != '/') {
    return Fail(invalid("invalid mount " + JSONQuote(m) + ": src and dst must be absolute paths"));
  }
  b.options = {ro ? "ro" : "rw"};
  return b;
}

}  // namespace runoptsimpl


// Takes just these spellings, so "yes" or "tRUE" gives no result. Callers can thus tell a bad
// value from a false one.
std::optional<bool> ParseGoBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

// Reads a number, at most one space, a unit letter in either case, then an optional "i" and "b".
// Units are powers of 1024 with or without the "i": "1.5g" is 1610612736 and "1kb" is 1024. A
// fraction of a byte is dropped.
Result<int64_t> ParseSize(std::string_view text) {
  auto bad = [&] { return Fail(runoptsimpl::invalid("invalid size: '" + std::string(text) + "'")); };
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  std::string num(text.substr(0, i));
  std::string_view rest = text.substr(i);
  // The number must start and end with a digit, so ".5" and "5." are refused, and so is text
  // without a number.
  if (num.empty() || !std::isdigit(static_cast<unsigned char>(num[0])) || num.back() == '.' ||
      num.find("..") != std::string::npos) {
    return bad();
  }
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  double mult = 1;
  if (!rest.empty()) {
    switch (std::tolower(static_cast<unsigned char>(rest.front()))) {
      case 'k': mult = 1024.0; break;
      case 'm': mult = 1024.0 * 1024; break;
      case 'g': mult = 1024.0 * 1024 * 1024; break;
      case 't': mult = 1024.0 * 1024 * 1024 * 1024; break;
      case 'p': mult = 1024.0 * 1024 * 1024 * 1024 * 1024; break;
      default: break;
    }
    // mult still being 1 means no unit letter was recognised; the character is then left for the
    // checks below, which take the "b" of "10b" and refuse the "x" of "10x".
    if (mult != 1) rest.remove_prefix(1);
  }
  if (!rest.empty() && (rest.front() == 'i' || rest.front() == 'I')) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() == 'b' || rest.front() == 'B')) rest.remove_prefix(1);
  if (!rest.empty()) return bad();
  // "1.2.3" matches the form but is no number.
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  // strtod stops at the second dot of "1.2.3", short of the end. A digit string too long for a
  // double becomes infinity and is refused as well.
  if (end != num.c_str() + num.size() || !std::isfinite(v)) return bad();
  const double bytes = v * mult;
  // Keeps the cast within int64, as converting a larger double is undefined. "8192p" is 2 to the
  // power 63, one more than int64 holds, and fails here.
  if (bytes >= 9.2e18) return bad();
  return static_cast<int64_t>(bytes);
}

// cwd has to be absolute, because a source starting with "." is joined to it. A colon always
// separates fields, so a path that contains one can't be given. Missing directories are not
// noticed here: the checks look at the text alone.
Result<VolumeSpec> ParseVolume(const std::string& text, const std::string& cwd) {
  auto parts = runoptsimpl::split(text, ':');
  if (parts.size() > 3) {
    return Fail(runoptsimpl::invalid(text + ": incorrect volume format, should be [host-dir:]ctr-dir[:option]"));
  }
  // Has to come before parts[1] is read below.
  if (parts.size() == 1) {
    return Fail(runoptsimpl::invalid("-v " + JSONQuote(text) + ": volumes are not supported (an anonymous volume at " +
                        JSONQuote(text) + "): give a host directory, HOST-DIR:" + text));
  }
  VolumeSpec v;
  v.src = parts[0];
  v.dst = parts[1];
  // The leading dot also lets "../data" through, while "data" counts as a volume's name.
  if (v.src.empty() || (v.src[0] != '/' && v.src[0] != '.')) {
    return Fail(runoptsimpl::invalid("-v " + JSONQuote(text) + ": named volumes are not supported (" + JSONQuote(v.src) +
                        " is a volume's name): give a host directory, an absolute path or one starting with \"./\""));
  }
  if (v.dst.empty() || v.dst[0] != '/') {
    return Fail(runoptsimpl::invalid("invalid container path " + JSONQuote(v.dst) + ", must be an absolute path"));
  }
  // With cwd "/work", "./data" becomes "/work/./data" before Clean.
  if (v.src[0] == '.') v.src = pathutil::Clean(cwd + "/" + v.src);
  v.dst = pathutil::Clean(v.dst);
  std::string rw, label;
  // Allows one option per group and remembers it in slot. Repeating the same one is refused too,
  // so "ro,ro" fails just like "ro,rw".
  auto once = [&](std::string& slot, const std::string& opt, const char* what) -> Result<void> {
    if (!slot.empty()) {
      return Fail(runoptsimpl::invalid("invalid options \"" + slot + ", " + opt + "\", can only specify 1 " + what + " option"));
    }
    slot = opt;
    return Ok();
  };
  if (parts.size() == 3) {
    // A trailing colon, as in "/a:/b:", gives one empty option here, which ends in the invalid
    // option error.
    for (const auto& opt : runoptsimpl::split(parts[2], ',')) {
      if (opt == "ro" || opt == "rw") {
        HB_CHECK(once(rw, opt, "'rw' or 'ro'"));
        v.options.push_back(opt);
      } else if (opt == "z" || opt == "Z") {
        // Relabelling is SELinux's: without it, there is nothing to do.
        HB_CHECK(once(label, opt, "'z', 'Z', or 'O'"));
      } else if (opt == "nosuid" || opt == "suid" || opt == "nodev" || opt == "dev" || opt == "noexec" ||
                 opt == "exec" || opt == "bind" || opt == "rbind" || opt == "private" || opt == "rprivate" ||
                 opt == "shared" || opt == "rshared" || opt == "slave" || opt == "rslave" || opt == "unbindable" ||
                 opt == "runbindable") {
        v.options.push_back(opt);
      } else if (opt == "O" || opt == "U" || opt.starts_with("idmap") || opt == "copy" || opt == "nocopy") {
        return Fail(runoptsimpl::invalid("-v " + JSONQuote(text) + ": the option " + JSONQuote(opt) +
                            " is not supported (overlay, chown, idmapped and volume mounts are not there)"));
      } else {
        return Fail(runoptsimpl::invalid("invalid option type " + JSONQuote(opt)));
      }
    }
  }
  // The access mode is always spelled out: "/a:/b:nosuid" yields "rw" and "nosuid".
  if (rw.empty()) v.options.insert(v.options.begin(), "rw");
  return v;
}

// The inner lambda does the parsing, so that each of its failures passes through one place that
// adds the whole argument and the expected form.
Result<oci::POSIXRlimit> ParseUlimit(const std::string& text) {
  auto parsed = [&]() -> Result<oci::POSIXRlimit> {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return Fail(runoptsimpl::invalid("invalid ulimit argument: " + text));
    const std::string name = text.substr(0, eq);
    const runoptsimpl::RlimitName* r = nullptr;
    for (const auto& n : runoptsimpl::kRlimits) {
      if (name == n.name) r = &n;
    }
    if (r == nullptr) return Fail(runoptsimpl::invalid("invalid ulimit type: " + name));
    auto values = runoptsimpl::split(text.substr(eq + 1), ':');
    if (values.size() > 2) {
      return Fail(runoptsimpl::invalid("too many limit value arguments - " + text.substr(eq + 1) +
                          ", can only have up to two, `soft[:hard]`"));
    }
    // "nofile=" leaves an empty first value, which parseLimit refuses.
    const int64_t soft = HB_TRY(runoptsimpl::parseLimit(values[0]));
    // A single value sets both limits: "nofile=1024" is 1024 soft and hard.
    const int64_t hard = values.size() == 2 ? HB_TRY(runoptsimpl::parseLimit(values[1])) : soft;
    // A hard limit of -1 is none, which any soft limit is within.
    if (hard >= 0 && soft > hard) {
      return Fail(runoptsimpl::invalid("ulimit soft limit must be less than or equal to hard limit: " + std::to_string(soft) +
                          " > " + std::to_string(hard)));
    }
    return oci::POSIXRlimit{r->type, runoptsimpl::rlimitValue(hard), runoptsimpl::rlimitValue(soft)};
  }();
  if (!parsed) {
    return Fail(runoptsimpl::invalid("ulimit option " + JSONQuote(text) + " requires name=SOFT:HARD, failed to be parsed: " +
                        parsed.error().Text()));
  }
  return parsed;
}

// Takes "9", "-9", "TERM", "SIGTERM" and "-sigterm" alike. Numbers are tried first; names are put
// in upper case and lose "SIG" before the table and then the real-time names are searched.
Result<int> ParseSignal(const std::string& text) {
  std::string s = text.starts_with("-") ? text.substr(1) : text;
  const int last = NSIG - 1;
  if (auto n = runoptsimpl::goAtoi(s)) {
    // Zero gets its own wording, so it has to be caught before the range check, which would refuse
    // it as well.
    if (*n == 0) return Fail(runoptsimpl::invalid("invalid signal: " + s));
    // As podman words it.
    if (*n < 1 || *n > last) return Fail(runoptsimpl::invalid("valid signals are 1 through " + std::to_string(last)));
    return static_cast<int>(*n);
  }
  std::string up = s;
  for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (up.starts_with("SIG")) up = up.substr(3);
  for (const auto& e : runoptsimpl::signalNames()) {
    if (up == e.name) return e.number;
  }
  if (auto rt = runoptsimpl::realTimeSignal(up)) return *rt;
  return Fail(runoptsimpl::invalid("invalid signal: " + s));
}

// The names it gives for table entries and real-time signals are ones ParseSignal reads back.
// Other numbers come out as "signal N", which is for display only.
std::string SignalName(int sig) {
  for (const auto& e : runoptsimpl::signalNames()) {
    if (e.number == sig) return std::string("SIG") + e.name;
  }
  if (sig == SIGRTMIN) return "SIGRTMIN";
  if (sig == SIGRTMAX) return "SIGRTMAX";
  if (sig > SIGRTMIN && sig < SIGRTMAX) {
    // Counts from the nearer end, matching the offsets realTimeSignal accepts. With SIGRTMIN 34
    // and SIGRTMAX 64, signal 49 is SIGRTMIN+15 and 50 is SIGRTMAX-14.
    return sig - SIGRTMIN <= 15 ? "SIGRTMIN+" + std::to_string(sig - SIGRTMIN)
                                : "SIGRTMAX-" + std::to_string(SIGRTMAX - sig);
  }
  return "signal " + std::to_string(sig);
}

// Parsing the command line writes straight into x, so x must live until the command has been
// parsed. The values are kept as text and checked later, when options and labels are built.
void AddRunExtraFlags(CLI::App* cmd, RunExtras& x) {
  cmd->add_option("--memory-swap", x.memory_swap, "Memory and swap together (1g; -1: swap unlimited)");
  // A list option of CLI11 would otherwise go on taking the words after it, such as the image
  // name. With extra arguments off, each use takes one value and the flag is repeated for more.
  cmd->add_option("--ulimit", x.ulimits, "A resource limit NAME=SOFT[:HARD] (nofile=1024:2048; -1 is unlimited)")
      ->allow_extra_args(false);
  cmd->add_option("--group-add", x.group_add, "Supplementary groups (names of the image's /etc/group, or GIDs)")
      ->allow_extra_args(false);
  // Sets the optional only when the flag appears, so an absent --tz stays distinct from an empty
  // one.
  cmd->add_option("--tz", "Time zone: \"local\" (the host's) or a zone name (Europe/Berlin)")
      ->each([&x](const std::string& v) { x.tz = v; });
  cmd->add_option("--stop-signal", x.stop_signal, "The signal that stops the container (default SIGTERM)");
  cmd->add_option("--stop-timeout", x.stop_timeout, "Seconds stop waits before SIGKILL (default 10)");
  cmd->add_option("--cidfile", x.cidfile, "Write the container's ID to this file (which must not exist)");
}

// Volumes come before mounts whatever their order on the command line; within each list the order
// is kept.
Result<std::vector<client::SpecOpt>> MountSpecOptions(const std::vector<std::string>& volumes,
                                                      const std::vector<std::string>& mounts) {
  std::vector<client::SpecOpt> s;
  // The working directory is looked up only when a volume may need it, so a run without -v works
  // even where that directory has been deleted.
  if (!volumes.empty()) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return Fail(Error::New("the working directory: " + ec.message()));
    for (const auto& text : volumes) {
      auto v = HB_TRY(ParseVolume(text, cwd));
      s.push_back(client::WithBindMountOptions(v.src, v.dst, v.options));
    }
  }
  for (const auto& m : mounts) {
    auto b = HB_TRY(runoptsimpl::parseMount(m));
    s.push_back(client::WithBindMountOptions(b.src, b.dst, b.options));
  }
  return s;
}

// swap is memory and swap together: memory "1g" with swap "3g" leaves 2g for swap itself. An empty
// swap or "-1" adds no swap option.
Result<std::vector<client::SpecOpt>> MemorySpecOptions(const std::string& memory, const std::string& swap) {
  std::vector<client::SpecOpt> s;
  int64_t mem = 0;
  if (!memory.empty()) {
    auto m = ParseSize(memory);
    if (!m) return Fail(faultset::Wrap(m.error(), "invalid value for memory"));
    mem = *m;
  }
  // 0 is no limit, as podman has it.
  if (mem > 0) s.push_back(client::WithMemoryLimit(mem));
  if (!swap.empty() && swap != "-1") {
    auto sw = ParseSize(swap);
    if (!sw) return Fail(faultset::Wrap(sw.error(), "invalid value for memory-swap"));
    // Catches both a missing --memory and an explicit 0.
    if (mem == 0) return Fail(runoptsimpl::invalid("you should always set a memory limit when using a memoryswap limit, see usage"));
    // Equal values pass and leave nothing for swap.
    if (*sw < mem) return Fail(runoptsimpl::invalid("minimum memoryswap limit should be larger than memory limit, see usage"));
    s.push_back(client::WithMemorySwap(*sw));
  }
  return s;
}

// Walks the options in order and finishes with the default seccomp profile, unless an option chose
// one or the container is privileged. With no options and no privilege, that default is the whole
// result.
Result<std::vector<client::SpecOpt>> SecuritySpecOptions(const std::vector<std::string>& opts, bool privileged) {
  std::vector<client::SpecOpt> s;
  bool seccomp_set = false;
  for (const auto& so : opts) {
    // podman's split: KEY=VALUE, else KEY:VALUE, else KEY alone.
    size_t at = so.find('=');
    // '=' wins wherever it stands, so a value may contain colons: "mask=/a:/b" has the key "mask"
    // and the value "/a:/b".
    if (at == std::string::npos) at = so.find(':');
    const std::string key = so.substr(0, at);
    const std::optional<std::string> value =
        at == std::string::npos ? std::nullopt : std::optional<std::string>(so.substr(at + 1));
    // The number in the message is how many parts the split gave: 1 for a key alone, 2 with a
    // value.
    auto refused = [&] {
      return Fail(runoptsimpl::invalid("invalid --security-opt " + std::string(value ? "2" : "1") + ": " + JSONQuote(so)));
    };
    if (key == "no-new-privileges") {
      // The bare key switches it on; with a value, it has to be one ParseGoBool knows.
      auto on = value ? ParseGoBool(*value) : std::optional<bool>(true);
      if (!on) return refused();
      s.push_back(client::WithNoNewPrivileges(*on));
    } else if (!value) {
      return refused();
    } else if (key == "seccomp") {
      s.push_back(*value == "unconfined" ? client::WithSeccompUnconfined() : client::WithSeccompProfile(*value));
      // Set for "unconfined" too; otherwise the default profile would be added after it at the
      // end.
      seccomp_set = true;
    } else if (key == "label") {
      // Labels are SELinux's: without it, nothing to do (as podman).
    } else if (key == "apparmor") {
      // "unconfined" is accepted and adds nothing to the spec.
      if (*value != "unconfined") {
        return Fail(runoptsimpl::invalid("--security-opt " + JSONQuote(so) + ": AppArmor profiles are not supported"));
      }
    } else if (key == "mask") {
      s.push_back(client::WithMaskedPaths(runoptsimpl::split(*value, ':')));
    } else if (key == "unmask") {
      s.push_back(client::WithUnmaskedPaths(runoptsimpl::split(*value, ':')));
    } else if (key == "systempaths") {
      if (*value != "unconfined") return refused();
      s.push_back(client::WithUnmaskedPaths({"ALL"}));
    } else if (key == "proc-opts") {
      return Fail(runoptsimpl::invalid("--security-opt " + JSONQuote(so) + ": proc-opts are not supported"));
    } else {
      return refused();
    }
  }
  if (!seccomp_set && !privileged) s.push_back(client::WithSeccompDefault());
  return s;
}

// "host" may be mixed with single limits: it expands in place, and the options keep the order of
// the flags. Group names are passed on as text, without being looked up here.
Result<std::vector<client::SpecOpt>> ExtraSpecOptions(const RunExtras& x) {
  std::vector<client::SpecOpt> s;
  for (const auto& u : x.ulimits) {
    if (u == "host") {
      for (auto& r : runoptsimpl::hostRlimits()) s.push_back(client::WithRlimit(r));
      continue;
    }
    s.push_back(client::WithRlimit(HB_TRY(ParseUlimit(u))));
  }
  std::vector<std::string> groups;
  for (const auto& g : x.group_add) {
    // One flag may carry several groups, so "--group-add wheel,1000" adds two.
    for (auto& one : runoptsimpl::split(g, ',')) {
      // keep-groups keeps hullbayctl's own groups where the runtime can
      // (rootless runs): with root, the process has only those it is given.
      if (one != "keep-groups") groups.push_back(std::move(one));
    }
  }
  if (!groups.empty()) s.push_back(client::WithAdditionalGroups(groups));
  // An empty name leaves the image's time zone alone and must not reach zoneFile, which reads the
  // first character.
  if (x.tz && !x.tz->empty()) s.push_back(client::WithBindMount(HB_TRY(runoptsimpl::zoneFile(*x.tz)), "/etc/localtime", true));
  return s;
}

// Changes only the labels whose setting was given. On a bad timeout the signal label may already
// be in place, so after a failure the caller should not use the map.
Result<void> AddExtraLabels(const RunExtras& x, const std::string& workdir,
                            std::map<std::string, std::string>& labels) {
  // Stored as a number, so that "SIGINT" becomes "2", the form StopSettingsOf reads.
  if (!x.stop_signal.empty()) labels[kStopSignalLabel] = std::to_string(HB_TRY(ParseSignal(x.stop_signal)));
  if (!x.stop_timeout.empty()) {
    const std::string& t = x.stop_timeout;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // An unsigned from_chars takes no sign, so "-1" and "+5" fail. The upper bound, 9223372036
    // seconds, is the most that still fits int64 once turned into nanoseconds.
    if (ec != std::errc() || ptr != t.data() + t.size() || v > uint64_t{INT64_MAX} / 1000000000) {
      return Fail(runoptsimpl::invalid("invalid argument " + JSONQuote(t) + " for \"--stop-timeout\" flag: strconv.ParseUint: "
                          "parsing " + JSONQuote(t) + ": invalid syntax"));
    }
    labels[kStopTimeoutLabel] = std::to_string(v);
  }
  if (!workdir.empty()) labels[kWorkdirLabel] = workdir;
  return Ok();
}

// A label that is missing, unreadable or out of range leaves the default of StopSettings in place
// instead of failing. chosen reports a valid label only; a given timeout replaces the seconds
// without setting it.
StopSettings StopSettingsOf(const std::map<std::string, std::string>& labels, std::optional<int64_t> given) {
  StopSettings s;
  if (auto it = labels.find(kStopSignalLabel); it != labels.end()) {
    // The range is checked before the cast to int, since a label can hold any number.
    if (auto n = runoptsimpl::goAtoi(it->second); n && *n >= 1 && *n < NSIG) {
      s.signal = static_cast<int>(*n);
      s.chosen = true;
    }
  }
  if (auto it = labels.find(kStopTimeoutLabel); it != labels.end()) {
    if (auto n = runoptsimpl::goAtoi(it->second); n && *n >= 0) {
      s.seconds = *n;
      s.chosen = true;
    }
  }
  // podman: -t given wins over the container's own.
  if (given) s.seconds = *given;
  return s;
}

void WarnStopResortsToKill(const std::string& ref, const StopSettings& s) {
  // No grace time (-t 0) is SIGKILL as asked, as podman has it.
  if (s.seconds == 0) return;
  // podman's words: scripts look for them.
  std::cerr << "Warning: StopSignal " << SignalName(s.signal) << " failed to stop container " << ref << " in "
            << s.seconds << " seconds, resorting to SIGKILL" << std::endl;
}

// Covers a run that fails between Reserve and Write, so the next one does not find an empty file
// in its way.
CidFile::~CidFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty() && !written_) ::unlink(path_.c_str());
}

Result<void> CidFile::Reserve(const std::string& path) {
  if (path.empty()) return Ok();
  // O_EXCL makes the check and the creation one step, so two runs given the same path can't both
  // get it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return Fail(Error::New("container id file exists. Ensure another container is not using it or delete " + path,
                             faultset::Kind::kAlreadyExists));
    }
    return Fail(faultset::Wrap(Error::Errno(errno), "opening cidfile " + path));
  }
  fd_ = fd;
  // Set only after the open succeeded: had it been set before, the destructor would delete another
  // container's file after an EEXIST.
  path_ = path;
  return Ok();
}

// Does nothing when no file was reserved, so callers need not ask whether --cidfile was given.
Result<void> CidFile::Write(const std::string& id) {
  if (fd_ < 0) return Ok();
  size_t off = 0;
  while (off < id.size()) {
    ssize_t n = ::write(fd_, id.data() + off, id.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::PathError("write", path_, errno));
    // write may take only part of the ID; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  int fd = fd_;
  // Cleared before the close, so that the destructor can't close the same descriptor again if
  // close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Error::PathError("close", path_, errno));
  // Reached only when both write and close succeeded; after a failure of either, the destructor
  // removes the incomplete file.
  written_ = true;
  return Ok();
}

// Gives one ID per file, in the order of the files, and returns no IDs if one file fails.
Result<std::vector<std::string>> ReadCidFiles(const std::vector<std::string>& files) {
  std::vector<std::string> ids;
  for (const auto& f : files) {
    std::ifstream in(f);
    // A stream that fails to open need not set errno, so ENOENT stands in when it is 0.
    if (!in) return Fail(faultset::Wrap(Error::PathError("open", f, errno ? errno : ENOENT), "reading CIDFile"));
    std::stringstream text;
    text << in.rdbuf();
    std::string id = text.str();
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.erase(id.begin());
    // This is also what a file looks like while it is reserved but not yet written.
    if (id.empty()) return Fail(runoptsimpl::invalid("reading CIDFile " + f + ": it holds no container ID"));
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<void> CheckWorkdir(const Context& ctx, client::Client& c, client::Container& ctr, const std::string& workdir) {
  if (workdir.empty()) return Ok();
  // A failure to read the container's record is an error, unlike a failure of the lookup that
  // follows.
  auto rec = HB_TRY(ctr.Info(ctx));
  auto looked = client::StatInContainerRoot(ctx, c, rec, workdir);
  // Where the root cannot be looked into (a caller that may not mount its
  // snapshot), the runtime makes a missing directory, as before the check.
  if (!looked) return Ok();
  const client::PathKind kind = *looked;
  if (kind == client::PathKind::kMissing) {
    return Fail(Error::New("workdir " + JSONQuote(workdir) + " does not exist on container " + ctr.ID(),
                           faultset::Kind::kFailedPrecondition));
  }
  if (kind == client::PathKind::kOther) {
    return Fail(Error::New("workdir " + JSONQuote(workdir) + " exists on container " + ctr.ID() +
                               ", but is not a directory",
                           faultset::Kind::kFailedPrecondition));
  }
  return Ok();
}

}  // namespace hullbay::hullbayctl
