// The content service over a local store, driven through an in-process
// connection: by hand on the Write and Read protocols, and through the
// content proxy.
#include "plugins/services/content/contentserver/contentserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "api/grpcstub/client.h"
#include "api/grpcstub/inprocess.h"
#include "api/grpcstub/server.h"
#include "ferrow/client.h"
#include "ferrow/server.h"
#include "services/content/v1/content.ferrow.pb.h"
#include "core/content/helpers.h"
#include "core/content/proxy/proxy.h"
#include "core/metadata/db.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/digest/digest.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"

namespace hullbay::contentserver {
namespace {

namespace v1 = hullbay::services::content::v1;

int Code(const Error& e) {
  auto* s = errgrpc::FromError(e);
  return s ? s->code : -1;
}

std::string Bytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A ferrow stream as the service's stream.
class FerrowStream final : public grpcstub::ServerStream {
 public:
  explicit FerrowStream(ferrow::StreamServer& s) : s_(s) {}
  const Context& context() const override { return s_.context(); }
  Result<void> SendMsg(const google::protobuf::Message& m) override { return s_.SendMsg(&m); }
  Result<void> RecvMsg(google::protobuf::Message* m) override { return s_.RecvMsg(m); }
  Result<void> SetHeader(const context::MD&) override { return Ok(); }
  Result<void> SendHeader(const context::MD&) override { return Ok(); }
  void SetTrailer(const context::MD&) override {}

 private:
  ferrow::StreamServer& s_;
};

// The content service on a ferrow server of the test.
class FerrowService final : public v1::FERROWContentService {
 public:
  explicit FerrowService(std::shared_ptr<v1::ContentServer> s) : s_(std::move(s)) {}
  Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& r) override { return s_->Info(ctx, r); }
  Result<v1::UpdateResponse> Update(const Context& ctx, const v1::UpdateRequest& r) override {
    return s_->Update(ctx, r);
  }
  Result<void> List(const Context&, const v1::ListContentRequest& r, v1::FERROWContent_ListServer& st) override {
    FerrowStream fs(st.raw());
    v1::Content_ListServer typed(fs);
    return s_->List(r, typed);
  }
  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteContentRequest& r) override {
    return s_->Delete(ctx, r);
  }
  Result<void> Read(const Context&, const v1::ReadContentRequest& r, v1::FERROWContent_ReadServer& st) override {
    FerrowStream fs(st.raw());
    v1::Content_ReadServer typed(fs);
    return s_->Read(r, typed);
  }
  Result<v1::StatusResponse> Status(const Context& ctx, const v1::StatusRequest& r) override {
    return s_->Status(ctx, r);
  }
  Result<v1::ListStatusesResponse> ListStatuses(const Context& ctx, const v1::ListStatusesRequest& r) override {
    return s_->ListStatuses(ctx, r);
  }
  Result<void> Write(const Context&, v1::FERROWContent_WriteServer& st) override {
    FerrowStream fs(st.raw());
    v1::Content_WriteServer typed(fs);
    return s_->Write(typed);
  }
  Result<google::protobuf::Empty> Abort(const Context& ctx, const v1::AbortRequest& r) override {
    return s_->Abort(ctx, r);
  }

 private:
  std::shared_ptr<v1::ContentServer> s_;
};

// The service, counting the Read calls it answers.
class CountingReads final : public v1::UnimplementedContentServer {
 public:
  explicit CountingReads(std::shared_ptr<v1::ContentServer> s) : s_(std::move(s)) {}
  Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& r) override { return s_->Info(ctx, r); }
  Result<void> Read(const v1::ReadContentRequest& r, v1::Content_ReadServer& st) override {
    ++reads;
    return s_->Read(r, st);
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<v1::ContentServer> s_;
};

class ContentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = local::NewStore(dir_.File("content"));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::shared_ptr<content::Store>(std::move(*s));
    conn_ = std::make_shared<grpcstub::InProcessConn>();
    v1::RegisterContentServer(conn_.get(), New(store_));
    client_ = v1::NewContentClient(conn_);
    proxy_ = contentproxy::NewContentStore(std::shared_ptr<grpcstub::ClientConn>(conn_));
  }
  void TearDown() override {
    if (ferrow_client_) (void)ferrow_client_->Close();
    if (ferrow_srv_) (void)ferrow_srv_->Close();
    if (ferrow_th_.joinable()) ferrow_th_.join();
  }
  // The service served over ferrow on a socket of the test's directory;
  // TearDown closes both ends.
  std::shared_ptr<ferrow::Client> ServeOverFerrow(std::shared_ptr<content::Store> store = nullptr) {
    auto srv = ferrow::Server::New();
    EXPECT_TRUE(srv.has_value());
    if (!srv) return nullptr;
    ferrow_srv_ = *srv;
    v1::RegisterFERROWContentService(*ferrow_srv_, std::make_shared<FerrowService>(New(store ? store : store_)));
    auto l = ferrow::ListenUnix(dir_.File("ferrow.sock"));
    EXPECT_TRUE(l.has_value());
    if (!l) return nullptr;
    ferrow_th_ = std::thread([srv = ferrow_srv_, l = std::move(*l)]() mutable { (void)srv->Serve(Context(), std::move(l)); });
    auto conn = ferrow::DialUnix(dir_.File("ferrow.sock"));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return nullptr;
    ferrow_client_ = ferrow::Client::New(std::move(*conn));
    return ferrow_client_;
  }
  digest::Digest Put(const std::string& data) {
    oci::Descriptor desc;
    desc.Digest = digest::FromBytes(data);
    desc.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(data);
    auto ok = content::WriteBlob(ctx_, *store_, "put-" + desc.Digest.String(), r, desc);
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
    return desc.Digest;
  }
  std::vector<v1::ReadContentResponse> Read(const digest::Digest& d, int64_t off, int64_t size, Error* err) {
    v1::ReadContentRequest req;
    req.set_digest(d.String());
    req.set_offset(off);
    req.set_size(size);
    std::vector<v1::ReadContentResponse> out;
    auto s = client_->Read(ctx_, req);
    if (!s) {
      *err = s.error();
      return out;
    }
    for (;;) {
      auto m = (*s)->Recv();
      if (!m) {
        if (!faultset::Is(m.error(), grpcstub::ErrEOF())) *err = m.error();
        return out;
      }
      out.push_back(*m);
    }
  }

  testutil::TempDir dir_{"contentsvc"};
  Context ctx_;
  std::shared_ptr<content::Store> store_;
  std::shared_ptr<grpcstub::InProcessConn> conn_;
  std::shared_ptr<v1::ContentClient> client_;
  std::shared_ptr<content::Store> proxy_;
  std::shared_ptr<ferrow::Server> ferrow_srv_;
  std::thread ferrow_th_;
  std::shared_ptr<ferrow::Client> ferrow_client_;
};

TEST_F(ContentServiceTest, ReadRanges) {
  std::string data = Bytes(2621440);  // 2.5 MiB
  auto d = Put(data);
  Error err;
  auto all = Read(d, 0, 0, &err);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].offset(), 0);
  EXPECT_EQ(all[1].offset(), 1048576);
  EXPECT_EQ(all[2].offset(), 2097152);
  EXPECT_EQ(all[2].data().size(), 524288u);
  EXPECT_EQ(all[0].data() + all[1].data() + all[2].data(), data);

  auto part = Read(d, 100, 10, &err);
  ASSERT_FALSE(err);
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0].offset(), 0);
  EXPECT_EQ(part[0].data(), data.substr(100, 10));

  auto none = Read(d, static_cast<int64_t>(data.size()), 0, &err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());
  Read(d, static_cast<int64_t>(data.size()) + 1, 0, &err);
  EXPECT_EQ(Code(err), errgrpc::kOutOfRange);
  // Sizes that would overflow an addition are clamped.
  err = Error();
  auto huge = Read(d, 5, INT64_MAX, &err);
  EXPECT_FALSE(err);
  ASSERT_FALSE(huge.empty());
  Read(digest::Digest("sha256:nothex"), 0, 0, &err);
  EXPECT_EQ(Code(err), errgrpc::kInvalidArgument);
}

TEST_F(ContentServiceTest, ListInBatchesOf100) {
  std::vector<size_t> sizes;
  auto s = client_->List(ctx_, v1::ListContentRequest());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->Recv().has_value());  // nothing: no response
  for (int i = 0; i < 250; ++i) Put("blob-" + std::to_string(i));
  s = client_->List(ctx_, v1::ListContentRequest());
  ASSERT_TRUE(s.has_value());
  for (;;) {
    auto m = (*s)->Recv();
    if (!m) break;
    sizes.push_back(static_cast<size_t>(m->info_size()));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
}

