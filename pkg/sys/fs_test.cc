#include "pkg/sys/fs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/testutil/testutil.h"

namespace hullbay::sys {
namespace {

TEST(MkdirAll, MakesMissingParentsWithTheMode) {
  testutil::TempDir dir("sysfs");
  HB_ASSERT_OK(MkdirAll(dir.File("a/b/c"), 0711));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0711u & ~0022u);
  HB_EXPECT_OK(MkdirAll(dir.File("a/b/c"), 0700));  // already there
  std::ofstream(dir.File("f")) << "x";
  auto r = MkdirAll(dir.File("f/g"), 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENOTDIR)) << r.error().Text();
}

// Content longer than one read, and the two failures by name.
TEST(ReadFile, WholeContentOrTheFailingStep) {
  testutil::TempDir dir("sysfs");
  std::string big(40000, 'x');
  big += "end";
  std::ofstream(dir.File("big")) << big;
  auto r = ReadFile(dir.File("big"));
  HB_ASSERT_OK(r);
  EXPECT_EQ(*r, big);
  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().Text().rfind("open " + dir.File("missing") + ": ", 0), 0u) << missing.error().Text();
  auto isdir = ReadFile(dir.path());
  ASSERT_FALSE(isdir.has_value());
  EXPECT_EQ(isdir.error().Text().rfind("read " + dir.path() + ": ", 0), 0u) << isdir.error().Text();
}

TEST(RemoveAll, RemovesTreesWithoutFollowingLinks) {
  testutil::TempDir dir("sysfs");
  std::filesystem::create_directories(dir.File("keep"));
  std::ofstream(dir.File("keep/k")) << "x";
  std::filesystem::create_directories(dir.File("t/d"));
  std::filesystem::create_directory_symlink(dir.File("keep"), dir.File("t/link"));
  HB_ASSERT_OK(RemoveAll(dir.File("t")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("t")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("keep/k")));
  HB_EXPECT_OK(RemoveAll(dir.File("missing")));
}

}  // namespace
}  // namespace hullbay::sys
