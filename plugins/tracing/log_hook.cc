/*
 * Turns a log record into trace data on the span found in the record's context. Fire works on the
 * record in place, so the trace ID it writes shows up in the log line and in the event built from
 * the same fields. The options are closures that NewLogHook runs on a fresh hook in the order
 * given, so a later one overrides an earlier one. LogFieldAttribute does the type mapping for Fire
 * and keeps no state.
 */
#include "plugins/tracing/log_hook.h"

#include <algorithm>

#include "pkg/tracing/tracing.h"

namespace hullbay::tracingplugin {

bool LogHook::Wants(log::Level l) const {
  return levels_.empty() || std::find(levels_.begin(), levels_.end(), l) != levels_.end();
}

void LogHook::Fire(log::Record& rec) {
  tracing::SpanPtr span = tracing::SpanFromContext(rec.ctx);
  tracing::SpanContext sc = span->GetSpanContext();
  // A context without a span ends here too: its span context is not valid, so the record stays as
  // it was.
  if (!sc.IsValid()) return;
  // This must come before the attributes are gathered, or the event would lack "trace_id".
  if (enable_trace_id_field_) rec.fields["trace_id"] = log::Value(sc.trace_id.Hex());
  if (!span->IsRecording()) return;
  std::vector<tracing::KeyValue> attrs;
  attrs.reserve(rec.fields.size() + 1);
  for (const auto& [k, v] : rec.fields) attrs.push_back(LogFieldAttribute(k, v));
  attrs.push_back({"level", tracing::AttributeValue(log::LevelName(rec.level))});
  tracing::EventOption opts[] = {tracing::WithEventAttributes(std::move(attrs)),
                                 tracing::WithEventTimestamp(rec.time)};
  span->AddEvent(rec.message, opts);
}

LogHookOption WithTraceIDField(bool enable) {
  return [enable](LogHook& h) { h.enable_trace_id_field_ = enable; };
}

LogHookOption WithLevels(std::vector<log::Level> levels) {
  return [levels = std::move(levels)](LogHook& h) { h.levels_ = levels; };
}

std::shared_ptr<LogHook> NewLogHook(std::vector<LogHookOption> opts) {
  auto h = std::make_shared<LogHook>();
  for (const auto& o : opts) o(*h);
  return h;
}

tracing::KeyValue LogFieldAttribute(const std::string& key, const log::Value& v) {
  struct V {
    const std::string& key;
    const log::Value& whole;
    tracing::KeyValue operator()(std::monostate) const { return tracing::Attribute(key, nullptr); }
    tracing::KeyValue operator()(bool b) const { return tracing::Attribute(key, b); }
    tracing::KeyValue operator()(int64_t i) const { return tracing::Attribute(key, i); }
    tracing::KeyValue operator()(uint64_t u) const { return tracing::Attribute(key, u); }
    tracing::KeyValue operator()(double d) const { return tracing::Attribute(key, d); }
    tracing::KeyValue operator()(const std::string& s) const { return tracing::Attribute(key, s); }
    tracing::KeyValue operator()(const Error& e) const { return tracing::Attribute(key, e); }
    // Durations and times go through the whole value's text form, so 1500 ms becomes "1.5s" and
    // not a bare count.
    tracing::KeyValue operator()(std::chrono::nanoseconds) const { return {key, tracing::AttributeValue(whole.Text())}; }
    tracing::KeyValue operator()(const Timestamp&) const { return {key, tracing::AttributeValue(whole.Text())}; }
    tracing::KeyValue operator()(const log::Value::StringList& l) const { return tracing::Attribute(key, l); }
    tracing::KeyValue operator()(const log::Value::StringMap& m) const { return tracing::Attribute(key, m); }
  };
  return std::visit(V{key, v}, v.rep());
}

}  // namespace hullbay::tracingplugin
