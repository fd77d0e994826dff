#include "core/transfer/streaming/streaming.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/sync/queue.h"
#include "types/transfer/streaming.pb.h"

namespace hullbay::transferstreaming {
namespace {

namespace tt = types::transfer;

// One direction of an in-memory stream pair.
struct Pipe {
  sync::Queue<anykind::Any> q;
  std::mutex mu;
  std::vector<anykind::Any> sent;  // guarded by mu: everything ever sent
};

// An end of an in-memory stream pair: Close ends its sending side; the
// peer's Recv then sees the end of stream. Cancel ends the pair as a
// cancelled call would.
class MemStream : public streaming::Stream {
 public:
  MemStream(std::shared_ptr<Pipe> out, std::shared_ptr<Pipe> in) : out_(std::move(out)), in_(std::move(in)) {}
  Result<void> Send(const anykind::Any& a) override {
    {
      std::lock_guard l(out_->mu);
      out_->sent.push_back(a);
    }
    if (auto r = out_->q.Push(a); !r) return Fail(streaming::ErrEOF());
    return Ok();
  }
  Result<anykind::Any> Recv() override {
    auto r = in_->q.Pop();
    if (!r) {
      if (cancelled_) return Fail(faultset::ErrCanceled());
      return Fail(streaming::ErrEOF());
    }
    return *r;
  }
  Result<void> Close() override {
    out_->q.Close();
    return Ok();
  }
  void CancelRecv() {
    cancelled_ = true;
    in_->q.Close();
  }

 private:
  std::shared_ptr<Pipe> out_, in_;
  std::atomic<bool> cancelled_{false};
};

struct Pair {
  std::shared_ptr<Pipe> ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
  std::shared_ptr<MemStream> a = std::make_shared<MemStream>(ab, ba);
  std::shared_ptr<MemStream> b = std::make_shared<MemStream>(ba, ab);
};

anykind::Any window(int32_t n) {
  tt::WindowUpdate u;
  u.set_update(n);
  return anykind::MarshalAny(u).value();
}

std::vector<size_t> dataSizes(Pipe& p) {
  std::lock_guard l(p.mu);
  std::vector<size_t> out;
  for (const auto& a : p.sent) {
    tt::Data d;
    if (a.type_url == "hullbay.types.transfer.Data" && d.ParseFromString(a.value)) out.push_back(d.data().size());
  }
  return out;
}

TEST(ByteStreams, SendAndReceiveCarryEveryByte) {
  for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(300001)}) {
    Pair p;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    ioutil::StringReader src(data);
    auto tasks = std::make_shared<Tasks>();
    Context ctx = WithTasks(Context(), tasks);
    SendStream(ctx, src, p.a);
    auto r = ReceiveStream(ctx, p.b);
    auto got = ioutil::ReadAll(*r);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, data) << size;
    tasks->Wait();
    auto sizes = dataSizes(*p.ab);
    for (size_t s : sizes) EXPECT_LE(s, kDataChunkLimit);
    if (size == 65536) {
      EXPECT_GE(sizes.size(), 2u);
    }
    if (size == 0) {
      EXPECT_TRUE(sizes.empty());
    }
  }
}

// A peer that grants one window and nothing more gets exactly that much.
TEST(ByteStreams, SenderStaysWithinItsWindow) {
  Pair p;
  std::string data(200000, 'x');
  ioutil::StringReader src(data);
  auto [ctx, cancel] = Context().WithCancel();
  auto tasks = std::make_shared<Tasks>();
  SendStream(WithTasks(ctx, tasks), src, p.a);
  ASSERT_TRUE(p.b->Send(window(65536)));
  size_t got = 0;
  while (got < 65536) {
    auto a = p.b->Recv();
    ASSERT_TRUE(a.has_value());
    tt::Data d;
    ASSERT_TRUE(d.ParseFromString(a->value));
    got += d.data().size();
  }
  EXPECT_EQ(got, 65536u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.ab->q.Size(), 0u) << "nothing beyond the window";
  cancel();
  (void)p.b->Close();
  tasks->Wait();
}

