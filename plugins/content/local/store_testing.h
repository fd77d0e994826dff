// Helpers of the content store's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "log/log.h"

namespace hullbay::local::testing {

// Whether anything, a dangling link included, is at p.
inline bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Writes data to path, made or truncated, failing the test when it cannot.
inline void WriteTestFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Captures the process logger's lines for the life of the object.
class CaptureLog {
 public:
  CaptureLog() : sink_(std::make_shared<log::StringSink>()) { log::StandardLogger().SetOutput(sink_); }
  ~CaptureLog() { log::StandardLogger().SetOutput(log::FdSink(2)); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;
  std::string Contents() const { return sink_->Contents(); }

 private:
  std::shared_ptr<log::StringSink> sink_;
};

}  // namespace hullbay::local::testing
