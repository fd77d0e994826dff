/*
 * Tests layout detection and the parser of process group lists. Because Mode keeps its first
 * answer for the life of a process, each layout is checked by running a small probe program in a
 * new mount namespace and comparing the number it prints. The parser tests feed text through a
 * string stream, and one reads the real file of the test process, so its expectations depend on
 * the host's layout.
 */
#include "cgroups/cgroups.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups {
namespace {

// Runs the mode probe in a private mount namespace after `setup` (shell).
std::string ProbeInNamespace(const std::string& setup, const std::string& arg = "") {
  process::Cmd cmd;
  // Private propagation keeps the mounts made by the setup away from the host. With "-e" the shell
  // stops at the first failing setup command, so the probe never runs on a half-built layout, and
  // "exec" makes the probe's exit status the one that is seen here.
  cmd.args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
              setup + "\nexec " + HB_CGROUPS_MODE_PROBE + " " + arg};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  Result<process::Output> out = process::Run(Context(), cmd);
  if (!out) {
    // Only a command that ran and failed carries standard error; for other failures the pointer is
    // null and the error text stands alone.
    const process::ExitError* e = faultset::As<process::ExitError>(out.error());
    ADD_FAILURE() << out.error().Text() << (e ? " " + e->stderr_data : "");
    return "";
  }
  return out->stdout_data;
}

// The mode the mount table describes (a second opinion beside statfs).
CgroupMode ModeFromMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool root_tmpfs = false, unified = false, root_cgroup2 = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mount_point;
    f >> id >> parent >> dev >> root >> mount_point;
    // The number of optional fields before the " - " separator varies from line to line, so the
    // type is found from the separator and not by counting fields.
    std::string type = line.substr(line.find(" - ") + 3);
    type = type.substr(0, type.find(' '));
    // Later lines overwrite earlier ones, since a newer mount on the same directory hides the
    // older. The root_tmpfs flag is set for a mount of any type other than cgroup2.
    if (mount_point == "/sys/fs/cgroup") {
      root_cgroup2 = type == "cgroup2";
      root_tmpfs = !root_cgroup2;
    }
    if (mount_point == "/sys/fs/cgroup/unified") unified = type == "cgroup2";
  }
  if (root_cgroup2) return CgroupMode::kUnified;
  if (root_tmpfs && unified) return CgroupMode::kHybrid;
  return root_tmpfs ? CgroupMode::kLegacy : CgroupMode::kUnavailable;
}

TEST(ModeTest, ThisHost) {
  // This host runs the hybrid layout: every v1 controller mounted under
  // /sys/fs/cgroup and cgroup2 at /sys/fs/cgroup/unified.
  EXPECT_EQ(Mode(), ModeFromMountTable());
  // The second call returns the remembered value and must still agree with the table.
  EXPECT_EQ(Mode(), ModeFromMountTable());
}

TEST(ModeTest, LayoutsInPrivateMountNamespaces) {
  struct Case {
    const char* name;
    std::string setup;
    // The number the probe prints, a CgroupMode value with a newline. The second tmpfs case shows
    // that a "unified" directory is not enough without a cgroup2 mount on it, and the last case
    // hides the cgroup directory so that statfs fails.
    std::string want;
  } cases[] = {
      {"tmpfs only", "mount -t tmpfs tmpfs /sys/fs/cgroup", "1\n"},
      {"tmpfs and cgroup2 at unified",
       "mount -t tmpfs tmpfs /sys/fs/cgroup; mkdir /sys/fs/cgroup/unified; "
       "mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified",
       "2\n"},
      {"tmpfs and a tmpfs at unified",
       "mount -t tmpfs tmpfs /sys/fs/cgroup; mkdir /sys/fs/cgroup/unified; "
       "mount -t tmpfs tmpfs /sys/fs/cgroup/unified",
       "1\n"},
      {"cgroup2 at the root", "mount -t cgroup2 cgroup2 /sys/fs/cgroup", "3\n"},
      {"no /sys/fs/cgroup", "mount -t tmpfs tmpfs /sys/fs", "0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProbeInNamespace(c.setup), c.want) << c.name;
  }
}

TEST(ModeTest, TheFirstAnswerStaysAfterMountsChange) {
  // By its second call the probe has detached the mount that the first call saw, so the second 3
  // can only be the remembered answer.
  EXPECT_EQ(ProbeInNamespace("mount -t cgroup2 cgroup2 /sys/fs/cgroup", "recheck"), "3 3\n");
}

Result<CgroupFile> Parse(const std::string& text) {
  std::istringstream in(text);
  return ParseCgroupFromReaderUnified(in);
}

// Covers colons kept in the path, a controller list that is split, a carriage return that is
// dropped, a repeated controller where the later line wins, and an empty stream, which is no
// error.
TEST(ParseCgroupTest, Table) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> controllers;
    std::string unified;
  } cases[] = {
      {"0::/user.slice/u1.scope\n", {}, "/user.slice/u1.scope"},
      {"4:cpu,cpuacct:/a\n1:name=systemd:/a\n0::/a\n", {{"cpu", "/a"}, {"cpuacct", "/a"}, {"name=systemd", "/a"}}, "/a"},
      {"0::/a:b", {}, "/a:b"},
      {"3:memory:/x:y:z\r\n", {{"memory", "/x:y:z"}}, ""},
      {"2:memory:/old\n5:memory:/new\n", {{"memory", "/new"}}, ""},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    Result<CgroupFile> f = Parse(c.text);
    HB_ASSERT_OK(f) << c.text;
    EXPECT_EQ(f->controllers, c.controllers) << c.text;
    EXPECT_EQ(f->unified, c.unified) << c.text;
  }
}

// A lone newline is an empty line and fails, unlike an empty stream. In the second case a good
// first line does not save the parse.
TEST(ParseCgroupTest, MalformedLines) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\n", R"(invalid cgroup entry: "")"},
      {"0::/a\n1:cpu\n", R"(invalid cgroup entry: "1:cpu")"},
      {"1:cpu\t\n", R"(invalid cgroup entry: "1:cpu\t")"},
  };
  for (const Case& c : cases) {
    Result<CgroupFile> f = Parse(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().Text(), c.error);
  }
}

TEST(ParseCgroupTest, LineLimit) {
  // The prefix "0::/" takes 4 bytes, so the line is exactly 65536 bytes long. The parsed path
  // loses only "0::", which leaves 65533.
  std::string longest = "0::/" + std::string(kMaxLineLength - 4, 'a');
  Result<CgroupFile> f = Parse(longest + "\n");
  HB_ASSERT_OK(f);
  EXPECT_EQ(f->unified.size(), kMaxLineLength - 3);
  f = Parse(longest);  // the last line without a newline
  HB_ASSERT_OK(f);
  // One byte over the limit, which must fail and not be cut short.
  f = Parse(longest + "a\n");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "token too long");
}

TEST(ParseCgroupTest, Files) {
  Result<CgroupFile> self = ParseCgroupFileUnified("/proc/self/cgroup");
  HB_ASSERT_OK(self);
  EXPECT_TRUE(self->controllers.contains("memory"));
  EXPECT_TRUE(self->controllers.contains("name=systemd"));
  EXPECT_EQ(self->unified, "/");

  testutil::TempDir dir;
  Result<CgroupFile> missing = ParseCgroupFileUnified(dir.File("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("nope") + ": no such file or directory");
  // The errno must survive inside the error, so that callers can test for it without comparing
  // text.
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace hullbay::cgroups
