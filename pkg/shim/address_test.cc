#include "pkg/shim/address.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "pkg/shim/socket.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::shim {
namespace {

using namespace std::chrono_literals;

TEST(AnonDialer, SchemesPickTheSocket) {
  testutil::TempDir dir("shim-dial");
  std::string path = dir.File("s.sock");
  auto l = NewSocket("unix://" + path);
  HB_ASSERT_OK(l);
  HB_EXPECT_OK(AnonDialer("unix://" + path, 1s));
  // The bare path names an abstract socket, not the file.
  EXPECT_FALSE(AnonDialer(path, 100ms).has_value());
  auto tcp = AnonDialer("tcp://127.0.0.1:1", 100ms);
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().Text(), "unsupported protocol: tcp");
  // A missing socket file fails at once instead of waiting for it.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(AnonDialer("unix://" + dir.File("none"), 5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(AnonDialer, VsockAddressesAreParsed) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"vsock://3", "invalid vsock address 3"},
      {"vsock://x:1", "failed to parse vsock context id x, strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"vsock://4294967296:1", "vsock context id 4294967296 is invalid"},
      {"vsock://3:y", "failed to parse vsock port y, strconv.ParseUint: parsing \"y\": invalid syntax"},
      {"vsock://3:4294967296", "vsock port 4294967296 is invalid"},
      {"hvsock:///p", "invalid hybrid vsock address /p"},
      {"hvsock:///p:z", "failed to parse hybrid vsock port z, strconv.ParseUint: parsing \"z\": invalid syntax"},
      {"hvsock:///p:4294967296", "hybrid vsock port 4294967296 is invalid"},
  };
  for (const auto& c : cases) {
    auto r = AnonDialer(c.addr, 100ms);
    ASSERT_FALSE(r.has_value()) << c.addr;
    EXPECT_EQ(r.error().Text(), c.want) << c.addr;
  }
  // A well-formed address reaches the kernel; nothing listens on vsock here.
  auto r = AnonDialer("vsock://3:1024", 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("dial vsock 3:1024")) << r.error().Text();
}

// A fake hybrid vsock peer: answers each connection with one of `answers`
// (an empty answer closes the connection at once).
class HybridPeer {
 public:
  HybridPeer(std::string path, std::vector<std::string> answers) : answers_(std::move(answers)) {
    auto l = NewSocket("unix://" + path);
    if (l) fd_ = std::move(*l);
    th_ = std::thread([this] {
      for (const auto& a : answers_) {
        int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[64] = {};
        ssize_t n = ::read(c, buf, sizeof buf - 1);
        if (n > 0) request_ = std::string(buf, static_cast<size_t>(n));
        if (!a.empty()) (void)!::write(c, a.data(), a.size());
        ::close(c);
      }
    });
  }
  ~HybridPeer() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    th_.join();
  }
  std::string request_;

 private:
  sys::UniqueFd fd_;
  std::vector<std::string> answers_;
  std::thread th_;
};

TEST(AnonDialer, HybridVsockHandshake) {
  testutil::TempDir dir("shim-hv");
  {
    HybridPeer peer(dir.File("ok.sock"), {"OK 1024\nrest"});
    auto c = AnonDialer("hvsock://" + dir.File("ok.sock") + ":1024", 2s);
    HB_ASSERT_OK(c);
    char buf[8] = {};
    ASSERT_EQ(::read(c->Get(), buf, sizeof buf), 4);  // left just after the answer line
    EXPECT_EQ(std::string(buf, 4), "rest");
  }
  {
    HybridPeer peer(dir.File("no.sock"), {"NOT OK\n"});
    auto c = AnonDialer("hvsock://" + dir.File("no.sock") + ":1024", 2s);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "hybrid vsock handshake response error: NOT OK\n");
  }
  {
    // A peer that hangs up at once is retried until the time-out.
    HybridPeer peer(dir.File("eof.sock"), std::vector<std::string>(40, ""));
    auto c = AnonDialer("hvsock://" + dir.File("eof.sock") + ":7", 300ms);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "timeout waiting for hybrid vsocket handshake of " + dir.File("eof.sock") + ":7");
  }
}

TEST(AnonDialer, AbstractPeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  std::string name = "hullbay-peer-" + std::to_string(::getpid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    auto l = NewSocket(name);
    if (!l) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto r = AnonDialer(name, 1s);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsPermissionDenied(r.error())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("uid 65534"), std::string::npos) << r.error().Text();
}

TEST(ReadAddress, WholeFileUnchanged) {
  testutil::TempDir dir("shim-addr");
  std::ofstream(dir.File("address")) << "unix:///run/x.sock\n";
  auto a = ReadAddress(dir.File("address"));
  HB_ASSERT_OK(a);
  EXPECT_EQ(*a, "unix:///run/x.sock\n");
  std::ofstream(dir.File("empty")).flush();
  auto e = ReadAddress(dir.File("empty"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "no shim address");
  EXPECT_FALSE(ReadAddress(dir.File("missing")).has_value());
}

}  // namespace
}  // namespace hullbay::shim
