// OTLP over HTTP/1.1 with protobuf bodies, on libcurl.
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "plugins/tracing/exporter.h"
#include "plugins/tracing/otlp_transform.h"
#include "version/version.h"

namespace hullbay::tracingplugin {
namespace {

using Clock = std::chrono::steady_clock;

// Compresses in a single deflate call, which works because the output buffer is sized for the
// worst case beforehand.
Result<std::string> Gzip(const std::string& in) {
  z_stream zs{};
  // 15 selects the 32 KiB window and the added 16 asks zlib for a gzip header and trailer in place
  // of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(faultset::Errorf("gzip: cannot initialise the compressor"));
  }
  std::string out;
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes written. total_out is read before deflateEnd, and the result code
  // is checked only after it, so the failure path frees the stream too.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(faultset::Errorf("gzip: compression failed"));
  return out;
}

// Body callback for libcurl. Returning less than it was given makes the transfer fail with a write
// error, which PostOnce does not retry; that happens once the body would exceed 4 MiB.
size_t Collect(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  // A collector answers with a small message; do not let one fill memory.
  if (s->size() + size * n > (4u << 20)) return 0;
  s->append(p, size * n);
  return size * n;
}

// What CollectHeader keeps for PostOnce; an empty text means that no Retry-After value was seen.
struct HeaderState {
  std::string retry_after;
};

// Called by libcurl with one header line at a time, not NUL-terminated, hence the explicit length.
// "Retry-After: 30\r\n" leaves "30". Other lines are ignored but still reported as consumed, since
// a different count would fail the transfer.
size_t CollectHeader(char* p, size_t size, size_t n, void* user) {
  auto* h = static_cast<HeaderState*>(user);
  std::string_view line(p, size * n);
  constexpr std::string_view kRetry = "retry-after:";
  if (line.size() > kRetry.size()) {
    bool match = true;
    for (size_t i = 0; i < kRetry.size() && match; ++i) {
      // Header names ignore case, so the line is lowered to match the lower-case constant.
      match = std::tolower(static_cast<unsigned char>(line[i])) == kRetry[i];
    }
    if (match) {
      std::string_view v = line.substr(kRetry.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      h->retry_after = std::string(v);
    }
  }
  return size * n;
}

class HTTPExporter : public OTLPExporter {
 public:
  explicit HTTPExporter(ExporterConfig cfg) : cfg_(std::move(cfg)) {}
  ~HTTPExporter() override {
    if (curl_) curl_easy_cleanup(curl_);
  }

  Result<void> Init() {
    static std::once_flag once;
    // libcurl's global set-up belongs to the process, so all exporters share this flag.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    if (!curl_) return Fail(faultset::Errorf("failed to create the OTLP HTTP client"));
    return Ok();
  }

  Result<void> ExportSpans(const Context& ctx,
                           const std::vector<std::shared_ptr<const tracing::SpanData>>& spans) override {
    if (spans.empty()) return Ok();
    if (aborted_.load()) return Fail(faultset::Errorf("exporter is shut down"));
    std::string body;
    if (!BuildExportRequest(spans).SerializeToString(&body)) {
      return Fail(faultset::Errorf("failed to encode the OTLP traces request"));
    }
    if (cfg_.gzip) body = HB_TRY(Gzip(body));

    // The clock starts after encoding and compression, so the time-out covers only sending and
    // waiting. The body is built once and reused by every attempt.
    auto deadline = Clock::now() + cfg_.timeout;
    std::chrono::milliseconds backoff(500);
    while (true) {
      bool retryable = false;
      std::chrono::milliseconds wait{0};
      Error err = PostOnce(ctx, body, deadline, &retryable, &wait);
      if (!err) return Ok();
      if (!retryable || aborted_.load()) return Fail(err);
      // Zero means the collector named no usable delay, so our own backoff applies: 0.5, 1, 2, 4,
      // then 5 s each time.
      if (wait.count() == 0) wait = backoff;
      // The backoff grows even when the collector's delay is used: after a first answer asking for
      // 7 s, our own next wait is 1 s.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
      // A wait that would reach the deadline is not begun; the last error is returned at once.
      if (Clock::now() + wait >= deadline) return Fail(err);
      std::unique_lock<std::mutex> l(wait_mu_);
      wait_cv_.wait_for(l, wait, [&] { return aborted_.load(); });
      if (aborted_.load()) return Fail(err);
    }
  }

  void Abort() override {
    aborted_.store(true);
    // The flag is set first, then the lock is taken before notifying. A waiter that has just seen
    // the flag unset is then already asleep when the notice comes, so the wake-up is not lost.
    std::lock_guard<std::mutex> l(wait_mu_);
    wait_cv_.notify_all();
  }

 private:
  // libcurl calls this during a transfer, and a non-zero result stops it with
  // CURLE_ABORTED_BY_CALLBACK. It is how Abort and a done context reach a running request, as a
  // curl handle must not be used from two threads at once.
  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<HTTPExporter*>(user);
    return self->aborted_.load() || self->call_ctx_done_.load() ? 1 : 0;
  }

  // Makes one attempt. An empty Error means success; otherwise *retryable tells whether to try
  // again and *wait holds the collector's delay, if any. Both keep the caller's defaults of false
  // and zero unless set here.
  Error PostOnce(const Context& ctx, const std::string& body, Clock::time_point deadline, bool* retryable,
                 std::chrono::milliseconds* wait) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Needed because libcurl reads a time-out of 0 as no limit, and a remainder of 0.4 ms is cut
    // to 0.
    if (left.count() <= 0) return faultset::ErrDeadlineExceeded();
    call_ctx_done_.store(false);
    auto reg = ctx.OnDone([this] { call_ctx_done_.store(true); });

    // Clears the options of the previous attempt but keeps open connections for reuse, so every
    // option has to be set again below.
    curl_easy_reset(curl_);
    struct curl_slist* hdrs = nullptr;
    hdrs = curl_slist_append(hdrs, "Content-Type: application/x-protobuf");
    if (cfg_.gzip) hdrs = curl_slist_append(hdrs, "Content-Encoding: gzip");
    // No "100-continue" round trip before the body.
    hdrs = curl_slist_append(hdrs, "Expect:");
    for (const auto& [k, v] : cfg_.headers) {
      // A line break in a value would smuggle in a header of its own.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    }
    std::string response;
    HeaderState hs;
    std::string ua = std::string("hullbay/") + version::kVersion + " OTLP-exporter";
    curl_easy_setopt(curl_, CURLOPT_URL, cfg_.endpoint.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    // Keeps libcurl from using signals for time-outs, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    // libcurl does not copy the body; it stays valid because ExportSpans owns it across all
    // attempts.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, ua.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &hs);
    // Progress is called only when this is switched off.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    if (!cfg_.certificate.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, cfg_.certificate.c_str());
    if (!cfg_.client_certificate.empty()) {
      curl_easy_setopt(curl_, CURLOPT_SSLCERT, cfg_.client_certificate.c_str());
      curl_easy_setopt(curl_, CURLOPT_SSLKEY, cfg_.client_key.c_str());
    }
    CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this call, so it must let go of the list before the list is freed.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(hdrs);

    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        // Progress stops a transfer for two reasons; if it was not Abort, the caller's context is
        // done and its error is returned.
        return aborted_.load() ? faultset::Errorf("export aborted at shutdown") : ctx.Err();
      }
      *retryable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                   rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
      return faultset::Errorf("failed to send to {}: {}", cfg_.endpoint, curl_easy_strerror(rc));
    }
    if (status >= 200 && status < 300) {
      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse resp;
      // The collector has accepted the request by now, so a body that does not parse is ignored.
      // Rejected spans are only logged, as sending the batch again would repeat the accepted ones.
      if (!response.empty() && resp.ParseFromString(response) && resp.has_partial_success() &&
          resp.partial_success().rejected_spans() > 0) {
        log::L()
            .WithField("rejected", resp.partial_success().rejected_spans())
            .WithField("reason", resp.partial_success().error_message())
            .Warn("OTLP collector rejected spans");
      }
      return Error();
    }
    *retryable = status == 429 || status == 502 || status == 503 || status == 504;
    if (*retryable && !hs.retry_after.empty()) {
      char* end = nullptr;
      long secs = std::strtol(hs.retry_after.c_str(), &end, 10);
      // Only a whole positive number counts, capped at a minute: "120" gives 60000 ms. The date
      // form of the header fails the end check and leaves the delay to the backoff.
      if (end && *end == '\0' && secs > 0) *wait = std::chrono::milliseconds(std::min(secs, 60L) * 1000);
    }
    // A body of up to 256 bytes is quoted in the error; a longer one is replaced to keep the
    // message short.
    return faultset::Errorf("failed to send to {}: {} {}", cfg_.endpoint, status,
                            response.size() <= 256 ? gofmt::Quote(response) : std::string("(long body)"));
  }

  ExporterConfig cfg_;
  // Created by Init, used by the exporting thread and freed in the destructor; Abort does not
  // touch it.
  CURL* curl_ = nullptr;
  std::atomic<bool> aborted_{false};
  // Reset at the start of each attempt, unlike aborted_, which stays set for good.
  std::atomic<bool> call_ctx_done_{false};
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
};

}  // namespace

Result<std::shared_ptr<OTLPExporter>> NewHTTPExporter(const ExporterConfig& cfg) {
  auto e = std::make_shared<HTTPExporter>(cfg);
  HB_CHECK(e->Init());
  return std::shared_ptr<OTLPExporter>(std::move(e));
}

}  // namespace hullbay::tracingplugin
