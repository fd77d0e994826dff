/*
 * Checks the forced RDT load and the once-only mount lookup. The SetConfig test depends on the
 * host and must run before anything else in the program calls SetConfig with a path, because the
 * lookup result is kept for the whole process. The two Apply tests pass a temporary directory as
 * root and so need no resctrl on the host.
 */
#include "pkg/rdt/rdt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/testutil/testutil.h"

namespace hullbay::rdt {
namespace {

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// In mountinfo a lone hyphen comes right before the file system type, so this matches the type and
// not a mount point that happens to contain the word.
bool HostHasResctrl() {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.find(" - resctrl ") != std::string::npos) return true;
  }
  return false;
}

// Runs first in this program: the lookup happens once per process.
TEST(RDT, A_EmptyPathTouchesNothingAndAMissingResctrlIsRemembered) {
  HB_EXPECT_OK(SetConfig(Context(), ""));
  // The empty path must return before the lookup; 0 here also shows that no earlier call has used
  // up the single attempt.
  EXPECT_EQ(InitAttempts(), 0);
  if (HostHasResctrl()) GTEST_SKIP() << "this host has resctrl";
  testutil::TempDir d("rdt");
  std::ofstream(d.File("c.json")) << R"({"classes": {}})";
  auto first = SetConfig(Context(), d.File("c.json"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text().rfind("RDT not enabled: resctrl not mounted", 0), 0u) << first.error().Text();
  auto second = SetConfig(Context(), d.File("c.json"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), first.error().Text());
  EXPECT_EQ(InitAttempts(), 1);
}

// The forced load on a stand-in resctrl root: groups the file does not name
// go, named ones get their schemata, resctrl's own entries stay.
TEST(RDT, ForcedLoadMakesTheGroupsMatchTheFile) {
  testutil::TempDir root("resctrl");
  testutil::TempDir d("rdt");
  for (const char* dir : {"info", "mon_groups", "stale", "keep"}) std::filesystem::create_directories(root.File(dir));
  std::ofstream(d.File("c.json")) << R"({"classes": {
    "system/default": {"schemata": ["L3:0=fff"]},
    "keep": {"schemata": ["L3:0=f", "MB:0=50"]},
    "new": {"schemata": ["L3:0=3"]}}})";
  HB_ASSERT_OK(Apply(Context(), root.path(), d.File("c.json")));
  EXPECT_FALSE(std::filesystem::exists(root.File("stale")));
  EXPECT_TRUE(std::filesystem::exists(root.File("info")));
  EXPECT_TRUE(std::filesystem::exists(root.File("mon_groups")));
  // In a plain directory schemata is an ordinary file, so the read-back shows all that was
  // written: both lines of "keep" must be there, each with its newline.
  EXPECT_EQ(Slurp(root.File("schemata")), "L3:0=fff\n");
  EXPECT_EQ(Slurp(root.File("keep/schemata")), "L3:0=f\nMB:0=50\n");
  EXPECT_EQ(Slurp(root.File("new/schemata")), "L3:0=3\n");
}

TEST(RDT, ClassNamesStayInsideTheRoot) {
  testutil::TempDir root("resctrl");
  testutil::TempDir d("rdt");
  for (const char* name : {"../escape", "a/b", "..", "info", ""}) {
    std::ofstream(d.File("c.json")) << R"({"classes": {")" << name << R"(": {"schemata": []}}})";
    auto r = Apply(Context(), root.path(), d.File("c.json"));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_NE(r.error().Text().find("invalid class name"), std::string::npos) << r.error().Text();
  }
  // A name must be refused before its group is made, or a directory would be left here.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
}  // namespace hullbay::rdt
