// Registrations and init functions of the tracing plug-ins.
#include <chrono>

#include "log/log.h"
#include "otelferrow/otelferrow.h"
#include "pkg/gofmt/gofmt.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/tracing/baggage.h"
#include "plugins/tracing/exporter.h"
#include "plugins/tracing/tracing.h"

namespace hullbay::tracingplugin {
namespace {

// Reports failed exports in the log: the batch processor drops the result,
// and an operator needs to know that traces are not arriving.
class ReportingExporter : public tracing::SpanExporter {
 public:
  explicit ReportingExporter(std::shared_ptr<OTLPExporter> e) : e_(std::move(e)) {}
  Result<void> ExportSpans(const Context& ctx,
                           const std::vector<std::shared_ptr<const tracing::SpanData>>& spans) override {
    auto r = e_->ExportSpans(ctx, spans);
    // The error is logged and then returned unchanged, so the wrapper does not alter the outcome
    // the batch processor sees.
    if (!r) log::L().WithError(r.error()).WithField("spans", spans.size()).Error("failed to export traces");
    return r;
  }
  Result<void> Shutdown(const Context& ctx) override { return e_->Shutdown(ctx); }

 private:
  std::shared_ptr<OTLPExporter> e_;
};

// The "otlp" instance: a batch processor over the exporter. Shutting it
// down under a deadline aborts an export still in flight when the deadline
// passes, so a dead collector cannot hold up the daemon's stop.
class OTLPProcessor : public plugin::Instance, public tracing::SpanProcessor {
 public:
  // The exporter is shared: exporter_ keeps a copy for Abort, and the batch processor gets the
  // original through the wrapper. Members are initialised in declaration order, so exporter_ must
  // stay declared before batch_, or it would copy a pointer that was already moved from.
  OTLPProcessor(std::shared_ptr<OTLPExporter> exporter, tracing::BatchOptions opts)
      : exporter_(exporter),
        batch_(tracing::NewBatchSpanProcessor(std::make_shared<ReportingExporter>(std::move(exporter)), opts)) {}
  // The body runs before the members are destroyed, so the exporter is told to abort before batch_
  // is released.
  ~OTLPProcessor() override { exporter_->Abort(); }

  void OnStart(const Context& parent, const tracing::SpanData& span) override { batch_->OnStart(parent, span); }
  void OnEnd(std::shared_ptr<const tracing::SpanData> span) override { batch_->OnEnd(std::move(span)); }
  Result<void> ForceFlush(const Context& ctx) override {
    // The callback holds its own reference to the exporter, and the handle stays in scope until
    // the flush returns, covering the whole wait.
    auto abort_on_done = ctx.OnDone([e = exporter_] { e->Abort(); });
    return batch_->ForceFlush(ctx);
  }
  Result<void> Shutdown(const Context& ctx) override {
    auto abort_on_done = ctx.OnDone([e = exporter_] { e->Abort(); });
    return batch_->Shutdown(ctx);
  }

 private:
  std::shared_ptr<OTLPExporter> exporter_;
  std::shared_ptr<tracing::SpanProcessor> batch_;
};

void LogWarnings(const Context& ctx, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) log::G(ctx).Warn(w);
}

}  // namespace

Result<void> TracingCloser::Close() {
  // The two seconds are one budget for the provider's whole shutdown, not an allowance for each
  // processor.
  auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::seconds(2));
  context::ScopedCancel done(cancel);
  return provider_->Shutdown(ctx);
}

ferrow::UnaryServerInterceptor InterceptorProvider::UnaryServerInterceptor() const {
  return otelferrow::UnaryServerInterceptor();
}

ferrow::UnaryClientInterceptor InterceptorProvider::UnaryClientInterceptor() const {
  return otelferrow::UnaryClientInterceptor();
}

