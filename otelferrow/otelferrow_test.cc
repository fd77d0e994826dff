/*
 * Runs real calls over a Unix socket between a traced client, an untraced client and a traced
 * server, then inspects the spans and histogram points they leave. The fixture passes its own
 * exporter, provider and histogram through Options, so no test depends on process-wide state. The
 * remaining tests check method parsing and bucket choice without a server.
 */
#include "otelferrow/otelferrow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/ferrow.h"
#include "pkg/tracing/sdk.h"

namespace hullbay::otelferrow {
namespace {

using KV = ::ferrow::KeyValue;

TEST(ParseFullMethod, Cases) {
  auto [name, attrs] = internal::ParseFullMethod("/hullbay.task.v3.Task/State");
  EXPECT_EQ(name, "hullbay.task.v3.Task/State");
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0], (tracing::KeyValue{"rpc.service", "hullbay.task.v3.Task"}));
  EXPECT_EQ(attrs[1], (tracing::KeyValue{"rpc.method", "State"}));
  // Repeated leading slashes are all stripped, and a name without an inner slash yields no
  // attributes.
  auto [n2, a2] = internal::ParseFullMethod("//nomethod");
  EXPECT_EQ(n2, "nomethod");
  EXPECT_TRUE(a2.empty());
}

class OtelFerrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/otelferrow-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    exporter_ = std::make_shared<tracing::InMemoryExporter>();
    tracing::ProviderOptions po;
    po.processors.push_back(tracing::NewSimpleSpanProcessor(exporter_));
    provider_ = tracing::RecordingTracerProvider::New(std::move(po));
    // A fresh histogram per test lets a test expect exact point counts.
    hist_ = std::make_shared<Int64Histogram>("rpc.server.duration", "ms", "");
    Options o{tracing::TraceContextPropagator(), provider_, hist_};

    server_ = *ferrow::Server::New({ferrow::WithUnaryServerInterceptor(UnaryServerInterceptor(o))});
    server_->Register("hullbay.test.Svc",
                      {{"Echo",
                        [this](const Context& ctx, const ferrow::Unmarshaler& um) -> Result<ferrow::MessagePtr> {
                          KV req;
                          HB_CHECK(um(&req));
                          // Keeps the metadata as the handler saw it, for the test body to compare
                          // once the call has returned.
                          if (const ferrow::MD* md = ferrow::MetadataFromContext(ctx)) seen_ = *md;
                          // The request value picks the outcome: "5" and "13" fail with that
                          // status code, and other values are echoed back.
                          if (req.value() == "5") return Fail(errgrpc::StatusError(5, "gone"));
                          if (req.value() == "13") return Fail(errgrpc::StatusError(13, "broken"));
                          return ferrow::MessagePtr(new KV(req));
                        }}});
    // Listening starts before the serving thread and before either client dials, so the dials find
    // the socket in place.
    auto l = ferrow::ListenUnix(dir_ + "/s.sock");
    serve_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->Serve(Context(), std::move(l)); });
    client_ = ferrow::Client::New(*ferrow::DialUnix(dir_ + "/s.sock"),
                                  {ferrow::WithUnaryClientInterceptor(UnaryClientInterceptor(o))});
    // Has no interceptor, so its calls carry no trace context.
    plain_ = ferrow::Client::New(*ferrow::DialUnix(dir_ + "/s.sock"));
  }
  void TearDown() override {
    client_->Close();
    plain_->Close();
    (void)server_->Close();
    // The thread runs Serve, so the server is closed before the join waits for it. Destroying a
    // thread that is still joinable would terminate the process.
    serve_.join();
    std::filesystem::remove_all(dir_);
  }
  Result<void> Call(ferrow::Client& c, const Context& ctx, std::string v) {
    KV req, resp;
    req.set_value(std::move(v));
    return c.Call(ctx, "hullbay.test.Svc", "Echo", &req, &resp);
  }
  // Returns the first span of that kind, or null, so a test making several calls has to reset the
  // exporter between them.
  std::shared_ptr<const tracing::SpanData> Find(tracing::SpanKind kind) {
    for (auto& s : exporter_->Spans()) {
      if (s->kind == kind) return s;
    }
    return nullptr;
  }

  std::string dir_;
  std::shared_ptr<tracing::InMemoryExporter> exporter_;
  std::shared_ptr<tracing::RecordingTracerProvider> provider_;
  std::shared_ptr<Int64Histogram> hist_;
  std::shared_ptr<ferrow::Server> server_;
  std::shared_ptr<ferrow::Client> client_, plain_;
  std::thread serve_;
  ferrow::MD seen_;
};

