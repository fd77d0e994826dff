// Where a keeldb database handle logs.
//
// Logger is the interface; messages arrive already formatted (the *f helpers
// format with fmt). DefaultLogger writes "LEVEL: message" lines to a stdio
// stream; the silent default (DiscardLogger) writes nowhere, and the handle
// treats a logger as user-supplied exactly when it is not that object.
//
// Thread-safety: DefaultLogger may be used from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/core.h>

namespace hullbay::keeldb {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const std::string& msg) = 0;
  virtual void Info(const std::string& msg) = 0;
  virtual void Warning(const std::string& msg) = 0;
  virtual void Error(const std::string& msg) = 0;
  // Writes, then ends the process with status 1.
  virtual void Fatal(const std::string& msg) = 0;
  // Writes, then stops with a fatal error carrying the message.
  virtual void Panic(const std::string& msg) = 0;

  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) { Debug(fmt::format(f, std::forward<A>(a)...)); }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <typename... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) { Warning(fmt::format(f, std::forward<A>(a)...)); }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { Error(fmt::format(f, std::forward<A>(a)...)); }
  template <typename... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) { Fatal(fmt::format(f, std::forward<A>(a)...)); }
  template <typename... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) { Panic(fmt::format(f, std::forward<A>(a)...)); }
};

class DefaultLogger : public Logger {
 public:
  // `out` may be null: nothing is written.
  explicit DefaultLogger(std::FILE* out, std::string prefix = "") : out_(out), prefix_(std::move(prefix)) {}
  void EnableDebug() { debug_ = true; }
  void EnableTimestamps() { timestamps_ = true; }

  void Debug(const std::string& msg) override;
  void Info(const std::string& msg) override;
  void Warning(const std::string& msg) override;
  void Error(const std::string& msg) override;
  void Fatal(const std::string& msg) override;
  void Panic(const std::string& msg) override;

 private:
  void Line(const char* level, const std::string& msg);

  std::mutex mu_;
  std::FILE* out_;
  std::string prefix_;
  bool debug_ = false;
  bool timestamps_ = false;
};

// The silent default logger: one object for the whole process.
const std::shared_ptr<Logger>& DiscardLogger();

}  // namespace hullbay::keeldb
