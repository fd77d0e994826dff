// Converts ended spans into the OTLP request a collector accepts: spans are
// grouped by resource and then by instrumentation scope, in the order they
// first appear.
//
// Only the exporters and tests include this (it pulls in the generated
// protobuf classes).
#pragma once

#include <memory>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "pkg/tracing/sdk.h"

namespace hullbay::tracingplugin {

namespace otlpv1 = opentelemetry::proto;

void ToOTLP(const tracing::KeyValue& kv, otlpv1::common::v1::KeyValue* out);
void ToOTLP(const tracing::SpanData& span, otlpv1::trace::v1::Span* out);
otlpv1::collector::trace::v1::ExportTraceServiceRequest BuildExportRequest(
    const std::vector<std::shared_ptr<const tracing::SpanData>>& spans);

}  // namespace hullbay::tracingplugin