TEST_F(OtelFerrowTest, ClientAndServerSpansShareTheTrace) {
  ferrow::MD md{{"a", {"1"}}};
  Context ctx = ferrow::AttachMetadata(Context(), md);
  ASSERT_TRUE(Call(*client_, ctx, "hi"));
  // Spans can be looked up as soon as the call returns, since both interceptors end their span
  // before passing the result on.
  auto cs = Find(tracing::SpanKind::kClient);
  auto ss = Find(tracing::SpanKind::kServer);
  ASSERT_TRUE(cs && ss);
  EXPECT_EQ(cs->name, "hullbay.test.Svc/Echo");
  EXPECT_EQ(ss->name, "hullbay.test.Svc/Echo");
  EXPECT_EQ(ss->span_context.trace_id, cs->span_context.trace_id);
  // Holds because the client injects the context of its own span, not the one it was called with.
  EXPECT_EQ(ss->parent.span_id, cs->span_context.span_id);
  EXPECT_TRUE(ss->parent.remote);
  for (auto* s : {cs.get(), ss.get()}) {
    EXPECT_EQ(*s->Attr("rpc.system"), tracing::AttributeValue("ferrow"));
    EXPECT_EQ(*s->Attr("rpc.service"), tracing::AttributeValue("hullbay.test.Svc"));
    EXPECT_EQ(*s->Attr("rpc.method"), tracing::AttributeValue("Echo"));
    EXPECT_EQ(*s->Attr("rpc.ferrow.status_code"), tracing::AttributeValue(int64_t{0}));
    // Neither interceptor sets a status on success, so it stays unset rather than becoming OK.
    EXPECT_EQ(s->status, tracing::StatusCode::kUnset);
  }
  // The caller's record reached the server with the trace context added, and
  // the caller's own record is unchanged.
  EXPECT_EQ(seen_["a"], std::vector<std::string>{"1"});
  EXPECT_EQ(seen_.count("traceparent"), 1u);
  EXPECT_EQ(md.size(), 1u);
  // The client interceptor adds the trace context to a copy, so the record inside the caller's
  // context still has its single entry.
  EXPECT_EQ(ferrow::MetadataFromContext(ctx)->size(), 1u);

  auto points = hist_->Snapshot();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].count, 1u);
  // The four are system, service, method and status code.
  EXPECT_EQ(points[0].attributes.size(), 4u);
}

TEST_F(OtelFerrowTest, StatusCodesOnSpans) {
  ASSERT_FALSE(Call(*client_, Context(), "5"));
  auto ss = Find(tracing::SpanKind::kServer);
  auto cs = Find(tracing::SpanKind::kClient);
  ASSERT_TRUE(ss && cs);
  // Code 5 is not among those the server side treats as its own failure, yet the client span for
  // the same call is an error.
  EXPECT_EQ(ss->status, tracing::StatusCode::kUnset);
  EXPECT_EQ(*ss->Attr("rpc.ferrow.status_code"), tracing::AttributeValue(int64_t{5}));
  EXPECT_EQ(cs->status, tracing::StatusCode::kError);
  EXPECT_EQ(cs->status_description, "gone");
  // Without the reset, Find would return the server span of the first call again.
  exporter_->Reset();
  ASSERT_FALSE(Call(*client_, Context(), "13"));
  ss = Find(tracing::SpanKind::kServer);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->status, tracing::StatusCode::kError);
  EXPECT_EQ(ss->status_description, "broken");
}

TEST_F(OtelFerrowTest, NoIncomingTraceStartsANewOne) {
  ASSERT_TRUE(Call(*plain_, Context(), "x"));
  auto ss = Find(tracing::SpanKind::kServer);
  ASSERT_TRUE(ss);
  // With nothing to extract, the server span has no parent but still gets a valid context of its
  // own.
  EXPECT_FALSE(ss->parent.IsValid());
  EXPECT_TRUE(ss->span_context.IsValid());
}

TEST(Histogram, Buckets) {
  Int64Histogram h("d", "ms", "", {1, 10});
  // 0 and 1 fall into the first bucket, 2 and 10 into the second, and 11 overflows. Equal
  // attributes put all five values into one point.
  for (int64_t v : {0, 1, 2, 10, 11}) h.Record(Context(), v, {{"k", "v"}});
  auto p = h.Snapshot();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].counts, (std::vector<uint64_t>{2, 2, 1}));
  EXPECT_EQ(p[0].sum, 24);
  EXPECT_EQ(p[0].max, 11);
}

}  // namespace
}  // namespace hullbay::otelferrow
