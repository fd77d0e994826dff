// Client and server of ferrow against each other over a real unix socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/ferrow.h"
#include "ferrow/request.pb.h"
#include "log/log.h"

namespace hullbay::ferrow {
namespace {

using KV = ::ferrow::KeyValue;
using namespace std::chrono_literals;

constexpr const char* kSvc = "hullbay.test.Echo";

// Waits, at most 10 s, until pred() holds; false when it never did, so
// that a regression fails with what was awaited instead of hanging.
template <typename Pred>
bool Eventually(Pred pred) {
  // The predicate is tried before the clock is looked at, so a condition that already holds costs
  // no sleep. The steady clock keeps the bound right when the wall time is changed. The predicate
  // may run thousands of times, so it should be cheap and have no side effects.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A context that ends after 10 s, the bound of the tests' waits.
std::pair<Context, context::CancelFunc> Bounded() { return Context().WithTimeout(10s); }

// The handlers mostly use the key as a tag: empty for a streamed part, "final" or "joined" for a
// closing answer.
MessagePtr Reply(std::string key, std::string value) {
  auto kv = std::make_unique<KV>();
  kv->set_key(std::move(key));
  kv->set_value(std::move(value));
  return kv;
}

// Runs one server and one client over a socket in a fresh directory. A test calls Start() itself,
// after setting serve_ctx_ if it needs its own. The handlers registered there run on other threads
// than the test and report through members: atomics count the calls that have begun, and the
// handlers touch held_err_ and kept_ under held_mu_.
class FerrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ferrow-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/s.sock";
  }
  // The order matters: closing the server makes Serve return, and only then can the join end. The
  // directory goes last, once nothing uses the socket in it. A test may have closed the server or
  // joined serve_ itself, so the result of Close is dropped and joinable() is asked first.
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) (void)server_->Close();
    if (serve_.joinable()) serve_.join();
    std::filesystem::remove_all(dir_);
  }

  void Start(std::vector<ServerOpt> opts = {}) {
    server_ = *Server::New(std::move(opts));
    ServiceDesc d;
    d.methods["Echo"] = [](const Context& ctx, const Unmarshaler& um) -> Result<MessagePtr> {
      KV req;
      HB_CHECK(um(&req));
      // The key of the answer shows what reached the handler's context: "default|deadline" when a
      // namespace and a deadline both travelled, "|none" when neither did.
      std::string ns = GetMetadataValue(ctx, "hullbay-namespace-ferrow").value_or("");
      auto rem = ctx.Remaining();
      return Reply(ns + "|" + (rem ? "deadline" : "none"), req.value());
    };
    d.methods["Sleep"] = [this](const Context& ctx, const Unmarshaler& um) -> Result<MessagePtr> {
      KV req;
      HB_CHECK(um(&req));
      // Counted after the request is parsed and before the wait, so a test that sees the count
      // rise knows the call is in flight on the server.
      sleeping_.fetch_add(1);
      ctx.WaitFor(std::chrono::milliseconds(std::stoi(req.value())));
      // If the context ended during the wait, its error becomes the answer; "slept" goes out only
      // while the context is still live.
      if (Error e = ctx.Err()) return Fail(e);
      return Reply("slept", "");
    };
    // Waits until its context ends, and tells how.
    d.methods["Hold"] = [this](const Context& ctx, const Unmarshaler&) -> Result<MessagePtr> {
      // holding_ counts the handlers that have begun, held_err_ those that are done waiting. The
      // minute is far longer than the tests need, so "still live" in held_err_ means that the
      // context was not ended in time.
      holding_.fetch_add(1);
      ctx.WaitFor(60s);
      std::lock_guard l(held_mu_);
      held_err_.push_back(ctx.Err() ? ctx.Err().Text() : "still live");
      return Reply("held", "");
    };
    d.methods["Fail"] = [](const Context&, const Unmarshaler& um) -> Result<MessagePtr> {
      // The request gives a faultset::Kind by number. Its sentinel is wrapped with a text and
      // converted by the handler itself, so the server is handed a ready status error.
      KV req;
      HB_CHECK(um(&req));
      return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::SentinelOf(static_cast<faultset::Kind>(
                                                     std::stoi(req.value()))),
                                                 "handler failed")));
    };
    d.methods["Raw"] = [](const Context&, const Unmarshaler&) -> Result<MessagePtr> {
      // Returned as it is, without ToGRPC, so that the server has to choose the status code from
      // the errno.
      return Fail(Error::PathError("open", "/nope", ENOENT));
    };
    // Tells whether its context is live, and keeps it when asked to.
    d.methods["Live"] = [this](const Context& ctx, const Unmarshaler& um) -> Result<MessagePtr> {
      KV req;
      HB_CHECK(um(&req));
      if (req.value() == "keep") {
        std::lock_guard l(held_mu_);
        // The copy outlives the handler, which lets the test check later that the context ended
        // with its call.
        kept_.push_back(ctx);
      }
      std::string ns = GetMetadataValue(ctx, "hullbay-namespace-ferrow").value_or("");
      return Reply(ns, ctx.Err() ? "done" : "live");
    };
    // Succeeds but has no message, which the server must turn into an error for a unary call.
    d.methods["Nil"] = [](const Context&, const Unmarshaler&) -> Result<MessagePtr> { return MessagePtr(); };
    d.methods["Big"] = [](const Context&, const Unmarshaler& um) -> Result<MessagePtr> {
      KV req;
      HB_CHECK(um(&req));
      return Reply("", std::string(std::stoul(req.value()), 'x'));
    };
    // Server streams: one reply per character of the request, then a final.
    d.streams["Split"] = Stream{[](const Context&, StreamServer& ss) -> Result<MessagePtr> {
                                  KV req;
                                  HB_CHECK(ss.RecvMsg(&req));
                                  for (char c : req.value()) HB_CHECK(ss.SendMsg(Reply("", std::string(1, c)).get()));
                                  return Reply("final", "");
                                },
                                false, true};
    // The two flags after a handler tell whether the client and the server may send several
    // messages: false, true here, true, false for Join and true, true for Chat. Returning an empty
    // MessagePtr ends the stream without a final message, unlike Split above.
    d.streams["SplitNoFinal"] = Stream{[](const Context&, StreamServer& ss) -> Result<MessagePtr> {
                                         KV req;
                                         HB_CHECK(ss.RecvMsg(&req));
                                         for (char c : req.value())
                                           HB_CHECK(ss.SendMsg(Reply("", std::string(1, c)).get()));
                                         return MessagePtr();
                                       },
                                       false, true};
    // Tells the stream's metadata and whether it has a deadline, then the
    // messages it receives.
    d.streams["Context"] = Stream{[](const Context& ctx, StreamServer& ss) -> Result<MessagePtr> {
                                    std::string ns = GetMetadataValue(ctx, "hullbay-namespace-ferrow").value_or("");
                                    // Sent before anything is received, so a client can check the
                                    // context without sending first. After that the stream is a
                                    // plain echo.
                                    HB_CHECK(ss.SendMsg(Reply(ns, ctx.Remaining() ? "deadline" : "none").get()));
                                    while (true) {
                                      KV m;
                                      auto r = ss.RecvMsg(&m);
                                      // End-of-file is the normal end, reached when the client
                                      // calls CloseSend. Another error is handed on as the failure
                                      // of the stream.
                                      if (!r && faultset::Is(r.error(), ErrEOF())) return MessagePtr();
                                      if (!r) return Fail(r.error());
                                      HB_CHECK(ss.SendMsg(&m));
                                    }
                                  },
                                  true, true};
    // Client streams: concatenates, answers once.
    d.streams["Join"] = Stream{[](const Context&, StreamServer& ss) -> Result<MessagePtr> {
                                 std::string all;
                                 while (true) {
                                   KV m;
                                   auto r = ss.RecvMsg(&m);
                                   if (!r) {
                                     if (faultset::Is(r.error(), ErrEOF())) break;
                                     return Fail(r.error());
                                   }
                                   all += m.value();
                                 }
                                 // Nothing is sent before the client has closed its side; the one
                                 // answer then carries the parts in the order they came.
                                 return Reply("joined", all);
                               },
                               true, false};
    // Both ways: echoes each message upper-cased.
    d.streams["Chat"] = Stream{[](const Context&, StreamServer& ss) -> Result<MessagePtr> {
                                 while (true) {
                                   KV m;
                                   auto r = ss.RecvMsg(&m);
                                   if (!r) {
                                     if (faultset::Is(r.error(), ErrEOF())) return MessagePtr();
                                     return Fail(r.error());
                                   }
                                   std::string v = m.value();
                                   for (char& c : v) c = static_cast<char>(std::toupper(c));
                                   HB_CHECK(ss.SendMsg(Reply("", v).get()));
                                 }
                               },
                               true, true};
    // Client streams that the handler never reads.
    d.streams["Ignore"] = Stream{[](const Context& ctx, StreamServer&) -> Result<MessagePtr> {
                                   // Keeps the stream open for up to five seconds without
                                   // receiving, so that the client's messages pile up in its
                                   // queue. The wait also ends with the context, so closing the
                                   // connection need not sit it out.
                                   ctx.WaitFor(std::chrono::seconds(5));
                                   return MessagePtr();
                                 },
                                 true, false};
    // Server streams one message of the asked size.
    d.streams["SendBig"] = Stream{[](const Context&, StreamServer& ss) -> Result<MessagePtr> {
                                    KV req;
                                    HB_CHECK(ss.RecvMsg(&req));
                                    auto big = Reply("", std::string(std::stoul(req.value()), 'x'));
                                    auto r = ss.SendMsg(big.get());
                                    // A failed send does not end the stream: the handler can still
                                    // give its final answer, here with the text of the error for
                                    // the test to read.
                                    if (!r) return Reply("send failed", r.error().Text());
                                    return Reply("sent", "");
                                  },
                                  false, true};
    // The handlers are registered before the serving thread starts, and the socket is listening
    // before the client dials. A connect that comes before Serve reaches Accept therefore waits in
    // the backlog instead of being refused.
    server_->RegisterService(kSvc, std::move(d));
    auto l = ListenUnix(path_);
    ASSERT_TRUE(l) << l.error().Text();
    // The listener is moved into the thread and from there into Serve; the lambda has to be
    // mutable for the second move.
    serve_ = std::thread([this, l = std::move(*l)]() mutable { serve_result_ = server_->Serve(serve_ctx_, std::move(l)); });
    client_ = Client::New(*DialUnix(path_));
  }

  // Makes one unary call with the fixture's client. A failure comes back as the error, so tests
  // can look at it, and resp is returned only after success.
  Result<KV> Call(const Context& ctx, std::string method, std::string value) {
    KV req, resp;
    req.set_value(std::move(value));
    HB_CHECK(client_->Call(ctx, kSvc, method, &req, &resp));
    return resp;
  }

  // `n` Echo calls at once; each gets its own value back.
  void ExpectConcurrentEchoes(int n) {
    // The asserts below leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well. When it leaves early, the futures from std::async wait for their tasks as they
    // are destroyed, so no call outlives the fixture.
    std::vector<std::future<Result<KV>>> fs;
    for (int i = 0; i < n; ++i) {
      fs.push_back(std::async(std::launch::async, [this, i] { return Call(Context(), "Echo", std::to_string(i)); }));
    }
    for (int i = 0; i < n; ++i) {
      auto r = fs[i].get();
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->value(), std::to_string(i));
    }
  }

  std::string dir_, path_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Client> client_;
  std::thread serve_;
  // Written by the serving thread, so it may be read only after serve_ has been joined.
  Result<void> serve_result_;
  std::atomic<int> sleeping_{0};
  // Read by the serving thread, so a test that wants its own context sets it before Start().
  Context serve_ctx_;
  std::atomic<int> holding_{0};
  std::mutex held_mu_;
  std::vector<std::string> held_err_;
  std::vector<Context> kept_;
};

