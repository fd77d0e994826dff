#include "pkg/tracing/tracing.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "pkg/namespaces/namespaces.h"
#include "pkg/tracing/sdk.h"

namespace hullbay::tracing {
namespace {

using namespace std::chrono_literals;

// A recording provider with an in-memory exporter, installed globally for
// the test and removed afterwards.
class TracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exporter_ = std::make_shared<InMemoryExporter>();
    ProviderOptions o;
    o.processors.push_back(NewSimpleSpanProcessor(exporter_));
    o.resource.push_back({"service.name", AttributeValue("hullbay")});
    provider_ = RecordingTracerProvider::New(std::move(o));
    SetGlobalTracerProvider(provider_);
  }
  void TearDown() override {
    SetGlobalTracerProvider(nullptr);
    SetGlobalPropagator(nullptr);
  }
  std::shared_ptr<const SpanData> Only() {
    auto spans = exporter_->Spans();
    EXPECT_EQ(spans.size(), 1u);
    return spans.empty() ? nullptr : spans[0];
  }

  std::shared_ptr<InMemoryExporter> exporter_;
  std::shared_ptr<RecordingTracerProvider> provider_;
};

TEST_F(TracingTest, RootSpanFromGlobalProvider) {
  Context bg;
  auto [ctx, span] = StartSpan(bg, Name("metadata.containers", "Create"));
  EXPECT_TRUE(span.IsRecording());
  EXPECT_EQ(SpanContextFromContext(ctx), span.GetSpanContext());
  EXPECT_FALSE(SpanContextFromContext(bg).IsValid());  // parent context unchanged
  span.End();
  span.End();  // a second End changes nothing
  auto d = Only();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "metadata.containers.Create");
  EXPECT_FALSE(d->parent.IsValid());
  EXPECT_TRUE(d->span_context.IsValid());
  EXPECT_TRUE(d->span_context.IsSampled());
  EXPECT_EQ(d->kind, SpanKind::kInternal);
  EXPECT_FALSE(d->end_time.Before(d->start_time));
  EXPECT_EQ(d->status, StatusCode::kUnset);
  ASSERT_TRUE(d->resource);
  EXPECT_EQ(d->resource->at(0).key, "service.name");
}

TEST_F(TracingTest, ZeroIdParentUsesGlobalProvider) {
  auto other_exporter = std::make_shared<InMemoryExporter>();
  ProviderOptions o;
  o.processors.push_back(NewSimpleSpanProcessor(other_exporter));
  auto other = RecordingTracerProvider::New(std::move(o));
  for (SpanContext sc : {SpanContext{}, SpanContext{NewTraceID(), SpanID{}, 1, "", false},
                         SpanContext{TraceID{}, NewSpanID(), 1, "", false}}) {
    exporter_->Reset();
    Context ctx = WithSpan(Context(), NonRecordingSpan(sc, other));
    auto [c2, span] = StartSpan(ctx, "op");
    span.End();
    auto d = Only();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->parent.IsValid());
    EXPECT_TRUE(other_exporter->Spans().empty());
  }
}

TEST_F(TracingTest, ValidParentUsesParentsProvider) {
  auto other_exporter = std::make_shared<InMemoryExporter>();
  ProviderOptions o;
  o.processors.push_back(NewSimpleSpanProcessor(other_exporter));
  auto other = RecordingTracerProvider::New(std::move(o));
  auto [pctx, parent] = other->GetTracer("test")->Start(Context(), "parent");
  auto [cctx, child] = StartSpan(pctx, "child");
  child.End();
  parent->End();
  EXPECT_TRUE(exporter_->Spans().empty());
  auto spans = other_exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]->name, "child");
  EXPECT_EQ(spans[0]->span_context.trace_id, parent->GetSpanContext().trace_id);
  EXPECT_EQ(spans[0]->parent, parent->GetSpanContext());
  EXPECT_NE(spans[0]->span_context.span_id, parent->GetSpanContext().span_id);
  EXPECT_EQ(spans[1]->scope.name, "test");
}

