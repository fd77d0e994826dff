/*
 * Copies recorded spans into OTLP protobuf messages. BuildExportRequest walks the batch once,
 * finds or creates the resource entry and the scope entry of each span, and has the span overload
 * of ToOTLP fill a new message there. That overload in turn uses the key-value overload for the
 * attributes of the span, its events and its links. Everything is written through pointers into
 * messages that the request owns, and nothing is kept between calls.
 */
#include "plugins/tracing/otlp_transform.h"

#include <map>
#include <string>
#include <utility>

namespace hullbay::tracingplugin {
namespace {

using otlpv1::common::v1::AnyValue;

// Dispatches on the type held by the attribute variant, and the matching overload selects the
// corresponding field of the protobuf value.
void SetValue(const tracing::AttributeValue& v, AnyValue* out) {
  struct V {
    AnyValue* out;
    void operator()(bool b) const { out->set_bool_value(b); }
    void operator()(int64_t i) const { out->set_int_value(i); }
    void operator()(double d) const { out->set_double_value(d); }
    void operator()(const std::string& s) const { out->set_string_value(s); }
    void operator()(const std::vector<bool>& l) const {
      // Asking for the array before the loop selects it even when the list is empty, so an empty
      // list is sent as an empty array and not as an unset value. The other list overloads do the
      // same.
      auto* a = out->mutable_array_value();
      for (bool b : l) a->add_values()->set_bool_value(b);
    }
    void operator()(const std::vector<int64_t>& l) const {
      auto* a = out->mutable_array_value();
      for (int64_t i : l) a->add_values()->set_int_value(i);
    }
    void operator()(const std::vector<double>& l) const {
      auto* a = out->mutable_array_value();
      for (double d : l) a->add_values()->set_double_value(d);
    }
    void operator()(const std::vector<std::string>& l) const {
      auto* a = out->mutable_array_value();
      for (const auto& s : l) a->add_values()->set_string_value(s);
    }
  };
  std::visit(V{out}, v.rep());
}

// The length comes from the array type and is passed explicitly, so zero bytes inside an id are
// kept; a C-string conversion would stop at the first one.
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), N);
}

// Times before the epoch become 0, because the OTLP field is unsigned: casting -1 directly would
// give 18446744073709551615.
uint64_t UnixNano(const Timestamp& t) {
  int64_t ns = t.UnixNano();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// The W3C flags in the low byte; bit 8 says whether the remote-ness of the
// parent is known, bit 9 whether it was remote.
uint32_t Flags(const tracing::SpanContext& sc, bool parent_remote) {
  // Bit 8 is set unconditionally, since the caller supplies the remote-ness. With trace_flags 1
  // the result is 0x301 for a remote parent and 0x101 otherwise.
  return static_cast<uint32_t>(sc.trace_flags) | 0x100u | (parent_remote ? 0x200u : 0u);
}

}  // namespace

void ToOTLP(const tracing::KeyValue& kv, otlpv1::common::v1::KeyValue* out) {
  out->set_key(kv.key);
  SetValue(kv.value, out->mutable_value());
}

void ToOTLP(const tracing::SpanData& span, otlpv1::trace::v1::Span* out) {
  const auto& sc = span.span_context;
  out->set_trace_id(Bytes(sc.trace_id.bytes));
  out->set_span_id(Bytes(sc.span_id.bytes));
  out->set_trace_state(sc.trace_state);
  // A root span leaves the parent id empty, which is how OTLP marks a span without a parent.
  if (span.parent.IsValid()) out->set_parent_span_id(Bytes(span.parent.span_id.bytes));
  out->set_flags(Flags(sc, span.parent.IsValid() && span.parent.remote));
  out->set_name(span.name);
  // The number is carried over unchanged, so tracing::SpanKind must keep the OTLP numbering;
  // renumbering either enum would still compile but mislabel spans.
  out->set_kind(static_cast<otlpv1::trace::v1::Span::SpanKind>(static_cast<int>(span.kind)));
  out->set_start_time_unix_nano(UnixNano(span.start_time));
  out->set_end_time_unix_nano(UnixNano(span.end_time));
  for (const auto& kv : span.attributes) ToOTLP(kv, out->add_attributes());
  out->set_dropped_attributes_count(static_cast<uint32_t>(span.dropped_attributes));
  for (const auto& ev : span.events) {
    auto* e = out->add_events();
    e->set_time_unix_nano(UnixNano(ev.time));
    e->set_name(ev.name);
    for (const auto& kv : ev.attributes) ToOTLP(kv, e->add_attributes());
  }
  out->set_dropped_events_count(static_cast<uint32_t>(span.dropped_events));
  for (const auto& link : span.links) {
    auto* l = out->add_links();
    l->set_trace_id(Bytes(link.span_context.trace_id.bytes));
    l->set_span_id(Bytes(link.span_context.span_id.bytes));
    l->set_trace_state(link.span_context.trace_state);
    // For a link the remote bit describes the linked context itself, not the parent of this span.
    l->set_flags(Flags(link.span_context, link.span_context.remote));
    for (const auto& kv : link.attributes) ToOTLP(kv, l->add_attributes());
  }
  auto* st = out->mutable_status();
  switch (span.status) {
    case tracing::StatusCode::kUnset:
      st->set_code(otlpv1::trace::v1::Status::STATUS_CODE_UNSET);
      break;
    case tracing::StatusCode::kOk:
      st->set_code(otlpv1::trace::v1::Status::STATUS_CODE_OK);
      break;
    case tracing::StatusCode::kError:
      st->set_code(otlpv1::trace::v1::Status::STATUS_CODE_ERROR);
      // The description is copied for errors only; with the other two codes it is left out of the
      // message.
      st->set_message(span.status_description);
      break;
  }
}

otlpv1::collector::trace::v1::ExportTraceServiceRequest BuildExportRequest(
    const std::vector<std::shared_ptr<const tracing::SpanData>>& spans) {
  otlpv1::collector::trace::v1::ExportTraceServiceRequest req;
  // Spans of one provider share one resource record, so the pointer
  // identifies the resource; scopes are told apart by name and version.
  std::map<const void*, otlpv1::trace::v1::ResourceSpans*> by_resource;
  std::map<std::pair<otlpv1::trace::v1::ResourceSpans*, std::pair<std::string, std::string>>,
           otlpv1::trace::v1::ScopeSpans*>
      by_scope;
  for (const auto& span : spans) {
    if (!span) continue;
    // The reference points at the map slot, which starts as null for a new key, so the assignment
    // below also records the entry for later spans. Spans without a resource share the null key
    // and end up under one entry with no attributes.
    auto*& rs = by_resource[span->resource.get()];
    if (!rs) {
      rs = req.add_resource_spans();
      auto* res = rs->mutable_resource();
      if (span->resource) {
        for (const auto& kv : *span->resource) ToOTLP(kv, res->add_attributes());
      }
    }
    // The resource entry is part of the key, so equal scopes under different resources stay apart.
    // Under one resource, spans with scopes a/1, a/2, a/1 give two entries, the first holding two
    // spans.
    auto*& ss = by_scope[{rs, {span->scope.name, span->scope.version}}];
    if (!ss) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(span->scope.name);
      ss->mutable_scope()->set_version(span->scope.version);
    }
    ToOTLP(*span, ss->add_spans());
  }
  return req;
}

}  // namespace hullbay::tracingplugin
