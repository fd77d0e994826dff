/*
 * Checks the hook from end to end: a real logger writes to a string sink while a recording
 * provider keeps ended spans in memory, so each log call can be judged by its text and by the
 * span's events. The fixture builds both sides anew for every test, without a hook; each test adds
 * the one it needs. Spans reach the exporter when they end, so a test logs first, then calls
 * EndAndGet, then looks at events. The field conversion has a table test of its own that needs no
 * logger.
 */
#include "plugins/tracing/log_hook.h"

#include <gtest/gtest.h>

#include "pkg/tracing/sdk.h"
#include "pkg/tracing/tracing.h"

namespace hullbay::tracingplugin {
namespace {

// A logger writing to memory, with the hook, and a recording provider whose
// spans land in memory.
class LogHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::StringSink>();
    logger_ = log::Logger::New();
    logger_->SetOutput(sink_);
    // The lowest level lets every entry through, so only the hook's own level list can hold an
    // entry back from it.
    logger_->SetLevel(log::Level::kTrace);
    exporter_ = std::make_shared<tracing::InMemoryExporter>();
    // The simple processor hands a span over as it ends, so EndAndGet can read it without a flush.
    provider_ = tracing::RecordingTracerProvider::New({.processors = {tracing::NewSimpleSpanProcessor(exporter_)}});
  }

  log::Entry Entry(const Context& ctx) { return logger_->NewEntry().WithContext(ctx); }

  std::pair<Context, tracing::SpanPtr> StartSpan() {
    return provider_->GetTracer("test")->Start(Context(), "op");
  }

  // Ends the span and returns the newest one exported, or null when nothing arrived; callers that
  // use the result rely on one span per test.
  std::shared_ptr<const tracing::SpanData> EndAndGet(const tracing::SpanPtr& span) {
    span->End();
    auto spans = exporter_->Spans();
    return spans.empty() ? nullptr : spans.back();
  }

  std::shared_ptr<log::StringSink> sink_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<tracing::InMemoryExporter> exporter_;
  std::shared_ptr<tracing::RecordingTracerProvider> provider_;
};

TEST_F(LogHookTest, RecordingSpanGetsTraceIDAndEvent) {
  logger_->AddHook(NewLogHook({WithTraceIDField(true)}));
  auto [ctx, span] = StartSpan();
  Timestamp when = Timestamp::FromUnix(1700000000, 123);
  // The time is fixed so that the event's time can be compared exactly; a hook that took the
  // current time would fail.
  Entry(ctx).WithTime(when).WithField("id", "c1").WithField("pid", 42).WithError(faultset::Errorf("boom")).Warn("hello");

  std::string hex = span->GetSpanContext().trace_id.Hex();
  EXPECT_NE(sink_->Contents().find("trace_id=" + hex), std::string::npos) << sink_->Contents();

  auto data = EndAndGet(span);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->events.size(), 1u);
  const auto& ev = data->events[0];
  EXPECT_EQ(ev.name, "hello");
  EXPECT_EQ(ev.time, when);
  // Returns null for a missing key, so the ASSERT_TRUE below must pass before the results are
  // dereferenced.
  auto attr = [&](std::string_view k) -> const tracing::AttributeValue* {
    for (const auto& kv : ev.attributes) {
      if (kv.key == k) return &kv.value;
    }
    return nullptr;
  };
  ASSERT_TRUE(attr("id") && attr("pid") && attr("error") && attr("trace_id") && attr("level"));
  EXPECT_EQ(*attr("id"), tracing::AttributeValue("c1"));
  // The plain int 42 comes out as a 64-bit integer attribute.
  EXPECT_EQ(*attr("pid"), tracing::AttributeValue(int64_t{42}));
  EXPECT_EQ(*attr("error"), tracing::AttributeValue("boom"));
  // The trace ID is an attribute too, because the hook adds the field before it copies the fields.
  EXPECT_EQ(*attr("trace_id"), tracing::AttributeValue(hex));
  EXPECT_EQ(*attr("level"), tracing::AttributeValue("warning"));
  // "level" comes after the fields.
  EXPECT_EQ(ev.attributes.back().key, "level");
}