TEST_F(TracingTest, SetStatus) {
  {
    auto [ctx, span] = StartSpan(Context(), "ok");
    span.SetStatus();
    span.End();
    auto d = Only();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, StatusCode::kOk);
    EXPECT_EQ(d->status_description, "");
    EXPECT_TRUE(d->events.empty());
  }
  exporter_->Reset();
  {
    auto [ctx, span] = StartSpan(Context(), "fail");
    span.SetStatus(faultset::Wrap(faultset::ErrNotFound(), "container \"c1\""));
    span.End();
    auto d = Only();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, StatusCode::kError);
    EXPECT_EQ(d->status_description, "container \"c1\": not found");
    ASSERT_EQ(d->events.size(), 1u);
    EXPECT_EQ(d->events[0].name, "exception");
    bool found = false;
    for (const auto& kv : d->events[0].attributes) {
      if (kv.key == "exception.message") {
        found = true;
        EXPECT_EQ(*kv.value.Get<std::string>(), "container \"c1\": not found");
      }
    }
    EXPECT_TRUE(found);
  }
  exporter_->Reset();
  {
    // Ok is final; unset is ignored.
    auto [ctx, span] = StartSpan(Context(), "final");
    span.Raw()->SetStatus(StatusCode::kOk);
    span.Raw()->SetStatus(StatusCode::kError, "late");
    span.Raw()->SetStatus(StatusCode::kUnset);
    span.End();
    EXPECT_EQ(Only()->status, StatusCode::kOk);
  }
}

TEST_F(TracingTest, EventsAttributesAndRecordError) {
  auto [ctx, span] = StartSpan(Context(), "op", WithAttribute("a", 1), WithAttribute("b", "x"));
  span.SetAttributes({{"a", AttributeValue(int64_t{2})}, {"c", AttributeValue(true)}});
  span.AddEvent("checkpoint", {{"n", AttributeValue(int64_t{3})}});
  span.RecordError(Error::New("boom"), {WithEventAttributes({{"extra", AttributeValue("y")}})});
  span.RecordError(Error());  // nothing to record
  span.End();
  span.SetAttributes({{"late", AttributeValue(true)}});  // after End: ignored
  auto d = Only();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->attributes.size(), 3u);
  EXPECT_EQ(d->attributes[0], (KeyValue{"a", AttributeValue(int64_t{2})}));
  EXPECT_EQ(d->attributes[1], (KeyValue{"b", AttributeValue("x")}));
  EXPECT_EQ(d->attributes[2], (KeyValue{"c", AttributeValue(true)}));
  ASSERT_EQ(d->events.size(), 2u);
  EXPECT_EQ(d->events[0].name, "checkpoint");
  EXPECT_EQ(d->events[1].name, "exception");
  EXPECT_EQ(d->events[1].attributes.back(), (KeyValue{"extra", AttributeValue("y")}));
  EXPECT_EQ(d->status, StatusCode::kUnset);  // RecordError alone sets no status
}

