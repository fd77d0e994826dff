/*
 * Builds requests, sends them through a transport and follows redirects. NewRequest checks the
 * method and the URL; Client::Do then loops over Send, which makes one round trip and wraps it in
 * a span when a tracer is set, until an answer is not a redirect or cannot be followed. Responses
 * returned by Do still have their body open, and ReadAllAndClose is the short way to consume one.
 * The remaining helpers decide which headers may follow a redirect, word the errors and sort out
 * transient failures.
 */
#include <algorithm>
#include <cstring>
#include <strings.h>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"
#include "pkg/httpclient/base64.h"
#include "pkg/httpclient/http.h"

namespace hullbay::httpclient {
namespace {

class MemBody : public Body {
 public:
  explicit MemBody(std::string s) : s_(std::move(s)) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    // Tested before the end of data, so a read after Close reports the misuse even when the body
    // was read to its end.
    if (closed_) return {0, Error::New("http: read on closed response body")};
    if (off_ >= s_.size()) return {0, ioutil::ErrEOF()};
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return {n, Error()};
  }
  void Close() override { closed_ = true; }

 private:
  std::string s_;
  size_t off_ = 0;
  bool closed_ = false;
};

inline constexpr context::Key<std::shared_ptr<const ClientTrace>> kClientTraceKey{"httpclient.trace"};

// "Get", "Head", ... as the first word of a client error.
std::string ErrorOp(std::string_view method) {
  // An empty method counts as GET, and the first letter is left as it is: "POST" becomes "Post".
  std::string op(method.empty() ? "GET" : method);
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

Error URLError(std::string_view method, const URL& u, Error cause) {
  return faultset::Wrapf(std::move(cause), "{} {}", ErrorOp(method), gofmt::Quote(u.Redacted()));
}

std::string CanonicalAddr(const URL& u) {
  std::string port = EffectivePort(u);
  // A URL for which EffectivePort finds no port is compared as if it used 80.
  if (port.empty()) port = "80";
  return u.Hostname() + ":" + port;
}

bool IsHTTPS(const URL& u) { return u.Scheme.size() == 5 && strncasecmp(u.Scheme.c_str(), "https", 5) == 0; }

// True when dst is src or a subdomain of it: sensitive headers may follow.
// Never from https to plain http, where they would travel in clear.
bool SameOrSubdomain(const URL& src, const URL& dst) {
  if (IsHTTPS(src) && !IsHTTPS(dst)) return false;
  if (CanonicalAddr(src) == CanonicalAddr(dst)) return true;
  if (src.Port() != dst.Port()) return false;
  std::string s = src.Hostname(), d = dst.Hostname();
  // Suffix matching makes sense for names, not for addresses: "1.10.0.0.1" ends with ".10.0.0.1"
  // but is no subdomain of it. A colon marks an IPv6 host; digits and dots alone are taken as
  // IPv4.
  if (s.empty() || s.find(':') != std::string::npos || std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
      })) {
    return false;
  }
  // The dot is required so that "badexample.com" does not pass for a subdomain of "example.com".
  // The size test comes first because it keeps the index in range.
  return d.size() > s.size() && d.ends_with(s) && d[d.size() - s.size() - 1] == '.';
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

BodyPtr StringBody(std::string data) { return std::make_shared<MemBody>(std::move(data)); }

// A missing body reads as empty text. The body is closed even when reading it failed.
Result<std::string> ReadAllAndClose(const BodyPtr& body) {
  if (!body) return std::string();
  auto r = ioutil::ReadAll(*body);
  body->Close();
  return r;
}

Context WithClientTrace(const Context& ctx, std::shared_ptr<const ClientTrace> trace) {
  return ctx.WithValue(kClientTraceKey, std::move(trace));
}

// The pointer is borrowed from the shared_ptr stored in the context, so use it while a context
// holding it is alive. Null means that no trace was set.
const ClientTrace* ClientTraceFrom(const Context& ctx) {
  auto* p = ctx.Value(kClientTraceKey);
  return p ? p->get() : nullptr;
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string cred = std::string(user) + ":" + std::string(password);
  Header.Set("Authorization", "Basic " + Base64Encode(cred));
}

Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url, BodyPtr body) {
  Request r;
  r.Method = method.empty() ? "GET" : std::string(method);
  if (!std::all_of(r.Method.begin(), r.Method.end(), [](char c) { return IsTokenByte(c); })) {
    return Fail(faultset::Errorf("net/http: invalid method {}", gofmt::Quote(method)));
  }
  r.Url = HB_TRY(ParseURL(url));
  r.Ctx = ctx;
  r.Body = std::move(body);
  return r;
}