// Call 17 must get "17" back, so an answer handed to the wrong caller shows up as a wrong value.
TEST_F(FerrowTest, ConcurrentUnaryCallsGetTheirOwnAnswers) {
  Start();
  ASSERT_NO_FATAL_FAILURE(ExpectConcurrentEchoes(64));
}

// Nine tasks load one connection: three make plain calls, three make calls with a deadline and
// three hold chats. Together that is 1200 calls and 450 echoed chat messages.
TEST_F(FerrowTest, MixedCallsAndStreamsShareTheConnection) {
  Start();
  std::vector<std::future<std::string>> fs;
  for (int t = 0; t < 6; ++t) {
    // The tasks report by string, empty for success, because gtest's ASSERT macros need a function
    // that returns void.
    fs.push_back(std::async(std::launch::async, [this, t]() -> std::string {
      for (int i = 0; i < 200; ++i) {
        // Task and round make the value unique: task 3 in round 7 sends "3007". The 200 rounds
        // stay below the step of 1000, so no two tasks share a value.
        auto v = std::to_string(t * 1000 + i);
        auto r = (t % 2) ? Call(Context(), "Echo", v) : [&]() -> Result<KV> {
          // The context must last until the call has returned and is cancelled right after; the
          // scope of this lambda gives both.
          auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(10));
          context::ScopedCancel sc(cancel);
          return Call(ctx, "Echo", v);
        }();
        if (!r) return r.error().Text();
        if (r->value() != v) return "wrong answer";
      }
      return "";
    }));
  }
  for (int t = 0; t < 3; ++t) {
    fs.push_back(std::async(std::launch::async, [this]() -> std::string {
      for (int i = 0; i < 30; ++i) {
        auto chat = client_->NewStream(Context(), {true, true}, kSvc, "Chat", nullptr);
        if (!chat) return chat.error().Text();
        for (int k = 0; k < 5; ++k) {
          KV m, back;
          m.set_value("abc");
          if (!(*chat)->SendMsg(&m)) return "send";
          auto r = (*chat)->RecvMsg(&back);
          if (!r) return r.error().Text();
          if (back.value() != "ABC") return "wrong chat";
        }
        // After CloseSend the handler reads end-of-file and returns without a message, so the next
        // receive has to report the end.
        if (!(*chat)->CloseSend()) return "close";
        KV end;
        if (!faultset::Is((*chat)->RecvMsg(&end).error(), ErrEOF())) return "no end";
      }
      return "";
    }));
  }
  for (auto& f : fs) EXPECT_EQ(f.get(), "");
}