TEST(TracingAttribute, Conversions) {
  struct Stringer {
    std::string String() const { return "custom"; }
  };
  Error none;
  std::optional<int> absent;
  struct Case {
    KeyValue got;
    AttributeValue want;
  } cases[] = {
      {Attribute("k", nullptr), AttributeValue("<nil>")},
      {Attribute("k", absent), AttributeValue("<nil>")},
      {Attribute("k", none), AttributeValue("<nil>")},
      {Attribute("k", true), AttributeValue(true)},
      {Attribute("k", std::vector<bool>{true, false}), AttributeValue(std::vector<bool>{true, false})},
      {Attribute("k", 42), AttributeValue(int64_t{42})},
      {Attribute("k", int8_t{-8}), AttributeValue(int64_t{-8})},
      {Attribute("k", int16_t{-16}), AttributeValue(int64_t{-16})},
      {Attribute("k", int32_t{32}), AttributeValue(int64_t{32})},
      {Attribute("k", int64_t{1} << 40), AttributeValue(int64_t{1} << 40)},
      {Attribute("k", std::vector<int16_t>{1, -2, 3}), AttributeValue(std::vector<int64_t>{1, -2, 3})},
      {Attribute("k", std::vector<int8_t>{4}), AttributeValue(std::vector<int64_t>{4})},
      {Attribute("k", std::vector<int>{5, 6}), AttributeValue(std::vector<int64_t>{5, 6})},
      {Attribute("k", 1.5), AttributeValue(1.5)},
      {Attribute("k", std::vector<double>{0.5}), AttributeValue(std::vector<double>{0.5})},
      {Attribute("k", "text"), AttributeValue("text")},
      {Attribute("k", std::string_view("view")), AttributeValue("view")},
      {Attribute("k", std::vector<std::string>{"a", "b"}), AttributeValue(std::vector<std::string>{"a", "b"})},
      {Attribute("k", Error::New("bad thing")), AttributeValue("bad thing")},
      {Attribute("k", Stringer{}), AttributeValue("custom")},
      {Attribute("k", Timestamp::FromUnix(0, 500000000)), AttributeValue("1970-01-01T00:00:00.5Z")},
      {Attribute("k", 1500ms), AttributeValue("1.5s")},
      {Attribute("k", uint8_t{7}), AttributeValue("7")},
      {Attribute("k", 5u), AttributeValue("5")},
      {Attribute("k", uint64_t{18446744073709551615ULL}), AttributeValue("18446744073709551615")},
      {Attribute("k", 1.1f), AttributeValue("1.1")},
      {Attribute("k", 1e-7f), AttributeValue("1e-7")},
      {Attribute("k", std::vector<unsigned>{1, 2}), AttributeValue("[1,2]")},
      {Attribute("k", std::vector<uint8_t>{'h', 'i', '!'}), AttributeValue("\"aGkh\"")},
      {Attribute("k", std::map<std::string, int>{{"b", 2}, {"a", 1}}), AttributeValue(R"({"a":1,"b":2})")},
      {Attribute("k", std::map<std::string, std::string>{{"x", "<y>"}}),
       AttributeValue(R"({"x":"\u003cy\u003e"})")},
      {Attribute("k", 'c'), AttributeValue("c")},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.key, "k");
    EXPECT_EQ(c.got.value, c.want) << "case " << i << ": " << c.got.value.Emit();
    ++i;
  }
  EXPECT_EQ(Attribute("k", std::vector<int16_t>{1}).value.Type(), AttributeType::kInt64Slice);
  EXPECT_EQ(Attribute("k", int32_t{1}).value.Type(), AttributeType::kInt64);
}

TEST(TracingName, Joins) {
  EXPECT_EQ(Name("metadata.containers", "Create"), "metadata.containers.Create");
  EXPECT_EQ(Name(), "");
  EXPECT_EQ(Name("a"), "a");
  EXPECT_EQ(Name("a", "", "b"), "a..b");
  std::string s = "x";
  EXPECT_EQ(Name(s, std::string_view("y")), "x.y");
}

TEST_F(TracingTest, WithNamespaceOption) {
  auto attrs_of = [&](const Context& ctx) {
    exporter_->Reset();
    auto [c2, span] = StartSpan(ctx, "op", WithNamespace(ctx));
    span.End();
    auto d = Only();
    return d ? d->attributes : std::vector<KeyValue>{};
  };
  EXPECT_TRUE(attrs_of(Context()).empty());  // no namespace: nothing, span still starts
  EXPECT_TRUE(attrs_of(namespaces::WithNamespace(Context(), "Not Valid!")).empty());
  auto attrs = attrs_of(namespaces::WithNamespace(Context(), "default"));
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0], (KeyValue{"namespace", AttributeValue("default")}));
}

TEST_F(TracingTest, OptionsApplyInOrderAndConvertLate) {
  auto [ctx, span] = StartSpan(Context(), "op", WithAttribute("k", 1), WithAttribute("k", "two"),
                               StartOption(), WithAttribute("z", 3));
  span.End();
  auto d = Only();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->attributes.size(), 2u);
  EXPECT_EQ(d->attributes[0], (KeyValue{"k", AttributeValue("two")}));
  EXPECT_EQ(d->attributes[1], (KeyValue{"z", AttributeValue(int64_t{3})}));
}

