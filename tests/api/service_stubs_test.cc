// The stub conventions end to end, through real transports: a gRPC server on
// a unix socket, the in-process connection, and ferrow for the events
// forwarding service. Test services implement the stream shapes that the
// serving plug-ins use (content Read in 1 MiB pieces, snapshot listings in
// batches of 100).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "api/grpcstub/client.h"
#include "api/grpcstub/inprocess.h"
#include "api/grpcstub/server.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/content/v1/content.ferrow.pb.h"
#include "services/content/v1/content.service.pb.h"
#include "services/diff/v1/diff.service.pb.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "services/introspection/v1/introspection.bridge.pb.h"
#include "services/sandbox/v1/sandbox.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"

namespace hullbay {
namespace {

namespace content = services::content::v1;
namespace snapshots = services::snapshots::v1;
namespace containers = services::containers::v1;
namespace diff = services::diff::v1;

// More than two and less than three chunks long, so a read from near the start takes two full
// pieces and a short one.
constexpr int64_t kBlobSize = 2'500'000;
constexpr int64_t kChunk = 1 << 20;

// An error that carries no status gives -1, which is no gRPC code, so a comparison with an
// expected code then fails instead of matching by chance.
int32_t CodeOf(const Error& err) {
  const errgrpc::Status* s = errgrpc::FromError(err);
  return s == nullptr ? -1 : s->code;
}
// Falls back to the error's whole text when there is no status, so that a failed comparison prints
// what really went wrong.
std::string MessageOf(const Error& err) {
  const errgrpc::Status* s = errgrpc::FromError(err);
  return s == nullptr ? err.Text() : s->message;
}

// Reads and writes the way the content plug-in does.
class TestContent : public content::UnimplementedContentServer {
 public:
  TestContent() : blob_(kBlobSize, '\0') {
    // The low byte of i * 7 gives a pattern that repeats after 256 bytes. Pieces cut a few bytes
    // off therefore differ from the blob when they are joined and compared.
    for (int64_t i = 0; i < kBlobSize; i++) blob_[i] = char(i * 7);
  }
  Result<void> Read(const content::ReadContentRequest& req, content::Content_ReadServer& stream) override {
    // A negative offset reads from the start.
    int64_t off = std::max<int64_t>(req.offset(), 0);
    // An offset equal to the blob's size is allowed: the loop below then sends nothing and the
    // call succeeds, so the reader sees a clean end. One byte further is an error.
    if (off > kBlobSize) return Fail(errgrpc::StatusError(errgrpc::kOutOfRange, "offset beyond the blob"));
    int64_t end = kBlobSize;
    // A size of 0 means up to the end, and a range that reaches past the end is cut there: offset
    // 2,499,000 with size 5,000 would end at 2,504,000, so end stays 2,500,000.
    if (req.size() > 0 && off + req.size() < kBlobSize) end = off + req.size();
    int64_t sent = 0;
    while (off < end) {
      int64_t n = std::min(kChunk, end - off);
      content::ReadContentResponse resp;
      // The offset in an answer counts from the first byte sent, not from the start of the blob: a
      // read from 100 reports 0 for its first piece.
      resp.set_offset(sent);
      resp.set_data(blob_.substr(size_t(off), size_t(n)));
      HB_CHECK(stream.Send(resp));
      off += n;
      sent += n;
    }
    return Ok();
  }
  // Answers each request with its action and the bytes seen so far.
  Result<void> Write(content::Content_WriteServer& stream) override {
    content::WriteContentResponse resp;
    for (;;) {
      auto req = stream.Recv();
      if (!req) {
        // The end of the client's sending side is the normal way out and ends the call with
        // success. Other receive errors become the result of the call.
        if (faultset::Is(req.error(), grpcstub::ErrEOF())) return Ok();
        return Fail(req.error());
      }
      // The count is a member and runs on over later Write calls on the same object, so a test
      // that checks offsets needs a TestContent of its own.
      written_ += int64_t(req->data().size());
      resp.set_action(req->action());
      resp.set_offset(written_);
      HB_CHECK(stream.Send(resp));
      // A commit is answered first and then ends the call, without waiting for the client to close
      // its side.
      if (req->action() == content::COMMIT) return Ok();
    }
  }
  std::string blob_;
  int64_t written_ = 0;
};

// The number given to the constructor picks the behaviour of List: negative blocks until the call
// is over, 0 sends no message, and a positive number sends that many records in batches.
class TestSnapshots : public snapshots::UnimplementedSnapshotsServer {
 public:
  explicit TestSnapshots(int n) : n_(n) {}
  Result<void> List(const snapshots::ListSnapshotsRequest& req, snapshots::Snapshots_ListServer& stream) override {
    if (n_ < 0) {
      // Blocks until the call's context ends, as a subscription does.
      while (!stream.context().WaitFor(std::chrono::seconds(1))) {
      }
      // Set once the wait has seen the context end. The test reads it from its own thread while
      // the handler runs on a server thread, hence the atomic.
      woke_ = true;
      return Fail(stream.context().Err());
    }
    snapshots::ListSnapshotsResponse batch;
    for (int i = 0; i < n_; i++) {
      batch.add_info()->set_name(fmt::format("{}-{}", req.snapshotter(), i));
      // A full batch goes out at once and the message is emptied for reuse. With 250 records this
      // sends 100 and 100, and the remaining 50 leave after the loop.
      if (batch.info_size() == 100) {
        HB_CHECK(stream.Send(batch));
        batch.Clear();
      }
    }
    // The check keeps an empty last message away when the number is 0 or a multiple of 100: 200
    // records make two messages, not three.
    if (batch.info_size() > 0) HB_CHECK(stream.Send(batch));
    return Ok();
  }
  int n_;
  std::atomic<bool> woke_{false};
};

// Service logic that provides the client interface itself (in process).
class ContainersLogic : public containers::ContainersClient {
 public:
  Result<containers::GetContainerResponse> Get(const Context& ctx, const containers::GetContainerRequest& req,
                                               const grpcstub::CallOptions&) override {
    containers::GetContainerResponse resp;
    resp.mutable_container()->set_id(req.id());
    // The namespace from the caller's metadata is handed back in the image field, where a client
    // can check that it made the whole way. Without that metadata the image stays unset.
    if (const auto* md = context::IncomingGrpcMetadata(ctx); md && md->contains("hullbay-namespace")) {
      resp.mutable_container()->set_image(md->at("hullbay-namespace").front());
    }
    return resp;
  }
  Result<containers::ListContainersResponse> List(const Context&, const containers::ListContainersRequest&,
                                                  const grpcstub::CallOptions&) override {
    // A fixed failure, so that the test can check that both code and message come out unchanged at
    // the far end.
    return Fail(errgrpc::StatusError(errgrpc::kNotFound, "nothing here"));
  }
  Result<std::unique_ptr<containers::Containers_ListStreamClient>> ListStream(
      const Context& ctx, const containers::ListContainersRequest& req, const grpcstub::CallOptions&) override {
    // Logic with a stream of its own: two records.
    auto conn = std::make_shared<grpcstub::InProcessConn>();
    // The inner service runs behind an in-process connection of its own, so the stream handed out
    // is a real client stream and not one written by hand for the test.
    struct Two : containers::UnimplementedContainersServer {
      Result<void> ListStream(const containers::ListContainersRequest&,
                              containers::Containers_ListStreamServer& s) override {
        for (const char* id : {"a", "b"}) {
          containers::ListContainerMessage m;
          m.mutable_container()->set_id(id);
          HB_CHECK(s.Send(m));
        }
        return Ok();
      }
    };
    containers::RegisterContainersServer(conn.get(), std::make_shared<Two>());
    // The stream is still being read after this method has returned. Holding the connection here
    // keeps it alive as long as the logic object, whoever else lets go of it.
    conns_.push_back(conn);
    return containers::NewContainersClient(conn)->ListStream(ctx, req);
  }
  Result<containers::CreateContainerResponse> Create(const Context&, const containers::CreateContainerRequest&,
                                                     const grpcstub::CallOptions&) override {
    // Create, Update and Delete just succeed with empty answers; no test in this file looks at
    // them.
    return containers::CreateContainerResponse();
  }
  Result<containers::UpdateContainerResponse> Update(const Context&, const containers::UpdateContainerRequest&,
                                                     const grpcstub::CallOptions&) override {
    return containers::UpdateContainerResponse();
  }
  Result<google::protobuf::Empty> Delete(const Context&, const containers::DeleteContainerRequest&,
                                         const grpcstub::CallOptions&) override {
    return google::protobuf::Empty();
  }
  std::vector<std::shared_ptr<grpcstub::InProcessConn>> conns_;
};

// Each test works in a fresh directory, so fixed socket names such as api.sock do not clash
// between tests that run at the same time.
class Stubs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/api-stubs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The server stops before its socket's directory is removed. Tests that use only ferrow have
    // no server here, and the health test has already dropped its own, hence the check.
    if (server_) server_->Shutdown(std::chrono::milliseconds(100));
    std::filesystem::remove_all(dir_);
  }
  // Starts the gRPC server on a socket of the test's directory; returns a
  // connection to it.
  std::shared_ptr<grpcstub::ClientConn> Serve(const std::function<void(grpcstub::ServiceRegistrar*)>& reg,
                                              grpcstub::ServerOptions opts = {}) {
    server_ = std::make_unique<grpcstub::Server>(std::move(opts));
    // Services are registered before Start, so the first client to connect finds them in place.
    // The server is held by the fixture, which has room for one: a second Serve in a test would
    // replace the first.
    reg(server_.get());
    std::string sock = dir_ + "/api.sock";
    server_->AddListeningPort("unix:" + sock);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(server_->Start());
    return grpcstub::Dial("unix://" + sock);
  }
  std::string dir_;
  std::unique_ptr<grpcstub::Server> server_;
};