// A Write of 100000 bytes with a window of 65536 sends two chunks of 32768,
// waits for the next update, then sends the rest.
TEST(ByteStreams, WriterWaitsForWindow) {
  Pair p;
  auto w = WriteByteStream(Context(), p.a);
  ASSERT_TRUE(p.b->Send(window(65536)));
  std::string data(100000, 'y');
  ioutil::IoResult res;
  std::thread t([&] { res = w->Write(std::span<const char>(data.data(), data.size())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dataSizes(*p.ab), (std::vector<size_t>{32768, 32768}));
  ASSERT_TRUE(p.b->Send(window(65536)));
  t.join();
  EXPECT_EQ(res.n, data.size());
  EXPECT_FALSE(res.err);
  EXPECT_EQ(dataSizes(*p.ab), (std::vector<size_t>{32768, 32768, 32768, 1696}));
}

// The receiver gone while a Write waits for window: the short write.
TEST(ByteStreams, WriterStopsWhenTheReceiverGoes) {
  Pair p;
  auto w = WriteByteStream(Context(), p.a);
  ASSERT_TRUE(p.b->Send(window(100)));
  ASSERT_TRUE(p.b->Close());
  std::string data(1000, 'z');
  auto res = w->Write(std::span<const char>(data.data(), data.size()));
  EXPECT_EQ(res.n, 100u);
  EXPECT_TRUE(faultset::Is(res.err, ioutil::ErrShortWrite()));
}

// A sender's error reaches the reader as an error, not as the end of data.
class failingReader : public ioutil::Reader {
 public:
  ioutil::IoResult Read(std::span<char> buf) override {
    if (n_ >= 3) return {0, faultset::Wrap(faultset::ErrPermissionDenied(), "disk went away")};
    ++n_;
    buf[0] = 'a';
    return {1, Error()};
  }

 private:
  int n_ = 0;
};

TEST(ByteStreams, SenderErrorFailsTheReader) {
  Pair p;
  failingReader src;
  auto tasks = std::make_shared<Tasks>();
  Context ctx = WithTasks(Context(), tasks);
  SendStream(ctx, src, p.a);
  auto r = ReceiveStream(ctx, p.b);
  auto got = ioutil::ReadAll(*r);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(faultset::IsPermissionDenied(got.error())) << got.error().Text();
  EXPECT_NE(got.error().Text().find("disk went away"), std::string::npos);
  tasks->Wait();
}

TEST(ByteStreams, WriterCloseWithErrorFailsTheReader) {
  Pair p;
  auto r = ReceiveStream(Context(), p.b);
  auto w = WriteByteStream(Context(), p.a);
  std::string data(10, 'q');
  EXPECT_FALSE(w->Write(std::span<const char>(data.data(), data.size())).err);
  ASSERT_TRUE(w->CloseWithError(faultset::Wrap(faultset::ErrNotFound(), "image went away")));
  std::string buf(10, '\0');
  EXPECT_EQ(ioutil::ReadFull(*r, std::span<char>(buf.data(), buf.size())).n, 10u);
  auto rest = ioutil::ReadAll(*r);
  ASSERT_FALSE(rest.has_value());
  EXPECT_TRUE(faultset::IsNotFound(rest.error())) << rest.error().Text();
}

// A cancelled stream while the receiver's own context lives: not a normal
// end of data.
TEST(ByteStreams, CancelledStreamIsNoEndOfData) {
  Pair p;
  auto r = ReceiveStream(Context(), p.b);
  p.b->CancelRecv();
  auto got = ioutil::ReadAll(*r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "stream ended before end of data");
}

TEST(ByteStreams, UnexpectedMessagesAreSkipped) {
  Pair p;
  auto r = ReceiveStream(Context(), p.b);
  ASSERT_TRUE(p.a->Send(window(5)));  // a window update sent to a receiver
  tt::Data d;
  d.set_data("abc");
  ASSERT_TRUE(p.a->Send(anykind::MarshalAny(d).value()));
  ASSERT_TRUE(p.a->Close());
  auto got = ioutil::ReadAll(*r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "abc");

  // A Data message sent to a sender.
  Pair q;
  ioutil::StringReader src("xyz");
  auto tasks = std::make_shared<Tasks>();
  SendStream(WithTasks(Context(), tasks), src, q.a);
  ASSERT_TRUE(q.b->Send(anykind::MarshalAny(d).value()));
  auto rq = ReceiveStream(Context(), q.b);
  auto sent = ioutil::ReadAll(*rq);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(*sent, "xyz");
  tasks->Wait();
}

// A reader that takes nothing holds the sender once the receiver's buffer
// and the windows it granted are full; closing the reader ends both sides.
TEST(ByteStreams, ReaderThatTakesNothingHoldsTheSender) {
  Pair p;
  std::string data(8 << 20, 'r');
  ioutil::StringReader src(data);
  auto tasks = std::make_shared<Tasks>();
  Context ctx = WithTasks(Context(), tasks);
  SendStream(ctx, src, p.a);
  auto r = ReceiveStream(ctx, p.b);
  std::string first(1, '\0');
  ASSERT_EQ(r->Read(std::span<char>(first.data(), 1)).n, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t sent = 0;
  for (size_t n : dataSizes(*p.ab)) sent += n;
  // The reader's payload, the buffer, the one being handed over, and the windows.
  EXPECT_LE(sent, (kReceiveBufferChunks + 2) * kDataChunkLimit + 2 * kWindowGrant);
  ASSERT_TRUE(r->Close());
  tasks->Wait();
}

// A daemon-side stream: closing it also ends a receive that waits on it
// (the call is cancelled), as the streaming service's streams do.
class CallStream : public MemStream {
 public:
  using MemStream::MemStream;
  Result<void> Close() override {
    ++closes;
    CancelRecv();
    return MemStream::Close();
  }
  std::atomic<int> closes{0};
};

// The end of the context ends every wait on a stream whose peer does
// nothing: a reader waiting for data, a writer waiting for window; both
// close the stream, which ends the receive they left waiting.
TEST(ByteStreams, TheContextEndsWaitsOnAStillPeer) {
  struct Case {
    std::string name;
    bool reader;
  } cases[] = {{"a reader waiting for data", true}, {"a writer waiting for window", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
    auto s = std::make_shared<CallStream>(ab, ba);
    auto tasks = std::make_shared<Tasks>();
    auto [ctx, cancel] = WithTasks(Context(), tasks).WithTimeout(std::chrono::milliseconds(200));
    Error err;
    if (c.reader) {
      auto r = ReceiveStream(ctx, s);
      auto got = ioutil::ReadAll(*r);
      ASSERT_FALSE(got.has_value());
      err = got.error();
    } else {
      auto w = WriteByteStream(ctx, s);
      std::string data(1000, 'w');
      auto res = w->Write(std::span<const char>(data.data(), data.size()));
      EXPECT_EQ(res.n, 0u);
      err = res.err;
    }
    EXPECT_TRUE(faultset::IsDeadlineExceeded(err) || faultset::Is(err, ioutil::ErrShortWrite())) << err.Text();
    tasks->Wait();  // the receiving task has ended
    EXPECT_GE(s->closes, 1);
    cancel();
  }
}

// Past the read deadline a reader fails instead of waiting; what came
// before is read first.
TEST(ByteStreams, ReadDeadline) {
  Pair p;
  auto r = ReceiveStream(Context(), p.b);
  tt::Data d;
  d.set_data("tail");
  ASSERT_TRUE(p.a->Send(anykind::MarshalAny(d).value()));
  std::string buf(4, '\0');
  ASSERT_EQ(ioutil::ReadFull(*r, std::span<char>(buf.data(), buf.size())).n, 4u);
  EXPECT_EQ(buf, "tail");
  r->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  auto rest = r->Read(std::span<char>(buf.data(), buf.size()));
  EXPECT_EQ(rest.n, 0u);
  EXPECT_TRUE(faultset::IsDeadlineExceeded(rest.err)) << rest.err.Text();
  ASSERT_TRUE(p.a->Close());
}

TEST(ByteStreams, GenerateID) {
  std::string id = GenerateID("export");
  ASSERT_EQ(id.rfind("export-", 0), 0u) << id;
  size_t dash = id.find('-', 7);
  ASSERT_NE(dash, std::string::npos) << id;
  std::string nanos = id.substr(7, dash - 7), rnd = id.substr(dash + 1);
  EXPECT_FALSE(nanos.empty());
  EXPECT_LE(nanos.size(), 9u);
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_EQ(rnd.size(), 4u) << id;
  EXPECT_EQ(rnd.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << id;
  EXPECT_NE(GenerateID("export"), GenerateID("export"));
}

}  // namespace
}  // namespace hullbay::transferstreaming