TEST_F(ContentServiceTest, WriteProtocol) {
  std::string data = Bytes(1000, 7);
  auto open = [&] { return std::move(*client_->Write(ctx_)); };
  auto req = [](v1::WriteAction a, const std::string& ref, int64_t off, std::string bytes) {
    v1::WriteContentRequest r;
    r.set_action(a);
    r.set_ref(ref);
    r.set_offset(off);
    r.set_data(std::move(bytes));
    return r;
  };

  // No ref: refused before any writer exists.
  {
    auto w = open();
    ASSERT_TRUE(w->Send(req(v1::STAT, "", 0, "")).has_value());
    auto r = w->Recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), errgrpc::kInvalidArgument);
    EXPECT_EQ(errgrpc::FromError(r.error())->message, "first message must have a reference");
  }
  // 40 bytes, then a restart at 0, then a write at a wrong offset.
  {
    auto w = open();
    ASSERT_TRUE(w->Send(req(v1::WRITE, "r1", 0, data.substr(0, 40))).has_value());
    EXPECT_EQ(w->Recv()->offset(), 40);
    ASSERT_TRUE(w->CloseSend().has_value());
    EXPECT_EQ(w->Recv()->offset(), 40);  // the final answer again
  }
  {
    auto w = open();
    ASSERT_TRUE(w->Send(req(v1::STAT, "r1", 0, "")).has_value());
    EXPECT_EQ(w->Recv()->offset(), 40);
    ASSERT_TRUE(w->Send(req(v1::WRITE, "r1", 0, data.substr(0, 10))).has_value());
    EXPECT_EQ(w->Recv()->offset(), 10);
    ASSERT_TRUE(w->Send(req(v1::WRITE, "r1", 25, "x")).has_value());
    auto r = w->Recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), errgrpc::kOutOfRange);
    EXPECT_EQ(errgrpc::FromError(r.error())->message, "write @25 must occur at current offset 10");
  }
  // Commit with a wrong total: failed precondition.
  {
    auto w = open();
    auto c = req(v1::COMMIT, "r1", 10, data.substr(10));
    c.set_total(999);
    ASSERT_TRUE(w->Send(c).has_value());
    auto r = w->Recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), errgrpc::kFailedPrecondition) << r.error().Text();
  }
  // A good commit with labels is answered twice.
  {
    auto w = open();
    ASSERT_TRUE(w->Send(req(v1::STAT, "r1", 0, "")).has_value());
    int64_t at = w->Recv()->offset();
    auto c = req(v1::COMMIT, "r1", at, data.substr(static_cast<size_t>(at)));
    c.set_total(1000);
    c.set_expected(digest::FromBytes(data).String());
    (*c.mutable_labels())["k"] = "v";
    ASSERT_TRUE(w->Send(c).has_value());
    auto a = w->Recv();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    auto b = w->Recv();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(a->SerializeAsString(), b->SerializeAsString());
    EXPECT_EQ(a->digest(), digest::FromBytes(data).String());
    EXPECT_EQ(a->offset(), 1000);
    EXPECT_FALSE(w->Recv().has_value());
    // (The local store keeps no labels; the daemon's view does.)
    ASSERT_TRUE(store_->Info(ctx_, digest::FromBytes(data)).has_value());
  }
  // An expected digest already present: already exists, the ingest is gone.
  {
    auto w = open();
    auto s = req(v1::WRITE, "r2", 0, "abc");
    ASSERT_TRUE(w->Send(s).has_value());
    ASSERT_TRUE(w->Recv().has_value());
    auto c = req(v1::COMMIT, "r2", 3, "");
    c.set_expected(digest::FromBytes(data).String());
    ASSERT_TRUE(w->Send(c).has_value());
    auto r = w->Recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), errgrpc::kAlreadyExists);
    EXPECT_FALSE(store_->Status(ctx_, "r2").has_value());
  }
  // The same with the ref in the first message only, as the content proxy
  // sends it: the conversation's ingest is the one aborted, whether the
  // expected digest comes before any data or after some was written.
  for (bool after_data : {false, true}) {
    SCOPED_TRACE(after_data);
    auto w = open();
    ASSERT_TRUE(w->Send(req(v1::STAT, "r3", 0, "")).has_value());
    ASSERT_TRUE(w->Recv().has_value());
    if (after_data) {
      ASSERT_TRUE(w->Send(req(v1::WRITE, "", 0, "abc")).has_value());
      ASSERT_TRUE(w->Recv().has_value());
    }
    ASSERT_TRUE(store_->Status(ctx_, "r3").has_value());
    auto c = req(v1::WRITE, "", after_data ? 3 : 0, "def");
    c.set_expected(digest::FromBytes(data).String());
    ASSERT_TRUE(w->Send(c).has_value());
    auto r = w->Recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), errgrpc::kAlreadyExists);
    EXPECT_FALSE(store_->Status(ctx_, "r3").has_value());
  }
}

