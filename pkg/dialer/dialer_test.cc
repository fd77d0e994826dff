#include "pkg/dialer/dialer.h"

#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/sys/socket.h"

namespace hullbay::dialer {
namespace {

using namespace std::chrono_literals;

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/hb-dial-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST(DialAddressTest, AddsTheScheme) { EXPECT_EQ(DialAddress("/run/x.sock"), "unix:///run/x.sock"); }

TEST_F(DialerTest, LateSocketIsReached) {
  std::string path = dir_ + "/late.sock";
  sys::UniqueFd listener;
  std::thread creator([&] {
    std::this_thread::sleep_for(50ms);
    auto l = sys::CreateUnixSocket(path);
    ASSERT_TRUE(l);
    listener = std::move(*l);
  });
  auto [ctx, cancel] = Context().WithTimeout(1s);
  auto c = ContextDialer(ctx, DialAddress(path));
  cancel();
  creator.join();
  ASSERT_TRUE(c) << c.error().Text();
  sys::UniqueFd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(::write(c->Get(), "x", 1), 1);
  char b = 0;
  ASSERT_EQ(::read(accepted.Get(), &b, 1), 1);
  EXPECT_EQ(b, 'x');
}

TEST_F(DialerTest, MissingSocketTimesOutNamingTheAddressAsGiven) {
  for (std::string address : {DialAddress(dir_ + "/never.sock"), dir_ + "/never.sock"}) {
    auto [ctx, cancel] = Context().WithTimeout(100ms);
    auto c = ContextDialer(ctx, address);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "dial " + address + ": timeout");
  }
  EXPECT_EQ(TimeoutDialer(dir_ + "/never.sock", 30ms).error().Text(), "dial " + dir_ + "/never.sock: timeout");
}

TEST_F(DialerTest, NobodyListeningIsRefusedAtOnce) {
  // A socket file whose listener is gone, and a plain file.
  std::string stale = dir_ + "/stale.sock";
  { ASSERT_TRUE(sys::CreateUnixSocket(stale)); }
  std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  for (const std::string& path : {stale, file}) {
    auto [ctx, cancel] = Context().WithTimeout(10s);
    auto c = ContextDialer(ctx, DialAddress(path));
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(faultset::IsErrno(c.error(), ECONNREFUSED)) << c.error().Text();
    EXPECT_EQ(c.error().Text(), "dial unix " + path + ": connect: connection refused");
  }
}

TEST_F(DialerTest, CancellationEndsTheRetries) {
  auto [ctx, cancel] = Context().WithTimeout(10s);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto r = ContextDialer(ctx, dir_ + "/never.sock");
  t.join();
  EXPECT_TRUE(faultset::IsCanceled(r.error()));
  // No deadline: one attempt.
  EXPECT_TRUE(faultset::IsErrno(ContextDialer(Context(), dir_ + "/never.sock").error(), ENOENT));
}

}  // namespace
}  // namespace hullbay::dialer
