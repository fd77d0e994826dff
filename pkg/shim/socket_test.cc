#include "pkg/shim/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/namespaces/namespaces.h"
#include "pkg/sys/oom.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::shim {
namespace {

Context NS(std::string ns = "default") { return namespaces::WithNamespace(Context(), ns); }

TEST(SocketAddress, DerivedFromAddressNamespaceAndID) {
  auto a = CreateSocketAddress(NS(), kDefaultSocketDir, "/run/hullbay/hullbay.sock", "id1", false);
  HB_ASSERT_OK(a);
  EXPECT_EQ(a->size() - 7, 79u);  // the path with the default directory
  auto same = CreateSocketAddress(NS(), kDefaultSocketDir, "/run/hullbay/hullbay.sock/", "id1", false);
  EXPECT_EQ(*same, *a);  // the key path is cleaned
  auto debug = CreateSocketAddress(NS(), kDefaultSocketDir, "/run/hullbay/hullbay.sock", "id1", true);
  EXPECT_NE(*debug, *a);
  auto other_ns = CreateSocketAddress(NS("other"), kDefaultSocketDir, "/run/hullbay/hullbay.sock", "id1", false);
  EXPECT_NE(*other_ns, *a);
  auto trailing = CreateSocketAddress(NS(), "/tmp/s/", "/a", "b", false);
  EXPECT_TRUE(trailing->starts_with("unix:///tmp/s//")) << *trailing;  // the directory is not cleaned
  EXPECT_FALSE(CreateSocketAddress(Context(), kDefaultSocketDir, "/a", "b", false).has_value());
}

TEST(SocketAddress, DigestIsSha256OfTheKeyPath) {
  auto a = CreateSocketAddress(NS(), "/d", "/run/hullbay/hullbay.sock", "id1", false);
  HB_ASSERT_OK(a);
  // printf '%s' /run/hullbay/hullbay.sock/default/id1 | sha256sum
  EXPECT_EQ(*a, "unix:///d/cd4818407a63a9aab2bdff011e94ee3674e708419d0b735c25c3a5328fce447c");
}

TEST(NewSocket, FileSocketIsPrivateAndFindsALiveOne) {
  testutil::TempDir dir("shim-sock");
  std::string path = dir.File("a/b/sock");
  std::string addr = "unix://" + path;
  // The mode comes from the socket itself, not from a permissive umask.
  mode_t old = ::umask(0);
  auto l = NewSocket(addr);
  ::umask(old);
  HB_ASSERT_OK(l);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Bound at the path itself: the listener names its file, and nothing else
  // is left beside it.
  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(l->Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(std::string(sa.sun_path), path);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("a/b")), {}), 1);
  ASSERT_EQ(::stat(dir.File("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(CanConnect(addr));

  auto again = NewSocket(addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(SocketEaddrinuse(again.error())) << again.error().Text();
  EXPECT_FALSE(SocketEaddrinuse(Error::Errno(EADDRINUSE)));  // not a listen

  // A stale file is not replaced either: the start action decides.
  l->Reset();
  EXPECT_FALSE(CanConnect(addr));
  auto stale = NewSocket(addr);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(SocketEaddrinuse(stale.error()));

  HB_EXPECT_OK(RemoveSocket(addr));
  auto missing = RemoveSocket(addr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
  HB_EXPECT_OK(NewSocket(addr));
  // Nothing but the socket is left in the directory.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.File("a/b"))) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(NewSocket, AbstractSocket) {
  std::string name = "hullbay-test-" + std::to_string(::getpid());
  auto l = NewSocket(name);
  HB_ASSERT_OK(l);
  EXPECT_TRUE(CanConnect(name));
  auto again = NewSocket(name);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(SocketEaddrinuse(again.error()));
  HB_EXPECT_OK(RemoveSocket(name));  // nothing to remove
}

TEST(WriteSocketDir, ReplacesWhateverIsNamedS) {
  testutil::TempDir dir("shim-sdir");
  auto old = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Back {
    std::filesystem::path p;
    ~Back() { std::filesystem::current_path(p); }
  } back{old};
  // Nothing there, a file, an empty directory, then the link just made.
  for (int kind = 0; kind < 4; ++kind) {
    if (kind == 1) std::ofstream("s") << "x";
    if (kind == 2) std::filesystem::create_directory("s");
    HB_ASSERT_OK(WriteSocketDir("/run/hullbay/s" + std::to_string(kind))) << kind;
    EXPECT_EQ(std::filesystem::read_symlink("s"), "/run/hullbay/s" + std::to_string(kind));
    if (kind < 2) std::filesystem::remove("s");
  }
  std::filesystem::remove("s");
  std::filesystem::create_directories("s/inner");
  EXPECT_FALSE(WriteSocketDir("/x").has_value());  // a directory that is not empty stays
}

// Runs AdjustOOMScore in a grandchild whose parent has the given score, and
// returns the grandchild's resulting score.
int AdjustedUnder(int parent_score) {
  int p[2];
  if (::pipe(p) != 0) return -5000;
  pid_t mid = ::fork();
  if (mid == 0) {
    if (!sys::SetOOMScore(::getpid(), parent_score)) ::_exit(1);
    pid_t kid = ::fork();
    if (kid == 0) {
      if (!AdjustOOMScore(::getpid())) ::_exit(2);
      auto s = sys::GetOOMScoreAdj(::getpid());
      int v = s ? *s : -5000;
      (void)!::write(p[1], &v, sizeof v);
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(kid, &st, 0);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
  }
  ::close(p[1]);
  int v = -5000;
  if (::read(p[0], &v, sizeof v) != sizeof v) v = -5000;
  ::close(p[0]);
  int st = 0;
  ::waitpid(mid, &st, 0);
  return v;
}

TEST(AdjustOOMScore, ParentPlusOneClamped) {
  EXPECT_EQ(AdjustedUnder(1000), 1000);
  EXPECT_EQ(AdjustedUnder(10), 11);
  // Lowering a score needs CAP_SYS_RESOURCE, which some sandboxes withhold.
  auto low = AdjustedUnder(-1000);
  if (low == -5000) GTEST_SKIP() << "cannot set a negative OOM score here";
  EXPECT_EQ(low, -999);
}

TEST(GetOOMScoreAdj, ReadsOwnScore) {
  auto s = sys::GetOOMScoreAdj(::getpid());
  HB_ASSERT_OK(s);
  EXPECT_GE(*s, -1000);
  EXPECT_FALSE(sys::GetOOMScoreAdj(0x7fffffff).has_value());
}

}  // namespace
// A shim on its way out removes its own socket only: once it is gone, the
// next shim of the group may have bound a new one at the same address.
TEST(RemoveSocket, AClaimedSocketIsRemovedOnlyWhileItIsOurs) {
  testutil::TempDir dir("claim");
  std::string addr = "unix://" + dir.File("s/sock");
  auto first = NewSocket(addr);
  HB_ASSERT_OK(first);
  ClaimSocket(addr);
  HB_EXPECT_OK(RemoveSocket(addr));
  EXPECT_FALSE(std::filesystem::exists(dir.File("s/sock")));
  auto next = NewSocket(addr);  // the next shim
  HB_ASSERT_OK(next);
  HB_EXPECT_OK(RemoveSocket(addr));  // the old shim's later clean-up
  EXPECT_TRUE(CanConnect(addr));

  // Replaced before the old shim removed anything: the new file stays too.
  std::string addr2 = "unix://" + dir.File("s/sock2");
  auto old = NewSocket(addr2);
  HB_ASSERT_OK(old);
  ClaimSocket(addr2);
  ASSERT_EQ(::unlink(dir.File("s/sock2").c_str()), 0);
  auto replaced = NewSocket(addr2);
  HB_ASSERT_OK(replaced);
  HB_EXPECT_OK(RemoveSocket(addr2));
  EXPECT_TRUE(CanConnect(addr2));

  // What is still claimed goes at once, and only once.
  std::string addr3 = "unix://" + dir.File("s/sock3");
  auto served = NewSocket(addr3);
  HB_ASSERT_OK(served);
  ClaimSocket(addr3);
  HB_EXPECT_OK(RemoveClaimedSockets());
  EXPECT_FALSE(std::filesystem::exists(dir.File("s/sock3")));
  auto after = NewSocket(addr3);  // the next shim of the group
  HB_ASSERT_OK(after);
  HB_EXPECT_OK(RemoveClaimedSockets());
  EXPECT_TRUE(CanConnect(addr3));

  // Unclaimed sockets are removed as before.
  auto other = NewSocket("unix://" + dir.File("s/other"));
  HB_ASSERT_OK(other);
  HB_EXPECT_OK(RemoveSocket("unix://" + dir.File("s/other")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("s/other")));
}

}  // namespace hullbay::shim