Result<Response> Client::Send(const Request& req) const {
  RoundTripperPtr t = transport_ ? transport_ : DefaultTransport();
  // Without a tracer the request goes out as it is, with no copy made.
  if (!tracer_) return t->RoundTrip(req);
  context::MD md;
  std::string url = req.Url.String();
  auto [ctx, span] = tracer_->Start(req.Ctx, tracing::HTTPRequestInfo{req.Method, url, &md});
  Request traced = req.WithContext(ctx);
  // Start has been handed md to fill, so its entries can be copied into the headers just here,
  // after Start and before the round trip. They go into the copy; the caller's request stays
  // unchanged.
  for (auto& [k, vs] : md) {
    for (auto& v : vs) traced.Header.Set(k, v);
  }
  auto r = t->RoundTrip(traced);
  // A failed round trip has no status and is reported as 0 with its error. The span ends here, so
  // reading the response body later falls outside it.
  tracing::HTTPClientTracer::Finish(span, r ? r->StatusCode : 0, r ? Error() : r.error());
  span.End();
  return r;
}

// cur is the request of the present hop and via holds those already answered, oldest first. Errors
// name the method of the caller's request but the URL of the hop that failed.
Result<Response> Client::Do(const Request& req) const {
  std::vector<Request> via;
  Request cur = req;
  while (true) {
    auto sent = Send(cur);
    if (!sent) return Fail(URLError(req.Method, cur.Url, sent.error()));
    Response resp = std::move(*sent);
    // Lets the caller see which request, and so which URL, gave the final answer after redirects.
    if (!resp.Request) resp.Request = std::make_shared<const Request>(cur);
    if (!IsRedirect(resp.StatusCode)) return resp;
    std::string loc = resp.Header.Get("Location");
    // A redirect without a Location cannot be followed, so it is handed to the caller as an
    // ordinary answer.
    if (loc.empty()) return resp;
    auto next_url = cur.Url.Parse(loc);
    if (!next_url) {
      resp.Body->Close();
      return Fail(URLError(req.Method, cur.Url,
                           faultset::Wrapf(next_url.error(), "failed to parse Location header {}",
                                           gofmt::Quote(loc))));
    }
    Request next;
    next.Method = cur.Method;
    bool include_body = true;
    // These codes drop the body: a POST answered with 302 goes on as GET, while HEAD stays HEAD. A
    // 307 or 308 repeats the method and the body, so a PUT stays a PUT.
    if (resp.StatusCode == 301 || resp.StatusCode == 302 || resp.StatusCode == 303) {
      if (cur.Method != "GET" && cur.Method != "HEAD") next.Method = "GET";
      include_body = false;
    } else if (cur.Body && !cur.GetBody) {
      // A 307 or 308 must send the body again and there is no way to.
      return resp;
    }
    next.Url = std::move(*next_url);
    next.Ctx = cur.Ctx;
    next.SecretBodies = cur.SecretBodies;
    next.Header = req.Header;
    if (!SameOrSubdomain(req.Url, next.Url)) {
      for (const char* k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.Header.Del(k);
    }
    if (include_body && cur.GetBody) {
      // The body of the last hop may already have been read, so GetBody has to supply a fresh one.
      auto b = cur.GetBody();
      if (!b) {
        resp.Body->Close();
        return Fail(URLError(req.Method, cur.Url, b.error()));
      }
      next.Body = std::move(*b);
      next.GetBody = cur.GetBody;
      next.ContentLength = cur.ContentLength;
    }
    via.push_back(cur);
    Result<void> ok;
    // A check_redirect_ replaces the built-in limit, so it must bound the chain itself. Without
    // one, the tenth request's redirect brings via to 10 and no eleventh request is sent.
    if (check_redirect_) {
      ok = check_redirect_(next, via);
    } else if (via.size() >= 10) {
      ok = Fail(Error::New("stopped after 10 redirects"));
    }
    // The answer that redirected is done with either way.
    (void)ReadAllAndClose(resp.Body);
    if (!ok) return Fail(URLError(req.Method, next.Url, ok.error()));
    cur = std::move(next);
  }
}

Client DefaultClient() { return Client(DefaultTransport()); }

bool IsTransientTransportError(const Error& err) {
  if (!err) return false;
  // Comes first so that a caller who gave up is not told to retry, even if the same error also
  // wraps an EOF or a timeout.
  if (faultset::IsCanceled(err) || faultset::IsDeadlineExceeded(err)) return false;
  if (faultset::Is(err, ioutil::ErrEOF()) || faultset::Is(err, ioutil::ErrUnexpectedEOF())) return true;
  const TransportError* te = faultset::As<TransportError>(err);
  return te && (te->timeout || te->eof);
}

}  // namespace hullbay::httpclient
