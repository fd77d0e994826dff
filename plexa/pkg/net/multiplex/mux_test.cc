#include "plexa/pkg/net/multiplex/mux.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ferrow/errors.h"
#include "ferrow/ferrow.h"
#include "ferrow/request.pb.h"
#include "plexa/pkg/net/socketpair.h"

namespace hullbay::plexa::multiplex {
namespace {

std::string Header(ConnID id, uint32_t len) {
  std::string h(8, '\0');
  for (int i = 0; i < 4; ++i) {
    h[i] = static_cast<char>(id >> (24 - 8 * i));
    h[4 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  return h;
}

std::string FrameBytes(ConnID id, const std::string& payload) { return Header(id, payload.size()) + payload; }

// A multiplexer over one end of a socket pair; the test plays the peer on
// the other end with raw frames.
struct Fixture {
  explicit Fixture(Options opts = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer.Reset(fds[1]);
    mux = Mux::New(std::make_unique<ferrow::FdConn>(fds[0]), opts);
  }
  ~Fixture() {
    if (mux) mux->Close();
  }
  void PeerWrite(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::send(peer.Get(), b.data() + off, b.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
  }
  std::string PeerRead(size_t n) {
    std::string b(n, '\0');
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::read(peer.Get(), b.data() + off, n - off);
      if (r <= 0) break;
      off += static_cast<size_t>(r);
    }
    b.resize(off);
    return b;
  }
  sys::UniqueFd peer;
  std::shared_ptr<Mux> mux;
};

Result<void> Write(ferrow::Conn& c, const std::string& b) {
  iovec v{const_cast<char*>(b.data()), b.size()};
  return c.WriteAll(std::span<iovec>(&v, 1));
}

std::string ReadSome(ferrow::Conn& c, size_t n) {
  std::string b(n, '\0');
  auto r = c.Read(b.data(), n);
  EXPECT_TRUE(r) << r.error().Text();
  b.resize(r ? *r : 0);
  return b;
}

struct Case {
  const char* name;
  std::function<void()> run;
};

TEST(Mux, EdgeCases) {
  std::vector<Case> cases = {
      {"a large write is cut into whole frames, never interleaved",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         auto b = *f.mux->Open(2);
         std::string big(10'000'000, 'x');
         std::jthread other([&] {
           for (int i = 0; i < 200; ++i) ASSERT_TRUE(Write(*b, "small"));
         });
         std::jthread reader([&] {
           // 200 small frames and the three big ones.
           std::vector<std::pair<ConnID, uint32_t>> seen;
           while (seen.size() < 203) {
             std::string h = f.PeerRead(8);
             ASSERT_EQ(h.size(), 8u);
             ConnID id = static_cast<unsigned char>(h[3]);
             uint32_t len = 0;
             for (int i = 4; i < 8; ++i) len = len << 8 | static_cast<unsigned char>(h[i]);
             ASSERT_EQ(f.PeerRead(len).size(), len);
             seen.emplace_back(id, len);
           }
           size_t first = 0;
           while (seen[first].first != 1) ++first;
           ASSERT_LE(first + 3, seen.size());
           EXPECT_EQ(seen[first], (std::pair<ConnID, uint32_t>{1, 4'194'314}));
           EXPECT_EQ(seen[first + 1], (std::pair<ConnID, uint32_t>{1, 4'194'314}));
           EXPECT_EQ(seen[first + 2], (std::pair<ConnID, uint32_t>{1, 1'611'372}));
         });
         ASSERT_TRUE(Write(*a, big));
       }},
      {"an empty write is an empty frame and adds nothing to the stream",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         ASSERT_TRUE(Write(*a, ""));
         EXPECT_EQ(f.PeerRead(8), Header(1, 0));
         f.PeerWrite(Header(1, 0) + FrameBytes(1, "after"));
         EXPECT_EQ(ReadSome(*a, 100), "after");
       }},
      {"a frame longer than the maximum closes the multiplexer",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         f.PeerWrite(Header(7, 4'194'315));
         auto r = a->Read(nullptr, 0);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "conn 7: frame payload 4194315 bytes, maximum is 4194314");
         EXPECT_FALSE(Write(*a, "x"));
       }},
      {"frames wait in the trunk until Unblock; frames for a ConnID not open are dropped",
       [] {
         Fixture f({.blocked_read = true});
         f.PeerWrite(FrameBytes(3, "lost") + FrameBytes(1, "kept"));
         auto a = *f.mux->Open(1);
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         int pending = 0;
         ASSERT_EQ(::ioctl(f.mux->Trunk()->Fd(), FIONREAD, &pending), 0);
         EXPECT_EQ(pending, 24);
         f.mux->Unblock();
         f.mux->Unblock();
         EXPECT_EQ(ReadSome(*a, 100), "kept");
         auto c = *f.mux->Open(3);
         f.PeerWrite(FrameBytes(3, "new"));
         EXPECT_EQ(ReadSome(*c, 100), "new");
       }},
      {"ConnID 0 is reserved; opening twice yields the same connection",
       [] {
         Fixture f;
         auto zero = f.mux->Open(0);
         ASSERT_FALSE(zero);
         EXPECT_EQ(zero.error().Text(), "ConnID 0 is reserved");
         auto a = *f.mux->Open(5);
         auto b = *f.mux->Open(5);
         f.PeerWrite(FrameBytes(5, "one"));
         EXPECT_EQ(ReadSome(*b, 100), "one");
         a->Close();
         EXPECT_EQ(ReadSome(*b, 100), "");
       }},
      {"the second Accept waits until the listener is shut down",
       [] {
         Fixture f;
         auto l = *f.mux->Listen(2);
         auto first = l->Accept();
         ASSERT_TRUE(first);
         std::atomic<bool> returned{false};
         std::jthread t([&] {
           auto second = l->Accept();
           returned = true;
           ASSERT_FALSE(second);
           EXPECT_TRUE(faultset::Is(second.error(), ferrow::ErrEOF()));
           EXPECT_FALSE(ferrow::IsTemporary(second.error()));
         });
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         EXPECT_FALSE(returned);
         l->Shutdown();
       }},
      {"after the peer closes the trunk every logical connection reads end-of-stream",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         auto b = *f.mux->Open(2);
         f.PeerWrite(FrameBytes(2, "last"));
         f.peer.Reset();
         EXPECT_EQ(ReadSome(*a, 100), "");
         EXPECT_EQ(ReadSome(*b, 100), "last");
         EXPECT_EQ(ReadSome(*b, 100), "");
         EXPECT_TRUE(faultset::Is(f.mux->Err(), ferrow::ErrEOF()));
         EXPECT_FALSE(Write(*a, "x"));
       }},
      {"a logical connection is a byte stream: a 5,000-byte frame arrives whole in two 4,096-byte reads",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         std::string payload(5000, '\0');
         for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
         f.PeerWrite(FrameBytes(1, payload));
         std::string got = ReadSome(*a, 4096);
         EXPECT_EQ(got.size(), 4096u);
         got += ReadSome(*a, 4096);
         EXPECT_EQ(got, payload);
       }},
      {"a full receive queue closes the multiplexer",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         std::string frames;
         for (size_t i = 0; i <= kQueueLength; ++i) frames += FrameBytes(1, "p");
         f.PeerWrite(frames);
         // The peer sees the trunk close once the reader gave up.
         EXPECT_EQ(f.PeerRead(1), "");
         EXPECT_EQ(f.mux->Err().Text(), "failed to queue payload for reading");
       }},
      {"a trunk that ends inside a header is a read failure",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         f.PeerWrite(Header(1, 10).substr(0, 5));
         f.peer.Reset();
         auto r = a->Read(nullptr, 0);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "failed to read header from trunk: unexpected EOF");
       }},
      {"a trunk that ends inside a payload is a read failure",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         f.PeerWrite(Header(1, 10) + "abc");
         f.peer.Reset();
         std::string b(100, '\0');
         auto r = a->Read(b.data(), b.size());
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "failed to read payload from trunk: unexpected EOF");
       }},
      {"a write that cannot go out fails and leaves nothing behind",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         f.peer.Reset();
         auto r = Write(*a, "x");
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text().rfind("failed to write header to trunk: ", 0), 0u) << r.error().Text();
       }},
      {"closing before reading was released ends the reader",
       [] {
         Fixture f({.blocked_read = true});
         auto a = *f.mux->Open(1);
         f.mux->Close();
         f.mux->Close();
         EXPECT_EQ(ReadSome(*a, 10), "");
         EXPECT_FALSE(Write(*a, "x"));
         f.mux.reset();
         EXPECT_EQ(f.PeerRead(1), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// Both services of a plug-in cross one trunk: a ferrow server on one
// logical connection, a ferrow client on another, with a 1 MiB message.
TEST(Mux, FerrowOverLogicalConnections) {
  auto pair = *net::SocketPair::New();
  auto engine = Mux::New(*pair.LocalConn(), {.blocked_read = true});
  auto plugin = Mux::New(std::make_unique<ferrow::FdConn>(::dup(pair.PeerFd())));
  pair.Close();

  auto srv = *ferrow::Server::New();
  srv->Register("test.Echo", {{"Echo", [](const Context&, const ferrow::Unmarshaler& um) -> Result<ferrow::MessagePtr> {
                                 ::ferrow::KeyValue req;
                                 HB_CHECK(um(&req));
                                 req.set_key("back");
                                 return ferrow::MessagePtr(new ::ferrow::KeyValue(req));
                               }}});
  std::jthread serve([&, l = *engine->Listen(kRuntimeServiceConn)]() mutable {
    auto r = srv->Serve(Context(), std::move(l));
    EXPECT_FALSE(r);
  });
  engine->Unblock();
  auto client = ferrow::Client::New(*plugin->Dialer(kRuntimeServiceConn)());
  ::ferrow::KeyValue req, resp;
  req.set_value(std::string(1 << 20, 'v'));
  auto r = client->Call(Context(), "test.Echo", "Echo", &req, &resp);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(resp.key(), "back");
  EXPECT_EQ(resp.value(), req.value());

  client->Close();
  ASSERT_TRUE(srv->Shutdown(Context()));
  serve.join();
  (void)client->UserOnCloseWait(Context());
  plugin->Close();
  engine->Close();
}

}  // namespace
}  // namespace hullbay::plexa::multiplex