// A call that begins alone reads its own answer and holds the reading
// until it comes: calls and a stream that begin meanwhile get their frames
// from it, and once it ends (here by its context) the connection goes on
// with lone calls and concurrent ones alike.
TEST_F(FerrowTest, CallsBegunDuringALoneCallGetTheirFramesFromItsReader) {
  Start();
  ASSERT_TRUE(Call(Context(), "Echo", "warm"));
  auto [hold_ctx, cancel] = Context().WithCancel();
  // The lambda holds its own copy of the context, and the cancel() further down still ends the
  // call, since copies share one cancellation.
  auto lone = std::async(std::launch::async, [&, ctx = hold_ctx] { return Call(ctx, "Hold", ""); });
  // Once the handler has counted itself, the lone call is in flight. Without this wait the calls
  // below could begin first, and the case this test is about would not arise.
  ASSERT_TRUE(Eventually([&] { return holding_.load() > 0; })) << "waiting for holding_.load() > 0";
  ASSERT_NO_FATAL_FAILURE(ExpectConcurrentEchoes(8));
  KV req;
  req.set_value("abc");
  auto st = client_->NewStream(Context(), StreamDesc{false, true}, kSvc, "Split", &req);
  ASSERT_TRUE(st) << st.error().Text();
  std::string got;
  while (true) {
    KV m;
    auto r = (*st)->RecvMsg(&m);
    ASSERT_TRUE(r) << r.error().Text();
    if (m.key() == "final") break;
    got += m.value();
  }
  EXPECT_EQ(got, "abc");
  // The held call is still in flight all along.
  EXPECT_EQ(lone.wait_for(0s), std::future_status::timeout);
  cancel();
  auto held = lone.get();
  ASSERT_FALSE(held);
  EXPECT_TRUE(faultset::Is(held.error(), faultset::ErrCanceled())) << held.error().Text();
  // Each round makes a single call and then four at once, so the connection goes from one kind of
  // use to the other more than once.
  for (int round = 0; round < 2; ++round) {
    auto one = Call(Context(), "Echo", "alone");
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(one->value(), "alone");
    ASSERT_NO_FATAL_FAILURE(ExpectConcurrentEchoes(4));
  }
}

TEST_F(FerrowTest, ALongCallDoesNotHoldUpTheOthers) {
  Start();
  auto slow = std::async(std::launch::async, [this] { return Call(Context(), "Sleep", "5000"); });
  ASSERT_TRUE(Eventually([&] { return sleeping_.load() > 0; })) << "waiting for sleeping_.load() > 0";
  // The reader that runs the long call hands the reading over; these are
  // answered while it still runs.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Call(Context(), "Echo", "quick"));
  // wait_for(0s) only asks whether the task is done. The check holds as long as the three quick
  // calls take less than the five seconds of the sleep.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(slow.get());
}

