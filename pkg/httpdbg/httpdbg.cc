#include "pkg/httpdbg/httpdbg.h"

#include <mutex>

#include <fmt/format.h>

#include "log/log.h"
#include "log/writer.h"

namespace hullbay::httpdbg {
namespace {

bool Redacted(const std::string& key) {
  std::string c = httpclient::CanonicalHeaderKey(key);
  return c == "Authorization" || c == "Proxy-Authorization";
}

void AppendFields(std::string* out, const httpclient::Header& h) {
  for (const auto& [k, vs] : h.Raw()) {
    for (const auto& v : vs) *out += k + ": " + (Redacted(k) ? std::string("REDACTED") : v) + "\r\n";
  }
}

class DebugTransport : public httpclient::RoundTripper {
 public:
  DebugTransport(httpclient::RoundTripperPtr t, std::shared_ptr<ioutil::Writer> w) : t_(std::move(t)), w_(std::move(w)) {}

  Result<httpclient::Response> RoundTrip(const httpclient::Request& req_in) override {
    httpclient::Request req = req_in;
    std::string body;
    if (req.Body) {
      auto b = httpclient::ReadAllAndClose(req.Body);
      if (!b) return Fail(faultset::Wrap(b.error(), "failed to dump request"));
      body = std::move(*b);
      req.Body = httpclient::StringBody(body);
    }
    if (auto r = Write(DumpRequestText(req, body, !req.SecretBodies)); !r) return Fail(r.error());
    auto resp = HB_TRY(t_->RoundTrip(req));
    auto rb = resp.ReadBody();
    if (!rb) return Fail(faultset::Wrap(rb.error(), "failed to dump response"));
    resp.Body = httpclient::StringBody(*rb);
    if (auto r = Write(DumpResponseText(resp, *rb, !req.SecretBodies)); !r) return Fail(r.error());
    return resp;
  }

 private:
  Result<void> Write(const std::string& text) {
    std::lock_guard l(mu_);
    auto r = ioutil::WriteAll(*w_, std::span<const char>(text.data(), text.size()));
    if (r.err) return Fail(r.err);
    return Ok();
  }
  httpclient::RoundTripperPtr t_;
  std::shared_ptr<ioutil::Writer> w_;
  std::mutex mu_;
};

class TraceTransport : public httpclient::RoundTripper {
 public:
  TraceTransport(httpclient::RoundTripperPtr t, std::shared_ptr<const httpclient::ClientTrace> trace)
      : t_(std::move(t)), trace_(std::move(trace)) {}
  Result<httpclient::Response> RoundTrip(const httpclient::Request& req) override {
    return t_->RoundTrip(req.WithContext(httpclient::WithClientTrace(req.Ctx, trace_)));
  }

 private:
  httpclient::RoundTripperPtr t_;
  std::shared_ptr<const httpclient::ClientTrace> trace_;
};

}  // namespace

std::string DumpRequestText(const httpclient::Request& req, const std::string& body, bool with_body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, req.Url.RequestURI(), req.Url.Host);
  AppendFields(&out, req.Header);
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

std::string DumpResponseText(const httpclient::Response& resp, const std::string& body, bool with_body) {
  std::string out = fmt::format("{} {}\r\n", resp.Proto, resp.Status);
  AppendFields(&out, resp.Header);
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

void DumpRequests(const Context& ctx, httpclient::Client& client, std::shared_ptr<ioutil::Writer> writer) {
  if (!writer) writer = log::NewWriter(log::G(ctx));
  httpclient::RoundTripperPtr t = client.Transport() ? client.Transport() : httpclient::DefaultTransport();
  client.SetTransport(std::make_shared<DebugTransport>(std::move(t), std::move(writer)));
}

void DumpTraces(const Context& ctx, httpclient::Client& client) {
  httpclient::RoundTripperPtr t = client.Transport() ? client.Transport() : httpclient::DefaultTransport();
  client.SetTransport(std::make_shared<TraceTransport>(std::move(t), NewDebugClientTrace(ctx)));
}

std::shared_ptr<const httpclient::ClientTrace> NewDebugClientTrace(const Context& ctx) {
  auto t = std::make_shared<httpclient::ClientTrace>();
  log::Entry e = log::G(ctx);
  t->DNSStart = [e](const std::string& host) { e.WithField("host", host).Debug("DNS lookup"); };
  t->DNSDone = [e](const std::string& addr, const Error& err, bool coalesced) {
    if (err) {
      e.WithField("lookup_err", err).Debug("DNS lookup error");
    } else {
      e.WithField("result", addr).WithField("coalesced", coalesced).Debug("DNS lookup complete");
    }
  };
  t->GotConn = [e](bool reused, const std::string& remote) {
    e.WithField("reused", reused).WithField("remote_addr", remote).Debug("Connection successful");
  };
  return t;
}

}  // namespace hullbay::httpdbg