// Collects messages until Recv fails and stores that error in *end. A clean finish is also
// reported there, as the EOF error, so the caller has to check which one it got.
std::vector<content::ReadContentResponse> ReadAll(content::ContentClient& c, int64_t offset, Error* end) {
  content::ReadContentRequest req;
  req.set_digest("sha256:x");
  req.set_offset(offset);
  std::vector<content::ReadContentResponse> got;
  auto s = c.Read(Context::Background(), req);
  // A failure to open the stream lands in *end too, so callers need not care whether an error
  // shows up at the call or at the first Recv.
  if (!s) {
    *end = s.error();
    return got;
  }
  for (;;) {
    auto m = (*s)->Recv();
    if (!m) {
      *end = m.error();
      return got;
    }
    got.push_back(std::move(*m));
  }
}

TEST_F(Stubs, ContentReadArrivesInMebibytePieces) {
  auto impl = std::make_shared<TestContent>();
  auto grpc_conn = Serve([&](auto* r) { content::RegisterContentServer(r, impl); });
  auto inproc = std::make_shared<grpcstub::InProcessConn>();
  content::RegisterContentServer(inproc.get(), impl);

  // The same object serves both connections, so any difference in the results comes from the
  // transport. The cast gives both list elements one type, without which the braces could not be
  // looped over.
  for (auto conn : {grpc_conn, std::shared_ptr<grpcstub::ClientConn>(inproc)}) {
    auto client = content::NewContentClient(conn);
    Error end;
    auto got = ReadAll(*client, 100, &end);
    EXPECT_TRUE(faultset::Is(end, grpcstub::ErrEOF())) << end.Text();
    // ASSERT, because the loop below indexes three elements.
    ASSERT_EQ(got.size(), 3u);
    int64_t offsets[] = {0, 1048576, 2097152};
    // From offset 100 there are 2,499,900 bytes left; two pieces of 1,048,576 take 2,097,152 of
    // them and leave 402,748.
    size_t sizes[] = {1048576, 1048576, 402748};
    std::string joined;
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].offset(), offsets[i]);
      EXPECT_EQ(got[i].data().size(), sizes[i]);
      joined += got[i].data();
    }
    EXPECT_EQ(joined, impl->blob_.substr(100));

    // Both sides of the limit: a read from exactly the end is an empty success, and one from a
    // byte beyond it fails with kOutOfRange.
    got = ReadAll(*client, kBlobSize, &end);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(faultset::Is(end, grpcstub::ErrEOF()));
    got = ReadAll(*client, kBlobSize + 1, &end);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(CodeOf(end), errgrpc::kOutOfRange);
  }
}

