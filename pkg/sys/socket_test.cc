#include "pkg/sys/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace hullbay::sys {
namespace {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/hb-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static bool Connects(const std::string& path) {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return ::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // A path of exactly n bytes inside the temp dir.
  std::string PathOfLength(size_t n) {
    std::string p = dir_ + "/d/";
    return p + std::string(n - p.size(), 's');
  }

  std::string dir_;
};

TEST_F(SocketTest, LocalListenerHasModeAndGroupAndNewParent) {
  std::string path = dir_ + "/run/hullbay.sock";
  auto l = GetLocalListener(path, 0, 65534);
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0770u & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  EXPECT_TRUE(Connects(path));
  // Nothing of the private staging directory is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/run")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(SocketTest, ExistingParentIsLeftAsItIs) {
  std::string parent = dir_ + "/p";
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  auto l = GetLocalListener(parent + "/s.sock", 0, 65534);
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(SocketTest, NeverVisibleWithLooserModeOrOtherGroup) {
  // With no file-creation mask a plain bind would make a 0777 socket.
  mode_t old = ::umask(0);
  std::string path = dir_ + "/w/x.sock";
  std::atomic<bool> stop{false}, bad{false};
  std::thread watcher([&] {
    while (!stop) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && ((st.st_mode & 07777) != 0660 || st.st_gid != 65534)) bad = true;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto l = GetLocalListener(path, 0, 65534);
    ASSERT_TRUE(l) << l.error().Text();
  }
  stop = true;
  watcher.join();
  ::umask(old);
  EXPECT_FALSE(bad.load());
}

TEST_F(SocketTest, StaleSocketIsReplacedOtherFilesAreNot) {
  std::string path = dir_ + "/stale.sock";
  {
    auto first = CreateUnixSocket(path);
    ASSERT_TRUE(first);
  }  // closed: the file stays, nobody listens
  EXPECT_FALSE(Connects(path));
  auto second = CreateUnixSocket(path);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(Connects(path));

  std::string file = dir_ + "/regular";
  std::ofstream(file) << "keep";
  auto r = GetLocalListener(file, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to create unix socket: \"" + file + "\": file exists and is not a socket");
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  std::filesystem::create_directory(dir_ + "/adir");
  EXPECT_FALSE(CreateUnixSocket(dir_ + "/adir"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/adir"));
}

TEST_F(SocketTest, PathLengthLimit) {
  std::string ok = PathOfLength(104);
  ASSERT_EQ(ok.size(), 104u);
  auto l = CreateUnixSocket(ok);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(Connects(ok));

  std::filesystem::remove_all(dir_ + "/d");
  std::string too_long = PathOfLength(105);
  auto r = CreateUnixSocket(too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "\"" + too_long + "\": unix socket path too long (> 104)");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/d"));
  auto g = GetLocalListener(too_long, 0, 0);
  ASSERT_FALSE(g);
  // The path the caller gave, named once.
  EXPECT_EQ(g.error().Text(), "failed to create unix socket: \"" + too_long + "\": unix socket path too long (> 104)");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/d"));
}

TEST_F(SocketTest, LongParentUsesTheDescriptorPath) {
  // The staging path would not fit in a socket address; binding goes
  // through /proc/self/fd instead.
  std::string deep = dir_ + "/" + std::string(80, 'p');
  std::string sock = deep + "/" + std::string(104 - deep.size() - 1, 'q');
  ASSERT_EQ(sock.size(), 104u);
  auto l = GetLocalListener(sock, 0, 65534);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(Connects(sock));
}

TEST_F(SocketTest, ChownFailureNamesThePathAndLeavesNoSocket) {
  // Root may give any owner; an unprivileged child may not.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  std::string path = dir_ + "/s.sock";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto r = GetLocalListener(path, -1, 0);
    bool ok = !r && r.error().Text() == "chown " + path + ": operation not permitted" &&
              !std::filesystem::exists(path);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace hullbay::sys