TEST(TracingNoop, NothingRecordedRemoteParentPassesThrough) {
  // No provider installed.
  auto [ctx, span] = StartSpan(Context(), "op");
  EXPECT_FALSE(span.IsRecording());
  EXPECT_FALSE(span.GetSpanContext().IsValid());
  span.SetStatus(Error::New("x"));
  span.End();
  SpanContext remote{NewTraceID(), NewSpanID(), kFlagsSampled, "", true};
  Context rctx = WithRemoteSpanContext(Context(), remote);
  auto [c2, child] = StartSpan(rctx, "child");
  EXPECT_EQ(child.GetSpanContext(), remote);
  // And it is injected again downstream.
  context::MD md;
  InjectTraceContext(c2, md);
  EXPECT_EQ(md["traceparent"], std::vector<std::string>{FormatTraceparent(remote)});
}

TEST_F(TracingTest, PropagationRoundTrip) {
  auto [ctx, span] = StartSpan(Context(), "client");
  context::MD md{{"other", {"kept"}}};
  SetGlobalPropagator(TraceContextPropagator());
  MDCarrier carrier(&md);
  GlobalPropagator()->Inject(ctx, carrier);
  SpanContext sc = span.GetSpanContext();
  ASSERT_EQ(md["traceparent"].size(), 1u);
  EXPECT_EQ(md["traceparent"][0], "00-" + sc.trace_id.Hex() + "-" + sc.span_id.Hex() + "-01");
  EXPECT_EQ(md.count("tracestate"), 0u);
  EXPECT_EQ(md["other"], std::vector<std::string>{"kept"});

  // The receiving side continues the trace.
  md["tracestate"] = {"vendor=abc,other=1"};
  Context server = ExtractTraceContext(Context(), md);
  SpanContext got = SpanContextFromContext(server);
  EXPECT_TRUE(got.remote);
  EXPECT_EQ(got.trace_id, sc.trace_id);
  EXPECT_EQ(got.span_id, sc.span_id);
  EXPECT_EQ(got.trace_flags, kFlagsSampled);
  EXPECT_EQ(got.trace_state, "vendor=abc,other=1");
  auto [sctx, sspan] = StartSpan(server, "server");
  sspan.End();
  span.End();
  auto spans = exporter_->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]->span_context.trace_id, sc.trace_id);
  EXPECT_EQ(spans[0]->parent.span_id, sc.span_id);
  EXPECT_TRUE(spans[0]->parent.remote);
  EXPECT_EQ(spans[0]->span_context.trace_state, "vendor=abc,other=1");

  // The tracestate is passed on when injecting from the child.
  context::MD out;
  InjectTraceContext(sctx, out);
  EXPECT_EQ(out["tracestate"], std::vector<std::string>{"vendor=abc,other=1"});

  // No span: nothing injected; nothing found: the context comes back as is.
  context::MD empty;
  InjectTraceContext(Context(), empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(SpanContextFromContext(ExtractTraceContext(Context(), empty)).IsValid());
  // The default process-wide propagator writes nothing.
  SetGlobalPropagator(nullptr);
  context::MD none;
  MDCarrier nc(&none);
  GlobalPropagator()->Inject(ctx, nc);
  EXPECT_TRUE(none.empty());
}