TEST_F(Stubs, ServesOnItsOwnListeningSocket) {
  std::string path = dir_ + "/own.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array. snprintf keeps within it and ends it with a zero byte, and
  // the short directory name leaves ample room.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The mode is set between bind and listen: the file exists by then, but no client can connect
  // until listen has been called.
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  server_ = std::make_unique<grpcstub::Server>();
  snapshots::RegisterSnapshotsServer(server_.get(), std::make_shared<TestSnapshots>(120));
  // The server is given a socket that is already bound and listening, in place of an address it
  // would bind itself.
  server_->AddListener(fd);
  ASSERT_TRUE(server_->Start());
  auto client = snapshots::NewSnapshotsClient(grpcstub::Dial("unix://" + path));
  // The second round shows that the listener goes on serving after a stream has finished. The 120
  // records make one full batch and one of 20.
  for (int round = 0; round < 2; round++) {
    auto s = client->List(Context::Background(), {});
    ASSERT_TRUE(s);
    std::vector<int> batches;
    for (auto m = (*s)->Recv(); m; m = (*s)->Recv()) batches.push_back(m->info_size());
    EXPECT_EQ(batches, (std::vector<int>{100, 20}));
  }
  // TestSnapshots does not override Usage, so the answer comes from the generated base class and
  // its message names the method.
  auto u = client->Usage(Context::Background(), {});
  ASSERT_FALSE(u);
  EXPECT_EQ(MessageOf(u.error()), "method Usage not implemented");
}

TEST_F(Stubs, SnapshotListArrivesInBatches) {
  auto conn = Serve([&](auto* r) { snapshots::RegisterSnapshotsServer(r, std::make_shared<TestSnapshots>(250)); });
  auto inproc = std::make_shared<grpcstub::InProcessConn>();
  // This one holds no records, for the empty listing at the end of the test.
  snapshots::RegisterSnapshotsServer(inproc.get(), std::make_shared<TestSnapshots>(0));

  snapshots::ListSnapshotsRequest req;
  req.set_snapshotter("overlayfs");
  auto s = snapshots::NewSnapshotsClient(conn)->List(Context::Background(), req);
  ASSERT_TRUE(s);
  std::vector<int> batches;
  for (;;) {
    auto m = (*s)->Recv();
    if (!m) {
      EXPECT_TRUE(faultset::Is(m.error(), grpcstub::ErrEOF())) << m.error().Text();
      break;
    }
    batches.push_back(m->info_size());
  }
  EXPECT_EQ(batches, (std::vector<int>{100, 100, 50}));

  // No match: no message, and the stream ends cleanly.
  auto empty = snapshots::NewSnapshotsClient(inproc)->List(Context::Background(), req);
  // Opening the stream succeeds even though nothing matches; the end shows up only at the first
  // Recv.
  ASSERT_TRUE(empty);
  auto first = (*empty)->Recv();
  ASSERT_FALSE(first);
  EXPECT_TRUE(faultset::Is(first.error(), grpcstub::ErrEOF()));
}

