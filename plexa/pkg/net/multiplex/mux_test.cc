/*
 * Drives the multiplexer over unix socket pairs. The edge cases put a Mux on one end and let the
 * test write and read raw trunk bytes on the other, so that frame limits, error texts and closing
 * can be checked exactly; each case has a fixture of its own. Two tests then put a Mux on both
 * ends and send ferrow calls across, first with one client and server, then with six connections
 * served in both directions. The last test returns to raw frames and compares the whole byte
 * streams taken by four reader threads. Except where dropping is the point, a connection is opened
 * before its frames can be read, since frames for an unopened one are lost.
 */
#include "plexa/pkg/net/multiplex/mux.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/errors.h"
#include "ferrow/ferrow.h"
#include "ferrow/request.pb.h"
#include "plexa/pkg/net/socketpair.h"

namespace hullbay::plexa::multiplex {
namespace {

// Shifts of 24, 16, 8 and 0 bits put the highest byte first: id 1 with length 10 gives 00 00 00 01
// 00 00 00 0a. The length is written as given, so a test can announce a payload that is too long
// or that never comes.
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
  // The multiplexer gets fds[0] and the test keeps fds[1]. The check is an EXPECT because the
  // ASSERT macros contain a return statement, which a constructor does not allow.
  explicit Fixture(Options opts = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer.Reset(fds[1]);
    mux = Mux::New(std::make_unique<ferrow::FdConn>(fds[0]), opts);
  }
  // A reader can keep the multiplexer alive, so dropping the pointer is not enough to end it. The
  // pointer is null when a case has already reset it.
  ~Fixture() {
    if (mux) mux->Close();
  }
  // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
  // trunk into a failed send instead of a SIGPIPE that would kill the test process. A failed
  // ASSERT returns from this helper only; the calling test goes on.
  void PeerWrite(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::send(peer.Get(), b.data() + off, b.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
  }
  // Blocks until n bytes have come or the trunk ends. End-of-stream and a read error both cut the
  // result short, so an empty result for n = 1 means that the multiplexer's end has closed.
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

// iovec has no const form, so the cast only satisfies its type. An empty string still makes one
// iovec, of length 0.
Result<void> Write(ferrow::Conn& c, const std::string& b) {
  iovec v{const_cast<char*>(b.data()), b.size()};
  return c.WriteAll(std::span<iovec>(&v, 1));
}

// Makes a single Read, so the result may be shorter than n. An empty string stands for
// end-of-stream; a failed read also yields one, but fails the test as well. The message after
// EXPECT_TRUE is evaluated only on failure, so error() is not called on a good result.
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

// A failed ASSERT inside a case returns from that lambda only, and the remaining cases still run.
TEST(Mux, EdgeCases) {
  std::vector<Case> cases = {
      {"a large write is cut into whole frames, never interleaved",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         auto b = *f.mux->Open(2);
         // 10,000,000 bytes make two full frames of 4,194,314 and a last one of 1,611,372.
         std::string big(10'000'000, 'x');
         std::jthread other([&] {
           for (int i = 0; i < 200; ++i) ASSERT_TRUE(Write(*b, "small"));
         });
         // Must run beside the writers: with nobody draining the peer's end, the socket buffer
         // would fill and the writes would block. Both threads are declared after the fixture and
         // the connections, so they are joined before those are destroyed.
         std::jthread reader([&] {
           // 200 small frames and the three big ones.
           std::vector<std::pair<ConnID, uint32_t>> seen;
           while (seen.size() < 203) {
             std::string h = f.PeerRead(8);
             ASSERT_EQ(h.size(), 8u);
             // The low byte of the ConnID is enough here, as only 1 and 2 are used.
             ConnID id = static_cast<unsigned char>(h[3]);
             uint32_t len = 0;
             for (int i = 4; i < 8; ++i) len = len << 8 | static_cast<unsigned char>(h[i]);
             ASSERT_EQ(f.PeerRead(len).size(), len);
             seen.emplace_back(id, len);
           }
           size_t first = 0;
           while (seen[first].first != 1) ++first;
           // Guards the indexing below. The three big frames must be neighbours in `seen`; a small
           // frame between them would show up as ConnID 2.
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
         // A read of 0 bytes means end-of-stream, so the empty frame must not end the read early:
         // the one read has to wait for and return "after".
         f.PeerWrite(Header(1, 0) + FrameBytes(1, "after"));
         EXPECT_EQ(ReadSome(*a, 100), "after");
       }},
      {"a frame longer than the maximum closes the multiplexer",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         // One byte over the maximum, with no payload behind it: the header alone must cause the
         // failure, even though ConnID 7 is not open.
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
         // Gives a reader that ignored blocked_read time to take the frames before they are
         // counted.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         int pending = 0;
         ASSERT_EQ(::ioctl(f.mux->Trunk()->Fd(), FIONREAD, &pending), 0);
         // Two frames of 8 header bytes and 4 payload bytes each, all still in the socket.
         EXPECT_EQ(pending, 24);
         f.mux->Unblock();
         f.mux->Unblock();
         EXPECT_EQ(ReadSome(*a, 100), "kept");
         // The frame for 3 came first on the trunk, so once "kept" has been read it is already
         // dropped. Opening 3 any earlier could let "lost" into its queue.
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
         // Both holders share one logical connection, so closing it through `a` ends it for `b`
         // too, as end-of-stream and not as an error.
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
         // Joined at the end of the case, before `returned` and the listener are destroyed. The
         // join finishes only if Shutdown below releases the waiting Accept.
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
         // This read returns only once the end of the trunk is known, and by then the frame for
         // connection 2 has been taken and queued. Bytes received before the end must still be
         // delivered, so `b` reads "last" first and end-of-stream after it.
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
         // Takes 4,096 of the 5,000 bytes; the other 904 must be kept for the next read rather
         // than thrown away with the rest of the frame.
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
         // The bound is inclusive, which makes 257 frames, one more than the queue holds. Nobody
         // reads `a`, so nothing drains it.
         for (size_t i = 0; i <= kQueueLength; ++i) frames += FrameBytes(1, "p");
         f.PeerWrite(frames);
         // The peer sees the trunk close once the reader gave up.
         EXPECT_EQ(f.PeerRead(1), "");
         // Asked only after the trunk is seen to close: with no failure recorded yet, Err() would
         // itself settle on end-of-stream.
         EXPECT_EQ(f.mux->Err().Text(), "failed to queue payload for reading");
       }},
      {"a trunk that ends inside a header is a read failure",
       [] {
         Fixture f;
         auto a = *f.mux->Open(1);
         // Five of the eight header bytes. Ending between frames is a plain end-of-stream; ending
         // inside one is an error.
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
         // Three of the ten announced bytes. The read must report the failure and not hand out
         // "abc" as data.
         f.PeerWrite(Header(1, 10) + "abc");
         f.peer.Reset();
         std::string b(100, '\0');
         auto r = a->Read(b.data(), b.size());
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "failed to read payload from trunk: unexpected EOF");
       }},
      {"a write that cannot go out fails and leaves nothing behind",
       [] {
         // The trunk is not read: a reader that saw the peer's end first
         // would end the connection, and the write would fail with
         // end-of-stream before it reached the trunk.
         Fixture f({.blocked_read = true});
         auto a = *f.mux->Open(1);
         f.peer.Reset();
         auto r = Write(*a, "x");
         ASSERT_FALSE(r);
         // Compares only the start of the text, because the system's own error follows it.
         EXPECT_EQ(r.error().Text().rfind("failed to write header to trunk: ", 0), 0u) << r.error().Text();
       }},
      {"closing before reading was released ends the reader",
       [] {
         Fixture f({.blocked_read = true});
         auto a = *f.mux->Open(1);
         // Close has to wake and join a reader that is still waiting for Unblock. The second call
         // checks that closing again does no harm.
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
  // Works on a duplicate descriptor, so that the connection does not share ownership of the one
  // held by `pair`.
  auto plugin = Mux::New(std::make_unique<ferrow::FdConn>(::dup(pair.PeerFd())));
  pair.Close();

  auto srv = *ferrow::Server::New();
  srv->Register("test.Echo", {{"Echo", [](const Context&, const ferrow::Unmarshaler& um) -> Result<ferrow::MessagePtr> {
                                 ::ferrow::KeyValue req;
                                 HB_CHECK(um(&req));
                                 // The key proves that the answer came through the handler, while
                                 // the untouched value shows that the payload crossed both ways
                                 // intact.
                                 req.set_key("back");
                                 return ferrow::MessagePtr(new ::ferrow::KeyValue(req));
                               }}});
  // The capture is evaluated in this thread before the new one starts, so the connection is open
  // on the engine's side before Unblock. Calling Listen inside the thread body could come too
  // late, and the first request would be dropped.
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

  // The client and the server are ended while both multiplexers are still open, so their own
  // closing is what gets tested, not the loss of the trunk. Serve is expected to return an error
  // once it is shut down.
  client->Close();
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(10));
  context::ScopedCancel sc(cancel);
  EXPECT_TRUE(srv->Shutdown(ctx));
  serve.join();
  EXPECT_TRUE(client->UserOnCloseWait(ctx));
  plugin->Close();
  engine->Close();
}


// Many callers at once on many logical connections in both directions:
// whoever waits reads the trunk for everybody, and the reading passes
// between them (and the reader threads) without losing or mixing bytes.
// Some calls end at their deadline while they read the trunk for others;
// at the end the trunk is closed under calls in flight.
TEST(Mux, ConcurrentCallersOnManyConnections) {
  auto pair = *net::SocketPair::New();
  std::shared_ptr<Mux> sides[2] = {Mux::New(*pair.LocalConn(), {.blocked_read = true}),
                                   Mux::New(std::make_unique<ferrow::FdConn>(::dup(pair.PeerFd())))};
  pair.Close();
  auto echo = [](const Context&, const ferrow::Unmarshaler& um) -> Result<ferrow::MessagePtr> {
    ::ferrow::KeyValue req;
    HB_CHECK(um(&req));
    req.set_key("back");
    return ferrow::MessagePtr(new ::ferrow::KeyValue(req));
  };
  // Outlives the caller's deadline: it ends only with its context, which
  // carries that deadline. Whichever answer the caller takes (its own
  // deadline, or the handler's when the caller was not scheduled in time),
  // the call ends as exceeded.
  auto slow = [](const Context& ctx, const ferrow::Unmarshaler&) -> Result<ferrow::MessagePtr> {
    ctx.WaitFor(std::chrono::seconds(10));
    if (Error e = ctx.Err()) return Fail(e);
    return ferrow::MessagePtr(new ::ferrow::KeyValue());
  };
  // Connection id serves on side id % 2 and is called from the other side.
  constexpr ConnID kConns = 6;
  std::vector<std::shared_ptr<ferrow::Server>> servers;
  std::vector<std::jthread> serving;
  std::vector<std::shared_ptr<ferrow::Client>> clients;
  // Connection 3 is served on sides[1] and called from sides[0]; connection 4 the other way round.
  // No call is made until this loop has opened all six on both sides.
  for (ConnID id = 1; id <= kConns; ++id) {
    auto srv = *ferrow::Server::New();
    srv->Register("test.Echo", {{"Echo", echo}, {"Slow", slow}});
    servers.push_back(srv);
    serving.emplace_back([srv, l = *sides[id % 2]->Listen(id)]() mutable { (void)srv->Serve(Context(), std::move(l)); });
    clients.push_back(ferrow::Client::New(*sides[1 - id % 2]->Open(id)));
  }
  sides[0]->Unblock();

  std::atomic<int> ok{0}, timed_out{0}, wrong{0};
  constexpr int kThreadsPerConn = 4, kCalls = 150;
  {
    std::vector<std::jthread> callers;
    for (ConnID id = 1; id <= kConns; ++id) {
      for (int t = 0; t < kThreadsPerConn; ++t) {
        callers.emplace_back([&, id, t] {
          auto& client = clients[id - 1];
          for (int i = 0; i < kCalls; ++i) {
            // Shifted by t so that the threads of one connection make their slow calls at
            // different turns: i = 5, 42, 79 and 116 for t = 0, and 2, 39, 76 and 113 for t = 3.
            // That is 4 slow calls per thread and 96 of 3,600 in all.
            if ((i + t) % 37 == 5) {
              auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(3));
              ::ferrow::KeyValue req, resp;
              auto r = client->Call(ctx, "test.Echo", "Slow", &req, &resp);
              // The deadline error counts whether it matches directly or only after conversion by
              // ToNative. Any other outcome, success included, is wrong.
              if (!r && (faultset::Is(r.error(), faultset::ErrDeadlineExceeded()) ||
                         faultset::Is(errgrpc::ToNative(r.error()), faultset::ErrDeadlineExceeded()))) {
                ++timed_out;
              } else {
                ++wrong;
                ADD_FAILURE() << (r ? "no error" : r.error().Text());
              }
              continue;
            }
            // Mostly small messages; now and then one of several frames'
            // worth of reads (100 KiB) or one larger than the read buffer.
            size_t size = (i % 11 == 0) ? 100 * 1024 + i : 16 + (i * 131 + t * 17) % 3000;
            ::ferrow::KeyValue req, resp;
            // The fill letter depends on connection, thread and call, so an answer that reached
            // the wrong caller is likely to differ: at t = 0 and i = 0, connection 1 sends 'h' and
            // connection 2 sends 'o'.
            req.set_value(std::string(size, static_cast<char>('a' + (id * 7 + t * 3 + i) % 26)));
            auto r = client->Call(Context(), "test.Echo", "Echo", &req, &resp);
            if (r && resp.key() == "back" && resp.value() == req.value()) {
              ++ok;
            } else {
              ++wrong;
              ADD_FAILURE() << "conn " << id << " call " << i << ": " << (r ? "wrong answer" : r.error().Text());
            }
          }
        });
      }
    }
  }
  // The callers were joined at the end of the block above, so the counters are final.
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(timed_out.load(), 0);
  EXPECT_EQ(ok.load() + timed_out.load(), static_cast<int>(kConns) * kThreadsPerConn * kCalls);

  // Closing one side under calls in flight fails them all; nothing hangs.
  {
    std::vector<std::jthread> callers;
    std::atomic<int> failed{0};
    for (ConnID id = 1; id <= kConns; ++id) {
      callers.emplace_back([&, id] {
        // The bound ends the thread even if its calls never fail; the count below then falls short
        // of six. A thread adds at most one failure.
        for (int i = 0; i < 100000; ++i) {
          ::ferrow::KeyValue req, resp;
          req.set_value("x");
          if (!clients[id - 1]->Call(Context(), "test.Echo", "Echo", &req, &resp)) {
            ++failed;
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Side 1 serves the odd connections and calls on the even ones, so this covers clients whose
    // own side closes and clients that lose the far side.
    sides[1]->Close();
    // Joins the callers before the count is read, and before `failed`, declared after them, goes
    // out of scope.
    callers.clear();
    EXPECT_EQ(failed.load(), static_cast<int>(kConns));
  }
  for (auto& c : clients) c->Close();
  // Bounded, so that a connection that never finishes closing fails here
  // in seconds rather than hanging the suite.
  for (auto& c : clients) {
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(10));
    EXPECT_TRUE(c->UserOnCloseWait(ctx));
    cancel();
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(10));
    auto r = servers[i]->Shutdown(ctx);
    cancel();
    EXPECT_TRUE(r) << "server of conn " << i + 1 << ": " << r.error().Text();
  }
  // Joins the Serve threads, which is possible only after the Shutdown calls above. The trunk goes
  // last, so that servers and clients finish over a multiplexer their side still has.
  serving.clear();
  for (auto& m : sides) m->Close();
}

// Bytes written to one logical connection in frames of every size arrive
// in order while readers of other connections take the trunk in turns.
TEST(Mux, ByteStreamOrderUnderConcurrentReaders) {
  Fixture f;
  constexpr ConnID kConns = 4;
  std::vector<std::unique_ptr<ferrow::Conn>> conns;
  for (ConnID id = 1; id <= kConns; ++id) conns.push_back(*f.mux->Open(id));
  // Rounds of 200 frames (50 per connection), each sent once the readers
  // took the previous ones: queues are never held back, and a full one
  // would close the multiplexer.
  std::vector<std::string> sent(kConns);
  std::vector<std::string> rounds(15);
  std::vector<std::vector<size_t>> upto(rounds.size(), std::vector<size_t>(kConns));
  for (int i = 0; i < 3000; ++i) {
    // Since 7 % 4 is 3, the ids run 1, 4, 3, 2 and repeat, which gives each connection 50 of the
    // 200 frames in a round, well under the queue's 256.
    ConnID id = 1 + (i * 7) % kConns;
    // Payloads are 1 to 9,000 bytes long; i = 10 gives 1 + 9970 % 9000 = 971.
    std::string payload(1 + (i * 997) % 9000, '\0');
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(i + k);
    sent[id - 1] += payload;
    rounds[i / 200] += FrameBytes(id, payload);
    // The bytes a connection must have received in total by the end of this round; the sender
    // waits for this mark.
    upto[i / 200][id - 1] = sent[id - 1].size();
  }
  std::vector<std::string> got(kConns);
  // The braces start the counts at zero. The sender follows progress through these atomics,
  // because the strings in `got` belong to the reader threads until they are joined.
  std::unique_ptr<std::atomic<size_t>[]> have(new std::atomic<size_t>[kConns]{});
  {
    std::vector<std::jthread> readers;
    for (ConnID id = 1; id <= kConns; ++id) {
      readers.emplace_back([&, id] {
        std::string& g = got[id - 1];
        // Buffers of 1,501, 3,001, 4,501 and 6,001 bytes, so reads both split frames and end at
        // different places on each connection.
        std::string buf(1 + id * 1500, '\0');
        while (g.size() < sent[id - 1].size()) {
          auto r = conns[id - 1]->Read(buf.data(), buf.size());
          if (!r || *r == 0) break;
          g.append(buf.data(), *r);
          have[id - 1] = g.size();
        }
      });
    }
    for (size_t n = 0; n < rounds.size(); ++n) {
      // Cut the peer's writes at odd places, across headers and payloads.
      for (size_t off = 0; off < rounds[n].size(); off += 4093) f.PeerWrite(rounds[n].substr(off, 4093));
      for (ConnID id = 1; id <= kConns; ++id) {
        // Gives up after 5,000 sleeps of a millisecond, so a reader that stopped early leads to
        // the comparison below and not to a hang.
        for (int i = 0; i < 5000 && have[id - 1] < upto[n][id - 1]; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
  }
  for (ConnID id = 1; id <= kConns; ++id) {
    const std::string& g = got[id - 1];
    const std::string& w = sent[id - 1];
    // With both ends given, mismatch copes with strings of different length: if one is a prefix of
    // the other, `at` is the shorter length. Comparing with == inside EXPECT_TRUE keeps the long
    // strings out of the failure message.
    size_t at = std::mismatch(g.begin(), g.end(), w.begin(), w.end()).first - g.begin();
    EXPECT_TRUE(g == w) << "conn " << id << ": " << g.size() << " of " << w.size() << " bytes, first difference at "
                        << at << "; " << f.mux->Err().Text();
  }
}

}  // namespace
}  // namespace hullbay::plexa::multiplex
