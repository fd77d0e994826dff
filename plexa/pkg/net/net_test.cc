/*
 * Exercises real kernel socket pairs to pin down who owns which descriptor. Taking the local
 * connection uses up end 0, while end 1 stays with the pair until Close. The listener tests wrap
 * such a connection and check that Accept yields it once, then blocks until Shutdown.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ferrow/errors.h"
#include "fmt/format.h"
#include "plexa/pkg/net/listener.h"
#include "plexa/pkg/net/socketpair.h"

namespace hullbay::plexa::net {
namespace {

TEST(SocketPair, EndsAreCloseOnExecAndConnected) {
  auto p = SocketPair::New();
  ASSERT_TRUE(p) << p.error().Text();
  int fd0 = p->LocalFd(), fd1 = p->PeerFd();
  EXPECT_EQ(p->Name(0), fmt::format("socketpair-#{}:{}[0]", fd0, fd1));
  EXPECT_EQ(p->Name(1), fmt::format("socketpair-#{}:{}[1]", fd0, fd1));
  EXPECT_TRUE(::fcntl(fd0, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd1, F_GETFD) & FD_CLOEXEC);

  auto conn = p->LocalConn();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(p->LocalFd(), -1);  // end 0 itself is closed
  EXPECT_TRUE(::fcntl((*conn)->Fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(p->PeerFd(), "hi", 2), 2);
  char b[2];
  ASSERT_EQ(*(*conn)->Read(b, 2), 2u);
  EXPECT_EQ(std::string(b, 2), "hi");
  EXPECT_FALSE(p->LocalConn());  // only once
  p->Close();
  EXPECT_EQ(p->PeerFd(), -1);
  // Close released end 1 but not the duplicate held by conn, so this read still works and reports
  // end of stream as 0 bytes.
  EXPECT_EQ(*(*conn)->Read(b, 2), 0u);
}

TEST(ConnListener, HandsOutOnceThenEndsAtShutdown) {
  auto p = *SocketPair::New();
  auto l = NewConnListener(*p.LocalConn(), "one");
  EXPECT_EQ(l->Addr(), "one");
  ASSERT_TRUE(l->Accept());
  std::atomic<bool> done{false};
  // The thread is declared after the objects it captures by reference, so it is joined before they
  // are destroyed. That join needs Shutdown to have released the blocked Accept.
  std::jthread t([&] {
    auto r = l->Accept();
    done = true;
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), ferrow::ErrEOF()));
    EXPECT_FALSE(ferrow::IsTemporary(r.error()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  l->Shutdown();
  l->Shutdown();
}

TEST(ConnListener, ShutdownClosesAConnectionNeverTaken) {
  auto p = *SocketPair::New();
  auto l = NewConnListener(*p.LocalConn());
  l->Shutdown();
  char b;
  // A read of 0 means no descriptor for the other end remains open, including the duplicate the
  // listener held.
  EXPECT_EQ(::read(p.PeerFd(), &b, 1), 0);
  EXPECT_FALSE(l->Accept());
}

}  // namespace
}  // namespace hullbay::plexa::net