TEST_F(Stubs, ClientGoingAwayEndsTheServersContext) {
  // A negative count makes List block until its context ends, so nothing but the cancellation can
  // finish this call.
  auto impl = std::make_shared<TestSnapshots>(-1);
  auto conn = Serve([&](auto* r) { snapshots::RegisterSnapshotsServer(r, impl); });
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto s = snapshots::NewSnapshotsClient(conn)->List(ctx, {});
  ASSERT_TRUE(s);
  cancel();
  auto m = (*s)->Recv();
  ASSERT_FALSE(m);
  // This shows only the client's view of the cancellation. Whether the server's handler noticed as
  // well is what woke_ tells below.
  EXPECT_EQ(CodeOf(m.error()), errgrpc::kCanceled);
  // Polls for up to 200 * 25 ms = 5 s and stops as soon as the handler has woken, as the client's
  // Recv may return before that.
  for (int i = 0; i < 200 && !impl->woke_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(impl->woke_);
}

// Unary calls whose handlers wait on their context ("block" ids) until the
// client goes away, and quick ones that note the server thread they ran on.
class BlockingContainers : public containers::UnimplementedContainersServer {
 public:
  Result<containers::GetContainerResponse> Get(const Context& ctx, const containers::GetContainerRequest& req) override {
    {
      std::lock_guard l(mu_);
      threads_.insert(::gettid());
      // Recorded before the wait starts, so that a test can hold its cancel back until the handler
      // is really running.
      if (req.id().starts_with("block")) running_.insert(req.id());
    }
    cv_.notify_all();
    if (req.id().starts_with("block")) {
      while (!ctx.WaitFor(std::chrono::seconds(1))) {
      }
      // The id moves from one set to the other under a single lock, so an observer does not find a
      // call that is in neither.
      std::lock_guard l(mu_);
      running_.erase(req.id());
      ended_.insert(req.id());
      cv_.notify_all();
      return Fail(ctx.Err());
    }
    return containers::GetContainerResponse();
  }
  // Waits up to 10 s until the call `id` runs (or has ended: `ended`).
  bool WaitFor(const std::string& id, bool ended) {
    // The predicate is checked before waiting, so an event that has already happened counts. Ids
    // are not removed from ended_, so use an id once per object, or a wait for its end returns at
    // once. False means the time ran out.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10),
                        [&] { return (ended ? ended_ : running_).contains(id); });
  }
  // Only a look at this moment, without waiting. Use it for a call that WaitFor has already seen
  // running.
  bool Running(const std::string& id) {
    std::lock_guard l(mu_);
    return running_.contains(id);
  }
  // Counts the distinct threads that have run Get since the object was made, not those alive now.
  size_t Threads() {
    std::lock_guard l(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> running_, ended_;
  std::set<pid_t> threads_;  // kernel ids: a new thread never reuses one soon
};

// The server notices a client that left a unary call whatever its watcher
// was doing when the call came: asleep (first call, or after a quiet time),
// or already looking at another running call.
TEST_F(Stubs, ClientLeavingAUnaryCallEndsItsContext) {
  auto impl = std::make_shared<BlockingContainers>();
  auto conn = Serve([&](auto* r) { containers::RegisterContainersServer(r, impl); });
  auto client = containers::NewContainersClient(conn);
  // The thread must be joined before a Call is destroyed, since destroying a joinable std::thread
  // ends the process. That is also why the checks between start and join are EXPECT: an ASSERT
  // would return early past the joins.
  struct Call {
    std::thread t;
    context::CancelFunc cancel;
  };
  auto start = [&](const std::string& id) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Client, context and id are captured by value, because start returns while the call is still
    // running on this thread.
    Call c{std::thread([client, ctx = ctx, id] {
             containers::GetContainerRequest req;
             req.set_id(id);
             (void)client->Get(ctx, req);
           }),
           cancel};
    // Returns only once the handler runs, so that a cancel that follows hits a call in progress
    // and not one still on its way.
    EXPECT_TRUE(impl->WaitFor(id, false)) << id;
    return c;
  };
  // The watcher asleep: the first call wakes it.
  Call first = start("block-1");
  // The watcher looking at block-1: block-2 waits for its next look.
  Call second = start("block-2");
  // The later call is cancelled first, and block-1 must still be running afterwards: a client that
  // leaves ends its own call and no other.
  second.cancel();
  EXPECT_TRUE(impl->WaitFor("block-2", true));
  EXPECT_TRUE(impl->Running("block-1"));
  first.cancel();
  EXPECT_TRUE(impl->WaitFor("block-1", true));
  first.t.join();
  second.t.join();
  // No call for a while: the watcher went back to sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Call third = start("block-3");
  third.cancel();
  EXPECT_TRUE(impl->WaitFor("block-3", true));
  third.t.join();
}

// Clients that call one after another: a next request often arrives while
// the thread of the last call still sends its answer, so for a moment more
// server threads work than callers. The threads that polled stay polling
// (up to the server's maximum) instead of ending after such a moment and
// being made again at the next.
TEST_F(Stubs, CallsOneAfterAnotherKeepTheirServerThreads) {
  auto impl = std::make_shared<BlockingContainers>();
  auto conn = Serve([&](auto* r) { containers::RegisterContainersServer(r, impl); });
  auto client = containers::NewContainersClient(conn);
  constexpr int kCallers = 2;
  std::vector<std::thread> callers;
  // The caller threads only count failures here, and the check is made once after they have been
  // joined.
  std::atomic<int> failed{0};
  for (int c = 0; c < kCallers; c++) {
    callers.emplace_back([&] {
      containers::GetContainerRequest req;
      // The id does not start with "block", so the handler notes its thread and answers at once.
      req.set_id("quick");
      // Two callers with 1500 calls each make 3000 calls, enough overlaps for threads that end and
      // are remade to add up to a clear count.
      for (int i = 0; i < 1500; i++) {
        if (!client->Get(Context::Background(), req)) failed++;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Each caller's call, the answer still going out before it, and one
  // thread polling: three to five threads on a quiet machine. A loaded one
  // stalls threads that are finishing, so now and then a poller above the
  // maximum ends and one is made again later: 9 were seen with twice as many
  // test jobs as cores. Ending threads that have polled and making new ones
  // at each overlap gave over a hundred; the bound sits far from both.
  EXPECT_LE(impl->Threads(), 24u);
}

// A context runs its done-callbacks outside its lock, one after the other,
// so the stub's cancel callback can still be pending when the call it
// belongs to has ended and been freed. Here an earlier callback holds the
// cancellation up until the client side of the call is gone; the stub's own
// callback must then leave the freed call alone (a sanitizer build reports
// the use after free otherwise).
TEST_F(Stubs, CancelRacingTheEndOfACallLeavesTheFreedCallAlone) {
  auto impl = std::make_shared<TestSnapshots>(3);
  auto conn = Serve([&](auto* r) { snapshots::RegisterSnapshotsServer(r, impl); });
  auto client = snapshots::NewSnapshotsClient(conn);
  // Each round has its own context, call and flags, so the race is set up afresh three times.
  for (int round = 0; round < 3; round++) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, freed = false;
    // Registered before List, so that it comes ahead of the stub's own callback and can hold it
    // up. Registered after List it would delay nothing that matters here.
    auto hold = ctx.OnDone([&] {
      std::unique_lock l(mu);
      started = true;
      cv.notify_all();
      // The wait gives up the mutex while it blocks, which lets the test thread take it to set
      // freed.
      cv.wait(l, [&] { return freed; });
    });
    auto s = client->List(ctx, {});
    ASSERT_TRUE(s);
    // Reading to the end finishes the call by itself, so the cancel that follows meets a call that
    // is already over. Three records arrive as a single message before the EOF.
    for (;;) {
      auto m = (*s)->Recv();
      if (!m) {
        EXPECT_TRUE(faultset::Is(m.error(), grpcstub::ErrEOF())) << m.error().Text();
        break;
      }
    }
    // The cancel gets its own thread so that this one stays free to set freed, which the first
    // callback is waiting for.
    std::thread canceller([&] { cancel(); });
    {
      // Goes on only when the first callback is running, which means that the cancellation is
      // under way and the stub's callback is still to come.
      std::unique_lock l(mu);
      cv.wait(l, [&] { return started; });
    }
    // s is the Result, so s-> reaches the unique_ptr inside it, and reset destroys the client
    // stream while the cancellation is held up.
    s->reset();
    {
      std::lock_guard l(mu);
      freed = true;
      cv.notify_all();
    }
    // The thread and the callback refer to locals of this round, so they must be done before the
    // round ends.
    canceller.join();
  }
}

TEST_F(Stubs, UnimplementedAnswersAndInterceptorsSeeFullMethods) {
  std::mutex mu;
  std::vector<std::string> seen;
  grpcstub::ServerOptions opts;
  for (const char* tag : {"outer", "inner"}) {
    // The tag is captured by value, because the loop variable is gone when the interceptor runs.
    // The first one in the list is expected to be the outermost.
    opts.unary_interceptors.push_back([&, tag](const Context& ctx, const google::protobuf::Message& req,
                                               const grpcstub::UnaryServerInfo& info,
                                               const grpcstub::UnaryHandler& next) {
      {
        // The lock covers the push only and is released before next, so the handler does not run
        // under it.
        std::lock_guard l(mu);
        seen.push_back(fmt::format("{} {}", tag, info.full_method));
      }
      return next(ctx, req);
    });
  }
  opts.stream_interceptors.push_back([&](grpcstub::ServerStream& ss, const grpcstub::StreamServerInfo& info,
                                         const grpcstub::StreamHandler& next) {
    {
      std::lock_guard l(mu);
      seen.push_back(fmt::format("stream {} {} {}", info.full_method, info.client_streams, info.server_streams));
    }
    return next(ss);
  });
  auto conn = Serve(
      [&](auto* r) {
        diff::RegisterDiffServer(r, std::make_shared<diff::UnimplementedDiffServer>());
        services::sandbox::v1::RegisterControllerServer(
            r, std::make_shared<services::sandbox::v1::UnimplementedControllerServer>());
        content::RegisterContentServer(r, std::make_shared<content::UnimplementedContentServer>());
      },
      opts);

  auto d = diff::NewDiffClient(conn)->Apply(Context::Background(), diff::ApplyRequest());
  ASSERT_FALSE(d);
  EXPECT_EQ(CodeOf(d.error()), errgrpc::kUnimplemented);
  EXPECT_EQ(MessageOf(d.error()), "method Apply not implemented");
  // The status error received by the client must also turn back into a native error that the
  // general IsNotImplemented test recognises.
  EXPECT_TRUE(faultset::IsNotImplemented(errgrpc::ToNative(d.error())));

  auto p = services::sandbox::v1::NewControllerClient(conn)->Platform(Context::Background(), {});
  ASSERT_FALSE(p);
  EXPECT_EQ(MessageOf(p.error()), "method Platform not implemented");

  // Opening the stream succeeds even though the server does not implement Write; the refusal
  // arrives with the first Recv.
  auto w = content::NewContentClient(conn)->Write(Context::Background());
  ASSERT_TRUE(w);
  auto r = (*w)->Recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), errgrpc::kUnimplemented);
  EXPECT_EQ(MessageOf(r.error()), "method Write not implemented");

  std::lock_guard l(mu);
  // The two unary calls leave two entries each, outer before inner, and Write leaves one.
  // Interceptors record before they call on, so the entries are there once the client has its
  // answer. The two flags say that both sides of Write stream.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "outer /hullbay.services.diff.v1.Diff/Apply",
                      "inner /hullbay.services.diff.v1.Diff/Apply",
                      "outer /hullbay.services.sandbox.v1.Controller/Platform",
                      "inner /hullbay.services.sandbox.v1.Controller/Platform",
                      "stream /hullbay.services.content.v1.Content/Write true true",
                  }));
}

