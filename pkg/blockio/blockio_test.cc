/*
 * Exercises loading with no path, with files that fail the load, and with classes that are dropped
 * with a warning while the rest load. The files are real ones in a temporary directory, and the
 * outcome is read back through Classes and through log text captured in a string sink.
 */
#include "pkg/blockio/blockio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "log/log.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::blockio {
namespace {

// A context whose log lines land in `sink`.
Context Logged(std::shared_ptr<log::StringSink>& sink) {
  auto logger = log::Logger::New();
  sink = std::make_shared<log::StringSink>();
  logger->SetOutput(sink);
  // The debug level is needed because the message for an empty path is logged at that level.
  logger->SetLevel(log::Level::kDebug);
  return log::WithLogger(Context(), logger->NewEntry());
}

TEST(BlockIO, EmptyPathConfiguresNothing) {
  std::shared_ptr<log::StringSink> sink;
  HB_EXPECT_OK(SetConfig(Logged(sink), ""));
  EXPECT_NE(sink->Contents().find("No blockio config file specified, blockio not configured"), std::string::npos);
}

TEST(BlockIO, UnreadableOrMalformedFilesFail) {
  testutil::TempDir d("blockio");
  std::ofstream(d.File("bad.json")) << "{\"classes\": [";
  // This is well-formed JSON, but -3 is not an unsigned number, so reading the weight throws and
  // the load fails; the class is not merely left out as out of range.
  std::ofstream(d.File("weird.json")) << R"({"classes": {"a": [{"weight": -3}]}})";
  struct Case {
    std::string file, want;
  } cases[] = {
      {d.File("missing.json"), "blockio not enabled: open " + d.File("missing.json") + ": no such file or directory"},
      {d.File("bad.json"), "blockio not enabled: " + d.File("bad.json") + ": "},
      {d.File("weird.json"), "blockio not enabled: " + d.File("weird.json") + ": weight: not a non-negative integer"},
  };
  for (const auto& c : cases) {
    auto r = SetConfig(Context(), c.file);
    ASSERT_FALSE(r.has_value()) << c.file;
    // rfind from position 0 can only match a prefix, so the parser's own wording after the path of
    // bad.json stays unchecked.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
  }
}

TEST(BlockIO, ForcedLoadLeavesOutClassesThatCannotApply) {
  testutil::TempDir d("blockio");
  // /dev/loop0 may be missing: find a block device this host has.
  std::string block;
  for (const char* p : {"/dev/vda", "/dev/sda", "/dev/nvme0n1", "/dev/loop0", "/dev/xvda"}) {
    struct stat st;
    // There is no break, so the last device found wins; any block device serves the test.
    if (::stat(p, &st) == 0 && S_ISBLK(st.st_mode)) block = p;
  }
  if (block.empty()) GTEST_SKIP() << "no block device found";
  // "slow" is the one valid class; the others each fail in their own way: a missing path, a
  // character device and a weight above 1000.
  std::ofstream(d.File("c.json")) << R"({"classes": {
    "slow": [{"devices": [")" << block << R"("], "throttleReadBps": 1048576, "weight": 100}],
    "nodev": [{"devices": ["/dev/no-such-disk"], "weight": 100}],
    "chardev": [{"devices": ["/dev/null"]}],
    "heavy": [{"devices": [")" << block << R"("], "weight": 5000}]}})";
  std::shared_ptr<log::StringSink> sink;
  HB_ASSERT_OK(SetConfig(Logged(sink), d.File("c.json")));
  auto got = Classes();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got.contains("slow"));
  EXPECT_EQ(got["slow"][0].throttle_read_bps, 1048576u);
  EXPECT_EQ(got["slow"][0].weight, 100u);
  for (const char* c : {"class=nodev", "class=chardev", "class=heavy"}) {
    EXPECT_NE(sink->Contents().find(c), std::string::npos) << c << "\n" << sink->Contents();
  }
}

}  // namespace
}  // namespace hullbay::blockio
