// Persistent network namespaces on real mounts (the binary runs in a mount
// namespace of its own); needs root.
#include "pkg/netns/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "pkg/sys/fd.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::netns {
namespace {

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  void TearDown() override {
    for (const auto& p : made_) (void)Remove(p);
    // Create made the directory a mount point: undo it before the
    // temporary directory goes (its removal never enters a mount).
    while (::umount2(dir_.File("ns").c_str(), MNT_DETACH) == 0) {
    }
  }
  std::string Make(const std::string& name) {
    auto p = Create(dir_.File("ns"), name);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (!p) return "";
    made_.push_back(*p);
    return *p;
  }

  testutil::TempDir dir_{"netns"};
  std::vector<std::string> made_;
};

TEST_F(NetnsTest, CreateEnterRemove) {
  std::string path = Make("a");
  ASSERT_EQ(path, dir_.File("ns/a"));
  EXPECT_TRUE(IsNetns(path));
  ino_t ours = Inode("/proc/thread-self/ns/net");
  EXPECT_NE(Inode(path), ours) << "a namespace of its own";

  // Inside: the thread's namespace is the file's, loopback starts down and
  // can be brought up and used; the caller's thread never moves.
  std::string inside_ns;
  HB_ASSERT_OK(RunIn(path, [&]() -> Result<void> {
    if (Inode("/proc/thread-self/ns/net") != Inode(path)) return std::unexpected(Error::New("not in the namespace"));
    sys::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(s.Get(), SIOCGIFFLAGS, &ifr) != 0) return std::unexpected(Error::SyscallError("SIOCGIFFLAGS", errno));
    if (ifr.ifr_flags & IFF_UP) return std::unexpected(Error::New("lo is up in a new namespace"));
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s.Get(), SIOCSIFFLAGS, &ifr) != 0) return std::unexpected(Error::SyscallError("SIOCSIFFLAGS", errno));
    // 127.0.0.1 answers inside once lo is up.
    sys::UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.Get(), 1) != 0) {
      return std::unexpected(Error::SyscallError("bind/listen", errno));
    }
    socklen_t len = sizeof a;
    ::getsockname(l.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    sys::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return std::unexpected(Error::SyscallError("connect", errno));
    }
    inside_ns = "ok";
    return {};
  }));
  EXPECT_EQ(inside_ns, "ok");
  EXPECT_EQ(Inode("/proc/thread-self/ns/net"), ours);

  // The namespace lives on while nothing is in it (the bind mount holds
  // it): loopback is still up when entered again.
  HB_ASSERT_OK(RunIn(path, [&]() -> Result<void> {
    sys::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(s.Get(), SIOCGIFFLAGS, &ifr) != 0 || !(ifr.ifr_flags & IFF_UP)) {
      return std::unexpected(Error::New("lo is not up any more"));
    }
    return {};
  }));
  // fn's error comes back as it is.
  auto err = RunIn(path, []() -> Result<void> { return std::unexpected(Error::New("from inside")); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "from inside");

  HB_ASSERT_OK(Remove(path));
  EXPECT_FALSE(IsNetns(path));
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the file is gone";
  HB_EXPECT_OK(Remove(path)) << "removing again is fine";
}

TEST_F(NetnsTest, TheDirectoryBecomesASharedMountPoint) {
  Make("b");
  std::ifstream mi("/proc/self/mountinfo");
  std::string line, want = " " + dir_.File("ns") + " ";
  bool shared = false;
  while (std::getline(mi, line)) {
    if (line.find(want) != std::string::npos && line.find(" shared:") != std::string::npos) shared = true;
  }
  EXPECT_TRUE(shared) << dir_.File("ns") << " is not a shared mount point";
  // A second namespace in the same directory binds nothing more on it.
  Make("c");
  int mounts = 0;
  std::ifstream mi2("/proc/self/mountinfo");
  while (std::getline(mi2, line)) mounts += line.find(want) != std::string::npos;
  EXPECT_EQ(mounts, 1);
}

TEST_F(NetnsTest, BadNamesAndNonNamespaces) {
  Make("d");
  auto again = Create(dir_.File("ns"), "d");
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error())) << again.error().Text();
  EXPECT_TRUE(IsNetns(dir_.File("ns/d"))) << "the existing namespace is untouched";
  for (const char* bad : {"", ".", "..", "a/b"}) {
    auto r = Create(dir_.File("ns"), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << bad;
  }
  // A plain file is not a namespace: RunIn refuses it, Remove just removes it.
  std::string plain = dir_.File("plain");
  std::ofstream(plain) << "x";
  EXPECT_FALSE(IsNetns(plain));
  EXPECT_FALSE(RunIn(plain, []() -> Result<void> { return {}; }));
  EXPECT_TRUE(IsNetns("/proc/self/ns/net"));
  HB_ASSERT_OK(Remove(plain));
  HB_EXPECT_OK(Remove(dir_.File("never-was")));
}

}  // namespace
}  // namespace hullbay::netns