TEST_F(ContentServiceTest, ProxyRoundTrip) {
  std::string data = Bytes(20 << 20, 3);
  oci::Descriptor desc;
  desc.Digest = digest::FromBytes(data);
  desc.Size = static_cast<int64_t>(data.size());
  ioutil::StringReader r(data);
  HB_ASSERT_OK(content::WriteBlob(ctx_, *proxy_, "proxy-ref", r, desc, {content::WithLabels({{"a", "b"}})}));
  auto info = proxy_->Info(ctx_, desc.Digest);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Size, desc.Size);
  auto back = content::ReadBlob(ctx_, *proxy_, desc);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(*back == data);

  // ReadAt past the end: fewer bytes and the end of the stream.
  auto ra = proxy_->ReaderAt(ctx_, desc);
  ASSERT_TRUE(ra.has_value());
  std::string buf(100, '\0');
  auto got = (*ra)->ReadAt(std::span<char>(buf.data(), buf.size()), desc.Size - 10);
  EXPECT_EQ(got.n, 10u);
  EXPECT_TRUE(faultset::Is(got.err, ioutil::ErrEOF()));

  // Missing blobs keep their kind.
  oci::Descriptor missing;
  missing.Digest = digest::FromBytes("missing");
  auto m = proxy_->ReaderAt(ctx_, missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(faultset::IsNotFound(m.error())) << m.error().Text();

  // A commit with the wrong size.
  auto w = proxy_->Writer(ctx_, {content::WithRef("wrong-size")});
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE((*w)->WriteString("hello").err);
  auto c = (*w)->Commit(ctx_, 6, digest::Digest(), {});
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("commit failed"), std::string::npos) << c.error().Text();

  // Status, ListStatuses, Abort, Delete through the proxy.
  auto w2 = proxy_->Writer(ctx_, {content::WithRef("partial")});
  ASSERT_TRUE(w2.has_value());
  ASSERT_FALSE((*w2)->WriteString("part").err);
  HB_ASSERT_OK((*w2)->Close());
  auto st = proxy_->Status(ctx_, "partial");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Offset, 4);
  // A new writer resumes at the stored offset (once the service has let
  // the first go: Close does not wait for that).
  auto w3 = content::OpenWriter(ctx_, *proxy_, {content::WithRef("partial")});
  ASSERT_TRUE(w3.has_value());
  EXPECT_EQ((*w3)->Status()->Offset, 4);
  HB_ASSERT_OK((*w3)->Close());
  w3->reset();
  HB_ASSERT_OK(proxy_->Abort(ctx_, "partial"));
  EXPECT_TRUE(faultset::IsNotFound(proxy_->Status(ctx_, "partial").error()));
  HB_ASSERT_OK(proxy_->Delete(ctx_, desc.Digest));
  EXPECT_TRUE(faultset::IsNotFound(proxy_->Info(ctx_, desc.Digest).error()));
}

