/*
 * Turns leveled messages with typed fields into lines of plain text, colored text or JSON and
 * writes them to a sink. An Entry bundles a logger, a shared field map, a context and an optional
 * time; its With methods return a new entry, and Log hands an enabled message to Logger::Emit.
 * Emit copies sink and hooks under one lock, runs the hooks, renders the line, and writes it under
 * a second lock. A process-wide standard logger backs default entries and the free functions, and
 * a context can carry an entry.
 */
#include "log/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::log {
namespace {

constexpr context::Key<Entry> kLoggerKey{"logger"};

// One shared map for entries without fields, so creating them allocates none. It also keeps
// fields_ non-null, which lets the With methods and Data dereference it unchecked.
const std::shared_ptr<const Fields>& EmptyFields() {
  static const auto* empty = new std::shared_ptr<const Fields>(std::make_shared<const Fields>());
  return *empty;
}

std::shared_ptr<Logger>& StandardPtr() {
  // Never destroyed: threads may still log while the process exits.
  static auto* p = new std::shared_ptr<Logger>(Logger::New());
  return *p;
}

// Text values made only of these characters are written bare.
bool NeedsQuoting(std::string_view s) {
  // An empty text passes the loop and stays bare, so it is written as key= with nothing after it.
  // A space, a quote, '=' or a byte outside ASCII forces quotes: a/b stays bare, a=b does not.
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendTextValue(std::string* out, std::string_view v) {
  if (NeedsQuoting(v)) {
    gofmt::AppendQuote(out, v);
  } else {
    out->append(v);
  }
}

void AppendKeyValue(std::string* out, std::string_view key, std::string_view value) {
  // The separator depends on what out already holds, so the first pair of a line gets no leading
  // space.
  if (!out->empty()) out->push_back(' ');
  out->append(key);
  out->push_back('=');
  AppendTextValue(out, value);
}

// The fields as written: keys that would hide the fixed keys are moved
// under "fields.".
bool Clashes(std::string_view key) { return key == "time" || key == "msg" || key == "level"; }

// The result points into the given map, which must outlive it and stay unchanged. With both "msg"
// and "fields.msg" present, the first is written as "fields.msg" and the second is dropped, so no
// name appears twice; "fields.msg" alone is kept.
std::vector<std::pair<std::string, const Value*>> WrittenFields(const Fields& fields) {
  std::vector<std::pair<std::string, const Value*>> out;
  out.reserve(fields.size());
  bool renamed = false;
  for (const auto& [k, v] : fields) {
    if (Clashes(k)) {
      out.emplace_back("fields." + k, &v);
      renamed = true;
    } else if (k.starts_with("fields.") && Clashes(std::string_view(k).substr(7)) &&
               fields.count(std::string_view(k).substr(7)) != 0) {
      // Replaced by the renamed field of the same name.
    } else {
      out.emplace_back(k, &v);
    }
  }
  if (renamed) {
    // A renamed key still stands at the place of its old name: "host", "msg" becomes "host",
    // "fields.msg", which is out of order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return out;
}

// ANSI foreground colors: 31 red, 33 yellow, 36 cyan, 37 white. Info takes the default.
int LevelColor(Level l) {
  switch (l) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarn:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
    // once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The default text form of a time value: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string TimeValueText(Timestamp t) {
  std::string s = t.String();  // 2006-01-02T15:04:05.999999999Z
  // The year is not always four digits (a far or negative time from a peer).
  s[s.find('T')] = ' ';
  // Drops the trailing Z, which the spelled-out offset replaces.
  s.pop_back();
  s += " +0000 UTC";
  return s;
}

// Borrows the descriptor and does not close it. Whether it is a terminal is determined once, at
// construction, so redirecting the descriptor later does not change the answer.
class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd), tty_(isatty(fd) == 1) {}
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log output
      }
      // A write may accept only part of the line: if 60 of 100 bytes went out, the loop goes on
      // with the other 40.
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool IsTerminal() const override { return tty_; }

 private:
  int fd_;
  bool tty_;
};

}  // namespace

// ---- Levels ----

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // Folds ASCII letters only, independent of the locale. The error below still quotes the name as
  // given.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  // Both spellings are accepted; "warning" is the one LevelName writes, so its output parses back.
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return Fail(Error::New(fmt::format("not a valid log level: {}", gofmt::Quote(name)),
                         faultset::Kind::kInvalidArgument));
}

// ---- Values ----

