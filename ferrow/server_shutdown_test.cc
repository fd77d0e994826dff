// The server's shutdown under load: thousands of connections, calls in
// flight, trunks cut under them and deadlines firing; every Shutdown must
// finish, and within its deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "ferrow/ferrow.h"
#include "ferrow/request.pb.h"
#include "pkg/sync/queue.h"

namespace hullbay::ferrow::shutdown_test {
namespace {

using KV = ::ferrow::KeyValue;
using namespace std::chrono_literals;

constexpr const char* kStressSvc = "hullbay.test.Stress";

// A connection whose trunk can be cut: from then on its reads fail with an
// error that is not end-of-file and its writes fail as on a broken pipe,
// the way a logical connection of a closed multiplexer behaves.
class CuttableConn : public Conn {
 public:
  explicit CuttableConn(int fd) : inner_(fd) {}
  Result<size_t> Read(void* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    if (cut_.load()) return Fail(Error::New("trunk cut"));
    return r;
  }
  Result<void> WriteAll(std::span<iovec> pieces) override {
    if (cut_.load()) return Fail(faultset::Wrap(Error::Errno(EPIPE), "write"));
    return inner_.WriteAll(pieces);
  }
  void ShutdownRead() override { inner_.ShutdownRead(); }
  void Shutdown() override { inner_.Shutdown(); }
  void Close() override { inner_.Close(); }
  int Fd() const override { return inner_.Fd(); }
  Result<bool> WaitReadable(int wake_fd, int done_fd) override {
    auto r = inner_.WaitReadable(wake_fd, done_fd);
    if (cut_.load()) return true;  // the next Read reports the cut
    return r;
  }
  // Wakes the reader, which then sees the cut.
  void Cut() {
    cut_.store(true);
    inner_.Shutdown();
  }

 private:
  FdConn inner_;
  std::atomic<bool> cut_{false};
};

// Hands out the connections pushed into it.
class QueueListener : public Listener {
 public:
  explicit QueueListener(std::shared_ptr<sync::Queue<std::unique_ptr<Conn>>> q) : q_(std::move(q)) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    auto c = q_->PopFor(30s);
    if (!c) return Fail(Error::Errno(EINVAL));
    return std::move(*c);
  }
  void Shutdown() override { q_->Close(); }
  std::string Addr() const override { return "queue"; }

 private:
  std::shared_ptr<sync::Queue<std::unique_ptr<Conn>>> q_;
};

std::shared_ptr<Server> StressServer() {
  auto srv = *Server::New();
  ServiceDesc d;
  d.methods["Echo"] = [](const Context&, const Unmarshaler& um) -> Result<MessagePtr> {
    auto kv = std::make_unique<KV>();
    HB_CHECK(um(kv.get()));
    return MessagePtr(std::move(kv));
  };
  // Sleeps for the asked milliseconds whatever its context says, so that
  // its answer comes after a cut or a deadline.
  d.methods["Sleep"] = [](const Context&, const Unmarshaler& um) -> Result<MessagePtr> {
    KV req;
    HB_CHECK(um(&req));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.value())));
    return MessagePtr(new KV());
  };
  // Counts what the client streams until it ends its side (the answer is
  // the count) or the call ends.
  d.streams["Count"] = Stream{[](const Context&, StreamServer& ss) -> Result<MessagePtr> {
                                int n = 0;
                                for (KV m;; ++n) {
                                  if (auto r = ss.RecvMsg(&m); !r) {
                                    if (!faultset::Is(r.error(), ErrEOF())) return Fail(r.error());
                                    break;
                                  }
                                }
                                auto kv = std::make_unique<KV>();
                                kv->set_value(std::to_string(n));
                                return MessagePtr(std::move(kv));
                              },
                              true, false};
  srv->RegisterService(kStressSvc, std::move(d));
  return srv;
}