TEST_F(Stubs, WriteConversationBothWays) {
  auto impl = std::make_shared<TestContent>();
  auto conn = Serve([&](auto* r) { content::RegisterContentServer(r, impl); });
  auto w = content::NewContentClient(conn)->Write(Context::Background());
  ASSERT_TRUE(w);
  content::WriteContentRequest req;
  req.set_ref("ref");
  // No action is set, so the server sees the enum's default, and the echoed STAT below shows that
  // an unset field goes through like any other.
  ASSERT_TRUE((*w)->Send(req));
  auto r1 = (*w)->Recv();
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->action(), content::STAT);
  req.set_action(content::WRITE);
  req.set_data("abcd");
  ASSERT_TRUE((*w)->Send(req));
  auto r2 = (*w)->Recv();
  ASSERT_TRUE(r2);
  // The first request carried no data and the second four bytes, so the running count is 0 + 4.
  EXPECT_EQ(r2->offset(), 4);
  // Closes the sending side only. The handler's Recv then reports EOF, it returns success, and the
  // client can still read that end.
  ASSERT_TRUE((*w)->CloseSend());
  auto r3 = (*w)->Recv();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(faultset::Is(r3.error(), grpcstub::ErrEOF()));
}

TEST_F(Stubs, InProcessLogicServedOverGrpcWithMetadata) {
  auto logic = std::make_shared<ContainersLogic>();
  auto conn = Serve([&](auto* r) {
    // The adapter turns an implementation of the client interface into a service, so each call
    // below passes from the gRPC client through the server into ContainersLogic.
    containers::RegisterContainersServer(r, containers::NewContainersServerFromClient(logic));
  });
  auto client = containers::NewContainersClient(conn);
  // Set as outgoing metadata here, the value has to reach the logic as incoming metadata. It comes
  // back as the image of the container.
  Context ctx = context::WithOutgoingGrpcMetadata(Context::Background(), {{"hullbay-namespace", {"ns1"}}});
  containers::GetContainerRequest get;
  get.set_id("c1");
  auto g = client->Get(ctx, get);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->container().id(), "c1");
  EXPECT_EQ(g->container().image(), "ns1");

  auto l = client->List(ctx, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(CodeOf(l.error()), errgrpc::kNotFound);
  EXPECT_EQ(MessageOf(l.error()), "nothing here");

  // The stream crosses two connections: gRPC from here to the server, and the in-process one that
  // ContainersLogic opens behind it.
  auto s = client->ListStream(ctx, {});
  ASSERT_TRUE(s);
  std::vector<std::string> ids;
  for (;;) {
    auto m = (*s)->Recv();
    if (!m) break;
    ids.push_back(m->container().id());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));

  // A call option reaches the gRPC context: an already passed deadline.
  grpcstub::CallOptions late = {[](grpc::ClientContext* cc) {
    cc->set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  }};
  // The same request succeeded above, so the option alone makes it fail. A deadline already in the
  // past makes the outcome independent of how fast the machine is.
  auto dl = client->Get(ctx, get, late);
  ASSERT_FALSE(dl);
  EXPECT_EQ(CodeOf(dl.error()), errgrpc::kDeadlineExceeded);
}

