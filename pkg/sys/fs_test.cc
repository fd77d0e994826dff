#include "pkg/sys/fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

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

// As deep as a path the kernel takes can be; a longer one, however many
// levels it names, fails as too long before anything is made.
TEST(MkdirAll, DeepPathsAndPathsTooLong) {
  testutil::TempDir dir("sysfs");
  auto levels = [&](size_t room) {
    std::string p = dir.path();
    while (p.size() + 2 < room) p += "/a";
    return p;
  };
  std::string deep = levels(PATH_MAX - 1);
  HB_ASSERT_OK(MkdirAll(deep, 0755));
  struct stat st {};
  // Too long for one stat of the whole path: reach it from its parent directories.
  int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string rest = deep.substr(dir.path().size() + 1);
  EXPECT_EQ(::fstatat(fd, rest.c_str(), &st, 0), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ::close(fd);

  const std::string b = dir.File("b");
  for (size_t n : {size_t{PATH_MAX}, size_t{1} << 20}) {
    std::string p = b;
    while (p.size() < n) p += "/b";
    auto r = MkdirAll(p, 0755);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::IsErrno(r.error(), ENAMETOOLONG)) << r.error().Text().substr(0, 200);
    EXPECT_NE(::stat(b.c_str(), &st), 0);
  }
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

// Undoes the mounts a test made, innermost first, before its directory
// goes away.
class Unmounter {
 public:
  ~Unmounter() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  bool Bind(const std::string& src, const std::string& dst) {
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    points_.push_back(dst);
    return true;
  }
  bool Tmpfs(const std::string& dst) {
    if (::mount("tmpfs", dst.c_str(), "tmpfs", 0, nullptr) != 0) return false;
    points_.push_back(dst);
    return true;
  }

 private:
  std::vector<std::string> points_;
};

// Mount points below the tree, on the same device (a bind of a directory
// beside it), on another device (tmpfs) and a bound file, are refused and
// left as they are; everything else is removed; the files they show stay.
TEST(RemoveAll, NeverCrossesIntoAMountPoint) {
  testutil::TempDir dir("sysfs");
  std::filesystem::create_directories(dir.File("host/sub"));
  std::ofstream(dir.File("host/sub/precious")) << "keep";
  std::ofstream(dir.File("hostfile")) << "keep";
  std::filesystem::create_directories(dir.File("t/a/same"));
  std::filesystem::create_directories(dir.File("t/b/other"));
  std::filesystem::create_directories(dir.File("t/c/plain/deeper"));
  std::ofstream(dir.File("t/c/plain/deeper/f")) << "x";
  std::ofstream(dir.File("t/a/bound")) << "";
  Unmounter mounts;
  ASSERT_TRUE(mounts.Bind(dir.File("host"), dir.File("t/a/same"))) << std::strerror(errno);
  ASSERT_TRUE(mounts.Bind(dir.File("hostfile"), dir.File("t/a/bound"))) << std::strerror(errno);
  ASSERT_TRUE(mounts.Tmpfs(dir.File("t/b/other"))) << std::strerror(errno);
  std::ofstream(dir.File("t/b/other/on-tmpfs")) << "keep";

  auto r = RemoveAll(dir.File("t"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsErrno(r.error(), EBUSY)) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("unlinkat " + dir.File("t/")))
      << r.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir.File("host/sub/precious")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("t/a/same/sub/precious")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("t/b/other/on-tmpfs")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("hostfile")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("t/c")));
}

// A path that is itself a mount point is refused whole.
TEST(RemoveAll, RefusesAMountPointItself) {
  testutil::TempDir dir("sysfs");
  std::filesystem::create_directories(dir.File("host"));
  std::ofstream(dir.File("host/precious")) << "keep";
  std::filesystem::create_directories(dir.File("m"));
  Unmounter mounts;
  ASSERT_TRUE(mounts.Bind(dir.File("host"), dir.File("m"))) << std::strerror(errno);
  auto r = RemoveAll(dir.File("m"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsErrno(r.error(), EBUSY)) << r.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir.File("host/precious")));
}

// Depth is no limit: the walk is a loop that holds two descriptors.
TEST(RemoveAll, DeepTree) {
  testutil::TempDir dir("sysfs");
  std::filesystem::create_directories(dir.File("t"));
  int fd = ::open(dir.File("t").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ASSERT_EQ(::close(::openat(fd, "leaf", O_CREAT | O_WRONLY, 0600)), 0);
  ::close(fd);
  HB_ASSERT_OK(RemoveAll(dir.File("t")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("t")));
}

// The at-form removes below a directory descriptor; "." and ".." are
// never taken for a name to remove.
TEST(RemoveAllAt, BelowADescriptorAndNeverDotOrDotDot) {
  testutil::TempDir dir("sysfs");
  std::filesystem::create_directories(dir.File("in/t/d"));
  std::ofstream(dir.File("in/t/d/f")) << "x";
  std::ofstream(dir.File("in/keep")) << "k";
  int fd = ::open(dir.File("in").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "t/..", "t/.", std::string("t\0x", 3)}) {
    auto r = RemoveAllAt(fd, bad, "shown");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::IsErrno(r.error(), EINVAL)) << bad;
  }
  EXPECT_FALSE(RemoveAll(dir.File("in/t/..")));
  EXPECT_FALSE(RemoveAll("/"));
  EXPECT_FALSE(RemoveAll("//"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("in/t/d/f")));
  HB_ASSERT_OK(RemoveAllAt(fd, "t", "shown"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("in/t")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("in/keep")));
  ::close(fd);
}

}  // namespace
}  // namespace hullbay::sys
