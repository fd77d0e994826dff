#include "cmd/hullbayctl/containers_logs.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "client/client.h"
#include "cmd/hullbayctl/container_names.h"
#include "cmd/hullbayctl/containers.h"
#include "internal/tomlext/tomlext.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/logfmt/logfmt.h"
#include "pkg/logfmt/reader.h"
#include "pkg/sys/fd.h"

namespace hullbay::hullbayctl {

namespace {

using namespace std::chrono_literals;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Broken-down local time ("2006-01-02T15:04:05" without a zone) to Unix
// seconds, as the system's zone rules have it.
std::optional<int64_t> localSeconds(int64_t y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = static_cast<int>(y - 1900);
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  time_t v = ::mktime(&t);
  if (v == static_cast<time_t>(-1) && !(t.tm_year == 69 && t.tm_mon == 11 && t.tm_mday == 31)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Digits at s[at, at+n) as a number; nullopt unless all are digits.
std::optional<int> digitsAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The fraction ".999999999" at s[at..] as nanoseconds; where it ends.
std::optional<std::pair<int64_t, size_t>> fractionAt(std::string_view s, size_t at) {
  if (at >= s.size() || s[at] != '.') return std::pair<int64_t, size_t>{0, at};
  size_t i = at + 1;
  int64_t ns = 0, scale = 100000000;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    ns += (s[i] - '0') * scale;
    scale /= 10;
  }
  if (i == at + 1) return std::nullopt;
  return std::pair<int64_t, size_t>{ns, i};
}

int64_t clampNanos(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// What `logs` prints of every entry, and where.
struct PrintOptions {
  bool timestamps = false;
  std::optional<int64_t> since, until;  // Unix nanoseconds, exclusive
};

// One container's entries on standard output and error: each after the
// container's prefix (its short ID or name, for several), with its time
// in podman's form when asked for; a part of a line without a newline, as
// podman prints it. Writers of several containers share the streams:
// each entry goes out whole under one lock.
class EntryPrinter {
 public:
  EntryPrinter(std::string prefix, const PrintOptions& o) : prefix_(std::move(prefix)), o_(o) {}

  void operator()(const logfmt::Entry& e) {
    if (e.timed) {
      const int64_t t = e.UnixNanos();
      if (o_.since && t <= *o_.since) return;
      if (o_.until && t >= *o_.until) return;
    } else if (o_.since || o_.until) {
      // A line of an older log: its time is unknown, so it is in no window.
      return;
    }
    line_.clear();
    line_ += prefix_;
    if (e.timed && o_.timestamps) {
      gofmt::Time t{.unix_seconds = e.unix_seconds, .nanos = e.nanos};
      time_t secs = static_cast<time_t>(e.unix_seconds);
      tm local{};
      if (::localtime_r(&secs, &local)) t.utc_offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
      line_ += gofmt::FormatRFC3339Nano(t);
      line_ += ' ';
    }
    line_ += e.content;
    if (!e.partial) line_ += '\n';
    std::lock_guard l(mu());
    FILE* f = e.stream == logfmt::Stream::kStderr ? stderr : stdout;
    if (f == stderr) std::fflush(stdout);
    std::fwrite(line_.data(), 1, line_.size(), f);
  }
  static void Flush() {
    std::lock_guard l(mu());
    std::fflush(stdout);
    std::fflush(stderr);
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  const std::string prefix_;  // constant after construction
  const PrintOptions o_;      // constant after construction
  std::string line_;          // used by the one thread that prints this container
};

struct LogsOptions {
  bool follow = false, timestamps = false, names = false;
  int64_t tail = -1;
  std::string since, until;
  std::vector<std::string> ids;
};

// Whether some process has the file open for writing: a read lease is
// granted only on a file that nobody writes. nullopt when the file system
// or the caller cannot take leases.
std::optional<bool> hasWriter(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

// After the task's exit: reads what the shim still writes until it has
// closed the file (its copy has drained the container's output), at most
// `limit` (the shim's own bound for draining), or an interrupt. Where
// leases cannot tell, until the file has stopped growing.
Result<void> drainLog(Env& env, int fd, logfmt::Reader& r, std::chrono::nanoseconds limit, EntryPrinter& out) {
  const auto end = std::chrono::steady_clock::now() + limit;
  bool stable = false;
  for (;;) {
    const off_t before = r.Offset();
    HB_CHECK(r.Poll(std::ref(out)));
    auto writer = hasWriter(fd);
    if (writer && !*writer) return r.Finish(std::ref(out));
    if (!writer) {
      if (r.Offset() == before && stable) return r.Finish(std::ref(out));
      stable = r.Offset() == before;
    }
    if (std::chrono::steady_clock::now() >= end || env.Ctx().WaitFor(20ms)) return r.Finish(std::ref(out));
  }
}

// One container's log, followed with -f until the container exits (or
// --until has passed).
Result<void> logOf(Env& env, client::Container& ctr, const LogsOptions& o, const PrintOptions& po,
                   EntryPrinter& out) {
  // The file hullbayctl names itself, never the one a label names: a label
  // is anyone's to set, and must not choose what this reads.
  const std::string path = LogPathFor(env.globals.ns, ctr.ID());
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid() && errno != ENOENT) return Fail(Error::PathError("open", path, errno));
  if (!fd.Valid() && !o.follow) return Ok();  // nothing was ever written
  std::optional<logfmt::Reader> reader;
  if (fd.Valid()) reader.emplace(fd.Get(), HB_TRY(logfmt::TailOffset(fd.Get(), o.tail)));
  if (!o.follow) {
    HB_CHECK(reader->Poll(std::ref(out)));
    // The rest of a line is shown once nobody can still be writing it.
    if (auto w = hasWriter(fd.Get()); !w || !*w) HB_CHECK(reader->Finish(std::ref(out)));
    EntryPrinter::Flush();
    return Ok();
  }
  // Until the task has exited (then what it wrote last), or an interrupt.
  client::ExitQueue exitq;
  if (auto task = ctr.Task(env.Ctx(), nullptr)) {
    auto st = (*task)->Status(env.Ctx());
    if (st && st->Status != client::kStatusStopped) {
      if (auto q = (*task)->Wait(env.Ctx())) exitq = *q;
    }
  }
  auto openLate = [&] {
    if (reader) return;
    fd = sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Valid()) reader.emplace(fd.Get(), 0);
  };
  auto past_until = [&] { return po.until && logfmt::NowNanos() >= *po.until; };
  while (exitq && !exitq->IsSet() && !env.Ctx().Done() && !past_until()) {
    openLate();
    if (reader) {
      HB_CHECK(reader->Poll(std::ref(out)));
      EntryPrinter::Flush();
    }
    env.Ctx().WaitFor(100ms);
  }
  openLate();
  if (reader) {
    // The shim may still be copying what the container wrote last.
    if (exitq && exitq->IsSet()) {
      HB_CHECK(drainLog(env, fd.Get(), *reader, 10s, out));
    } else {
      HB_CHECK(reader->Poll(std::ref(out)));
      if (auto w = hasWriter(fd.Get()); !w || !*w) HB_CHECK(reader->Finish(std::ref(out)));
    }
  }
  EntryPrinter::Flush();
  return Ok();
}

Result<std::optional<int64_t>> timeFlag(const std::string& flag, const std::string& value, int64_t now) {
  if (value.empty()) return std::optional<int64_t>();
  auto t = ParseLogTime(value, now);
  if (!t) return Fail(Error::New("parsing " + flag + " " + gofmt::Quote(value) + ": " + t.error().Text()));
  return std::optional<int64_t>(*t);
}

Result<int> logs(Env& env, const LogsOptions& o) {
  const int64_t now = logfmt::NowNanos();
  PrintOptions po{.timestamps = o.timestamps};
  po.since = HB_TRY(timeFlag("--since", o.since, now));
  po.until = HB_TRY(timeFlag("--until", o.until, now));
  auto c = HB_TRY(env.Client());
  // Every container is found before anything is printed.
  std::vector<std::shared_ptr<client::Container>> ctrs;
  for (const auto& ref : o.ids) {
    auto ctr = HB_TRY(FindContainer(env, *c, ref));
    auto labels = HB_TRY(ctr->Labels(env.Ctx()));
    if (auto it = labels.find(kLogPathLabel); it == labels.end() || it->second.empty()) {
      return Fail(Error::New("container " + ref + " has no log: it was run in the foreground by a hullbayctl that "
                                                   "kept no logs of such containers"));
    }
    ctrs.push_back(std::move(ctr));
  }
  // Of several, each entry after its container's short ID, or its name
  // with --names (as podman's).
  const bool several = ctrs.size() > 1;
  std::vector<std::unique_ptr<EntryPrinter>> printers;
  for (auto& ctr : ctrs) {
    std::string label = ctr->ID().substr(0, 12);
    if (o.names) label = ContainerName(HB_TRY(ctr->Info(env.Ctx())));
    std::string prefix = several ? label + " " : "";
    printers.push_back(std::make_unique<EntryPrinter>(std::move(prefix), po));
  }
  if (!o.follow || !several) {
    for (size_t i = 0; i < ctrs.size(); ++i) HB_CHECK(logOf(env, *ctrs[i], o, po, *printers[i]));
    return 0;
  }
  // Followed at once, each on a thread of its own (one per container the
  // command line names), as their output comes.
  std::vector<Result<void>> results(ctrs.size(), Ok());
  {
    std::vector<std::jthread> followers;
    for (size_t i = 0; i < ctrs.size(); ++i) {
      followers.emplace_back([&, i] { results[i] = logOf(env, *ctrs[i], o, po, *printers[i]); });
    }
  }
  for (auto& r : results) HB_CHECK(std::move(r));
  return 0;
}

}  // namespace

Result<int64_t> ParseLogTime(std::string_view s, int64_t now) {
  auto bad = [] { return Fail(Error::New("unable to interpret time value", faultset::Kind::kInvalidArgument)); };
  // Unix seconds, with a fraction.
  {
    size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    if (allDigits(whole) && (dot == std::string_view::npos || allDigits(s.substr(dot + 1)))) {
      if (whole.size() > 12) return bad();
      int64_t secs = 0;
      for (char ch : whole) secs = secs * 10 + (ch - '0');
      auto frac = fractionAt(s, whole.size());
      if (!frac) return bad();
      return clampNanos(static_cast<__int128>(secs) * 1000000000 + frac->first);
    }
  }
  // A duration before now.
  if (auto d = tomlext::ParseDuration(s)) return clampNanos(static_cast<__int128>(now) - d->count());
  // RFC 3339, with a fraction or without.
  if (auto t = gofmt::ParseRFC3339Nano(s)) return clampNanos(static_cast<__int128>(t->unix_seconds) * 1000000000 + t->nanos);
  // A date: "2006-01-02", then "T15:04:05[.frac]" in the local zone, or a
  // zone ("Z", "+01:00") right after the date.
  auto y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
  if (!y || !mo || !d || s[4] != '-' || s[7] != '-' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return bad();
  if (s.size() == 10) {
    auto v = localSeconds(*y, *mo, *d, 0, 0, 0);
    if (!v) return bad();
    return clampNanos(static_cast<__int128>(*v) * 1000000000);
  }
  if (s[10] == 'Z' || s[10] == '+' || s[10] == '-') {
    // The zone alone: the date's midnight there.
    auto t = gofmt::ParseRFC3339Nano(std::string(s.substr(0, 10)) + "T00:00:00" + std::string(s.substr(10)));
    if (!t) return bad();
    return clampNanos(static_cast<__int128>(t->unix_seconds) * 1000000000);
  }
  auto h = digitsAt(s, 11, 2), mi = digitsAt(s, 14, 2), se = digitsAt(s, 17, 2);
  if (s[10] != 'T' || !h || !mi || !se || s[13] != ':' || s[16] != ':' || *h > 23 || *mi > 59 || *se > 59) {
    return bad();
  }
  auto frac = fractionAt(s, 19);
  if (!frac || frac->second != s.size()) return bad();
  auto v = localSeconds(*y, *mo, *d, *h, *mi, *se);
  if (!v) return bad();
  return clampNanos(static_cast<__int128>(*v) * 1000000000 + frac->first);
}

void AddLogsCommand(CLI::App& app, Env& env) {
  auto o = std::make_shared<LogsOptions>();
  auto* cmd = app.add_subcommand("logs", "Print containers' logs");
  cmd->add_flag("-f,--follow", o->follow, "Keep printing new output until the container exits");
  cmd->add_option("--tail", o->tail, "Print only the last N lines");
  cmd->add_flag("-t,--timestamps", o->timestamps, "Print each line's time before it");
  cmd->add_flag("-n,--names", o->names, "Name the containers instead of their short IDs (several containers)");
  cmd->add_option("--since", o->since, "Only what was printed after TIMESTAMP (RFC 3339, Unix seconds, or a duration ago)");
  cmd->add_option("--until", o->until, "Only what was printed before TIMESTAMP (RFC 3339, Unix seconds, or a duration ago)");
  cmd->add_option("ID", o->ids, "The containers (each line after the container's short ID, for several)")->required();
  cmd->callback([&env, o] { env.SetAction([o](Env& e) { return logs(e, *o); }); });
}

}  // namespace hullbay::hullbayctl