TEST_F(Stubs, GrpcClientBehindTheFerrowServiceInterface) {
  namespace intro = services::introspection::v1;
  struct Identity : intro::UnimplementedIntrospectionServer {
    Result<intro::ServerResponse> Server(const Context&, const google::protobuf::Empty&) override {
      intro::ServerResponse r;
      r.set_uuid("u");
      // 2^33 does not fit in 32 bits, so a pid cut down to that width anywhere on the way would
      // arrive as 0. The cast matters, as shifting a plain int by 33 is undefined.
      r.set_pid(uint64_t(1) << 33);
      return r;
    }
  };
  auto conn = Serve([&](auto* r) { intro::RegisterIntrospectionServer(r, std::make_shared<Identity>()); });
  // Callers of the ferrow interface get an object that passes each call on to the gRPC client, so
  // code written for one can run over the other.
  std::unique_ptr<intro::FERROWIntrospectionService> svc =
      intro::NewFERROWIntrospectionServiceFromClient(intro::NewIntrospectionClient(conn));
  auto got = svc->Server(Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->uuid(), "u");
  EXPECT_EQ(got->pid(), uint64_t(1) << 33);
  auto plugins = svc->Plugins(Context::Background(), {});
  ASSERT_FALSE(plugins);
  EXPECT_EQ(MessageOf(plugins.error()), "method Plugins not implemented");
}

// The shim-facing forwarding service over ferrow, on a real socket.
class Forwarder : public services::events::ferrow::v1::FERROWEventsService {
 public:
  Result<google::protobuf::Empty> Forward(const Context&,
                                          const services::events::ferrow::v1::ForwardRequest& req) override {
    std::lock_guard l(mu);
    // Refused before anything is recorded, so a request without an envelope leaves topics
    // unchanged.
    if (!req.has_envelope()) return Fail(errgrpc::StatusError(errgrpc::kInvalidArgument, "no envelope"));
    topics.push_back(req.envelope().topic());
    return google::protobuf::Empty();
  }
  std::mutex mu;
  std::vector<std::string> topics;
};