std::string Value::Text() const {
  // One overload per kind of value; std::visit does not compile if an alternative of rep_ has
  // none, so a new kind needs an overload here and in AppendJSON.
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return gofmt::FormatFloat(v); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const faultset::Error& e) const { return e.Text(); }
    std::string operator()(std::chrono::nanoseconds d) const { return gofmt::FormatDuration(d); }
    std::string operator()(Timestamp t) const { return TimeValueText(t); }
    std::string operator()(const StringList& l) const { return gofmt::FormatList(l); }
    std::string operator()(const StringMap& m) const { return gofmt::FormatMap(m); }
  };
  return std::visit(V{}, rep_);
}

void Value::AppendJSON(std::string* out) const {
  struct V {
    std::string* out;
    void operator()(std::monostate) const { out->append("null"); }
    void operator()(bool b) const { out->append(b ? "true" : "false"); }
    void operator()(int64_t v) const { out->append(std::to_string(v)); }
    void operator()(uint64_t v) const { out->append(std::to_string(v)); }
    void operator()(double v) const {
      // NaN and infinities have no JSON number form; write their text so
      // the line stays valid JSON.
      if (std::isfinite(v)) {
        out->append(gofmt::FormatFloatJSON(v));
      } else {
        gofmt::AppendJSONString(out, gofmt::FormatFloat(v));
      }
    }
    void operator()(const std::string& s) const { gofmt::AppendJSONString(out, s); }
    void operator()(const faultset::Error& e) const { gofmt::AppendJSONString(out, e.Text()); }
    // JSON gets the bare count of nanoseconds, so 1.5 seconds becomes 1500000000, while Text gives
    // the readable form.
    void operator()(std::chrono::nanoseconds d) const { out->append(std::to_string(d.count())); }
    void operator()(Timestamp t) const {
      // Marshaling can fail; the fallback writes the time as an ordinary JSON string so that the
      // line stays valid.
      auto j = t.MarshalJSON();
      if (j) {
        out->append(*j);
      } else {
        gofmt::AppendJSONString(out, t.String());
      }
    }
    void operator()(const StringList& l) const {
      out->push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        // A comma goes before each element but the first, so an empty list gives [].
        if (i) out->push_back(',');
        gofmt::AppendJSONString(out, l[i]);
      }
      out->push_back(']');
    }
    void operator()(const StringMap& m) const {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, v] : m) {
        if (!first) out->push_back(',');
        first = false;
        gofmt::AppendJSONString(out, k);
        out->push_back(':');
        gofmt::AppendJSONString(out, v);
      }
      out->push_back('}');
    }
  };
  std::visit(V{out}, rep_);
}

// ---- Sinks ----

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

void StringSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  buf_.append(line);
}

std::string StringSink::Contents() const {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy made under the lock, so later writes do not change what the caller holds.
  return buf_;
}

void StringSink::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  buf_.clear();
}

// ---- Logger ----

std::shared_ptr<Logger> Logger::New() {
  std::shared_ptr<Logger> l(new Logger());
  l->sink_ = FdSink(STDERR_FILENO);
  return l;
}

void Logger::SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> l(mu_);
  // A null sink selects standard error. sink_ is thus never null, and Emit relies on that.
  sink_ = sink ? std::move(sink) : FdSink(STDERR_FILENO);
}

void Logger::SetClock(std::function<Timestamp()> clock) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty function brings back the system clock, see Now.
  clock_ = std::move(clock);
}

void Logger::SetZone(std::optional<int32_t> utc_offset_seconds) {
  std::lock_guard<std::mutex> l(mu_);
  // Without a value, ZoneOffset goes back to the local time zone.
  zone_ = utc_offset_seconds;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard<std::mutex> l(mu_);
  // The list is replaced, not extended, because an Emit on another thread may be walking the old
  // one without the lock. The hook must not be null: Emit calls it unchecked.
  auto next = hooks_ ? std::make_shared<std::vector<std::shared_ptr<Hook>>>(*hooks_)
                     : std::make_shared<std::vector<std::shared_ptr<Hook>>>();
  next->push_back(std::move(hook));
  hooks_ = std::move(next);
  has_hooks_.store(true, std::memory_order_release);
}

void Logger::ClearHooks() {
  std::lock_guard<std::mutex> l(mu_);
  // An Emit that has already taken the list still runs its hooks.
  hooks_.reset();
  has_hooks_.store(false, std::memory_order_release);
}

