/*
 * Checks that paths resolve inside a temporary directory as if it were the root, and that
 * resolution stops at its limits. A table of paths covers links, ".." and missing elements; the
 * other tests run into the link budget, the element limit, the kernel's path length and a regular
 * file used as a directory. Expected results are built from the temporary directory's own path, so
 * a lookup that escaped to the host would not match.
 */
#include "fsweave/fs/root_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "pkg/testutil/testutil.h"

namespace hullbay::fsweave::fs {
namespace {

void Symlink(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
}

TEST(RootPath, ResolvesInsideTheRoot) {
  testutil::TempDir dir;
  const std::string& root = dir.path();
  ASSERT_EQ(::mkdir(dir.File("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("a/b").c_str(), 0755), 0);
  std::ofstream(dir.File("file")) << "x";
  Symlink("/etc", dir.File("hostetc"));
  // Sits directly in the root, so both ".." would leave it if they were not stopped there.
  Symlink("../../x", dir.File("up"));
  Symlink("b", dir.File("a/rel"));
  Symlink("/a/b", dir.File("abs"));

  // For "/hostetc/../../passwd" the link first gives /etc, the first ".." drops that, the second
  // has nothing left to drop, and passwd lands directly under the root. In "abs/../rel" the ".."
  // applies to the link's target a/b, not to the place of the link, so rel is looked up in a.
  struct Case {
    std::string path;
    std::string want;  // relative to the root
  } cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"../../..", ""},
      {"etc", "etc"},
      {"hostetc/passwd", "etc/passwd"},
      {"/hostetc/../../passwd", "passwd"},
      {"up", "x"},
      {"a/rel", "a/b"},
      {"a/rel/c", "a/b/c"},
      {"abs/", "a/b"},
      {"abs/../rel", "a/b"},
      {"missing/../x", "x"},
      {"missing/deeper/y", "missing/deeper/y"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = RootPath(root, c.path);
    HB_ASSERT_OK(got) << c.path;
    std::string want = c.want.empty() ? root : root + "/" + c.want;
    EXPECT_EQ(*got, want) << c.path;
  }
  // An empty path gives the root exactly as given, even unclean.
  EXPECT_EQ(*RootPath(root + "//", ""), root + "//");
}

TEST(RootPath, LinkBudget) {
  testutil::TempDir dir;
  // The link names itself, so each step puts the same element back until the budget ends the loop.
  Symlink("self", dir.File("self"));
  Result<std::string> loop = RootPath(dir.path(), "self");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(Is(loop.error(), ErrTooManyLinks()));
  EXPECT_EQ(loop.error().Text(), "too many links");

  // l0 -> l1 -> ... -> lN -> end: N+1 links are followed.
  auto chain = [&](const std::string& prefix, int links) {
    for (int i = 0; i < links; ++i) {
      std::string target = i + 1 < links ? prefix + std::to_string(i + 1) : std::string("end");
      Symlink(target, dir.File(prefix + std::to_string(i)));
    }
  };
  // The budget is checked before each lookup, whether or not the element is a link. After 255
  // links "end" is still looked up; after 256 it is refused.
  chain("ok", 255);
  chain("long", 256);
  Result<std::string> ok = RootPath(dir.path(), "ok0");
  HB_ASSERT_OK(ok);
  EXPECT_EQ(*ok, dir.File("end"));
  Result<std::string> too_long = RootPath(dir.path(), "long0");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(Is(too_long.error(), ErrTooManyLinks()));
}

// Resolution is a loop: a path of any depth fails cleanly (it cannot be
// named), never by running out of stack, and the work is bounded.
TEST(RootPath, DeepPathsFailCleanly) {
  testutil::TempDir dir;
  std::string deep;
  for (int i = 0; i < 17000; ++i) deep += "a/";
  deep += "x";
  // Fails in lstat once the growing path passes PATH_MAX, long before 8192 elements are reached.
  Result<std::string> d = RootPath(dir.path(), deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(faultset::IsErrno(d.error(), ENAMETOOLONG)) << d.error().Text().substr(0, 300);
  // The path alone has 34001 characters; the error carries a shortened copy.
  EXPECT_LT(d.error().Text().size(), 1000u);
  std::string dots;
  for (int i = 0; i < 20000; ++i) dots += "./";
  // "." elements never reach lstat, so here it is the element limit that ends the call, at element
  // 8193.
  Result<std::string> r = RootPath(dir.path(), dots + "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENAMETOOLONG));
  // A link whose target names itself many times over: bounded work.
  std::string fan_target;
  for (int i = 0; i < 1000; ++i) fan_target += "s/";
  // Each step takes one element off the stack and puts 1000 back, so only the link budget ends
  // this.
  Symlink(fan_target, dir.File("s"));
  Result<std::string> fan = RootPath(dir.path(), "s");
  ASSERT_FALSE(fan.has_value());
  // Within the kernel's limits a deep path resolves.
  std::string ok;
  // About 2000 bytes below the temporary directory, which PATH_MAX allows; the missing elements
  // are kept as text.
  for (int i = 0; i < 1000; ++i) ok += "b/";
  HB_ASSERT_OK(RootPath(dir.path(), ok + "y"));
}

TEST(RootPath, BelowAFileFails) {
  testutil::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  // lstat reports ENOTDIR here, not ENOENT, so the element is not taken for a missing one.
  Result<std::string> r = RootPath(dir.path(), "file/below");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENOTDIR)) << r.error().Text();
}

}  // namespace
}  // namespace hullbay::fsweave::fs
