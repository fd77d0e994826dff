// RemoveAllAt and RemoveAllOneFileSystem against real mounts (the binary
// runs in a private mount namespace).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::sys {
namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone; any failure of
// lstat reads as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Takes a mount off when the test ends, failed or not, before the
// temporary directories (removed across mounts) go.
class ScopedMount {
 public:
  // A failed mount is only recorded here, since a constructor cannot end the test; the caller has
  // to check ok() before relying on the mount.
  ScopedMount(const std::string& src, const std::string& target, const char* type, unsigned long flags)
      : target_(target) {
    ok_ = ::mount(src.c_str(), target.c_str(), type, flags, nullptr) == 0;
    EXPECT_TRUE(ok_) << "mount " << target << ": " << std::strerror(errno);
  }
  ~ScopedMount() { Off(); }
  // MNT_DETACH takes the mount out of the tree at once even if something still uses it. Clearing
  // ok_ makes the destructor's later call do nothing.
  void Off() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

TEST(RemoveAllOneFileSystem, RemovesADeepTreeWithoutFollowingLinks) {
  testutil::TempDir dir("rmall");
  std::filesystem::create_directories(dir.File("outside"));
  std::ofstream(dir.File("outside/keep")) << "k";
  ASSERT_EQ(::mkdir(dir.File("t").c_str(), 0755), 0);
  // Deeper than any path string can name: built level by level.
  UniqueFd cur(::open(dir.File("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // 3000 levels of "/d" add 6000 bytes, beyond the 4096 of PATH_MAX, so each step works relative
  // to the descriptor of the level above. Each level also gets a link to "outside", and following
  // one would cost the "keep" file checked below.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(cur.Get(), "d", 0755), 0) << i;
    ASSERT_EQ(::symlinkat(dir.File("outside").c_str(), cur.Get(), "link"), 0);
    int f = ::openat(cur.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    cur = UniqueFd(::openat(cur.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cur);
  }
  cur = UniqueFd();
  HB_ASSERT_OK(RemoveAllOneFileSystem(dir.File("t")));
  EXPECT_FALSE(Exists(dir.File("t")));
  EXPECT_TRUE(Exists(dir.File("outside/keep")));
  // A missing name is success, and a plain file is unlinked without any walk.
  HB_EXPECT_OK(RemoveAllOneFileSystem(dir.File("missing")));
  std::ofstream(dir.File("plain")) << "p";
  HB_EXPECT_OK(RemoveAllOneFileSystem(dir.File("plain")));
  EXPECT_FALSE(Exists(dir.File("plain")));
}

TEST(RemoveAllOneFileSystem, NeverEntersAMountPoint) {
  testutil::TempDir dir("rmall");
  std::filesystem::create_directories(dir.File("host/sub"));
  std::ofstream(dir.File("host/file")) << "h";
  std::ofstream(dir.File("host/sub/file")) << "h";
  struct Case {
    const char* what;
    const char* type;  // nullptr: a bind of the host directory
    int err;
  };
  // The bind keeps the device number, so only the mount check stops it, with EBUSY. The tmpfs has
  // its own device, which is compared first, hence EXDEV.
  for (const Case& c : {Case{"bind of the same file system", nullptr, EBUSY}, Case{"tmpfs", "tmpfs", EXDEV}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(dir.File("t/a/b/mnt"));
    std::ofstream(dir.File("t/a/before")) << "x";
    ScopedMount m(c.type ? "tmpfs" : dir.File("host"), dir.File("t/a/b/mnt"), c.type, c.type ? 0 : MS_BIND);
    ASSERT_TRUE(m.ok());
    // The bind already shows host/file under this name; the tmpfs starts empty and needs its own.
    if (c.type) std::ofstream(dir.File("t/a/b/mnt/file")) << "t";
    auto r = RemoveAllOneFileSystem(dir.File("t"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::IsErrno(r.error(), c.err)) << r.error().Text();
    // The error names the directory where the walk stopped, not just the tree it was given.
    EXPECT_NE(r.error().Text().find("t/a/b/mnt"), std::string::npos) << r.error().Text();
    // what the mount shows is untouched
    EXPECT_TRUE(Exists(dir.File("t/a/b/mnt/file")));
    EXPECT_TRUE(Exists(dir.File("host/file")));
    EXPECT_TRUE(Exists(dir.File("host/sub/file")));
    // the mount point itself as the name to remove
    auto direct = RemoveAllOneFileSystem(dir.File("t/a/b/mnt"));
    ASSERT_FALSE(direct);
    EXPECT_TRUE(faultset::IsErrno(direct.error(), c.err)) << direct.error().Text();
    // Once unmounted, mnt is an ordinary empty directory, so the same removal now succeeds and the
    // next case can build the tree afresh.
    m.Off();
    HB_ASSERT_OK(RemoveAllOneFileSystem(dir.File("t")));
    EXPECT_FALSE(Exists(dir.File("t")));
  }
  EXPECT_TRUE(Exists(dir.File("host/sub/file")));
}

TEST(RemoveAllAt, RefusesNamesThatAreNotOneElement) {
  testutil::TempDir dir("rmall");
  UniqueFd fd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end at "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    auto r = RemoveAllAt(fd.Get(), bad, dir.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::IsErrno(r.error(), EINVAL));
  }
  // ".." here names the test's own directory, never what is around it.
  ASSERT_EQ(::mkdir(dir.File("in").c_str(), 0755), 0);
  // "in/./x" does not exist, yet gives EINVAL instead of the success of a missing path, because
  // elements are checked before any lookup.
  for (const std::string& bad :
       std::vector<std::string>{"/", "", dir.File("in/.."), dir.File("in/."), dir.File("in/../in"), dir.File("in/./x")}) {
    auto r = RemoveAllOneFileSystem(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::IsErrno(r.error(), EINVAL));
  }
  EXPECT_TRUE(Exists(dir.File("in")));
}

}  // namespace
}  // namespace hullbay::sys
