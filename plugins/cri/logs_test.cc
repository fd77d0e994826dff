#include "plugins/cri/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/testutil/testutil.h"

namespace hullbay::cri {
namespace {

using namespace std::chrono_literals;

TEST(CriLogs, LineLayout) {
  EXPECT_EQ(FormatLogLine(1714557600123456789, "stdout", false, "hi"), "2024-05-01T10:00:00.123456789Z stdout F hi");
  EXPECT_EQ(FormatLogLine(1714557600000000000, "stderr", true, ""), "2024-05-01T10:00:00Z stderr P ");
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// What the task writes, as the log file holds it: (stream tag content)
// after the timestamp.
TEST(CriLogs, SplitsLinesBoundsThemAndMarksTheRestPartial) {
  testutil::TempDir dir("cri-logs");
  std::string log = dir.path() + "/pod/c/0.log";
  auto lc = LogCopier::Start(dir.path() + "/fifos", log, 8);
  ASSERT_TRUE(lc) << lc.error().Text();
  int out = ::open((dir.path() + "/fifos/stdout").c_str(), O_WRONLY | O_CLOEXEC);
  int err = ::open((dir.path() + "/fifos/stderr").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  std::string a = "one\n0123456789abc\n\ntail";
  ASSERT_EQ(::write(out, a.data(), a.size()), static_cast<ssize_t>(a.size()));
  ::close(out);
  ::close(err);
  ASSERT_TRUE((*lc)->Wait(10s));
  std::vector<std::string> got;
  for (const auto& l : Lines(log)) got.push_back(l.substr(l.find(' ') + 1));
  EXPECT_EQ(got, (std::vector<std::string>{"stdout F one", "stdout P 01234567", "stdout F 89abc", "stdout F ",
                                           "stdout P tail"}));
  (*lc)->Stop();
}

// Exit handling and a removal stop the same copier at once; several rounds,
// since the window is small.
TEST(CriLogs, StoppedFromTwoThreadsAtOnce) {
  testutil::TempDir dir("cri-logs-stop");
  for (int i = 0; i < 20; ++i) {
    auto lc = LogCopier::Start(dir.path() + "/f" + std::to_string(i), dir.path() + "/l" + std::to_string(i), 64);
    ASSERT_TRUE(lc) << lc.error().Text();
    std::thread a([&] { (*lc)->Stop(); });
    std::thread b([&] { (*lc)->Stop(); });
    a.join();
    b.join();
  }
}

}  // namespace
}  // namespace hullbay::cri