TEST(TracingPropagation, ParseTraceparent) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string sid = "00f067aa0ba902b7";
  auto ok = ParseTraceparent("00-" + tid + "-" + sid + "-01");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->trace_id.Hex(), tid);
  EXPECT_EQ(ok->span_id.Hex(), sid);
  EXPECT_TRUE(ok->IsSampled());
  EXPECT_TRUE(ok->remote);
  EXPECT_EQ(FormatTraceparent(*ok), "00-" + tid + "-" + sid + "-01");
  auto unsampled = ParseTraceparent("00-" + tid + "-" + sid + "-00");
  ASSERT_TRUE(unsampled.has_value());
  EXPECT_FALSE(unsampled->IsSampled());
  // A later version may carry more fields after a dash.
  EXPECT_TRUE(ParseTraceparent("01-" + tid + "-" + sid + "-01-future").has_value());
  EXPECT_TRUE(ParseTraceparent("01-" + tid + "-" + sid + "-01").has_value());
  const std::string bad[] = {
      "",
      "00-" + tid + "-" + sid,
      "00-" + tid + "-" + sid + "-01-extra",
      "01-" + tid + "-" + sid + "-01x",
      "ff-" + tid + "-" + sid + "-01",
      "0g-" + tid + "-" + sid + "-01",
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + sid + "-01",
      "00-" + tid + "-" + sid + "-0G",
      "00-00000000000000000000000000000000-" + sid + "-01",
      "00-" + tid + "-0000000000000000-01",
      "00_" + tid + "-" + sid + "-01",
      "00-" + tid + "_" + sid + "-01",
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseTraceparent(b).has_value()) << b;
  EXPECT_EQ(FormatTraceparent(SpanContext{}), "");
}

TEST(TracingPropagation, CarrierLowerCasesKeys) {
  context::MD md{{"traceparent", {"first", "second"}}};
  MDCarrier c(&md);
  EXPECT_EQ(c.Get("TraceParent"), "first");
  c.Set("X-Custom", "v");
  EXPECT_EQ(md["x-custom"], std::vector<std::string>{"v"});
  c.Set("traceparent", "only");
  EXPECT_EQ(md["traceparent"], std::vector<std::string>{"only"});
  EXPECT_EQ(c.Get("missing"), "");
  EXPECT_EQ(c.Keys().size(), 2u);
  const context::MD& cmd = md;
  MDCarrier ro(&cmd);
  ro.Set("y", "ignored");
  EXPECT_EQ(md.count("y"), 0u);
}

TEST(TracingSampler, ParentBasedAndNever) {
  auto exporter = std::make_shared<InMemoryExporter>();
  ProviderOptions o;
  o.processors.push_back(NewSimpleSpanProcessor(exporter));
  auto p = RecordingTracerProvider::New(std::move(o));
  auto tracer = p->GetTracer("t");
  SpanContext unsampled{NewTraceID(), NewSpanID(), 0, "", true};
  auto [c1, s1] = tracer->Start(WithRemoteSpanContext(Context(), unsampled), "child");
  EXPECT_FALSE(s1->IsRecording());
  EXPECT_EQ(s1->GetSpanContext().trace_id, unsampled.trace_id);
  EXPECT_FALSE(s1->GetSpanContext().IsSampled());
  s1->End();
  EXPECT_TRUE(exporter->Spans().empty());

  ProviderOptions never;
  never.sampler = NeverSample();
  auto pn = RecordingTracerProvider::New(std::move(never));
  auto [c2, s2] = pn->GetTracer("t")->Start(Context(), "x");
  EXPECT_FALSE(s2->IsRecording());
  EXPECT_TRUE(s2->GetSpanContext().IsValid());
}

TEST(TracingSdk, LimitsAndNewRoot) {
  auto exporter = std::make_shared<InMemoryExporter>();
  ProviderOptions o;
  o.processors.push_back(NewSimpleSpanProcessor(exporter));
  o.max_attributes = 2;
  o.max_events = 2;
  auto p = RecordingTracerProvider::New(std::move(o));
  auto tracer = p->GetTracer("t");
  auto [pctx, parent] = tracer->Start(Context(), "parent");
  auto [c, s] = tracer->Start(pctx, "root", std::vector<SpanStartOption>{WithNewRoot(), WithSpanKind(SpanKind::kServer)});
  s->SetAttributes({{"a", AttributeValue(1)}, {"b", AttributeValue(2)}, {"c", AttributeValue(3)}});
  s->SetAttributes({{"a", AttributeValue(9)}});  // replacing is not adding
  for (const char* name : {"e0", "e1", "e2"}) s->AddEvent(name);
  s->End();
  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& d = *spans[0];
  EXPECT_FALSE(d.parent.IsValid());
  EXPECT_NE(d.span_context.trace_id, parent->GetSpanContext().trace_id);
  EXPECT_EQ(d.kind, SpanKind::kServer);
  ASSERT_EQ(d.attributes.size(), 2u);
  EXPECT_EQ(*d.Attr("a"), AttributeValue(9));
  EXPECT_EQ(d.dropped_attributes, 1);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].name, "e1");
  EXPECT_EQ(d.dropped_events, 1);
  parent->End();
  ASSERT_TRUE(p->Shutdown(Context()).has_value());
  auto [c3, late] = tracer->Start(Context(), "after shutdown");
  EXPECT_FALSE(late->IsRecording());
}

