/*
 * Tests the publisher against a real server on a Unix socket in a temporary directory, against a
 * socket that refuses connections, and with a hook in place of the send. EventsServer keeps the
 * envelopes it receives, and Logged captures the publisher's log lines through the context passed
 * to Publish. As retries run on the publisher's own thread, the tests learn of their progress by
 * polling the envelopes or the log with a time limit. Shortened retry units keep the pauses small.
 */
#include "pkg/shim/publisher.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "events/task.pb.h"
#include "ferrow/server.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"

namespace hullbay::shim {
namespace {

using namespace std::chrono_literals;
namespace fev = services::events::ferrow::v1;

// The daemon's side: a ferrow events server that records what it receives.
class EventsServer {
 public:
  // Forward runs on the server's side while the test thread reads got, so both go through mu.
  struct Recorder : fev::FERROWEventsService {
    Result<google::protobuf::Empty> Forward(const Context&, const fev::ForwardRequest& req) override {
      std::lock_guard l(mu);
      got.push_back(req.envelope());
      return google::protobuf::Empty();
    }
    std::mutex mu;
    std::vector<types::Envelope> got;
  };

  explicit EventsServer(std::string path) : path_(std::move(path)) {}
  ~EventsServer() { Stop(); }

  // Can be called again after Stop: it makes a new server but registers the same recorder, so got
  // keeps growing across restarts.
  void Start() {
    auto srv = ferrow::Server::New();
    ASSERT_TRUE(srv.has_value());
    srv_ = *srv;
    fev::RegisterFERROWEventsService(*srv_, rec_);
    auto l = ferrow::ListenUnix(path_);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    // The thread holds its own reference to the server and owns the listener; the lambda is
    // mutable so that the listener can be moved on into Serve.
    th_ = std::thread([s = srv_, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
  }
  // Does nothing when the server is not running, so the destructor may follow an explicit Stop.
  // Closing comes before the join, because the thread ends only when Serve returns.
  void Stop() {
    if (!srv_) return;
    (void)srv_->Close();
    th_.join();
    srv_.reset();
    ::unlink(path_.c_str());
  }
  // Returns a copy, so callers can look through it without the lock while more events arrive.
  std::vector<types::Envelope> Got() {
    std::lock_guard l(rec_->mu);
    return rec_->got;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Got().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string path_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<ferrow::Server> srv_;
  std::thread th_;
};

// A socket file nobody listens on: connects are refused at once.
void StaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  // Binding creates the file and closing the descriptor leaves it in place; without a listen call,
  // a connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

// The publisher logs through the context stored with each event, so lines written by its retry
// thread end up in this sink too.
struct Logged {
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
  std::shared_ptr<log::Logger> logger = log::Logger::New();
  Logged() { logger->SetOutput(sink); }
  Context Ctx(const std::string& ns = "ns1") {
    return log::WithLogger(namespaces::WithNamespace(Context(), ns), logger->NewEntry());
  }
  int Count(const std::string& what) {
    std::string s = sink->Contents();
    int n = 0;
    // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }
};

events::TaskStart Start(const std::string& id) {
  events::TaskStart ev;
  ev.set_container_id(id);
  ev.set_pid(42);
  return ev;
}

TEST(RemoteEventsPublisher, SendsAnEnvelope) {
  testutil::TempDir dir("pub");
  EventsServer srv(dir.File("events.sock"));
  srv.Start();
  auto pub = RemoteEventsPublisher::New(dir.File("events.sock"));
  Logged lg;
  HB_ASSERT_OK(pub->Publish(lg.Ctx(), "/tasks/start", Start("c1")));
  // No waiting is needed: Publish returns after the server's answer, and the recorder stores the
  // envelope before answering.
  auto got = srv.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].namespace_(), "ns1");
  EXPECT_EQ(got[0].topic(), "/tasks/start");
  EXPECT_EQ(got[0].event().type_url(), "hullbay.events.TaskStart");
  events::TaskStart back;
  ASSERT_TRUE(back.ParseFromString(got[0].event().value()));
  EXPECT_EQ(back.container_id(), "c1");
  EXPECT_GT(got[0].timestamp().seconds(), 0);

  // No namespace: an error and nothing retried.
  EXPECT_FALSE(pub->Publish(Context(), "/tasks/start", Start("c2")).has_value());
  HB_EXPECT_OK(pub->Close());
  EXPECT_TRUE(pub->Done().Err());
}

// A quiet publisher lets its connection go; the next event dials again.
TEST(RemoteEventsPublisher, ReleaseIdleDropsTheConnectionAndTheNextEventRedials) {
  testutil::TempDir dir("pub");
  EventsServer srv(dir.File("events.sock"));
  srv.Start();
  auto pub = RemoteEventsPublisher::New(dir.File("events.sock"));
  Logged lg;
  pub->ReleaseIdle();  // nothing to drop yet
  HB_ASSERT_OK(pub->Publish(lg.Ctx(), "/tasks/start", Start("c1")));
  pub->ReleaseIdle();
  // A second release in a row must be harmless.
  pub->ReleaseIdle();
  HB_ASSERT_OK(pub->Publish(lg.Ctx(), "/tasks/start", Start("c2")));
  auto got = srv.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(pub->StatsForTest().waiting, 0u);
  HB_EXPECT_OK(pub->Close());
}

TEST(RemoteEventsPublisher, RetriesUntilTheDaemonIsBackAndRedialsAClosedConnection) {
  testutil::TempDir dir("pub");
  EventsServer srv(dir.File("events.sock"));
  StaleSocket(dir.File("events.sock"));
  auto pub = RemoteEventsPublisher::New(dir.File("events.sock"));
  // With this unit the retries come no earlier than 0.2, 0.6, 1.2, 2 and 3 seconds after the first
  // failure, which leaves the server time to start.
  pub->SetRetryUnitForTest(200ms);
  Logged lg;
  auto first = pub->Publish(lg.Ctx(), "/tasks/start", Start("c1"));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Text().starts_with("failed to connect")) << first.error().Text();
  srv.Start();
  ASSERT_TRUE(srv.WaitFor(1, 60s));  // after the first pause

  // The daemon restarts: the next send finds the connection closed, redials
  // and still delivers its event.
  srv.Stop();
  srv.Start();
  // Succeeds within the one call, since Forward itself reconnects and sends again. The recorder
  // outlived the restart, so it then holds both c1 and c2.
  HB_ASSERT_OK(pub->Publish(lg.Ctx(), "/tasks/start", Start("c2")));
  auto got = srv.Got();
  ASSERT_EQ(got.size(), 2u);
}

TEST(RemoteEventsPublisher, UnreachableDaemonEvictsAfterSixAttempts) {
  testutil::TempDir dir("pub");
  StaleSocket(dir.File("dead.sock"));
  auto pub = RemoteEventsPublisher::New(dir.File("dead.sock"));
  pub->SetRetryUnitForTest(20ms);
  Logged lg;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pub->Publish(lg.Ctx(), "/tasks/exit", Start("c1")).has_value());
  while (lg.Count("evicting") == 0 && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(5ms);
  // Publish returns its own failure without logging it, so only the five attempts of the retry
  // thread show up here.
  EXPECT_EQ(lg.Count("forward event"), 5);
  EXPECT_EQ(lg.Count("evicting /tasks/exit from queue because of retry count"), 1);
  // Pauses of 1+2+3+4+5+6 units.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 21 * 20ms);
}

// Retries whose pause is over wait for a queue of at most 2048 events;
// the rest wait for room, and none is lost: every event still gets its six
// attempts.
TEST(RemoteEventsPublisher, RetryQueueHoldsAtMost2048) {
  testutil::TempDir dir("pub");
  auto pub = RemoteEventsPublisher::New(dir.File("unused.sock"));
  // Without a pause every retry is due at once, so only the queue's bound can keep events among
  // the timers.
  pub->SetRetryUnitForTest(0ms);
  // 2048 + 100 = 2148 events, 100 more than the queue takes.
  constexpr size_t kEvents = RemoteEventsPublisher::kMaxQueued + 100;
  std::mutex mu;
  std::condition_variable cv;
  bool worker_in = false;
  bool release = false;
  std::atomic<size_t> calls{0};
  std::optional<RemoteEventsPublisher::QueueStats> seen;  // at the queue's second send
  // Tells the two kinds of send apart: those made inside Publish fail at once, and only those of
  // the retry thread may block in the hook.
  const auto caller = std::this_thread::get_id();
  pub->SetForwardForTest([&](const Context&, const std::string&) -> Result<void> {
    ++calls;
    if (std::this_thread::get_id() != caller) {
      std::unique_lock l(mu);
      if (!worker_in) {
        // The queue's first send holds it until every event has failed once.
        worker_in = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      } else if (!seen) {
        // The publisher does not hold its own mutex while it sends, so asking for the stats from
        // inside the hook cannot deadlock.
        seen = pub->StatsForTest();
      }
    }
    return Fail(Error::New("daemon away"));
  });
  Logged lg;
  EXPECT_FALSE(pub->Publish(lg.Ctx(), "/tasks/start", Start("c0")).has_value());
  {
    std::unique_lock l(mu);
    // From here on the retry thread is stuck in the hook, so nothing moves from the timers to the
    // queue while the other events are published.
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return worker_in; }));
  }
  for (size_t i = 1; i < kEvents; i++) {
    ASSERT_FALSE(pub->Publish(lg.Ctx(), "/tasks/start", Start("c" + std::to_string(i))).has_value());
  }
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  auto t0 = std::chrono::steady_clock::now();
  // An eviction is the last thing that happens to an event, so one log line for each event means
  // that all the attempts are over.
  while (lg.Count("evicting") < static_cast<int>(kEvents) && std::chrono::steady_clock::now() - t0 < 60s) {
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l(mu);
  ASSERT_TRUE(seen.has_value());
  // Once released, c0 fails and joins the other 2147 among the timers. The thread then moves 2048
  // of the 2148 to the queue and takes one to send, which leaves 2047 queued and 100 waiting.
  EXPECT_EQ(seen->queued, RemoteEventsPublisher::kMaxQueued - 1);
  EXPECT_EQ(seen->waiting, kEvents - RemoteEventsPublisher::kMaxQueued);
  EXPECT_EQ(lg.Count("evicting"), static_cast<int>(kEvents));
  // One send from Publish and five retries for each event: 2148 * 6 = 12888.
  EXPECT_EQ(calls.load(), kEvents * 6);
  auto end = pub->StatsForTest();
  EXPECT_EQ(end.waiting, 0u);
  EXPECT_EQ(end.queued, 0u);
}

}  // namespace
}  // namespace hullbay::shim