// shared_from_this requires a logger owned by a shared_ptr, as New returns it. The entry then
// keeps the logger alive.
Entry Logger::NewEntry() { return Entry(shared_from_this(), EmptyFields(), Context(), std::nullopt); }

Timestamp Logger::Now() const {
  std::function<Timestamp()> clock;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that the clock runs without the lock held; a clock that calls back into this
    // logger would otherwise deadlock on mu_.
    clock = clock_;
  }
  return clock ? clock() : Timestamp::Now();
}

int32_t Logger::ZoneOffset(Timestamp t) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (zone_) return *zone_;
  }
  // The local offset is looked up for the moment t, not for now, so daylight saving time is right
  // for entries with an older time. If the conversion fails, UTC is used.
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string Logger::Render(Level level, Timestamp time, std::string_view msg,
                           const Fields& fields, bool terminal) const {
  std::string ts = FormatTimestamp(time, ZoneOffset(time));
  auto written = WrittenFields(fields);
  std::string out;
  out.reserve(128);
  if (GetFormat() == Format::kJSON) {
    // written stores pointers to these three locals, so they have to live until the line is built.
    Value vt(ts), vm(msg), vl(LevelName(level));
    written.emplace_back("time", &vt);
    written.emplace_back("msg", &vm);
    written.emplace_back("level", &vl);
    // Sorts the fixed keys in among the fields: with a field "host" the order is host, level, msg,
    // time. WrittenFields has already moved clashing names away, so the object has no duplicate
    // keys.
    std::sort(written.begin(), written.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : written) {
      if (!first) out.push_back(',');
      first = false;
      gofmt::AppendJSONString(&out, k);
      out.push_back(':');
      v->AppendJSON(&out);
    }
    out.append("}\n");
    return out;
  }
  if (terminal && colors_.load(std::memory_order_relaxed)) {
    int color = LevelColor(level);
    // Four letters keep the labels equally wide: "warning" gives WARN, "panic" gives PANI. The
    // arithmetic below works because level names are all lower-case ASCII.
    std::string label(LevelName(level).substr(0, 4));
    for (char& c : label) c = static_cast<char>(c - 'a' + 'A');
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out += fmt::format("\x1b[{}m{}\x1b[0m[{}] ", color, label, ts);
    out.append(msg);
    // Pads the message to 44 characters so that the fields line up: "hello" gets 39 spaces, a
    // longer message none. Characters are counted, not bytes, or accented text would be padded too
    // little.
    for (size_t n = RuneCount(msg); n < 44; ++n) out.push_back(' ');
    out.push_back(' ');
    for (const auto& [k, v] : written) {
      out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, k);
      AppendTextValue(&out, v->Text());
    }
    out.push_back('\n');
    return out;
  }
  // The plain form puts time, level and msg first, then the fields. The timestamp contains colons
  // and is therefore quoted.
  AppendKeyValue(&out, "time", ts);
  AppendKeyValue(&out, "level", LevelName(level));
  // An empty message is left out here, whereas the JSON form writes an empty string for it.
  if (!msg.empty()) AppendKeyValue(&out, "msg", msg);
  for (const auto& [k, v] : written) {
    // Strings are appended straight from the value; Text would give the same output through an
    // extra copy.
    if (const auto* s = std::get_if<std::string>(&v->rep())) {
      AppendKeyValue(&out, k, *s);
    } else {
      AppendKeyValue(&out, k, v->Text());
    }
  }
  out.push_back('\n');
  return out;
}

std::string Logger::FormatLine(const Record& rec, bool terminal) const {
  return Render(rec.level, rec.time, rec.message, rec.fields, terminal);
}

void Logger::Emit(Level level, std::optional<Timestamp> time, std::string_view msg,
                  const Fields& fields, const Context& ctx) {
  // A time set with WithTime wins; the clock is asked only without one.
  Timestamp when = time ? *time : Now();
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const std::vector<std::shared_ptr<Hook>>> hooks;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The shared_ptr copies keep sink and hooks alive if another thread replaces them during this
    // call. After the block no lock is held, so hooks may use the logger themselves.
    sink = sink_;
    if (has_hooks_.load(std::memory_order_acquire)) hooks = hooks_;
  }
  std::string line;
  if (hooks && !hooks->empty()) {
    // Hooks get a record with its own copy of message and fields, so the entry's shared map is out
    // of their reach. The copy is made only if there are hooks.
    Record rec{level, when, std::string(msg), fields, ctx};
    for (const auto& h : *hooks) {
      if (h->Wants(level)) h->Fire(rec);
    }
    // Message and fields are taken from the record as the hooks leave it, but level and time from
    // the arguments.
    line = Render(level, when, rec.message, rec.fields, sink->IsTerminal());
  } else {
    line = Render(level, when, msg, fields, sink->IsTerminal());
  }
  // A lock apart from mu_ keeps lines whole without a slow sink blocking the setters. Threads may
  // reach it in another order than their timestamps, so lines are not strictly sorted by time.
  std::lock_guard<std::mutex> l(write_mu_);
  sink->Write(line);
}

