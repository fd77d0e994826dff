// LogHook ties log lines to traces. For an entry logged with a context that
// holds a valid span it can write the trace ID into the line (field
// "trace_id"), and, when the span records, it copies the entry onto the span
// as an event named by the message, with one attribute per field and a
// "level" attribute, at the entry's time.
//
//   log::StandardLogger().AddHook(tracingplugin::NewLogHook(
//       {tracingplugin::WithTraceIDField(cfg.debug.log_trace_id)}));
//
// The hook works with or without the tracing plug-ins: it only needs a span
// in the entry's context. It never fails.
//
// Thread-safety: Fire runs on the logging thread and changes only the record
// it is given; spans accept events from any thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "log/log.h"
#include "pkg/tracing/span.h"

namespace hullbay::tracingplugin {

class LogHook : public log::Hook {
 public:
  bool Wants(log::Level l) const override;
  void Fire(log::Record& record) override;

  bool TraceIDFieldEnabled() const { return enable_trace_id_field_; }

 private:
  friend std::function<void(LogHook&)> WithTraceIDField(bool);
  friend std::function<void(LogHook&)> WithLevels(std::vector<log::Level>);
  bool enable_trace_id_field_ = false;
  // Empty: every level.
  std::vector<log::Level> levels_;
};

using LogHookOption = std::function<void(LogHook&)>;
// Writes "trace_id" (32 lower-case hex digits) into the entries it sees.
LogHookOption WithTraceIDField(bool enable);
// Limits the hook to these levels (default: all seven).
LogHookOption WithLevels(std::vector<log::Level> levels);

std::shared_ptr<LogHook> NewLogHook(std::vector<LogHookOption> opts = {});

// The span attribute a log field turns into: booleans, 64-bit integers,
// floating-point numbers, texts and text lists keep their type; an absent
// value is "<nil>"; errors, durations and times become their text; unsigned
// integers and text maps become their JSON text.
tracing::KeyValue LogFieldAttribute(const std::string& key, const log::Value& v);

}  // namespace hullbay::tracingplugin