TEST(TracingSdk, BatchProcessorExportsOnFlushAndShutdown) {
  auto exporter = std::make_shared<InMemoryExporter>();
  BatchOptions bo;
  bo.interval = std::chrono::milliseconds(60000);
  bo.max_batch = 1000;
  auto bp = NewBatchSpanProcessor(exporter, bo);
  ProviderOptions o;
  o.processors.push_back(bp);
  auto p = RecordingTracerProvider::New(std::move(o));
  auto tracer = p->GetTracer("t");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) tracer->Start(Context(), "s").second->End();
      });
    }
  }
  ASSERT_TRUE(p->ForceFlush(Context()).has_value());
  EXPECT_EQ(exporter->Spans().size(), 200u);
  tracer->Start(Context(), "last").second->End();
  ASSERT_TRUE(p->Shutdown(Context()).has_value());
  EXPECT_EQ(exporter->Spans().size(), 201u);
}

// A processor may add another while a span starts or ends: the walk that
// called it goes on over the processors it began with (the added one sees
// the next span), not over a list the addition freed.
TEST(TracingSdk, ProcessorsAddedWhileSpansStartAndEnd) {
  struct Adding : SpanProcessor {
    RecordingTracerProvider* provider = nullptr;
    std::shared_ptr<SpanProcessor> on_start, on_end;
    void OnStart(const Context&, const SpanData&) override {
      if (on_start) provider->AddProcessor(std::exchange(on_start, nullptr));
    }
    void OnEnd(std::shared_ptr<const SpanData>) override {
      if (on_end) provider->AddProcessor(std::exchange(on_end, nullptr));
    }
  };
  auto first = std::make_shared<InMemoryExporter>();
  auto added_at_start = std::make_shared<InMemoryExporter>();
  auto added_at_end = std::make_shared<InMemoryExporter>();
  auto adding = std::make_shared<Adding>();
  adding->on_start = NewSimpleSpanProcessor(added_at_start);
  adding->on_end = NewSimpleSpanProcessor(added_at_end);
  ProviderOptions o;
  o.processors.push_back(adding);
  o.processors.push_back(NewSimpleSpanProcessor(first));
  auto p = RecordingTracerProvider::New(std::move(o));
  adding->provider = p.get();
  auto tracer = p->GetTracer("t");
  auto [c1, one] = tracer->Start(Context(), "one");
  one->End();
  EXPECT_EQ(first->Spans().size(), 1u);
  EXPECT_EQ(added_at_start->Spans().size(), 1u);  // ended after it was added
  EXPECT_EQ(added_at_end->Spans().size(), 0u);
  tracer->Start(Context(), "two").second->End();
  EXPECT_EQ(first->Spans().size(), 2u);
  EXPECT_EQ(added_at_start->Spans().size(), 2u);
  EXPECT_EQ(added_at_end->Spans().size(), 1u);
  ASSERT_TRUE(p->Shutdown(Context()).has_value());
}

// A flush asked for at once, before the processor's thread may have run,
// is served, not left for the next interval.
TEST(TracingSdk, BatchProcessorServesAnEarlyFlush) {
  for (int round = 0; round < 20; ++round) {
    auto exporter = std::make_shared<InMemoryExporter>();
    BatchOptions bo;
    bo.interval = std::chrono::hours(1);
    auto bp = NewBatchSpanProcessor(exporter, bo);
    auto data = std::make_shared<SpanData>();
    data->name = "early";
    bp->OnEnd(data);
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(30));
    ASSERT_TRUE(bp->ForceFlush(ctx).has_value()) << round;
    cancel();
    EXPECT_EQ(exporter->Spans().size(), 1u);
    ASSERT_TRUE(bp->Shutdown(Context()).has_value());
  }
}