// While a lone call reads its own answer the client's receive thread waits
// untimed; once the call is over it must still take up the idle connection,
// see the server go and fail later calls, and a stream opened while a lone
// call reads must get its frames.
TEST_F(FerrowTest, TheReaderOfAnIdleConnectionComesBackAfterALongCall) {
  Start();
  auto slow = std::async(std::launch::async, [this] { return Call(Context(), "Sleep", "100"); });
  ASSERT_TRUE(Eventually([&] { return sleeping_.load() > 0; })) << "waiting for sleeping_.load() > 0";
  // Opened after the Sleep handler has begun, so that the stream starts while another call is
  // outstanding. The request is a temporary that lives only until this statement ends.
  auto split = client_->NewStream(Context(), {false, true}, kSvc, "Split", Reply("", "ab").get());
  ASSERT_TRUE(split) << split.error().Text();
  std::string got;
  while (true) {
    KV m;
    auto r = (*split)->RecvMsg(&m);
    if (!r) {
      EXPECT_TRUE(faultset::Is(r.error(), ErrEOF())) << r.error().Text();
      break;
    }
    // Parts are added as they come and a tagged message as "|" plus its key, so "a", "b" and the
    // final answer give "ab|final".
    got += m.key().empty() ? m.value() : "|" + m.key();
  }
  EXPECT_EQ(got, "ab|final");
  ASSERT_TRUE(slow.get());
  // Idle now, with nobody calling: the server goes away.
  ASSERT_TRUE(server_->Close());
  auto [ctx, cancel] = Context().WithTimeout(30s);
  context::ScopedCancel sc(cancel);
  // Waits until the client has noticed the lost connection with no call there to notice it. The
  // late call then meets a client that is already closed, which is why ErrClosed can be expected.
  ASSERT_TRUE(client_->UserOnCloseWait(ctx));
  auto r = Call(Context(), "Echo", "late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), ErrClosed())) << r.error().Text();
}

TEST_F(FerrowTest, MetadataAndDeadlineTravel) {
  Start();
  MD md;
  // The key is given in mixed case while the handler looks it up in lower case, so the test also
  // relies on keys being matched without regard to case.
  MDSet(md, "Hullbay-Namespace-Ferrow", {"default"});
  Context ctx = AttachMetadata(Context(), md);
  auto r = Call(ctx, "Echo", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key(), "default|none");
  // Derived from ctx, so it keeps the metadata and adds the deadline; the second answer must show
  // both.
  auto [dctx, cancel] = ctx.WithTimeout(10s);
  r = Call(dctx, "Echo", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key(), "default|deadline");
  cancel();
}

// Streams carry the metadata and the deadline as calls do.
TEST_F(FerrowTest, MetadataAndDeadlineTravelOnStreams) {
  Start();
  MD md;
  MDSet(md, "Hullbay-Namespace-Ferrow", {"default"});
  Context ctx = AttachMetadata(Context(), md);
  auto [dctx, cancel] = ctx.WithTimeout(10s);
  // The wanted text is the key and value of the first message joined by "|": with neither metadata
  // nor deadline that is "|none".
  struct Case {
    Context ctx;
    std::string want;
  } cases[] = {{Context(), "|none"}, {ctx, "default|none"}, {dctx, "default|deadline"}};
  for (const auto& c : cases) {
    auto s = client_->NewStream(c.ctx, {true, true}, kSvc, "Context", nullptr);
    ASSERT_TRUE(s) << s.error().Text();
    KV m;
    ASSERT_TRUE((*s)->RecvMsg(&m));
    EXPECT_EQ(m.key() + "|" + m.value(), c.want);
    // The handler echoes until it reads end-of-file, so the stream is closed here and its end
    // awaited before the next case opens one.
    ASSERT_TRUE((*s)->CloseSend());
    EXPECT_TRUE(faultset::Is((*s)->RecvMsg(&m).error(), ErrEOF()));
  }
  cancel();
}

// One call after another: each handler gets a live context of its own with
// its own metadata, and a context a handler kept stays done after its call,
// whatever the calls after it do.
TEST_F(FerrowTest, EveryCallHasAFreshContext) {
  Start();
  MD md;
  MDSet(md, "Hullbay-Namespace-Ferrow", {"default"});
  const Context with_md = AttachMetadata(Context(), md);
  struct Step {
    bool metadata;
    const char* value;
  };
  // Calls with and without metadata alternate, so something left over from one call would show in
  // the next. The contexts kept are those of steps 4 and 6, counted from 0: the first without
  // metadata, the second with it, as the checks on kept_ below expect.
  const std::vector<Step> steps = {{false, "x"},    {false, "x"}, {true, "x"},    {false, "x"},
                                   {false, "keep"}, {false, "x"}, {true, "keep"}, {true, "x"},
                                   {false, "x"}};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = Call(steps[i].metadata ? with_md : Context(), "Live", steps[i].value);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->key(), steps[i].metadata ? "default" : "");
    EXPECT_EQ(r->value(), "live");
  }
  std::lock_guard l(held_mu_);
  ASSERT_EQ(kept_.size(), 2u);
  // Each of these was live during its own call and must be cancelled now, although the connection
  // is still open. Its metadata stays readable after the end.
  for (const Context& c : kept_) EXPECT_TRUE(faultset::Is(c.Err(), faultset::ErrCanceled()));
  EXPECT_EQ(GetMetadataValue(kept_[0], "hullbay-namespace-ferrow").value_or(""), "");
  EXPECT_EQ(GetMetadataValue(kept_[1], "hullbay-namespace-ferrow").value_or(""), "default");
}

TEST_F(FerrowTest, DeadlineEndsTheCallOnBothSides) {
  Start();
  // The handler is asked to sleep for ten seconds, so the call depends on the 50 ms deadline to
  // end it early.
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  auto r = Call(ctx, "Sleep", "10000");
  ASSERT_FALSE(r);
  // Whichever side sees the deadline first: the client's own context, or the
  // server's (its context carries the same deadline, from timeout_nano).
  const errgrpc::Status* st = errgrpc::FromError(r.error());
  EXPECT_TRUE(faultset::Is(r.error(), faultset::ErrDeadlineExceeded()) ||
              (st && st->code == errgrpc::kDeadlineExceeded))
      << r.error().Text();
  cancel();
  // The connection still works afterwards.
  EXPECT_TRUE(Call(Context(), "Echo", "y"));
}

TEST_F(FerrowTest, ErrorsKeepTheirKind) {
  Start();
  // Walks the kinds by number, so it relies on the enumerators being consecutive between these
  // two. Each kind goes out through ToGRPC in the handler and comes back through ToNative here,
  // and must keep both its identity and its full text.
  for (int k = static_cast<int>(faultset::Kind::kInvalidArgument); k <= static_cast<int>(faultset::Kind::kCanceled);
       ++k) {
    auto kind = static_cast<faultset::Kind>(k);
    auto r = Call(Context(), "Fail", std::to_string(k));
    ASSERT_FALSE(r);
    Error native = errgrpc::ToNative(r.error());
    EXPECT_TRUE(faultset::IsKind(native, kind)) << native.Text();
    EXPECT_EQ(native.Text(), "handler failed: " + faultset::SentinelOf(kind).Text());
  }
}

TEST_F(FerrowTest, ServerSideConversions) {
  Start();
  // One row for each conversion left to the server: an errno to a code, an answer without a
  // message, an unknown method and an unknown service.
  struct Case {
    std::string service, method;
    int32_t code;
    std::string message;
  } cases[] = {
      {kSvc, "Raw", errgrpc::kNotFound, "open /nope: no such file or directory"},
      {kSvc, "Nil", errgrpc::kUnknown, "ferrow: marshal called with nil"},
      {kSvc, "Nope", errgrpc::kUnimplemented, "method Nope"},
      {"no.Such", "X", errgrpc::kUnimplemented, "service no.Such"},
  };
  for (const auto& c : cases) {
    KV req, resp;
    auto r = client_->Call(Context(), c.service, c.method, &req, &resp);
    ASSERT_FALSE(r);
    const errgrpc::Status* st = errgrpc::FromError(r.error());
    ASSERT_NE(st, nullptr) << r.error().Text();
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->message, c.message);
  }
}

