/*
 * Checks the small files kept in a container's bundle directory, using real files in temporary
 * directories. Written files are compared byte for byte and then read back, while hand-written
 * JSON drives the readers through odd and broken input. The last two tests turn config.json into
 * the kill-all-on-exit decision, first through the free function and then through Container, which
 * remembers its answer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/hullbay-shim-runc-v2/runc/container.h"
#include "pkg/testutil/testutil.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::runcshim::runc {
namespace {

using testutil::TempDir;

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it. Existing content is replaced.
void Put(const std::string& p, const std::string& data) { std::ofstream(p) << data; }

TEST(BundleFilesTest, ExitStatusRoundTripsNanoseconds) {
  TempDir d;
  auto ts = timestamp::Timestamp::FromUnix(1700000000, 123456789);
  HB_ASSERT_OK(WriteExitStatus(d.path(), ts, 42, 137));
  struct stat st {};
  ASSERT_EQ(::stat(d.File("exit.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(d.File("exit.json")), R"({"Timestamp":"2023-11-14T22:13:20.123456789Z","Pid":42,"Status":137})");
  auto r = ReadExitStatus(d.path());
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Timestamp, ts);
  EXPECT_EQ(r->Pid, 42);
  EXPECT_EQ(r->Status, 137);
}

TEST(BundleFilesTest, ExitStatusAcceptsOffsets) {
  TempDir d;
  // 00:13:20.5 at +02:00 is 22:13:20.5 UTC the day before, hence 1700000000 seconds and 500000000
  // nanoseconds.
  Put(d.File("exit.json"), R"({"Timestamp":"2023-11-15T00:13:20.5+02:00","Pid":7,"Status":0})");
  auto r = ReadExitStatus(d.path());
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Timestamp, timestamp::Timestamp::FromUnix(1700000000, 500000000));
}

TEST(BundleFilesTest, ExitStatusRejectsInvalidRecords) {
  // Every record is well-formed JSON with one bad field: a zero pid, a negative status or a year 1
  // timestamp.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"Timestamp":"2023-11-14T22:13:20Z","Pid":0,"Status":0})",
       "invalid runc.Exit value: {2023-11-14 22:13:20 +0000 UTC 0 0}"},
      {R"({"Timestamp":"2023-11-14T22:13:20Z","Pid":3,"Status":-1})",
       "invalid runc.Exit value: {2023-11-14 22:13:20 +0000 UTC 3 -1}"},
      {R"({"Timestamp":"0001-01-01T00:00:00Z","Pid":3,"Status":0})",
       "invalid runc.Exit value: {0001-01-01 00:00:00 +0000 UTC 3 0}"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Put(d.File("exit.json"), c.json);
    auto r = ReadExitStatus(d.path());
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  TempDir d;
  Put(d.File("exit.json"), "{");
  auto r = ReadExitStatus(d.path());
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, since the parser's own message follows it.
  EXPECT_EQ(r.error().Text().rfind("failed to unmarshal runc.Exit: ", 0), 0u) << r.error().Text();
  auto missing = ReadExitStatus(d.File("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind("failed to open " + d.File("nope") + "/exit.json: ", 0), 0u);
}

TEST(BundleFilesTest, OptionsAndRuntime) {
  TempDir d;
  // With no options.json the read succeeds and holds a null pointer, so callers must test the
  // pointer as well as the result.
  auto none = ReadOptions(d.path());
  HB_ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);
  HB_ASSERT_OK(WriteOptions(d.path(), ::hullbay::runc::v1::Options()));
  EXPECT_EQ(Slurp(d.File("options.json")), "{}");
  ::hullbay::runc::v1::Options o;
  o.set_binary_name("runc");
  o.set_no_pivot_root(true);
  o.set_io_uid(1000);
  HB_ASSERT_OK(WriteOptions(d.path(), o));
  // Unset fields are left out, and the order does not follow the setters: binary_name is set first
  // but written last.
  EXPECT_EQ(Slurp(d.File("options.json")), R"({"no_pivot_root":true,"io_uid":1000,"binary_name":"runc"})");
  auto back = ReadOptions(d.path());
  HB_ASSERT_OK(back);
  ASSERT_NE(*back, nullptr);
  EXPECT_EQ((*back)->binary_name(), "runc");
  HB_ASSERT_OK(WriteRuntime(d.path(), ""));
  EXPECT_EQ(*ReadRuntime(d.path()), "");
  HB_ASSERT_OK(WriteRuntime(d.path(), "runc"));
  EXPECT_EQ(*ReadRuntime(d.path()), "runc");
}

TEST(BundleFilesTest, ShouldKillAllOnExit) {
  // Only a pid namespace entry without a path gives false. A joined namespace, a missing one or a
  // config that doesn't parse gives true.
  struct Case {
    const char* name;
    std::string config;
    bool want;
  } cases[] = {
      {"own pid namespace", R"({"ociVersion":"1.0.2","linux":{"namespaces":[{"type":"mount"},{"type":"pid"}]}})", false},
      {"joined pid namespace",
       R"({"ociVersion":"1.0.2","linux":{"namespaces":[{"type":"pid","path":"/proc/1/ns/pid"}]}})", true},
      {"no pid namespace", R"({"ociVersion":"1.0.2","linux":{"namespaces":[{"type":"mount"}]}})", true},
      {"no linux section", R"({"ociVersion":"1.0.2"})", true},
      {"unreadable", "{", true},
  };
  for (const auto& c : cases) {
    TempDir d;
    Put(d.File("config.json"), c.config);
    EXPECT_EQ(ShouldKillAllOnExit(Context(), d.path()), c.want) << c.name;
  }
}

// A container decides once, from the config.json runc created it from.
TEST(BundleFilesTest, ContainerDecidesKillAllOnExitOnce) {
  TempDir d;
  Put(d.File("config.json"), R"({"ociVersion":"1.0.2","linux":{"namespaces":[{"type":"pid"}]}})");
  Container c("c1", d.path(), nullptr);
  EXPECT_FALSE(c.KillAllOnExit(Context()));
  Put(d.File("config.json"), R"({"ociVersion":"1.0.2"})");
  EXPECT_FALSE(c.KillAllOnExit(Context()));
  // The rewritten config has no linux section, so a fresh Container on the same bundle answers
  // true while c keeps its earlier false.
  Container other("c2", d.path(), nullptr);
  EXPECT_TRUE(other.KillAllOnExit(Context()));
}

}  // namespace
}  // namespace hullbay::runcshim::runc