Logger& StandardLogger() { return *StandardPtr(); }

// ---- Entry ----

Entry::Entry() : logger_(StandardPtr()), fields_(EmptyFields()) {}
Entry::~Entry() = default;
// Copying and moving an entry never throw, as before the destructor moved here.
static_assert(std::is_nothrow_copy_constructible_v<Entry> && std::is_nothrow_move_constructible_v<Entry>);
static_assert(std::is_nothrow_copy_assignable_v<Entry> && std::is_nothrow_move_assignable_v<Entry>);

Entry Entry::WithField(std::string key, Value v) const {
  // The map is copied before the change because other entries may share it. An existing key gets
  // the new value.
  auto f = std::make_shared<Fields>(*fields_);
  (*f)[std::move(key)] = std::move(v);
  return Entry(logger_, std::move(f), ctx_, time_);
}

Entry Entry::WithFields(const Fields& fields) const {
  // With nothing to add, the copy goes on sharing the same map.
  if (fields.empty()) return *this;
  auto f = std::make_shared<Fields>(*fields_);
  for (const auto& [k, v] : fields) (*f)[k] = v;
  return Entry(logger_, std::move(f), ctx_, time_);
}

Entry Entry::WithError(const faultset::Error& err) const { return WithField("error", Value(err)); }

Entry Entry::WithContext(const Context& ctx) const { return Entry(logger_, fields_, ctx, time_); }

Entry Entry::WithTime(Timestamp t) const { return Entry(logger_, fields_, ctx_, t); }

const Fields& Entry::Data() const { return *fields_; }

void Entry::Log(Level l, std::string_view msg) const {
  // Tested before anything is rendered, so a disabled message costs no formatting and runs no
  // hooks.
  if (!logger_->Enabled(l)) return;
  logger_->Emit(l, time_, msg, *fields_, ctx_);
}

void Entry::Fatal(std::string_view msg) const {
  // Log may drop the message if the level is disabled; the process ends either way.
  Log(Level::kFatal, msg);
  // Like an exit on a fatal error elsewhere in the system: no destructors,
  // other threads may still be running.
  _exit(1);
}

void Entry::Panic(std::string_view msg) const {
  Log(Level::kPanic, msg);
  // Ends the process with SIGABRT; no exception is thrown, so callers cannot recover.
  std::abort();
}

Entry L() { return Entry(); }

Entry GetLogger(const Context& ctx) {
  // The stored entry keeps its logger, fields and time, and takes on the context it was found in.
  if (const Entry* e = ctx.Value(kLoggerKey)) return e->WithContext(ctx);
  return Entry().WithContext(ctx);
}

Context WithLogger(const Context& ctx, const Entry& entry) {
  // The stored entry is re-bound to whichever context it is taken from, so
  // it keeps no context of its own (which would also make a cycle).
  return ctx.WithValue(kLoggerKey, entry.WithContext(Context()));
}

Result<void> SetLevel(std::string_view name) {
  // An unknown name returns here, leaving the current level as it was.
  Level l = HB_TRY(ParseLevel(name));
  StandardLogger().SetLevel(l);
  return Ok();
}

Level GetLevel() { return StandardLogger().GetLevel(); }

Result<void> SetFormat(std::string_view format) {
  // Compared exactly, without the case folding ParseLevel does.
  if (format == kTextFormat) {
    StandardLogger().SetFormat(Format::kText);
  } else if (format == kJSONFormat) {
    StandardLogger().SetFormat(Format::kJSON);
  } else {
    return Fail(Error::New(fmt::format("unknown log format: {}", format),
                           faultset::Kind::kInvalidArgument));
  }
  return Ok();
}

std::string FormatTimestamp(Timestamp t, int32_t utc_offset_seconds) {
  return gofmt::FormatRFC3339Fixed9({t.Unix(), t.Nanos(), utc_offset_seconds});
}

}  // namespace hullbay::log
