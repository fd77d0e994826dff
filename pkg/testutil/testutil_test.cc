#include "pkg/testutil/testutil.h"

#include <sys/stat.h>

#include <fstream>

#include "pkg/testutil/dirnames.h"

namespace hullbay::testutil {
namespace {

TEST(TempDir, MadeFreshAndRemovedWithItsContents) {
  std::string kept;
  {
    TempDir dir("testutil");
    kept = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::filesystem::create_directories(dir.File("a/b"));
    std::ofstream(dir.File("a/b/c")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(DirNames, SortedWithoutDotsAndNoneForAMissingDirectory) {
  TempDir dir("testutil");
  std::ofstream(dir.File("b")) << "x";
  std::filesystem::create_directories(dir.File("a"));
  std::ofstream(dir.File(".c")) << "x";
  EXPECT_EQ(DirNames(dir.path()), (std::vector<std::string>{".c", "a", "b"}));
  EXPECT_TRUE(DirNames(dir.File("missing")).empty());
}

}  // namespace
}  // namespace hullbay::testutil