// The same edge cases through a ferrow client; writes larger than a
// ferrow frame go through in several messages. The service runs over the
// daemon's namespaced store: List, Read and Write are streams, and their
// namespace reaches the store as a call's does.
TEST_F(ContentServiceTest, ProxyOverFerrow) {
  keeldb::Options o;
  o.NoSync = true;
  auto f = keeldb::Open(dir_.File("meta.db"), 0644, &o);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), store_, {});
  HB_ASSERT_OK(db->Init(Context()));
  std::shared_ptr<ferrow::Client> fc = ServeOverFerrow(db->ContentStore());
  ASSERT_TRUE(fc);
  const Context ctx = namespaces::WithNamespace(Context(), "ns1");
  {
    auto fproxy = contentproxy::NewContentStore(fc);
    std::string data = Bytes(20 << 20, 9);
    oci::Descriptor desc;
    desc.Digest = digest::FromBytes(data);
    desc.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(data);
    auto w = content::WriteBlob(ctx, *fproxy, "ferrow-ref", r, desc);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    auto back = content::ReadBlob(ctx, *fproxy, desc);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_TRUE(*back == data);
    oci::Descriptor missing;
    missing.Digest = digest::FromBytes("missing");
    auto m = fproxy->ReaderAt(ctx, missing);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(faultset::IsNotFound(m.error())) << m.error().Text();
    int n = 0;
    HB_EXPECT_OK(fproxy->Walk(ctx, [&](const content::Info&) -> Result<void> { ++n; return Ok(); }, {}));
    EXPECT_EQ(n, 1);
    // Another namespace sees nothing of it.
    n = 0;
    HB_EXPECT_OK(fproxy->Walk(namespaces::WithNamespace(Context(), "ns2"),
                              [&](const content::Info&) -> Result<void> { ++n; return Ok(); }, {}));
    EXPECT_EQ(n, 0);
  }
  if (fc) (void)fc->Close();
  if (ferrow_srv_) (void)ferrow_srv_->Close();
  if (ferrow_th_.joinable()) ferrow_th_.join();
  (void)db->Close();
}

