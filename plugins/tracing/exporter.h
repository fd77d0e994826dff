// The OTLP span exporters: HTTP with protobuf bodies (libcurl) and gRPC.
//
// Each export sends one ExportTraceServiceRequest and retries what the OTLP
// specification calls retryable (HTTP 429/502/503/504 and connection
// failures; gRPC UNAVAILABLE, RESOURCE_EXHAUSTED and the like) until the
// configured time-out runs out. Abort ends an export in flight and refuses
// later ones, so that a shutdown deadline is never held up by a slow or dead
// collector.
//
// Thread-safety: ExportSpans is called by one thread at a time (the batch
// processor's); Abort and Shutdown may be called from any thread.
#pragma once

#include <memory>

#include "pkg/context/context.h"
#include "pkg/tracing/sdk.h"
#include "plugins/tracing/config.h"

namespace hullbay::tracingplugin {

class OTLPExporter : public tracing::SpanExporter {
 public:
  virtual void Abort() = 0;
  Result<void> Shutdown(const Context& ctx) override {
    Abort();
    return Ok();
  }
};

Result<std::shared_ptr<OTLPExporter>> NewHTTPExporter(const ExporterConfig& cfg);
Result<std::shared_ptr<OTLPExporter>> NewGRPCExporter(const ExporterConfig& cfg);
// The exporter for cfg.protocol. Fails when the context is done or a
// certificate file cannot be read.
Result<std::shared_ptr<OTLPExporter>> NewExporter(const Context& ctx, const ExporterConfig& cfg);

}  // namespace hullbay::tracingplugin