TEST_F(FerrowTest, OversizedAnswerFailsOnlyThatCall) {
  Start();
  // A second call in flight on the same connection; its success below shows that refusing the big
  // answer did not take the connection down.
  auto slow = std::async(std::launch::async, [this] { return Call(Context(), "Sleep", "300"); });
  // 5 << 20 is 5242880 bytes, above the 4194304 that a message may have.
  auto r = Call(Context(), "Big", std::to_string(5 << 20));
  ASSERT_FALSE(r);
  const errgrpc::Status* st = errgrpc::FromError(r.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, errgrpc::kResourceExhausted);
  EXPECT_TRUE(slow.get());
  EXPECT_TRUE(Call(Context(), "Echo", "still here"));
  // Exactly at the limit still goes: the envelope takes a few bytes.
  auto ok = Call(Context(), "Big", std::to_string(kMaxMessageSize - 16));
  ASSERT_TRUE(ok) << ok.error().Text();
}

TEST_F(FerrowTest, ServerStreams) {
  Start();
  for (std::string method : {"Split", "SplitNoFinal"}) {
    KV req;
    req.set_value("abc");
    auto s = client_->NewStream(Context(), {false, true}, kSvc, method, &req);
    ASSERT_TRUE(s);
    std::string got;
    while (true) {
      KV m;
      auto r = (*s)->RecvMsg(&m);
      if (!r) {
        EXPECT_TRUE(faultset::Is(r.error(), ErrEOF())) << r.error().Text();
        break;
      }
      // The final answer is put in brackets to tell it from the parts, so Split yields
      // "abc[final]". SplitNoFinal returns no message, and nothing follows "abc".
      got += m.key().empty() ? m.value() : "[" + m.key() + "]";
    }
    EXPECT_EQ(got, method == "Split" ? "abc[final]" : "abc");
    KV m;
    // The end stays: asking again reports end-of-file again instead of blocking. Sending fails as
    // well, as this stream was opened without client streaming.
    EXPECT_TRUE(faultset::Is((*s)->RecvMsg(&m).error(), ErrEOF()));
    EXPECT_FALSE((*s)->SendMsg(&m));
  }
}

TEST_F(FerrowTest, ClientAndBothWayStreams) {
  Start();
  auto s = client_->NewStream(Context(), {true, false}, kSvc, "Join", nullptr);
  ASSERT_TRUE(s);
  for (std::string part : {"a", "b", "c"}) {
    KV m;
    m.set_value(part);
    ASSERT_TRUE((*s)->SendMsg(&m));
  }
  ASSERT_TRUE((*s)->CloseSend());
  // The first CloseSend ends the sending side; the second must say that it has ended already,
  // while the answer can still be received.
  EXPECT_TRUE(faultset::Is((*s)->CloseSend().error(), ErrStreamClosed()));
  KV out;
  ASSERT_TRUE((*s)->RecvMsg(&out));
  EXPECT_EQ(out.value(), "abc");

  auto chat = client_->NewStream(Context(), {true, true}, kSvc, "Chat", nullptr);
  ASSERT_TRUE(chat);
  for (std::string w : {"hi", "there"}) {
    KV m;
    m.set_value(w);
    ASSERT_TRUE((*chat)->SendMsg(&m));
    KV back;
    ASSERT_TRUE((*chat)->RecvMsg(&back));
    EXPECT_EQ(back.value(), w == "hi" ? "HI" : "THERE");
  }
  ASSERT_TRUE((*chat)->CloseSend());
  KV end;
  EXPECT_TRUE(faultset::Is((*chat)->RecvMsg(&end).error(), ErrEOF()));
}

TEST_F(FerrowTest, ShutdownWaitsForTheAnswerInFlight) {
  Start();
  auto call = std::async(std::launch::async, [this] { return Call(Context(), "Sleep", "300"); });
  ASSERT_TRUE(Eventually([&] { return sleeping_.load() > 0; })) << "waiting for sleeping_.load() > 0";
  // The call needs 300 ms and this shutdown gets 20, so it gives up with the deadline's error. It
  // must leave the call running: the second Shutdown, with its longer bound, waits for it, and the
  // caller still receives "slept".
  auto [sctx, cancel] = Context().WithTimeout(20ms);
  EXPECT_TRUE(faultset::Is(server_->Shutdown(sctx).error(), faultset::ErrDeadlineExceeded()));
  cancel();
  {
    auto [bctx, bcancel] = Bounded();
    context::ScopedCancel bsc(bcancel);
    ASSERT_TRUE(server_->Shutdown(bctx));
  }
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->key(), "slept");
  // Joined here instead of in TearDown, because the serving thread writes serve_result_ and the
  // next line reads it.
  serve_.join();
  EXPECT_TRUE(faultset::Is(serve_result_.error(), ErrServerClosed()));
  // The connection is gone: new calls fail as closed.
  auto after = Call(Context(), "Echo", "x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(faultset::Is(after.error(), ErrClosed())) << after.error().Text();
}

TEST_F(FerrowTest, ClientCloseFailsPendingCalls) {
  Start();
  std::atomic<bool> hook{false};
  // A second client with a hook of its own, beside the one from Start(). The hook refers to the
  // flag above, which is declared first so that it outlives the client.
  auto c = Client::New(*DialUnix(path_), {WithOnClose([&] { hook = true; })});
  auto pending = std::async(std::launch::async, [&] {
    KV req, resp;
    req.set_value("5000");
    return c->Call(Context(), kSvc, "Sleep", &req, &resp);
  });
  ASSERT_TRUE(Eventually([&] { return sleeping_.load() > 0; })) << "waiting for sleeping_.load() > 0";
  c->Close();
  c->Close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), ErrClosed()));
  {
    auto [bctx, bcancel] = Bounded();
    context::ScopedCancel bsc(bcancel);
    // The check of the flag below counts on the hook having run by the time this returns.
    ASSERT_TRUE(c->UserOnCloseWait(bctx));
  }
  EXPECT_TRUE(hook.load());
  KV req, resp;
  EXPECT_TRUE(faultset::Is(c->Call(Context(), kSvc, "Echo", &req, &resp).error(), ErrClosed()));
}