// A source that fails after giving `good` bytes.
class FailingReader final : public ioutil::Reader {
 public:
  FailingReader(std::string data, size_t good) : data_(std::move(data)), good_(good) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    if (pos_ >= good_) return {0, Error::New("source broke")};
    size_t n = std::min(buf.size(), good_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string data_;
  size_t good_;
  size_t pos_ = 0;
};

// A writer of the proxy pulls its source in chunks itself (ReadFrom), with
// several on their way: a source of exactly two chunks, one of a chunk and a
// bit, and one that fails in its second chunk after the first went (what was
// sent is counted and stays in the ingest).
TEST_F(ContentServiceTest, ProxyWriterReadsFromItsSource) {
  struct Case {
    std::string name;
    size_t size;
    size_t fail_after;  // 0: never
  };
  const size_t chunk = contentproxy::kStreamChunk;
  for (const Case& c : std::vector<Case>{{"two-chunks", 2 * chunk, 0},
                                         {"chunk-and-a-bit", chunk + 12345, 0},
                                         {"fails-in-second-chunk", 2 * chunk, chunk + 1000}}) {
    SCOPED_TRACE(c.name);
    std::string data = Bytes(c.size, 21);
    auto w = proxy_->Writer(ctx_, {content::WithRef("from-" + c.name)});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    auto* rf = dynamic_cast<ioutil::ReaderFrom*>(w->get());
    ASSERT_NE(rf, nullptr);
    if (c.fail_after == 0) {
      ioutil::StringReader r(data);
      auto cr = rf->ReadFrom(r);
      EXPECT_FALSE(cr.err) << cr.err.Text();
      EXPECT_EQ(cr.n, static_cast<int64_t>(c.size));
      HB_EXPECT_OK((*w)->Commit(ctx_, static_cast<int64_t>(c.size), digest::FromBytes(data), {}));
      oci::Descriptor desc;
      desc.Digest = digest::FromBytes(data);
      desc.Size = static_cast<int64_t>(c.size);
      auto back = content::ReadBlob(ctx_, *store_, desc);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_TRUE(*back == data);
    } else {
      FailingReader r(data, c.fail_after);
      auto cr = rf->ReadFrom(r);
      EXPECT_EQ(cr.err.Text(), "source broke");
      EXPECT_EQ(cr.n, static_cast<int64_t>(c.fail_after));
      auto st = (*w)->Status();
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(st->Offset, static_cast<int64_t>(c.fail_after));
      HB_EXPECT_OK((*w)->Close());
    }
  }
}

// A Write service that answers two chunks and then fails the call, while
// the proxy's writer already has more chunks on their way.
class FailsThirdChunk final : public v1::UnimplementedContentServer {
 public:
  Result<void> Write(v1::Content_WriteServer& stream) override {
    auto stat = HB_TRY(stream.Recv());
    v1::WriteContentResponse resp;
    resp.set_offset(0);
    HB_CHECK(stream.Send(resp));
    for (int i = 0; i < 2; ++i) {
      auto req = HB_TRY(stream.Recv());
      resp.set_action(v1::WRITE);
      resp.set_offset(req.offset() + static_cast<int64_t>(req.data().size()));
      HB_CHECK(stream.Send(resp));
    }
    return Fail(errgrpc::StatusError(errgrpc::kDataLoss, "disk broke"));
  }
};

// The service's error reaches the caller of ReadFrom, with the count its
// answers confirmed, whether the send of a later chunk fails or not: over
// the in-process connection and over a gRPC server on a unix socket.
TEST_F(ContentServiceTest, ProxyWriterReportsTheServiceErrorOfAChunkInFlight) {
  auto inprocess = std::make_shared<grpcstub::InProcessConn>();
  v1::RegisterContentServer(inprocess.get(), std::make_shared<FailsThirdChunk>());
  grpcstub::Server srv;
  v1::RegisterContentServer(&srv, std::make_shared<FailsThirdChunk>());
  srv.AddListeningPort("unix:" + dir_.File("grpc.sock"));
  HB_ASSERT_OK(srv.Start());
  for (auto [name, conn] : std::vector<std::pair<std::string, std::shared_ptr<grpcstub::ClientConn>>>{
           {"in-process", inprocess}, {"grpc", grpcstub::Dial("unix:" + dir_.File("grpc.sock"))}}) {
    SCOPED_TRACE(name);
    auto proxy = contentproxy::NewContentStore(conn);
    auto w = proxy->Writer(ctx_, {content::WithRef("fails")});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    auto* rf = dynamic_cast<ioutil::ReaderFrom*>(w->get());
    ASSERT_NE(rf, nullptr);
    std::string data = Bytes(10 * contentproxy::kStreamChunk, 3);
    ioutil::StringReader r(data);
    auto cr = rf->ReadFrom(r);
    EXPECT_EQ(cr.n, static_cast<int64_t>(2 * contentproxy::kStreamChunk));
    EXPECT_EQ(cr.err.Text(), "failed to send write: disk broke");
    EXPECT_TRUE(faultset::IsDataLoss(cr.err)) << cr.err.Text();
  }
  srv.Shutdown();
}

// ReadAt through the proxy: sequential reads share one Read call taken
// ahead of the reader; seeks, reads at and past the end, concurrent
// readers, Close in the middle and an ended context keep the semantics of
// one call per read.
TEST_F(ContentServiceTest, ProxyReaderAtReadsAhead) {
  // Not a multiple of the service's 1 MiB messages nor of the reads below.
  std::string data = Bytes((11 << 20) / 2 + 123, 5);
  digest::Digest d = Put(data);
  oci::Descriptor desc;
  desc.Digest = d;
  desc.Size = static_cast<int64_t>(data.size());
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  auto counting = std::make_shared<CountingReads>(New(store_));
  v1::RegisterContentServer(conn.get(), counting);
  auto proxy = contentproxy::NewContentStore(std::shared_ptr<grpcstub::ClientConn>(conn));

  auto ra = proxy->ReaderAt(ctx_, desc);
  ASSERT_TRUE(ra.has_value()) << ra.error().Text();
  auto readAt = [&](int64_t off, size_t n) {
    std::string buf(n, '\0');
    auto r = (*ra)->ReadAt(std::span<char>(buf.data(), n), off);
    buf.resize(r.n);
    return std::pair(buf, r.err);
  };

  // Sequential, in steps of 300000 bytes: the first read is a call of its
  // own, every later one comes from the one stream opened by the second.
  constexpr size_t kStep = 300000;
  int64_t off = 0;
  while (off < desc.Size) {
    auto [got, err] = readAt(off, kStep);
    size_t want = std::min<size_t>(kStep, static_cast<size_t>(desc.Size - off));
    ASSERT_EQ(got.size(), want) << "at " << off;
    ASSERT_TRUE(got == data.substr(static_cast<size_t>(off), want)) << "at " << off;
    if (want < kStep) {
      EXPECT_TRUE(faultset::Is(err, ioutil::ErrEOF())) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    off += static_cast<int64_t>(got.size());
  }
  EXPECT_EQ(counting->reads.load(), 2);

  // At the end: nothing and the end; past it: out of range.
  auto [none, end] = readAt(desc.Size, 10);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(faultset::Is(end, ioutil::ErrEOF())) << end.Text();
  auto [past, oor] = readAt(desc.Size + 1, 10);
  EXPECT_TRUE(past.empty());
  EXPECT_TRUE(faultset::IsOutOfRange(oor)) << oor.Text();

  // A seek back is one call for the range asked; carrying on from there
  // opens a new stream at that offset.
  int before = counting->reads.load();
  auto [a, aerr] = readAt(100, kStep);
  EXPECT_FALSE(aerr) << aerr.Text();
  EXPECT_TRUE(a == data.substr(100, kStep));
  for (int64_t o = 100 + kStep; o < 100 + 4 * static_cast<int64_t>(kStep); o += kStep) {
    auto [b, berr] = readAt(o, kStep);
    EXPECT_FALSE(berr) << berr.Text();
    EXPECT_TRUE(b == data.substr(static_cast<size_t>(o), kStep)) << "at " << o;
  }
  EXPECT_EQ(counting->reads.load(), before + 2);

  // Close in the middle of a stream, then reading on: still right.
  HB_EXPECT_OK((*ra)->Close());
  auto [c, cerr] = readAt(100 + 4 * kStep, kStep);
  EXPECT_FALSE(cerr) << cerr.Text();
  EXPECT_TRUE(c == data.substr(100 + 4 * kStep, kStep));

  // Readers on several threads share the ReaderAt, each sequential over
  // its own quarter.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  const int64_t quarter = desc.Size / 4;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int64_t from = t * quarter, to = t == 3 ? desc.Size : from + quarter;
      std::string buf(64 << 10, '\0');
      for (int64_t o = from; o < to; o += static_cast<int64_t>(buf.size())) {
        size_t n = static_cast<size_t>(std::min<int64_t>(to - o, static_cast<int64_t>(buf.size())));
        auto r = (*ra)->ReadAt(std::span<char>(buf.data(), n), o);
        if (r.n != n || std::string_view(buf.data(), n) != std::string_view(data).substr(static_cast<size_t>(o), n)) {
          ++bad;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  HB_EXPECT_OK((*ra)->Close());

  // Once the reader's context has ended no read succeeds, not even from
  // what was already taken ahead.
  auto [cctx, cancel] = ctx_.WithCancel();
  auto rc = proxy->ReaderAt(cctx, desc);
  ASSERT_TRUE(rc.has_value());
  std::string buf(kStep, '\0');
  EXPECT_EQ((*rc)->ReadAt(std::span<char>(buf.data(), kStep), 0).n, kStep);
  EXPECT_EQ((*rc)->ReadAt(std::span<char>(buf.data(), kStep), kStep).n, kStep);
  cancel();
  auto r = (*rc)->ReadAt(std::span<char>(buf.data(), kStep), 2 * kStep);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(faultset::IsCanceled(r.err)) << r.err.Text();
}

// The same sequential reading over ferrow, and a reader dropped while its
// stream is still running.
TEST_F(ContentServiceTest, ProxyReaderAtOverFerrow) {
  std::shared_ptr<ferrow::Client> fc = ServeOverFerrow();
  ASSERT_TRUE(fc);
  {
    auto fproxy = contentproxy::NewContentStore(fc);
    std::string data = Bytes(20 << 20, 11);
    oci::Descriptor desc;
    desc.Digest = Put(data);
    desc.Size = static_cast<int64_t>(data.size());
    auto ra = fproxy->ReaderAt(ctx_, desc);
    ASSERT_TRUE(ra.has_value()) << ra.error().Text();
    auto reader = content::NewReader(**ra);
    std::string back;
    std::string buf(100000, '\0');
    for (;;) {
      auto r = reader->Read(std::span<char>(buf.data(), buf.size()));
      back.append(buf.data(), r.n);
      if (r.err) {
        EXPECT_TRUE(faultset::Is(r.err, ioutil::ErrEOF())) << r.err.Text();
        break;
      }
    }
    EXPECT_TRUE(back == data);
    reader.reset();

    // Dropped after two reads: the stream's thread is stopped and joined.
    auto rb = fproxy->ReaderAt(ctx_, desc);
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ((*rb)->ReadAt(std::span<char>(buf.data(), buf.size()), 0).n, buf.size());
    EXPECT_EQ((*rb)->ReadAt(std::span<char>(buf.data(), buf.size()), buf.size()).n, buf.size());
    rb->reset();
  }
}

}  // namespace
}  // namespace hullbay::contentserver
