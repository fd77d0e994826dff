/*
 * Formats log lines and writes them to a stdio stream, with every level going through Line; the
 * shared silent logger is the same class without a stream.
 */
#include "keeldb/logger.h"

#include <ctime>
#include <cstdlib>

#include "keeldb/internal/common/types.h"

namespace hullbay::keeldb {

void DefaultLogger::Line(const char* level, const std::string& msg) {
  if (out_ == nullptr) return;
  std::string line = prefix_;
  if (timestamps_) {
    std::time_t t = std::time(nullptr);
    std::tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line += buf;
  }
  // The line is complete before the lock is taken, so mu_ covers just the write and flush, and
  // lines from different threads do not mix.
  line += fmt::format("{}: {}\n", level, msg);
  std::lock_guard l(mu_);
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

void DefaultLogger::Debug(const std::string& msg) {
  if (debug_) Line("DEBUG", msg);
}
void DefaultLogger::Info(const std::string& msg) { Line("INFO", msg); }
void DefaultLogger::Warning(const std::string& msg) { Line("WARN", msg); }
void DefaultLogger::Error(const std::string& msg) { Line("ERROR", msg); }
// A null stream silences only the text; the process still exits.
void DefaultLogger::Fatal(const std::string& msg) {
  Line("FATAL", msg);
  std::exit(1);
}
void DefaultLogger::Panic(const std::string& msg) {
  Line("FATAL", msg);
  common::Fatal(msg);
}

const std::shared_ptr<Logger>& DiscardLogger() {
  static const std::shared_ptr<Logger> l = std::make_shared<DefaultLogger>(nullptr);
  return l;
}

}  // namespace hullbay::keeldb
