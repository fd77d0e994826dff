/*
 * Runs Channel over a connected pair of Unix stream sockets and checks the header bytes, empty
 * payloads, the size limit and end of stream. Raw reads and writes on the descriptors show the
 * exact bytes, or supply input that Send would not produce. Recv returns an Error, which is true
 * on failure, so ASSERT_FALSE around it expects success, whereas ASSERT_TRUE does so around Send.
 */
#include "ferrow/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/errors.h"

namespace hullbay::ferrow {
namespace {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<FdConn>(fds[0]);
    b = std::make_unique<FdConn>(fds[1]);
  }
  std::unique_ptr<FdConn> a, b;
};

TEST(Channel, HeaderLayout) {
  Pair p;
  Channel ch(p.a.get());
  ASSERT_TRUE(ch.Send(1, kMessageTypeRequest, 0, "hello"));
  char raw[15];
  ASSERT_EQ(::read(p.b->Fd(), raw, sizeof raw), 15);
  // Length 5 and stream 1 take four bytes each, then type 1 and flags 0: 10 header bytes plus 5 of
  // payload make 15.
  const unsigned char want[] = {0, 0, 0, 5, 0, 0, 0, 1, 1, 0, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(std::memcmp(raw, want, sizeof want), 0);
}

TEST(Channel, ZeroLengthThenNextFrame) {
  Pair p;
  Channel tx(p.a.get()), rx(p.b.get());
  ASSERT_TRUE(tx.Send(3, kMessageTypeData, kFlagRemoteClosed | kFlagNoData, ""));
  ASSERT_TRUE(tx.Send(5, kMessageTypeData, 0, "x"));
  MessageHeader h;
  Buffer b;
  ASSERT_FALSE(rx.Recv(&h, &b));
  EXPECT_EQ(h.stream_id, 3u);
  EXPECT_EQ(h.length, 0u);
  EXPECT_EQ(h.flags, kFlagRemoteClosed | kFlagNoData);
  // Succeeds only if the empty frame consumed its ten header bytes and nothing more.
  ASSERT_FALSE(rx.Recv(&h, &b));
  EXPECT_EQ(h.stream_id, 5u);
  EXPECT_EQ(b.view(), "x");
}

TEST(Channel, SizeLimit) {
  Pair p;
  Channel tx(p.a.get()), rx(p.b.get());
  std::string max(kMaxMessageSize, 'a');
  std::string over(kMaxMessageSize + 1, 'b');
  // Refused before any byte is written, so the frames sent below still start on a clean boundary.
  auto r = tx.Send(7, kMessageTypeData, 0, over);
  ASSERT_FALSE(r);
  const errgrpc::Status* st = errgrpc::FromError(r.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, errgrpc::kResourceExhausted);
  EXPECT_EQ(st->message, "message length 4194305 exceed maximum message size of 4194304");
  EXPECT_EQ(r.error().Text(),
            "rpc error: code = ResourceExhausted desc = message length 4194305 exceed maximum message size of 4194304");
  const OversizedMessage* om = faultset::As<OversizedMessage>(r.error());
  ASSERT_NE(om, nullptr);
  EXPECT_EQ(om->rejected_length, kMaxMessageSize + 1);

  // Frames this large can fill the socket buffer and block the writer, so sending needs its own
  // thread while this one reads.
  std::thread writer([&] {
    ASSERT_TRUE(tx.Send(9, kMessageTypeData, 0, max));
    // A raw oversized frame, then a small one: the reader skips the first.
    char hdr[10] = {0, 0x40, 0, 1, 0, 0, 0, 11, 3, 0};
    // The length bytes 0, 0x40, 0, 1 are 0x00400001 = 4194305, one past the limit.
    std::string frame(hdr, 10);
    frame += over;
    ASSERT_EQ(::write(p.a->Fd(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(tx.Send(13, kMessageTypeData, 0, "ok"));
  });
  MessageHeader h;
  Buffer b;
  ASSERT_FALSE(rx.Recv(&h, &b));
  EXPECT_EQ(b.size(), kMaxMessageSize);
  Error e = rx.Recv(&h, &b);
  ASSERT_TRUE(e);
  EXPECT_EQ(h.stream_id, 11u);
  // The status must sit on the error itself: the client's ReadOne uses OwnStatus to tell a skipped
  // frame from a failed connection.
  EXPECT_EQ(errgrpc::OwnStatus(e)->code, errgrpc::kResourceExhausted);
  ASSERT_FALSE(rx.Recv(&h, &b));
  EXPECT_EQ(h.stream_id, 13u);
  EXPECT_EQ(b.view(), "ok");
  writer.join();
}

TEST(Channel, EndOfFile) {
  Pair p;
  Channel rx(p.b.get());
  MessageHeader h;
  Buffer b;
  // Two of the ten header bytes arrive before the close, so ReadFull stops with got == 2 and
  // reports a partial read.
  ASSERT_EQ(::write(p.a->Fd(), "\0\0", 2), 2);
  p.a->Close();
  Error e = rx.Recv(&h, &b);
  EXPECT_TRUE(faultset::Is(e, ErrUnexpectedEOF()));
  Pair q;
  Channel rx2(q.b.get());
  // Nothing was sent, so the first read returns 0 between frames, which is a plain ErrEOF.
  q.a->Close();
  EXPECT_TRUE(faultset::Is(rx2.Recv(&h, &b), ErrEOF()));
  EXPECT_TRUE(faultset::Is(FilterCloseErr(ErrEOF()), ErrClosed()));
}

}  // namespace
}  // namespace hullbay::ferrow
