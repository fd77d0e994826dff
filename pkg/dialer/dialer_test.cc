/*
 * Runs the dialer against real unix sockets in a temporary directory: full, late, missing, stale
 * and cancelled. Helper threads create the socket or cancel the context while the test thread
 * dials, and are joined before the test ends. The assertions check the error's kind or its exact
 * text, so a change to either shows up here.
 */
#include "pkg/dialer/dialer.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/sys/socket.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::dialer {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so socket names can repeat between tests. dir_
// refers into tmp_ and must stay declared after it.
class DialerTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"hb-dial"};
  const std::string& dir_ = tmp_.path();
};

// A listener that never accepts, with its queue filled by `held` so the next
// connect is told EAGAIN.
struct FullListener {
  explicit FullListener(const std::string& path) {
    listener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.Get(), 0), 0);
    // On Linux a backlog of 0 still admits one pending connection, so the second connect is
    // normally the one refused. 64 only bounds the loop: if the queue never fills, `full` stays
    // false and the tests stop at their ASSERT_TRUE. The sockets are non-blocking because a
    // blocking connect would wait here for room.
    for (int i = 0; i < 64; i++) {
      sys::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        full = true;
        return;
      }
      held.push_back(std::move(c));
    }
  }
  sys::UniqueFd listener;
  std::vector<sys::UniqueFd> held;
  bool full = false;
};

TEST_F(DialerTest, FullListenQueueWithoutDeadlineEndsOnCancel) {
  std::string path = dir_ + "/full.sock";
  FullListener l(path);
  ASSERT_TRUE(l.full);
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<bool> started{false};
  // Waits for `started` so that the 30 ms run from just before the dial, not from the creation of
  // the thread. That is about three retries in, far from the 100 that would end the dial with
  // EAGAIN.
  std::thread canceller([&, cancel = cancel] {
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  started = true;
  auto c = ContextDialer(ctx, DialAddress(path));
  canceller.join();
  ASSERT_FALSE(c);
  // Cancelled while retrying, or (on a very slow machine) out of retries:
  // either way the dial ended instead of spinning for ever.
  EXPECT_TRUE(faultset::IsCanceled(c.error()) || faultset::IsErrno(c.error(), EAGAIN)) << c.error().Text();
}

TEST_F(DialerTest, FullListenQueueWithoutDeadlineGivesUpAfterBoundedRetries) {
  std::string path = dir_ + "/full.sock";
  FullListener l(path);
  ASSERT_TRUE(l.full);
  // No context and no limit: 100 pauses of 10 ms, so this takes about a second before EAGAIN comes
  // back.
  auto c = TimeoutDialer(path, 0ns);
  ASSERT_FALSE(c);
  EXPECT_TRUE(faultset::IsErrno(c.error(), EAGAIN)) << c.error().Text();
  EXPECT_EQ(c.error().Text(), "dial unix " + path + ": connect: resource temporarily unavailable");
  // With a deadline, the deadline bounds the wait instead.
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  // Within DialOnce both the limit and the context's sleep turn the expired 50 ms into ETIMEDOUT;
  // only the failure itself is asserted.
  auto d = ContextDialer(ctx, path);
  cancel();
  ASSERT_FALSE(d);
}

TEST(DialAddressTest, AddsTheScheme) { EXPECT_EQ(DialAddress("/run/x.sock"), "unix:///run/x.sock"); }

TEST_F(DialerTest, LateSocketIsReached) {
  std::string path = dir_ + "/late.sock";
  sys::UniqueFd listener;
  // For the first 50 ms the dial meets ENOENT and tries again every 10 ms. The 60 s deadline is
  // just an upper bound for slow machines.
  std::thread creator([&] {
    std::this_thread::sleep_for(50ms);
    auto l = sys::CreateUnixSocket(path);
    ASSERT_TRUE(l);
    listener = std::move(*l);
  });
  auto [ctx, cancel] = Context().WithTimeout(60s);
  auto c = ContextDialer(ctx, DialAddress(path));
  cancel();
  // The dial can succeed before the thread has stored the socket in `listener`; joining first
  // makes the accept below see it.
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
  // The scheme is stripped only for connecting; the time-out message repeats the address with or
  // without it, as passed.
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
    // The 10 s leave ample room for retries, yet ECONNREFUSED is not ENOENT, so the first
    // attempt's error is returned. Its text names the bare path, unlike the time-out message.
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
  // The cancel at 30 ms lands between attempts, long before the 10 s deadline, and must come back
  // as the context's own error, not as a time-out.
  auto r = ContextDialer(ctx, dir_ + "/never.sock");
  t.join();
  EXPECT_TRUE(faultset::IsCanceled(r.error()));
  // No deadline: one attempt.
  EXPECT_TRUE(faultset::IsErrno(ContextDialer(Context(), dir_ + "/never.sock").error(), ENOENT));
}

}  // namespace
}  // namespace hullbay::dialer
