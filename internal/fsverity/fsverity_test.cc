/*
 * Runs the fsverity calls on whatever file system holds the temporary directory, so the first test
 * accepts either outcome of the probe. The second covers an unsealed file and a path that does not
 * exist.
 */
#include "internal/fsverity/fsverity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/testutil/dirnames.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::fsverity {
namespace {

TEST(FsverityTest, ProbeLeavesNothingBehind) {
  testutil::TempDir dir;
  auto r = IsSupported(dir.path());
  if (r.has_value()) {
    // A file system that seals files: a sealed file reports so.
    EXPECT_TRUE(*r);
    std::string f = dir.File("blob");
    int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    // The writer is closed first because the kernel refuses to enable verity on a file that is
    // open for writing.
    HB_ASSERT_OK(Enable(f));
    auto on = IsEnabled(f);
    HB_ASSERT_OK(on);
    EXPECT_TRUE(*on);
    ::unlink(f.c_str());
  } else {
    // rfind from position 0 is a prefix test, so the text after the prefix may vary.
    EXPECT_EQ(r.error().Text().rfind("enable fsverity failed: ", 0), 0u) << r.error().Text();
  }
  // The blob is unlinked above, so a name left here could only come from the probe.
  EXPECT_TRUE(testutil::DirNames(dir.path()).empty());
}

TEST(FsverityTest, PlainFilesAndMissingFiles) {
  testutil::TempDir dir;
  std::string f = dir.File("plain");
  int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto on = IsEnabled(f);
  HB_ASSERT_OK(on);
  EXPECT_FALSE(*on);

  auto missing = IsEnabled(dir.File("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
  auto enable = Enable(dir.File("missing"));
  ASSERT_FALSE(enable.has_value());
  EXPECT_EQ(enable.error().Text(), "open " + dir.File("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace hullbay::fsverity
