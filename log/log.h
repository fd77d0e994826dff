// log: the process-wide structured logger and its binding to the request
// context.
//
// Code never logs through a global directly: it takes the entry carried by
// the request context, so that the fields callers attached on the way down
// (namespace, container id, shim address, ...) appear on every line:
//
//   auto ctx2 = log::WithLogger(ctx, log::G(ctx).WithField("id", id));
//   ...
//   log::G(ctx2).WithError(err).Errorf("failed to delete {}", path);
//
// Lines are written in one of two formats, selected by SetFormat:
//   text: time="2024-05-01T10:00:00.000000000Z" level=info msg="hello" id=c1
//   json: {"id":"c1","level":"info","msg":"hello","time":"2024-05-01T..."}
// Fields are sorted by key; a field named "time", "msg" or "level" is written
// as "fields.time" and so on. Text values are bare when made only of ASCII
// letters, digits and - . / @ ^ _ +, else double-quoted with escapes. When
// the output is a terminal, text lines are coloured and shortened instead.
//
// A disabled level costs one atomic load: the *f variants format only after
// the level check. Fatal writes the line (when its level is enabled) and
// ends the process with status 1; Panic writes it and aborts.
//
// Thread-safety: entries are immutable values usable from any thread. Each
// line is written with one write under the logger's lock, so lines never
// interleave. Level and format changes are atomic; set them at start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::log {

// Levels, most severe first. A logger at a level writes that level and every
// more severe one.
enum class Level : uint8_t { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// The name printed on each line: "panic" ... "warning" ... "trace".
std::string_view LevelName(Level l);
// Accepts the level names in any case, and "warning" for warn. Unknown names
// give the invalid-argument error `not a valid log level: "name"`.
Result<Level> ParseLevel(std::string_view name);

// Line formats.
inline constexpr std::string_view kTextFormat = "text";
inline constexpr std::string_view kJSONFormat = "json";
enum class Format : uint8_t { kText, kJSON };

// The timestamp layout of every line: RFC 3339 with exactly nine fractional
// digits, "Z" for UTC or the zone offset.
inline constexpr std::string_view kRFC3339NanoFixed = "2006-01-02T15:04:05.000000000Z07:00";

// A field value: the usual scalar types, errors (written as their text),
// durations ("1.5s" in text, nanoseconds in JSON), timestamps, text lists
// and text maps. Constructed implicitly, so WithField("pid", 42) works.
class Value {
 public:
  using StringList = std::vector<std::string>;
  using StringMap = std::map<std::string, std::string>;
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Error,
                           std::chrono::nanoseconds, Timestamp, StringList, StringMap>;

  Value() = default;  // absent: "<nil>" in text, null in JSON
  Value(std::nullptr_t) {}
  Value(bool b) : rep_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : rep_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : rep_(static_cast<uint64_t>(v)) {}
  Value(double d) : rep_(d) {}
  Value(float f) : rep_(static_cast<double>(f)) {}
  Value(const char* s) : rep_(std::string(s ? s : "")) {}
  Value(std::string s) : rep_(std::move(s)) {}
  Value(std::string_view s) : rep_(std::string(s)) {}
  Value(Error e) {
    if (e) rep_ = std::move(e);
  }
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d)
      : rep_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(Timestamp t) : rep_(t) {}
  Value(StringList l) : rep_(std::move(l)) {}
  Value(StringMap m) : rep_(std::move(m)) {}

  const Rep& rep() const { return rep_; }
  // The %v text of the value, before any quoting.
  std::string Text() const;
  // Appends the JSON form.
  void AppendJSON(std::string* out) const;

 private:
  Rep rep_;
};

using Fields = std::map<std::string, Value, std::less<>>;

// One line about to be written, as hooks see it. Hooks may add or change
// fields; the message and level are fixed.
struct Record {
  Level level;
  Timestamp time;
  std::string message;
  Fields fields;
  // The request context the entry was bound to (its span, namespace, ...).
  Context ctx;
};

// A hook sees every record at the levels it wants, before it is formatted,
// on the logging thread and outside the output lock. The daemon's tracing
// hook adds trace ids and copies records onto the active span.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Wants(Level l) const { return true; }
  virtual void Fire(Record& record) = 0;
};

// Where lines go. Write gets one whole line (with its line feed) at a time,
// already serialised by the logger.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // True when lines go to a terminal (coloured text format).
  virtual bool IsTerminal() const { return false; }
};
// A sink on a file descriptor it does not own (stderr by default).
std::shared_ptr<Sink> FdSink(int fd);
// A sink that keeps everything written, for tests.
class StringSink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::string Contents() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

class Entry;

