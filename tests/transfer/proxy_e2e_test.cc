// The transfer and stream proxies against the real daemon over gRPC: import
// with progress, export into a caller's writer, echo and tag; then the
// ferrow roads, against ferrow servers of the test (the daemon serves both
// services on gRPC only): a tag through a ferrow transfer service bridged
// to the daemon, and the handshake, sends and window flow of a stream
// against a ferrow streaming service of the test.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include "api/grpcstub/client.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "core/transfer/streaming/streaming.h"
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/images/v1/images.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/streaming/v1/streaming.ferrow.pb.h"
#include "services/streaming/v1/streaming.pb.h"
#include "services/transfer/v1/transfer.bridge.pb.h"
#include "services/transfer/v1/transfer.ferrow.pb.h"
#include "services/transfer/v1/transfer.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "types/transfer/streaming.pb.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace ta = transferarchive;
namespace ti = transferimage;

// A file as the caller's writer; remembers that it was closed.
class fileWriter : public transfer::WriteCloser {
 public:
  explicit fileWriter(const std::string& path) : out_(path, std::ios::binary) {}
  // Counts the bytes it is handed and reports them all as taken, whatever state the ofstream is
  // in. The export test therefore compares this count with the size of the file on disk.
  ioutil::IoResult Write(std::span<const char> b) override {
    out_.write(b.data(), static_cast<std::streamsize>(b.size()));
    written += b.size();
    return {b.size(), Error()};
  }
  Result<void> Close() override {
    // Closing the ofstream flushes its buffer, so the flag is set afterwards: once closed reads
    // true, stat sees the final size.
    out_.close();
    closed = true;
    return Ok();
  }
  std::atomic<bool> closed{false};
  std::atomic<size_t> written{0};

 private:
  std::ofstream out_;
};

// Keeps what it receives in memory for a byte-by-byte comparison. The string has no lock, so read
// it only after the transfer has returned; the flag alone is atomic.
class stringWriter : public transfer::WriteCloser {
 public:
  ioutil::IoResult Write(std::span<const char> b) override {
    s.append(b.data(), b.size());
    return {b.size(), Error()};
  }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  std::string s;
  std::atomic<bool> closed{false};
};

// The caller owns the returned File and must keep it alive for the whole transfer, because the
// import stream is given only its address.
Result<ioutil::File> openFile(const std::string& path) { return ioutil::File::Open(path, O_RDONLY | O_CLOEXEC); }

class ProxyE2E : public ::testing::Test {
 protected:
  // The archives are built once by the script and shared by the tests of the suite, which only
  // read them.
  static void SetUpTestSuite() {
    images_ = new testutil::TempDir("transfer-proxy-images");
    auto out = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images_->path()});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  // Each test starts its own daemon on its own directory, so image records from one test cannot
  // satisfy the checks of another. The stream creator and the transferrer share one connection.
  void SetUp() override {
    ASSERT_NE(images_, nullptr);
    d_ = std::make_unique<du::Daemon>(dir_.path());
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    conn_ = grpcstub::Dial("unix://" + d_->Socket());
    sc_ = streamproxy::NewStreamCreator(conn_);
    t_ = transferproxy::NewTransferrer(conn_, sc_);
  }
  // Runs while d_ still exists, so the log can be read before the members are destroyed.
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
  }

  // Asks the daemon's image service directly instead of the transfer proxy, so a check made with
  // it does not depend on what the proxy reported. It looks in the namespace of ctx_.
  Result<services::images::v1::Image> image(const std::string& name) {
    services::images::v1::GetImageRequest req;
    req.set_name(name);
    auto r = HB_TRY(services::images::v1::NewImagesClient(conn_)->Get(ctx_, req));
    return r.image();
  }

  static testutil::TempDir* images_;
  // Members are destroyed in reverse order: the proxies and the connection go first, then the
  // daemon, and its directory last. Keep the directory declared before the daemon.
  testutil::TempDir dir_{"transfer-proxy-e2e"};
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<grpcstub::ClientConn> conn_;
  std::shared_ptr<streaming::StreamCreator> sc_;
  std::shared_ptr<transfer::Transferrer> t_;
  Context ctx_ = namespaces::WithNamespace(Context(), "e2e");
};

testutil::TempDir* ProxyE2E::images_ = nullptr;