// A call's context ends with its connection, whichever way that ends, also
// for a call whose reading was handed over to a worker.
TEST_F(FerrowTest, CallsEndWithTheirConnection) {
  for (const char* way : {"client closes", "serving context cancelled"}) {
    SCOPED_TRACE(way);
    auto [sctx, scancel] = Context().WithCancel();
    context::ScopedCancel ssc(scancel);
    // Set before Start(), which launches the thread that reads it. The counter and the list are
    // emptied too, as both rounds use the same fixture object.
    serve_ctx_ = sctx;
    holding_ = 0;
    held_err_.clear();
    Start();
    auto c = Client::New(*DialUnix(path_));
    std::vector<std::future<Result<void>>> calls;
    for (int i = 0; i < 2; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        KV req, resp;
        return c->Call(Context(), kSvc, "Hold", &req, &resp);
      }));
      // Waits for each handler before the next call is made: at i = 0 for one, at i = 1 for two.
      // So the first call begins alone and the second joins while it is held.
      ASSERT_TRUE(Eventually([&] { return holding_.load() > i; })) << "waiting for holding_.load() > i";
    }
    if (std::string(way) == "client closes") {
      c->Close();
    } else {
      scancel();
    }
    // Polls for about 30 s, 3000 times 10 ms, until both handlers have recorded how they ended.
    // Running out of time is not fatal here; the comparison below then fails and shows what was
    // recorded.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard l(held_mu_);
        if (held_err_.size() == 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard l(held_mu_);
      EXPECT_EQ(held_err_, std::vector<std::string>(2, faultset::ErrCanceled().Text()));
    }
    c->Close();
    // The results do not matter here, only that both tasks have finished with c before it goes out
    // of scope.
    for (auto& f : calls) (void)f.get();
    // The fixture is taken down and set up by hand between the rounds. With the pointers reset,
    // the TearDown that gtest runs at the end does not touch the old client and server; it only
    // removes the directory made by the last SetUp.
    TearDown();
    client_.reset();
    server_.reset();
    SetUp();
  }
}

TEST_F(FerrowTest, SameUserHandshakeAcceptsUs) {
  Start({WithServerHandshaker(RequireSameUser())});
  EXPECT_TRUE(Call(Context(), "Echo", "me"));
}

TEST_F(FerrowTest, RefusingHandshakeClosesTheConnection) {
  // Asks for a uid one above our own, so the handshake must refuse this process. The caller sees
  // only a closed connection, not the reason.
  Start({WithServerHandshaker(UnixCredentialsHandshaker(UnixSocketRequireUidGid(static_cast<int>(::geteuid()) + 1, -1)))});
  auto r = Call(Context(), "Echo", "me");
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), ErrClosed())) << r.error().Text();
}

TEST_F(FerrowTest, StreamBufferFullIsAnsweredOnTheWire) {
  Start();
  auto s = client_->NewStream(Context(), {true, false}, kSvc, "Ignore", nullptr);
  ASSERT_TRUE(s);
  // All the sends are expected to succeed: the overflow is found on the server and comes back as
  // the answer to the stream. ErrStreamFull needs the queue to stay full for one second, which the
  // handler's five seconds without receiving allow.
  for (int i = 0; i < 66; ++i) {
    KV m;
    m.set_value("x");
    ASSERT_TRUE((*s)->SendMsg(&m));
  }
  KV out;
  auto r = (*s)->RecvMsg(&out);
  ASSERT_FALSE(r);
  const errgrpc::Status* st = errgrpc::FromError(r.error());
  ASSERT_NE(st, nullptr) << r.error().Text();
  EXPECT_EQ(st->code, errgrpc::kInvalidArgument);
  EXPECT_EQ(st->message, "data handling error: ferrow: stream buffer full");
  // The connection goes on.
  EXPECT_TRUE(Call(Context(), "Echo", "x"));
}

TEST_F(FerrowTest, OversizedStreamMessageFailsTheSend) {
  Start();
  KV req;
  // The size travels as text. The handler builds a message of 5242880 bytes, its SendMsg refuses
  // it, and the text of the refusal comes back in the final answer, which also shows that the
  // stream itself survived.
  req.set_value(std::to_string(5 << 20));
  auto s = client_->NewStream(Context(), {false, true}, kSvc, "SendBig", &req);
  ASSERT_TRUE(s);
  KV out;
  ASSERT_TRUE((*s)->RecvMsg(&out));
  EXPECT_EQ(out.key(), "send failed");
  EXPECT_NE(out.value().find("exceed maximum message size of 4194304"), std::string::npos);
}

TEST_F(FerrowTest, OversizedRequestIsNotSent) {
  Start();
  // The client is expected to give the same code as for an oversized answer. The small call
  // afterwards shows that no part of the big request was left on the connection.
  auto r = Call(Context(), "Echo", std::string(5 << 20, 'q'));
  ASSERT_FALSE(r);
  EXPECT_EQ(errgrpc::FromError(r.error())->code, errgrpc::kResourceExhausted);
  EXPECT_TRUE(Call(Context(), "Echo", "fine"));
}