TEST(TracingIds, RandomAndHex) {
  TraceID a = NewTraceID(), b = NewTraceID();
  EXPECT_TRUE(a.IsValid());
  EXPECT_NE(a, b);
  EXPECT_EQ(TraceID::FromHex(a.Hex()), a);
  EXPECT_FALSE(TraceID::FromHex("xyz").has_value());
  SpanID s = NewSpanID();
  EXPECT_EQ(s.Hex().size(), 16u);
  EXPECT_EQ(SpanID::FromHex(s.Hex()), s);
}

class FakeHTTPClient : public HTTPTraceable {
 public:
  void SetRequestTracer(std::shared_ptr<const HTTPClientTracer> t) override { tracer_ = std::move(t); }
  // What a transport does around one request.
  context::MD Do(const Context& ctx, std::string_view method, std::string_view url, int status, Error err) {
    context::MD headers;
    if (tracer_) {
      auto [rctx, span] = tracer_->Start(ctx, HTTPRequestInfo{method, url, &headers});
      HTTPClientTracer::Finish(span, status, err);
    }
    return headers;
  }

 private:
  std::shared_ptr<const HTTPClientTracer> tracer_;
};

TEST_F(TracingTest, HTTPClientRequestsAreTraced) {
  SetGlobalPropagator(TraceContextPropagator());
  FakeHTTPClient client;
  EXPECT_TRUE(client.Do(Context(), "GET", "https://r.example/v2/", 200, Error()).empty());
  EXPECT_TRUE(exporter_->Spans().empty());

  UpdateHTTPClient(client, "remotes.docker.resolver.HTTPRequest");
  auto [pctx, parent] = StartSpan(Context(), "pull");
  auto headers = client.Do(pctx, "HEAD", "https://user:secret@registry.example:5000/v2/a/manifests/b?x=1", 404,
                           Error());
  client.Do(pctx, "GET", "http://[::1]/v2/", 0, Error::New("connection refused"));
  client.Do(pctx, "GET", "https://registry.example/v2/", 200, Error());
  parent.End();
  auto spans = exporter_->Spans();
  ASSERT_EQ(spans.size(), 4u);
  const auto& head = *spans[0];
  EXPECT_EQ(head.name, "remotes.docker.resolver.HTTPRequest");
  EXPECT_EQ(head.kind, SpanKind::kClient);
  EXPECT_EQ(head.parent, parent.GetSpanContext());
  EXPECT_EQ(*head.Attr("http.request.method"), AttributeValue("HEAD"));
  EXPECT_EQ(*head.Attr("url.full"),
            AttributeValue("https://REDACTED:REDACTED@registry.example:5000/v2/a/manifests/b?x=1"));
  EXPECT_EQ(*head.Attr("server.address"), AttributeValue("registry.example"));
  EXPECT_EQ(*head.Attr("server.port"), AttributeValue(int64_t{5000}));
  EXPECT_EQ(*head.Attr("http.response.status_code"), AttributeValue(int64_t{404}));
  EXPECT_EQ(head.status, StatusCode::kError);
  ASSERT_EQ(headers["traceparent"].size(), 1u);
  EXPECT_EQ(headers["traceparent"][0], FormatTraceparent(head.span_context));

  const auto& refused = *spans[1];
  EXPECT_EQ(*refused.Attr("server.address"), AttributeValue("::1"));
  EXPECT_EQ(*refused.Attr("server.port"), AttributeValue(int64_t{80}));
  EXPECT_EQ(refused.Attr("http.response.status_code"), nullptr);
  EXPECT_EQ(refused.status, StatusCode::kError);
  EXPECT_EQ(refused.status_description, "connection refused");

  EXPECT_EQ(spans[2]->status, StatusCode::kUnset);
  EXPECT_EQ(*spans[2]->Attr("server.port"), AttributeValue(int64_t{443}));
}

}  // namespace
}  // namespace hullbay::tracing
