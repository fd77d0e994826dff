// OTLP over gRPC: the trace service's Export method on a channel of our own.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "log/log.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "pkg/gofmt/gofmt.h"
#include "plugins/tracing/exporter.h"
#include "plugins/tracing/otlp_transform.h"
#include "version/version.h"

namespace hullbay::tracingplugin {
namespace {

using Clock = std::chrono::steady_clock;
namespace collector = opentelemetry::proto::collector::trace::v1;

// Reads the file byte for byte. The path is quoted in the error so that odd characters or blanks
// in it stay visible.
Result<std::string> ReadPEM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(faultset::Errorf("failed to read {}", gofmt::Quote(path)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Codes left out, such as INVALID_ARGUMENT or UNAUTHENTICATED, fail at once, since sending the
// same request again would get the same answer.
bool Retryable(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

class GRPCExporter : public OTLPExporter {
 public:
  explicit GRPCExporter(ExporterConfig cfg) : cfg_(std::move(cfg)) {}

  // Sets up credentials, channel and stub; it must succeed before ExportSpans, which uses stub_
  // unchecked. gRPC connects lazily, so a collector that is down shows up at the first export and
  // not here.
  Result<void> Init() {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (cfg_.insecure) {
      creds = grpc::InsecureChannelCredentials();
    } else {
      grpc::SslCredentialsOptions o;
      // With no certificate configured the field stays empty and gRPC falls back to its default
      // root certificates.
      if (!cfg_.certificate.empty()) o.pem_root_certs = HB_TRY(ReadPEM(cfg_.certificate));
      if (!cfg_.client_certificate.empty()) {
        o.pem_cert_chain = HB_TRY(ReadPEM(cfg_.client_certificate));
        o.pem_private_key = HB_TRY(ReadPEM(cfg_.client_key));
      }
      creds = grpc::SslCredentials(o);
    }
    grpc::ChannelArguments args;
    args.SetUserAgentPrefix(std::string("hullbay/") + version::kVersion);
    channel_ = grpc::CreateCustomChannel(cfg_.endpoint, creds, args);
    if (!channel_) return Fail(faultset::Errorf("failed to create the OTLP gRPC channel to {}", cfg_.endpoint));
    stub_ = collector::TraceService::NewStub(channel_);
    return Ok();
  }

  Result<void> ExportSpans(const Context& ctx,
                           const std::vector<std::shared_ptr<const tracing::SpanData>>& spans) override {
    if (spans.empty()) return Ok();
    if (aborted_.load()) return Fail(faultset::Errorf("exporter is shut down"));
    collector::ExportTraceServiceRequest req = BuildExportRequest(spans);
    // One deadline covers all attempts and the waits between them. With a 10 s time-out and
    // attempts that fail at once, they start at 0, 0.5, 1.5, 3.5 and 7.5 s; the next wait of 5 s
    // would pass the deadline, so the fifth error is returned.
    auto deadline = Clock::now() + cfg_.timeout;
    std::chrono::milliseconds backoff(500);
    while (true) {
      // A ClientContext serves a single call, so every attempt makes its own.
      grpc::ClientContext cc;
      // The time left is measured on the steady clock and then moved to the system clock for gRPC,
      // so a clock change between attempts does not stretch the total.
      cc.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
      for (const auto& [k, v] : cfg_.headers) cc.AddMetadata(k, v);
      if (cfg_.gzip) cc.set_compression_algorithm(GRPC_COMPRESS_GZIP);
      {
        // Checking the flag and publishing the context under one lock leaves Abort no gap: it
        // either sets the flag before this check or finds current_ and cancels it.
        std::lock_guard<std::mutex> l(mu_);
        if (aborted_.load()) return Fail(faultset::Errorf("export aborted at shutdown"));
        current_ = &cc;
      }
      // Declared after cc and so destroyed before it, as the callback refers to cc.
      auto reg = ctx.OnDone([&cc] { cc.TryCancel(); });
      collector::ExportTraceServiceResponse resp;
      grpc::Status st = stub_->Export(&cc, req, &resp);
      {
        std::lock_guard<std::mutex> l(mu_);
        // Cleared before cc goes out of scope, so that Abort cannot reach a dead context.
        current_ = nullptr;
      }
      if (st.ok()) {
        if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
          log::L()
              .WithField("rejected", resp.partial_success().rejected_spans())
              .WithField("reason", resp.partial_success().error_message())
              .Warn("OTLP collector rejected spans");
        }
        return Ok();
      }
      Error err = faultset::Errorf("failed to send to {}: rpc error: code = {} desc = {}", cfg_.endpoint,
                                   static_cast<int>(st.error_code()), st.error_message());
      // Abort and the caller's context are checked before the status code, because both end the
      // call as CANCELLED, which Retryable accepts.
      if (aborted_.load()) return Fail(faultset::Wrap(err, "export aborted at shutdown"));
      if (Error ce = ctx.Err()) return Fail(ce);
      if (!Retryable(st.error_code())) return Fail(err);
      if (Clock::now() + backoff >= deadline) return Fail(err);
      std::unique_lock<std::mutex> l(mu_);
      // Abort ends this wait early; the loop then returns at the flag check before the next call.
      cv_.wait_for(l, backoff, [&] { return aborted_.load(); });
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  void Abort() override {
    // Holding the lock keeps the context behind current_ alive during TryCancel.
    std::lock_guard<std::mutex> l(mu_);
    aborted_.store(true);
    if (current_) current_->TryCancel();
    cv_.notify_all();
  }

 private:
  ExporterConfig cfg_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ClientContext* current_ = nullptr;  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<OTLPExporter>> NewGRPCExporter(const ExporterConfig& cfg) {
  auto e = std::make_shared<GRPCExporter>(cfg);
  HB_CHECK(e->Init());
  return std::shared_ptr<OTLPExporter>(std::move(e));
}

Result<std::shared_ptr<OTLPExporter>> NewExporter(const Context& ctx, const ExporterConfig& cfg) {
  if (Error e = ctx.Err()) return Fail(e);
  // Any protocol other than kGRPC gets the HTTP exporter.
  if (cfg.protocol == Protocol::kGRPC) return NewGRPCExporter(cfg);
  return NewHTTPExporter(cfg);
}

}  // namespace hullbay::tracingplugin