TEST_F(FerrowTest, PassedDeadlineStillSendsTheRequest) {
  std::atomic<int> seen{0};
  std::atomic<bool> expired{false};
  // Runs around the handler and passes the call on to it. The flag is stored before the count is
  // raised, so a test that sees the count can read the flag.
  Start({WithUnaryServerInterceptor([&](const Context& ctx, const Unmarshaler& um, const UnaryServerInfo& info,
                                        const Method& m) -> Result<MessagePtr> {
    expired = faultset::Is(ctx.Err(), faultset::ErrDeadlineExceeded());
    seen.fetch_add(1);
    EXPECT_EQ(info.full_method, "/hullbay.test.Echo/Echo");
    return m(ctx, um);
  })});
  // The deadline lies one second in the past. The caller must get the deadline's error, and yet
  // the request has to reach the server.
  auto [ctx, cancel] = Context().WithDeadline(context::Clock::now() - std::chrono::seconds(1));
  auto r = Call(ctx, "Echo", "late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), faultset::ErrDeadlineExceeded()));
  cancel();
  // The server got it, with a deadline that had passed already.
  ASSERT_TRUE(Eventually([&] { return seen.load() > 0; })) << "waiting for seen.load() > 0";
  EXPECT_TRUE(expired.load());
}

// Collects what the process logger writes while it lives.
class CapturedLog {
 public:
  // Redirects the logger of the whole process, so captures must not overlap: the destructor points
  // it at standard error, not at the output set before.
  CapturedLog() : sink_(std::make_shared<log::StringSink>()) { log::StandardLogger().SetOutput(sink_); }
  ~CapturedLog() { log::StandardLogger().SetOutput(log::FdSink(STDERR_FILENO)); }
  size_t Count(const std::string& what) const {
    std::string all = sink_->Contents();
    size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }
  std::string Text() const { return sink_->Contents(); }

 private:
  std::shared_ptr<log::StringSink> sink_;
};

// The server end of a client's connection, driven frame by frame.
struct RawPeer {
  // A copy of conn's descriptor number for raw sends; conn owns the descriptor and closes it.
  int fd = -1;
  std::unique_ptr<FdConn> conn;
  // Works on conn through a plain pointer, so it is declared after conn and thus destroyed before
  // it.
  std::unique_ptr<Channel> ch;
  std::shared_ptr<Client> client;
  RawPeer() {
    int sv[2];
    // A connected pair needs neither path nor listener: the client gets sv[1], and the test plays
    // the server on sv[0].
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd = sv[0];
    conn = std::make_unique<FdConn>(sv[0]);
    ch = std::make_unique<Channel>(conn.get());
    client = Client::New(std::make_unique<FdConn>(sv[1]));
  }
  // Waits until the client has finished closing before the members go, and reports a failure if
  // that takes more than ten seconds.
  ~RawPeer() {
    client->Close();
    auto [ctx, cancel] = Context().WithTimeout(10s);
    EXPECT_TRUE(client->UserOnCloseWait(ctx));
    cancel();
  }
  // The next request's stream id.
  uint32_t NextRequest() {
    MessageHeader h;
    Buffer b;
    // Recv tests false on success, because what it gives back is an error; the Send in Answer
    // tests true on success.
    EXPECT_FALSE(ch->Recv(&h, &b));
    EXPECT_EQ(h.type, kMessageTypeRequest);
    return h.stream_id;
  }
  void Answer(uint32_t id, const std::string& value) {
    ::ferrow::Response resp;
    // The answer is packed twice: the KeyValue is serialized into the payload of the Response, and
    // the Response becomes the body of the frame.
    KV kv;
    kv.set_value(value);
    resp.set_payload(kv.SerializeAsString());
    EXPECT_TRUE(ch->Send(id, kMessageTypeResponse, 0, resp.SerializeAsString()));
  }
};

// Late answers for calls that ended are dropped quietly, however many; the
// connection goes on.
TEST(FerrowClientFrames, AnswersForEndedCallsAreDroppedQuietly) {
  // Declared before the peer, so it still captures while the peer's destructor closes the client.
  CapturedLog logged;
  RawPeer p;
  // Nothing answers this call, so its deadline ends it. The request stays unread in the socket
  // until NextRequest fetches it below.
  auto [ctx, cancel] = Context().WithTimeout(20ms);
  KV req, resp;
  auto late = p.client->Call(ctx, kSvc, "Echo", &req, &resp);
  cancel();
  ASSERT_TRUE(faultset::Is(late.error(), faultset::ErrDeadlineExceeded()));
  uint32_t ended = p.NextRequest();
  for (int i = 0; i < 2000; ++i) p.Answer(ended, "late");
  auto next = std::async(std::launch::async, [&] {
    KV rq, rs;
    auto r = p.client->Call(Context(), kSvc, "Echo", &rq, &rs);
    return r ? rs.value() : r.error().Text();
  });
  uint32_t id = p.NextRequest();
  // Ids grow and are not reused here, which is how the client can tell a late answer from the one
  // it is waiting for.
  EXPECT_GT(id, ended);
  p.Answer(id, "on time");
  EXPECT_EQ(next.get(), "on time");
  EXPECT_EQ(logged.Count("stream"), 0u) << logged.Text();
}

// A frame for a stream the client never opened ends the connection at once
// with one log line naming the stream; the call in flight fails.
TEST(FerrowClientFrames, AFrameForAStreamNeverOpenedClosesTheConnection) {
  struct Case {
    const char* name;
    bool zeros;      // 4 MiB of zero bytes (frames for stream 0), else one answer
    uint32_t ahead;  // for the answer: how far past the call's own id
  };
  // If the id of the call is 1, the bad ids are 0 for the zeros, 3 for the odd one and 2 for the
  // even one.
  for (const Case& c : {Case{"4 MiB of zeros", true, 0}, Case{"an odd id not used yet", false, 2},
                        Case{"an even id", false, 1}}) {
    SCOPED_TRACE(c.name);
    CapturedLog logged;
    RawPeer p;
    auto pending = std::async(std::launch::async, [&] {
      KV rq, rs;
      return p.client->Call(Context(), kSvc, "Echo", &rq, &rs);
    });
    uint32_t id = p.NextRequest();
    uint32_t bad = c.zeros ? 0 : id + c.ahead;
    std::thread writer;
    if (c.zeros) {
      // Written whole by another thread: the client stops reading early,
      // and the write then fails once it closed its end.
      writer = std::thread([fd = p.fd] {
        std::string zeros(4 << 20, '\0');
        size_t off = 0;
        while (off < zeros.size()) {
          ssize_t n = ::send(fd, zeros.data() + off, zeros.size() - off, MSG_NOSIGNAL);
          // A failed send is the expected end, once the client has closed its side. MSG_NOSIGNAL
          // keeps it from killing the test process.
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      });
    } else {
      p.Answer(bad, "unasked");
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    // The call in flight learns the reason, ErrProtocol, while a call made after the close, as at
    // the end of the loop, gets ErrClosed.
    EXPECT_TRUE(faultset::Is(r.error(), ErrProtocol())) << r.error().Text();
    auto [ctx, cancel] = Context().WithTimeout(10s);
    EXPECT_TRUE(p.client->UserOnCloseWait(ctx));
    cancel();
    // Joined only after the client has closed, because until then the writer may be blocked on a
    // full socket buffer. It uses the peer's descriptor, so it has to finish before p is
    // destroyed.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(logged.Count("never opened"), 1u) << logged.Text();
    EXPECT_EQ(logged.Count("stream=" + std::to_string(bad)), 1u) << logged.Text();
    KV rq, rs;
    EXPECT_TRUE(faultset::Is(p.client->Call(Context(), kSvc, "Echo", &rq, &rs).error(), ErrClosed()));
  }
}

// A listener that fails with temporary errors before handing out real
// connections.
class FlakyListener : public Listener {
 public:
  FlakyListener(std::unique_ptr<Listener> inner, int failures) : inner_(std::move(inner)), failures_(failures) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    // The count is tested and then lowered: with 2, the first two calls fail and the third reaches
    // the inner listener. EMFILE is among the errors that IsTemporary accepts.
    if (failures_-- > 0) return Fail(faultset::Wrap(Error::Errno(EMFILE), "accept"));
    return inner_->Accept();
  }
  void Shutdown() override { inner_->Shutdown(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;
  int failures_;
};

TEST(FerrowServer, TemporaryAcceptFailuresBackOffAndGoOn) {
  char tmpl[] = "/tmp/ferrow-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto srv = *Server::New();
  srv->Register(kSvc, {{"Echo", [](const Context&, const Unmarshaler& um) -> Result<MessagePtr> {
                          KV req;
                          HB_CHECK(um(&req));
                          return MessagePtr(new KV(req));
                        }}});
  auto inner = *ListenUnix(dir + "/s.sock");
  // Serve has to get past six failures before it accepts. Meanwhile the client's connection waits
  // in the backlog of the inner socket, so the call is late but not lost. Shutdown then ends Serve
  // with ErrServerClosed.
  std::thread serve([&, l = std::unique_ptr<Listener>(new FlakyListener(std::move(inner), 6))]() mutable {
    EXPECT_TRUE(faultset::Is(srv->Serve(Context(), std::move(l)).error(), ErrServerClosed()));
  });
  auto c = Client::New(*DialUnix(dir + "/s.sock"));
  KV req, resp;
  req.set_value("through");
  ASSERT_TRUE(c->Call(Context(), kSvc, "Echo", &req, &resp));
  EXPECT_EQ(resp.value(), "through");
  c->Close();
  {
    auto [bctx, bcancel] = Bounded();
    context::ScopedCancel bsc(bcancel);
    ASSERT_TRUE(srv->Shutdown(bctx));
  }
  serve.join();
  std::filesystem::remove_all(dir);
}

TEST(FerrowServer, OptionsAndClosedServer) {
  auto twice = Server::New({WithServerHandshaker(RequireSameUser()), WithServerHandshaker(RequireSameUser())});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "only one handshaker allowed per server");
  auto s = *Server::New();
  ASSERT_TRUE(s->Close());
  char tmpl[] = "/tmp/ferrow-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Serve takes over the listener even though the server is closed already. The listener is
  // destroyed and unlinks its socket file, which the check on the path relies on.
  auto r = s->Serve(Context(), *ListenUnix(dir + "/x.sock"));
  EXPECT_TRUE(faultset::Is(r.error(), ErrServerClosed()));
  EXPECT_FALSE(std::filesystem::exists(dir + "/x.sock"));
  std::filesystem::remove_all(dir);
}

TEST(FerrowMetadata, Rules) {
  MD md;
  MDSet(md, "Hullbay-Namespace-Ferrow", {"a"});
  ASSERT_NE(MDGet(md, "HULLBAY-namespace-ferrow"), nullptr);
  // Looks into the map directly to show that the key is stored in lower case, however it was
  // given.
  EXPECT_EQ(md.count("hullbay-namespace-ferrow"), 1u);
  MDAppend(md, "hullbay-namespace-ferrow", {"x"});
  EXPECT_EQ(*MDGet(md, "hullbay-namespace-ferrow"), (std::vector<std::string>{"a", "x"}));
  // Setting an empty list makes the key absent for MDGet, which gives null and not an empty list.
  MDSet(md, "hullbay-namespace-ferrow", {});
  EXPECT_EQ(MDGet(md, "hullbay-namespace-ferrow"), nullptr);
  // Written straight into the map, the key keeps its capital, and MDGet, which looks for the
  // lower-case form, misses it.
  md["Wire"] = {"v"};
  EXPECT_EQ(MDGet(md, "Wire"), nullptr);
  md["empty"] = {};
  EXPECT_EQ(MDGet(md, "empty"), nullptr);
}

TEST(FerrowDispatch, FullMethodAndCodes) {
  EXPECT_EQ(FullMethod("hullbay.task.v3.Task", "State"), "/hullbay.task.v3.Task/State");
  EXPECT_EQ(FullMethod("", "State"), "/State");
  EXPECT_EQ(ConvertCode(ErrEOF()), errgrpc::kOutOfRange);
  // End-of-file has its own code only as the bare error; a single wrap makes it kUnknown.
  EXPECT_EQ(ConvertCode(faultset::Wrap(ErrEOF(), "x")), errgrpc::kUnknown);
  EXPECT_EQ(ConvertCode(faultset::ErrCanceled()), errgrpc::kCanceled);
  EXPECT_EQ(ConvertCode(Error::PathError("mkdir", "/a", EEXIST)), errgrpc::kAlreadyExists);
  EXPECT_EQ(ConvertCode(Error::Errno(EACCES)), errgrpc::kPermissionDenied);
  // An errno counts through a path, link or system-call record, one level
  // deep; a plain message wrap hides it.
  EXPECT_EQ(ConvertCode(Error::PathError("open", "/a", ENOENT)), errgrpc::kNotFound);
  EXPECT_EQ(ConvertCode(Error::LinkError("link", "/a", "/b", EEXIST)), errgrpc::kAlreadyExists);
  EXPECT_EQ(ConvertCode(Error::SyscallError("setns", EPERM)), errgrpc::kPermissionDenied);
  EXPECT_EQ(ConvertCode(faultset::Wrap(Error::Errno(ENOENT), "open /a")), errgrpc::kUnknown);
  EXPECT_EQ(ConvertCode(faultset::Wrap(Error::PathError("open", "/a", ENOENT), "load")), errgrpc::kUnknown);
  // A status inside a wrap supplies the code, while the message is the whole outer text with the
  // inner status printed in it.
  auto wrapped = StatusFromError(faultset::Wrap(errgrpc::StatusError(errgrpc::kAborted, "inner"), "outer"));
  EXPECT_EQ(wrapped.code, errgrpc::kAborted);
  EXPECT_EQ(wrapped.message, "outer: rpc error: code = Aborted desc = inner");
}

TEST(FerrowSchema, RegisteredByName) {
  // Generated code registers itself in this pool under the names from its .proto files, so a
  // renamed file, message or field fails here.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindFileByName("request.proto"), nullptr);
  ASSERT_NE(pool->FindFileByName("google/rpc/status.proto"), nullptr);
  for (const char* m : {"ferrow.Request", "ferrow.Response", "ferrow.KeyValue", "ferrow.StringList", "google.rpc.Status"}) {
    EXPECT_NE(pool->FindMessageTypeByName(m), nullptr) << m;
  }
  EXPECT_EQ(pool->FindMessageTypeByName("ferrow.Request")->FindFieldByName("timeout_nano")->json_name(), "timeoutNano");
}

}  // namespace
}  // namespace hullbay::ferrow