TEST_F(ProxyE2E, ImportExportEchoTagOverGRPC) {
  // Import with unpack and progress.
  auto f = openFile(images_->File("multi.tar"));
  ASSERT_TRUE(f) << f.error().Text();
  ta::ImageImportStream src(&*f, "");
  // With an empty store name, the record's name comes from the prefix and the name in the archive:
  // "proxy.test/multi" and "multi" give "proxy.test/multi:multi", which the export and tag steps
  // below use.
  ti::ImageStore dst("", {},
                     {ti::WithNamedPrefix("proxy.test/multi", false),
                      ti::WithUnpack(platforms::DefaultSpec(), "overlayfs")});
  std::vector<std::string> events;
  std::mutex mu;
  auto r = t_->Transfer(ctx_, &src, &dst, {transfer::WithProgress([&](const transfer::Progress& p) {
                          std::lock_guard l(mu);
                          events.push_back(p.Event + " " + p.Name);
                        })});
  ASSERT_TRUE(r) << r.error().Text();
  // Compares order and number as well as text. The first and last strings end in a space because
  // those events have an empty Name and the callback joins Event, a space and Name.
  EXPECT_EQ(events, (std::vector<std::string>{"Importing ", "saved proxy.test/multi:multi", "Completed import "}));
  auto img = image("proxy.test/multi:multi");
  ASSERT_TRUE(img) << img.error().Text();

  // Export: the proxy returns with the whole archive in the writer, closed.
  fileWriter out(dir_.File("export.tar"));
  ti::ImageStore esrc("proxy.test/multi:multi");
  ta::ImageExportStream edst(&out, "");
  std::vector<std::string> eevents;
  r = t_->Transfer(ctx_, &esrc, &edst,
                   {transfer::WithProgress([&](const transfer::Progress& p) { eevents.push_back(p.Event); })});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(out.closed);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("export.tar").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), out.written.load());
  // 1 << 20 is 1 MiB, more than an index and manifests alone would take, so layer content must
  // have arrived too.
  EXPECT_GT(st.st_size, 1 << 20);
  EXPECT_EQ(eevents, (std::vector<std::string>{"Exporting", "Completed export"}));
  auto sk = du::RunProgram({"/usr/bin/skopeo", "inspect", "--raw", "oci-archive:" + dir_.File("export.tar")});
  EXPECT_EQ(sk.status, 0) << sk.err;

  // Export of a missing image: the error, and the writer closed.
  stringWriter none;
  ti::ImageStore missing("proxy.test/missing:1");
  ta::ImageExportStream mdst(&none, "");
  r = t_->Transfer(ctx_, &missing, &mdst);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotFound(r.error())) << r.error().Text();
  // The writer must be closed on failure as well, or a caller waiting for the close would never
  // learn that the export had ended.
  EXPECT_TRUE(none.closed);

  // Echo.
  std::string data(150001, '\0');
  // 131 is odd, so the bytes run through all 256 values before repeating, and a shift of less than
  // 256 bytes shows in the comparison. Lost data shows in the length, which is odd so that the
  // last piece is not a round size.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  ioutil::StringReader in(data);
  stringWriter back;
  ta::ImageImportStream isrc(&in, "");
  ta::ImageExportStream idst(&back, "");
  r = t_->Transfer(ctx_, &isrc, &idst);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(back.closed);
  EXPECT_EQ(back.s, data);

  // Tag.
  ti::ImageStore from("proxy.test/multi:multi"), to("proxy.test/tagged:v1");
  r = t_->Transfer(ctx_, &from, &to);
  ASSERT_TRUE(r) << r.error().Text();
  auto tagged = image("proxy.test/tagged:v1");
  ASSERT_TRUE(tagged) << tagged.error().Text();
  // A tag adds a name for the same target, so both records must carry the same digest.
  EXPECT_EQ(tagged->target().digest(), img->target().digest());

  // A pair no transferrer takes.
  r = t_->Transfer(ctx_, &from, &isrc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotImplemented(r.error())) << r.error().Text();
}