TEST(FerrowServerShutdown, ManyConnectionsWithCallsInFlightCutTrunksAndDeadlines) {
  constexpr int kRounds = 12, kConnsPerRound = 200;
  std::atomic<int> calls{0}, streams{0}, cuts{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937 rng(round * 7919 + 1);
    auto srv = StressServer();
    auto q = std::make_shared<sync::Queue<std::unique_ptr<Conn>>>();
    std::thread serve([srv, q] { (void)srv->Serve(Context(), std::make_unique<QueueListener>(q)); });
    struct Peer {
      std::shared_ptr<Client> client;
      CuttableConn* server_side = nullptr;  // owned by the server
      int fate = 0;                         // 0 left open, 1 trunk cut, 2 client closed
      std::vector<std::jthread> callers;
    };
    std::vector<Peer> peers(kConnsPerRound);
    for (auto& p : peers) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      auto sc = std::make_unique<CuttableConn>(sv[0]);
      p.server_side = sc.get();
      ASSERT_TRUE(q->Push(std::move(sc)));
      p.client = Client::New(std::make_unique<FdConn>(sv[1]));
      p.fate = static_cast<int>(rng() % 3);
      int ncallers = 1 + static_cast<int>(rng() % 3);
      for (int t = 0; t < ncallers; ++t) {
        uint32_t seed = rng();
        p.callers.emplace_back([&p, seed, &calls, &streams] {
          std::mt19937 r(seed);
          for (int i = 0; i < 6; ++i) {
            KV req, resp;
            switch (r() % 4) {
              case 0: {  // a deadline that fires while the handler sleeps
                auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(1 + r() % 3));
                req.set_value(std::to_string(2 + r() % 6));
                (void)p.client->Call(ctx, kStressSvc, "Sleep", &req, &resp);
                cancel();
                break;
              }
              case 1:
                req.set_value(std::to_string(r() % 4));
                (void)p.client->Call(Context(), kStressSvc, "Sleep", &req, &resp);
                break;
              case 2: {  // a stream, ended or left open (its handler then waits for data)
                auto [ctx, cancel] = Context().WithTimeout(300ms);
                auto s = p.client->NewStream(ctx, StreamDesc{true, false}, kStressSvc, "Count", nullptr);
                if (s && (*s)->SendMsg(&req) && r() % 2 == 0 && (*s)->CloseSend()) (void)(*s)->RecvMsg(&resp);
                if (s) streams.fetch_add(1);
                cancel();
                break;
              }
              default:
                req.set_value(std::string(1 + r() % 2000, 'e'));
                (void)p.client->Call(Context(), kStressSvc, "Echo", &req, &resp);
            }
            calls.fetch_add(1);
          }
        });
      }
    }
    // Let calls get under way, then cut trunks and close clients under them.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4));
    for (auto& p : peers) {
      if (p.fate == 1) {
        p.server_side->Cut();
        cuts.fetch_add(1);
      } else if (p.fate == 2) {
        p.client->Close();
      }
    }
    // The callers of connections left open end by themselves; those of cut
    // ones end once their client is closed.
    for (auto& p : peers) {
      if (p.fate == 0) p.callers.clear();
    }
    for (auto& p : peers) {
      if (p.fate == 1) p.client->Close();
      p.callers.clear();
    }
    auto [sctx, scancel] = Context().WithTimeout(20s);
    auto r = srv->Shutdown(sctx);
    scancel();
    EXPECT_TRUE(r) << r.error().Text();
    serve.join();
    for (auto& p : peers) {
      p.client->Close();
      auto [wctx, wcancel] = Context().WithTimeout(10s);
      EXPECT_TRUE(p.client->UserOnCloseWait(wctx));
      wcancel();
    }
    if (!r) break;  // the rest would pile up behind the stuck connection
  }
  EXPECT_GT(cuts.load(), 0);
  EXPECT_GT(streams.load(), 0);
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace hullbay::ferrow::shutdown_test
