// Helpers every test binary shares: a temporary directory that cleans up
// after itself and assertions over Result values.
//
// Thread-safety: TempDir is a plain value owned by one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "faultset/error.h"
#include "pkg/sys/fs.h"

namespace hullbay::testutil {

// A time limit a test puts on the code under test, stretched by
// $HULLBAY_TEST_TIME_SCALE (a factor, 1 when unset): a sanitizer build runs
// every process several times slower, and scripts/sanitize.sh sets it there.
// Only for limits the test expects to be kept; a limit the test expects to
// run out stays as it is.
inline std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d) {
  const char* v = ::getenv("HULLBAY_TEST_TIME_SCALE");
  double f = v && *v ? std::strtod(v, nullptr) : 1.0;
  if (!(f >= 1.0) || f > 100.0) f = 1.0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d * f);
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. The removal never crosses into a mount point: a
// test that fails with a host directory still bound inside leaves the
// directory behind rather than emptying the host's. A failed mkdtemp fails the test at once instead of
// handing out an empty path that later code would treat as the cwd.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "hullbay-test") {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() { (void)sys::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a name inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace hullbay::testutil

// Assertions over Result<T>; each accepts a streamed message. The failure
// text carries the error's full text.
#define HB_ASSERT_OK(expr)                                     \
  switch (0)                                                   \
  case 0:                                                      \
  default:                                                     \
    if (auto&& hb_ok_r_ = (expr); hb_ok_r_.has_value()) {      \
    } else                                                     \
      FAIL() << #expr << ": " << hb_ok_r_.error().Text() << " "
#define HB_EXPECT_OK(expr)                                     \
  switch (0)                                                   \
  case 0:                                                      \
  default:                                                     \
    if (auto&& hb_ok_r_ = (expr); hb_ok_r_.has_value()) {      \
    } else                                                     \
      ADD_FAILURE() << #expr << ": " << hb_ok_r_.error().Text() << " "