// The enabled check comes first, so a disabled set-up returns before exporter settings are read or
// an exporter is created. The environment is a parameter, which lets the caller supply its own
// table.
Result<std::shared_ptr<plugin::Instance>> InitOTLP(plugin::InitContext& ic, const Env& env) {
  HB_CHECK(CheckEnabled(env));
  // An unset variable counts as "otlp". The comparison is exact, so "OTLP" or a list such as
  // "otlp,console" is refused as an invalid argument.
  if (std::string kind = env.Get("OTEL_TRACES_EXPORTER"); !kind.empty() && kind != "otlp") {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "unsupported traces exporter {}",
                                gofmt::Quote(kind)));
  }
  // The five-second limit applies to creating the exporter, the one call below that receives this
  // context; logging keeps using the plug-in's own context.
  auto [ctx, cancel] = ic.context.WithTimeout(std::chrono::seconds(5));
  context::ScopedCancel done(cancel);
  ExporterConfig cfg = HB_TRY(ExporterConfigFromEnv(env));
  SDKConfig sdk = SDKConfigFromEnv(env);
  // One export may take no longer than the batch processor allows for it.
  if (sdk.export_timeout.count() > 0) cfg.timeout = std::min(cfg.timeout, sdk.export_timeout);
  // Only the exporter's warnings are logged here. InitTracing reads the SDK settings again and
  // logs those warnings itself, so printing them here as well would repeat them.
  LogWarnings(ic.context, cfg.warnings);
  auto exporter = HB_TRY(NewExporter(ctx, cfg));
  log::G(ic.context)
      .WithField("endpoint", cfg.endpoint)
      .WithField("protocol", cfg.protocol == Protocol::kGRPC ? "grpc" : "http/protobuf")
      .Debug("OTLP trace exporter created");
  return std::shared_ptr<plugin::Instance>(std::make_shared<OTLPProcessor>(std::move(exporter), sdk.batch));
}

// The processors are gathered and checked before anything process-wide changes, so an early error
// return leaves the environment, the propagator and the tracer provider as they were.
Result<std::shared_ptr<plugin::Instance>> InitTracing(plugin::InitContext& ic, const Env& env) {
  HB_CHECK(CheckEnabled(env));
  auto found = ic.GetByType(plugin::kTracingProcessorPlugin);
  if (!found) return Fail(faultset::Wrap(found.error(), "failed to get tracing processors"));
  std::vector<std::shared_ptr<tracing::SpanProcessor>> processors;
  for (const auto& [id, inst] : *found) {
    // This casts sideways from the plug-in base to the processor interface, which works for an
    // instance that derives from both, as OTLPProcessor does. A single instance that does not
    // fails the whole init.
    auto p = std::dynamic_pointer_cast<tracing::SpanProcessor>(inst);
    if (!p) {
      return Fail(faultset::Wrap(faultset::Errorf("plugin {}.{} is not a span processor", plugin::kTracingProcessorPlugin, id),
                                 "failed to get tracing processors"));
    }
    processors.push_back(std::move(p));
  }
  // The daemon's traces name the daemon unless told otherwise; the variable
  // is set in the process environment so programs we start inherit it too.
  if (env.Get(kEnvServiceName).empty() && env.set) env.set(kEnvServiceName, kDefaultServiceName);

  tracing::SetGlobalPropagator(tracing::CompositePropagator({tracing::TraceContextPropagator(), BaggagePropagator()}));

  SDKConfig sdk = SDKConfigFromEnv(env);
  LogWarnings(ic.context, sdk.warnings);
  tracing::ProviderOptions opts;
  opts.processors = std::move(processors);
  opts.sampler = sdk.sampler;
  opts.resource = sdk.resource;
  opts.max_attributes = sdk.max_attributes;
  opts.max_events = sdk.max_events;
  auto provider = tracing::RecordingTracerProvider::New(std::move(opts));
  tracing::SetGlobalTracerProvider(provider);
  // The closer shares the provider with the global slot. Its context drops the cancellation of the
  // start-up context, so a cancelled start-up context does not cut short the final flush in Close.
  return std::shared_ptr<plugin::Instance>(std::make_shared<TracingCloser>(ic.context.WithoutCancel(), provider));
}

namespace {

// The registrar is built during static initialisation and only describes the plug-in; the
// environment is read later, when init_fn runs.
const plugin::Registrar kOTLP([] {
  plugin::Registration r;
  r.type = plugin::kTracingProcessorPlugin;
  r.id = "otlp";
  r.init_fn = [](plugin::InitContext& ic) { return InitOTLP(ic, ProcessEnv()); };
  return r;
});

const plugin::Registrar kTracing([] {
  plugin::Registration r;
  r.type = plugin::kInternalPlugin;
  r.id = "tracing";
  // Names the type that InitTracing collects with GetByType; the two must be changed together.
  r.requires_ = {plugin::kTracingProcessorPlugin};
  r.init_fn = [](plugin::InitContext& ic) { return InitTracing(ic, ProcessEnv()); };
  return r;
});

// Unlike the other two, this plug-in has no enabled check, so its interceptors can be obtained
// with tracing off too.
const plugin::Registrar kOtelFerrow([] {
  plugin::Registration r;
  r.type = plugin::kFerrowPlugin;
  r.id = "otelferrow";
  // The explicit return type is needed: deduction would give a pointer to InterceptorProvider,
  // which is not the type init_fn returns.
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<InterceptorProvider>();
  };
  return r;
});

}  // namespace
}  // namespace hullbay::tracingplugin
