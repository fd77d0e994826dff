#include "core/runtime/v2/binary.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hullbay::runtime::v2 {
namespace {

using namespace std::chrono_literals;

// A standard error that nobody reads blocks the copying of shim logs, but
// never the starts and closes that add and remove log pipes meanwhile.
TEST(ShimLogs, BlockedStandardErrorStallsNeitherAddNorRemove) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::fcntl(err[1], F_SETPIPE_SZ, 4096);
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(err[1], 2), 2);

  auto& logs = ShimLogs::Default();
  int busy[2];
  ASSERT_EQ(::pipe2(busy, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_TRUE(logs.Add(busy[0]).has_value());
  // More than standard error holds: the copying thread blocks in its write.
  std::string chunk(32 * 1024, 'x');
  ASSERT_EQ(::write(busy[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  std::this_thread::sleep_for(200ms);

  auto other = std::async(std::launch::async, [&] {
    int q[2];
    if (::pipe2(q, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    bool added = logs.Add(q[0]).has_value();
    logs.Remove(q[0]);
    ::close(q[1]);
    logs.Remove(busy[0]);
    return added;
  });
  bool finished = other.wait_for(10s) == std::future_status::ready;

  // Standard error back, and what the thread was writing drained, so that it
  // can go on.
  ASSERT_EQ(::dup2(saved, 2), 2);
  ::close(saved);
  ::close(err[1]);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  char buf[4096];
  size_t drained = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (drained < chunk.size() && std::chrono::steady_clock::now() < end) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(err[0]);
  ::close(busy[1]);
  EXPECT_TRUE(finished) << "adding or removing a log pipe waited for standard error";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(drained, chunk.size());
}

}  // namespace
}  // namespace hullbay::runtime::v2