TEST_F(Stubs, FerrowEventsForwarding) {
  auto srv = ferrow::Server::New().value();
  auto impl = std::make_shared<Forwarder>();
  services::events::ferrow::v1::RegisterFERROWEventsService(*srv, impl);
  std::string sock = dir_ + "/ferrow.sock";
  auto l = ferrow::ListenUnix(sock);
  ASSERT_TRUE(l) << l.error().Text();
  // Serve occupies its thread until the server is closed. The listener can only be moved, so it is
  // moved into the lambda and on into Serve, which needs the lambda to be mutable.
  std::thread serve([&, lis = std::move(*l)]() mutable { (void)srv->Serve(Context::Background(), std::move(lis)); });

  auto conn = ferrow::DialUnix(sock);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto client = ferrow::Client::New(std::move(*conn));
  auto events = services::events::ferrow::v1::NewFERROWEventsClient(client);
  services::events::ferrow::v1::ForwardRequest req;
  req.mutable_envelope()->set_topic("/tasks/exit");
  // The generated setter ends in an underscore because namespace is a C++ keyword.
  req.mutable_envelope()->set_namespace_("default");
  EXPECT_TRUE(events->Forward(Context::Background(), req));
  auto bad = events->Forward(Context::Background(), services::events::ferrow::v1::ForwardRequest());
  ASSERT_FALSE(bad);
  EXPECT_EQ(MessageOf(bad.error()), "no envelope");

  // The public events service's name is not served by this registration.
  services::events::ferrow::v1::ForwardRequest same;
  google::protobuf::Empty out;
  // Called by name, past the generated client, with the same method and message but another
  // service name. It must be refused even though Forward itself exists on this server.
  auto other = client->Call(Context::Background(), "hullbay.services.events.v1.Events", "Forward", &same, &out);
  ASSERT_FALSE(other);
  EXPECT_EQ(CodeOf(other.error()), errgrpc::kUnimplemented);

  {
    // Exactly one topic: neither the request without an envelope nor the one to the other service
    // name got as far as being recorded.
    std::lock_guard lk(impl->mu);
    EXPECT_EQ(impl->topics, (std::vector<std::string>{"/tasks/exit"}));
  }
  client->Close();
  (void)srv->Close();
  // Serve returns once the server is closed, so the close must come before this join.
  serve.join();
}

// The content service's ferrow client stubs against a ferrow server that
// offers the same service name (the content proxy's other transport).
class FerrowContent : public content::FERROWContentService {
 public:
  using R = Result<void>;
  Result<content::InfoResponse> Info(const Context&, const content::InfoRequest&) override { return No(); }
  Result<content::UpdateResponse> Update(const Context&, const content::UpdateRequest&) override { return No(); }
  R List(const Context&, const content::ListContentRequest&, content::FERROWContent_ListServer&) override {
    return No();
  }
  Result<google::protobuf::Empty> Delete(const Context&, const content::DeleteContentRequest&) override {
    return No();
  }
  R Read(const Context&, const content::ReadContentRequest& req, content::FERROWContent_ReadServer& s) override {
    // As in TestContent, the answers' offsets count from 0 wherever the read begins. The request's
    // size is not looked at, so a read runs to the end of the blob.
    int64_t off = req.offset(), sent = 0;
    while (off < kBlobSize) {
      int64_t n = std::min(kChunk, kBlobSize - off);
      content::ReadContentResponse resp;
      resp.set_offset(sent);
      // Filler bytes are enough, since the test over this service compares the sizes of the pieces
      // and not their content.
      resp.set_data(std::string(size_t(n), 'x'));
      HB_CHECK(s.Send(resp));
      off += n;
      sent += n;
    }
    return Ok();
  }
  Result<content::StatusResponse> Status(const Context&, const content::StatusRequest&) override { return No(); }
  Result<content::ListStatusesResponse> ListStatuses(const Context&, const content::ListStatusesRequest&) override {
    return No();
  }
  R Write(const Context&, content::FERROWContent_WriteServer& s) override {
    for (;;) {
      auto req = s.Recv();
      if (!req) return faultset::Is(req.error(), ferrow::ErrEOF()) ? Ok() : Fail(req.error());
      // Takes the ref of each request received, not just the first of a stream. The test sends a
      // single request, so it expects a single entry.
      first_refs.push_back(req->ref());
      content::WriteContentResponse resp;
      resp.set_action(req->action());
      HB_CHECK(s.Send(resp));
    }
  }
  Result<google::protobuf::Empty> Abort(const Context&, const content::AbortRequest&) override { return No(); }
  std::vector<std::string> first_refs;

 private:
  // Returns the bare error and not a Result, because that converts to a Result of any type. One
  // helper can so serve methods with different answers.
  static std::unexpected<Error> No() { return Fail(errgrpc::StatusError(errgrpc::kUnimplemented, "no")); }
};