// A logger: level, format, output, clock and hooks. The process has one
// (StandardLogger()); tests may make their own.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  static std::shared_ptr<Logger> New();

  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level l) const { return l <= GetLevel(); }
  void SetFormat(Format f) { format_.store(f, std::memory_order_relaxed); }
  Format GetFormat() const { return format_.load(std::memory_order_relaxed); }
  void SetOutput(std::shared_ptr<Sink> sink);
  // Replaces the clock (tests); null restores the wall clock.
  void SetClock(std::function<Timestamp()> clock);
  // The zone lines are printed in: a fixed offset east of UTC in seconds,
  // or nullopt for the local zone (the default).
  void SetZone(std::optional<int32_t> utc_offset_seconds);
  // Colour the text format on terminals (default true).
  void SetColors(bool on) { colors_.store(on, std::memory_order_relaxed); }
  void AddHook(std::shared_ptr<Hook> hook);
  void ClearHooks();

  // An entry on this logger with no fields, bound to the background context.
  Entry NewEntry();

  // Fires the hooks, formats and writes one line. Used by Entry; the
  // level has been checked already.
  void Emit(Level level, std::optional<Timestamp> time, std::string_view msg,
            const Fields& fields, const Context& ctx);

  // The line for a record in the current format, without writing it.
  std::string FormatLine(const Record& rec, bool terminal) const;

 private:
  Logger() = default;
  Timestamp Now() const;
  int32_t ZoneOffset(Timestamp t) const;
  std::string Render(Level level, Timestamp time, std::string_view msg, const Fields& fields,
                     bool terminal) const;

  std::atomic<Level> level_{Level::kInfo};
  std::atomic<Format> format_{Format::kText};
  std::atomic<bool> colors_{true};
  mutable std::mutex mu_;  // guards the members below
  std::shared_ptr<Sink> sink_;
  std::function<Timestamp()> clock_;
  std::optional<int32_t> zone_;
  std::shared_ptr<const std::vector<std::shared_ptr<Hook>>> hooks_;
  std::atomic<bool> has_hooks_{false};
  std::mutex write_mu_;  // serialises lines on the sink
};

// The process-wide logger (text format, level info, stderr).
Logger& StandardLogger();

// A set of fields bound to a logger and a request context. Deriving gives a
// new entry; an entry never changes once made.
class Entry {
 public:
  // The standard entry: the process-wide logger, no fields.
  Entry();
  // The destructor is defined once in log.cc rather than in every unit
  // that drops an entry; copies and moves are the implicit ones.
  Entry(const Entry&) = default;
  Entry(Entry&&) = default;
  Entry& operator=(const Entry&) = default;
  Entry& operator=(Entry&&) = default;
  ~Entry();

  Entry WithField(std::string key, Value v) const;
  Entry WithFields(const Fields& fields) const;
  // Sets the "error" field.
  Entry WithError(const faultset::Error& err) const;
  Entry WithContext(const Context& ctx) const;
  // Lines of the derived entry carry this time instead of the clock's.
  Entry WithTime(Timestamp t) const;

  const Fields& Data() const;
  const Context& Ctx() const { return ctx_; }
  Logger& GetLogger() const { return *logger_; }
  bool Enabled(Level l) const { return logger_->Enabled(l); }

  void Log(Level l, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  [[noreturn]] void Fatal(std::string_view msg) const;
  [[noreturn]] void Panic(std::string_view msg) const;

  template <typename... Args>
  void Logf(Level l, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(l)) return;
    Log(l, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kTrace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(Level::kFatal)) Fatal({});
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) const {
    Panic(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  friend class Logger;
  Entry(std::shared_ptr<Logger> logger, std::shared_ptr<const Fields> fields, Context ctx,
        std::optional<Timestamp> time)
      : logger_(std::move(logger)), fields_(std::move(fields)), ctx_(std::move(ctx)), time_(time) {}

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const Fields> fields_;
  Context ctx_;
  std::optional<Timestamp> time_;
};

// The standard entry (no fields, process-wide logger).
Entry L();

// The entry carried by ctx (bound to ctx), or the standard entry bound to
// ctx when it carries none.
Entry GetLogger(const Context& ctx);
inline Entry G(const Context& ctx) { return GetLogger(ctx); }
// A derived context carrying `entry`; everything below logs with its fields.
Context WithLogger(const Context& ctx, const Entry& entry);

// Process-wide settings (the standard logger).
Result<void> SetLevel(std::string_view name);
Level GetLevel();
// "text" or "json"; anything else fails with "unknown log format: <name>"
// and changes nothing.
Result<void> SetFormat(std::string_view format);

// The timestamp text of a line, in the given zone.
std::string FormatTimestamp(Timestamp t, int32_t utc_offset_seconds);

}  // namespace hullbay::log