TEST_F(LogHookTest, WithoutTraceIDFieldTheEventIsStillAdded) {
  logger_->AddHook(NewLogHook({WithTraceIDField(false)}));
  auto [ctx, span] = StartSpan();
  Entry(ctx).Info("plain");
  EXPECT_EQ(sink_->Contents().find("trace_id"), std::string::npos);
  auto data = EndAndGet(span);
  ASSERT_EQ(data->events.size(), 1u);
  EXPECT_EQ(data->events[0].name, "plain");
  // Exactly one attribute proves that the disabled option leaves "trace_id" out of the event as
  // well as out of the line.
  ASSERT_EQ(data->events[0].attributes.size(), 1u);
  EXPECT_EQ(data->events[0].attributes[0].key, "level");
}

TEST_F(LogHookTest, NonRecordingSpanGetsOnlyTheField) {
  logger_->AddHook(NewLogHook({WithTraceIDField(true)}));
  // This span context is built by hand and put in the context as a remote one, so it is valid but
  // there is no local span to record events.
  tracing::SpanContext sc{tracing::NewTraceID(), tracing::NewSpanID(), 0, "", true};
  Context ctx = tracing::WithRemoteSpanContext(Context(), sc);
  Entry(ctx).Info("remote");
  EXPECT_NE(sink_->Contents().find("trace_id=" + sc.trace_id.Hex()), std::string::npos);
}

TEST_F(LogHookTest, EntriesWithoutSpanAreUnchanged) {
  auto hook = NewLogHook({WithTraceIDField(true)});
  logger_->AddHook(hook);
  Entry(Context()).WithField("k", "v").Info("no span");
  // Copied now, because the second half of the test logs to the same sink.
  std::string with_hook = sink_->Contents();
  EXPECT_EQ(with_hook.find("trace_id"), std::string::npos);
  // An ended span in the context is still valid: the id is written, no
  // event is added (the span no longer records).
  auto [ctx, span] = StartSpan();
  auto data = EndAndGet(span);
  Entry(ctx).Info("after end");
  EXPECT_NE(sink_->Contents().find("trace_id="), std::string::npos);
  EXPECT_TRUE(data->events.empty());
}

TEST_F(LogHookTest, LevelsLimitTheHook) {
  logger_->AddHook(NewLogHook({WithTraceIDField(true), WithLevels({log::Level::kError})}));
  auto [ctx, span] = StartSpan();
  Entry(ctx).Info("skipped");
  Entry(ctx).Error("kept");
  auto data = EndAndGet(span);
  ASSERT_EQ(data->events.size(), 1u);
  EXPECT_EQ(data->events[0].name, "kept");
  // With no options the level list is empty, which must mean every level, from 0 up to kTrace.
  auto all = NewLogHook();
  for (int l = 0; l <= static_cast<int>(log::Level::kTrace); ++l) EXPECT_TRUE(all->Wants(static_cast<log::Level>(l)));
}

TEST(LogFieldAttribute, Conversions) {
  using tracing::AttributeValue;
  struct Case {
    log::Value in;
    AttributeValue want;
  };
  // Signed integers widen to 64 bits, while the unsigned 7 becomes the text "7". In the map case
  // the quote inside the value must come out escaped, as in JSON.
  const Case cases[] = {
      {log::Value(), AttributeValue("<nil>")},
      {log::Value(true), AttributeValue(true)},
      {log::Value(int16_t{-7}), AttributeValue(int64_t{-7})},
      {log::Value(int64_t{1} << 40), AttributeValue(int64_t{1} << 40)},
      {log::Value(uint32_t{7}), AttributeValue("7")},
      {log::Value(1.5), AttributeValue(1.5)},
      {log::Value("text"), AttributeValue("text")},
      {log::Value(faultset::Errorf("bad")), AttributeValue("bad")},
      {log::Value(std::chrono::milliseconds(1500)), AttributeValue("1.5s")},
      {log::Value(log::Value::StringList{"a", "b"}), AttributeValue(std::vector<std::string>{"a", "b"})},
      {log::Value(log::Value::StringMap{{"k", "v\""}}), AttributeValue("{\"k\":\"v\\\"\"}")},
  };
  for (const auto& c : cases) {
    auto kv = LogFieldAttribute("f", c.in);
    EXPECT_EQ(kv.key, "f");
    EXPECT_EQ(kv.value, c.want) << c.in.Text() << " -> " << kv.value.Emit();
  }
}

}  // namespace
}  // namespace hullbay::tracingplugin