// A ferrow transfer service of the test that forwards to the daemon's gRPC
// service, and the proxy over a ferrow client to it.
TEST_F(ProxyE2E, TagThroughFerrowBridge) {
  ti::ImageStore src0("", {}, {ti::WithNamedPrefix("bridge.test/img", false)});
  auto f = openFile(images_->File("amd64.tar"));
  ASSERT_TRUE(f) << f.error().Text();
  ta::ImageImportStream in(&*f, "");
  ti::ImageStore named("", {}, {ti::WithNamedPrefix("docker.io/library/busybox", false)});
  // This import goes straight over gRPC and creates "docker.io/library/busybox:amd64", the source
  // of the tag below. It asks for no unpack, since a tag needs only the image record.
  auto imported = t_->Transfer(ctx_, &in, &named);
  ASSERT_TRUE(imported) << imported.error().Text() << "\n" << d_->LogText();

  auto srv = ferrow::Server::New();
  ASSERT_TRUE(srv) << srv.error().Text();
  // Sets the namespace on the forwarded gRPC calls. It must match the one in ctx_, where the image
  // was imported and where the result is looked up.
  grpcstub::CallOptions opts{[](grpc::ClientContext* c) { c->AddMetadata("hullbay-namespace", "e2e"); }};
  services::transfer::v1::RegisterFERROWTransferService(
      **srv, std::shared_ptr<services::transfer::v1::FERROWTransferService>(
                 services::transfer::v1::NewFERROWTransferServiceFromClient(
                     services::transfer::v1::NewTransferClient(conn_), opts)));
  auto l = ferrow::ListenUnix(dir_.File("bridge.sock"));
  ASSERT_TRUE(l) << l.error().Text();
  // Serve occupies this thread until the shutdown below. The listener is made beforehand and moved
  // in, so the socket is there before the client dials.
  std::thread serve([s = *srv, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
  {
    auto client = ferrow::Client::New(*ferrow::DialUnix(dir_.File("bridge.sock")));
    // Only the transfer call takes the ferrow road; the stream creator is still the one on the
    // gRPC connection.
    auto t = transferproxy::NewTransferrer(client, sc_);
    ti::ImageStore from("docker.io/library/busybox:amd64"), to("bridge.test/tagged:1");
    auto r = t->Transfer(ctx_, &from, &to);
    // EXPECT rather than ASSERT: leaving the test here would destroy a joinable thread, which
    // terminates the process.
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(image("bridge.test/tagged:1").has_value());
    client->Close();
  }
  (void)(*srv)->Shutdown(Context());
  serve.join();
}

// A ferrow streaming service of the test: it checks the handshake, grants
// one window, counts what arrives, then grants the rest.
class windowService : public services::streaming::v1::FERROWStreamingService {
 public:
  // Runs on a server thread and handles one stream per object, since the counters are not reset. A
  // failed handshake step returns early and leaves done false.
  Result<void> Stream(const Context& ctx, services::streaming::v1::FERROWStreaming_StreamServer& s) override {
    auto first = HB_TRY(s.Recv());
    services::streaming::v1::StreamInit init;
    HB_CHECK(anykind::UnmarshalTo(first, &init));
    id = init.id();
    google::protobuf::Any a;
    HB_CHECK(anykind::MarshalAnyToProto(google::protobuf::Empty(), &a));
    HB_CHECK(s.Send(a));
    types::transfer::WindowUpdate u;
    // The first window is 65536 bytes, room for two messages of 32768. The sender has to wait for
    // another update before it sends more.
    u.set_update(65536);
    HB_CHECK(anykind::MarshalAnyToProto(u, &a));
    HB_CHECK(s.Send(a));
    size_t got = 0;
    bool granted_rest = false;
    for (;;) {
      // A failed receive of any kind counts as the end of the stream; the test judges completeness
      // by the total.
      auto m = s.Recv();
      if (!m) break;
      types::transfer::Data d;
      if (!anykind::UnmarshalTo(*m, &d)) continue;
      got += d.data().size();
      chunks.push_back(d.data().size());
      // Records the running count once, when it first reaches the window. With messages of 32768
      // bytes the count goes 32768, then 65536, and the second one triggers the new grant.
      if (!granted_rest && got >= 65536) {
        in_first_window = got;
        granted_rest = true;
        // 1 << 30 bytes far exceeds the 134464 left of the test's 200000, so no further update is
        // needed.
        u.set_update(1 << 30);
        HB_CHECK(anykind::MarshalAnyToProto(u, &a));
        HB_CHECK(s.Send(a));
      }
    }
    total = got;
    // Set last: the other fields are plain, and this atomic store is what makes them visible to
    // the test thread. Read them only after seeing it true.
    done = true;
    return Ok();
  }
  std::string id;
  std::vector<size_t> chunks;
  size_t in_first_window = 0, total = 0;
  std::atomic<bool> done{false};
};

TEST_F(ProxyE2E, StreamOverFerrowWithWindows) {
  auto srv = ferrow::Server::New();
  ASSERT_TRUE(srv) << srv.error().Text();
  auto svc = std::make_shared<windowService>();
  services::streaming::v1::RegisterFERROWStreamingService(**srv, svc);
  auto l = ferrow::ListenUnix(dir_.File("stream.sock"));
  ASSERT_TRUE(l) << l.error().Text();
  std::thread serve([s = *srv, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
  {
    auto client = ferrow::Client::New(*ferrow::DialUnix(dir_.File("stream.sock")));
    auto sc = streamproxy::NewStreamCreator(client);
    std::string id = transferstreaming::GenerateID("import");
    auto s = sc->Create(ctx_, id);
    ASSERT_TRUE(s) << s.error().Text();
    std::string data(200000, 'w');
    ioutil::StringReader in(data);
    // Tracks the sending work that may outlive the SendStream call, so that the test can wait for
    // it while the reader and its data still exist.
    auto tasks = std::make_shared<transferstreaming::Tasks>();
    transferstreaming::SendStream(transferstreaming::WithTasks(ctx_, tasks), in, *s);
    // Polls for at most 200 times 25 ms, about 5 seconds, so a stalled stream fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 200 && !svc->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(svc->done);
    EXPECT_EQ(svc->id, id);
    EXPECT_EQ(svc->in_first_window, 65536u);
    EXPECT_EQ(svc->total, data.size());
    // For 200000 bytes in full messages this means six of 32768 and a last one of 3392.
    for (size_t c : svc->chunks) EXPECT_LE(c, 32768u);
    client->Close();
    // Must come before the end of this block, because the sender reads from in, a local here.
    tasks->Wait();
  }
  (void)(*srv)->Shutdown(Context());
  // The join comes after Shutdown, since Serve would otherwise keep the thread running.
  serve.join();
}

}  // namespace
}  // namespace hullbay