TEST_F(Stubs, FerrowContentStreams) {
  auto srv = ferrow::Server::New().value();
  auto impl = std::make_shared<FerrowContent>();
  content::RegisterFERROWContentService(*srv, impl);
  std::string sock = dir_ + "/content.sock";
  auto l = ferrow::ListenUnix(sock);
  ASSERT_TRUE(l) << l.error().Text();
  std::thread serve([&, lis = std::move(*l)]() mutable { (void)srv->Serve(Context::Background(), std::move(lis)); });
  auto conn = ferrow::DialUnix(sock);
  ASSERT_TRUE(conn);
  auto client = content::NewFERROWContentClient(ferrow::Client::New(std::move(*conn)));

  content::ReadContentRequest req;
  req.set_offset(100);
  auto rs = client->Read(Context::Background(), req);
  ASSERT_TRUE(rs) << rs.error().Text();
  std::vector<size_t> sizes;
  for (;;) {
    auto m = (*rs)->Recv();
    if (!m) {
      EXPECT_TRUE(faultset::Is(m.error(), ferrow::ErrEOF())) << m.error().Text();
      break;
    }
    sizes.push_back(m->data().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1048576, 1048576, 402748}));

  // Opening Write sends nothing; the first request is the first Send.
  auto ws = client->Write(Context::Background());
  ASSERT_TRUE(ws);
  content::WriteContentRequest w;
  w.set_ref("first");
  ASSERT_TRUE((*ws)->Send(w));
  auto wr = (*ws)->Recv();
  ASSERT_TRUE(wr) << wr.error().Text();
  ASSERT_TRUE((*ws)->CloseSend());
  auto end = (*ws)->Recv();
  EXPECT_FALSE(end);
  // Read after the stream has ended, when the handler has nothing more to add. One entry with the
  // right ref shows that no extra request came ahead of the first Send.
  EXPECT_EQ(impl->first_refs, (std::vector<std::string>{"first"}));

  // A unary call on the connection that has just carried two streams; its status code must come
  // through as well.
  auto info = client->Info(Context::Background(), {});
  ASSERT_FALSE(info);
  EXPECT_EQ(CodeOf(info.error()), errgrpc::kUnimplemented);

  (void)srv->Close();
  serve.join();
}

// The health service as any gRPC client sees it, by the schema's bytes:
// HealthCheckRequest{service = 1}, HealthCheckResponse{status = 1}.
TEST_F(Stubs, HealthCheckAndWatch) {
  server_ = std::make_unique<grpcstub::Server>();
  // Asked for before Start, like the registration of a service.
  server_->EnableHealthCheck();
  std::string sock = dir_ + "/health.sock";
  server_->AddListeningPort("unix:" + sock);
  ASSERT_TRUE(server_->Start());
  auto ch = grpc::CreateChannel("unix://" + sock, grpc::InsecureChannelCredentials());
  auto bytes = [](const std::string& b) {
    grpc::Slice s(b.data(), b.size());
    return grpc::ByteBuffer(&s, 1);
  };
  // A received buffer may be split into several slices, so they are joined before comparing. A
  // buffer that cannot be dumped gives an empty string.
  auto flat = [](const grpc::ByteBuffer& bb) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (bb.Dump(&slices).ok()) {
      for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return out;
  };
  // Builds the request by hand: the tag of field 1 as a length-delimited value, the length, then
  // the name. One length byte is enough for names of up to 127 bytes; the version service's name
  // has 35.
  auto request = [](const std::string& service) { return std::string("\x0a", 1) + char(service.size()) + service; };
  grpc::internal::RpcMethod check("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC);
  // The answer is compared only when the status is OK. In the last case the length announces nine
  // bytes and a single one follows, so the request cannot be parsed.
  struct Case {
    std::string req;
    grpc::StatusCode code;
    std::string message, answer;
  } cases[] = {
      {"", grpc::StatusCode::OK, "", "\x08\x01"},
      {request(""), grpc::StatusCode::OK, "", "\x08\x01"},
      {request("hullbay.services.version.v1.Version"), grpc::StatusCode::NOT_FOUND, "service name unknown", ""},
      {std::string("\x10\x05", 2) + request(""), grpc::StatusCode::OK, "", "\x08\x01"},  // an unknown field
      {"\x0a\x09x", grpc::StatusCode::INVALID_ARGUMENT, "could not parse request", ""},
  };
  for (const auto& c : cases) {
    // A ClientContext serves one call only, so each case gets a new one.
    grpc::ClientContext cc;
    grpc::ByteBuffer out;
    auto st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(ch.get(), check, &cc,
                                                                                    bytes(c.req), &out);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    if (st.ok()) {
      EXPECT_EQ(flat(out), c.answer);
    }
  }

  // Watch: the status now, then NOT_SERVING when the server shuts down,
  // which does not wait for the watchers; a name nobody serves is
  // SERVICE_UNKNOWN.
  grpc::internal::RpcMethod watch("/grpc.health.v1.Health/Watch", grpc::internal::RpcMethod::SERVER_STREAMING);
  // Declared before the readers so that they are destroyed after them: a context has to outlive
  // the call made with it.
  grpc::ClientContext unknown_cc, all_cc;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> unknown(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(ch.get(), watch, &unknown_cc, bytes(request("x"))));
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> all(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(ch.get(), watch, &all_cc, bytes(request(""))));
  grpc::ByteBuffer got;
  // The first Read on each watcher gives the status at present. Waiting for both also makes sure
  // that the two watches are set up before the shutdown starts.
  ASSERT_TRUE(unknown->Read(&got));
  EXPECT_EQ(flat(got), "\x08\x03");
  ASSERT_TRUE(all->Read(&got));
  EXPECT_EQ(flat(got), "\x08\x01");
  // The shutdown runs on a thread of its own, so that this one can read what the watcher is sent
  // while the server goes down.
  std::thread stop([&] { server_->Shutdown(std::chrono::seconds(60)); });
  ASSERT_TRUE(all->Read(&got));
  EXPECT_EQ(flat(got), "\x08\x02");
  // After the last status the server ends the stream itself, and with OK, so a watcher can tell an
  // orderly stop from a broken connection.
  EXPECT_FALSE(all->Read(&got));
  EXPECT_TRUE(all->Finish().ok());
  // The watcher of the unknown name gets no second message at shutdown; its stream just ends.
  EXPECT_FALSE(unknown->Read(&got));
  EXPECT_TRUE(unknown->Finish().ok());
  stop.join();
  // Dropping the server here keeps TearDown from shutting it down a second time.
  server_.reset();
}

}  // namespace
}  // namespace hullbay
