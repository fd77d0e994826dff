// httpclient: an HTTP/1.1 client behind our own interfaces.
//
//   auto client = httpclient::Client(httpclient::NewTransport({}));
//   httpclient::Request req = HB_TRY(httpclient::NewRequest(ctx, "GET", url));
//   req.Header.Set("Accept", "application/json");
//   httpclient::Response resp = HB_TRY(client.Do(req));
//   std::string body = HB_TRY(resp.ReadBody());   // or stream resp.Body
//
// A RoundTripper sends one request and returns the first final answer:
// status, header fields and a streaming body that the caller reads and
// closes (Body->Close(); dropping the last reference closes it too). The
// Client adds its own redirect loop on top: every hop goes through its
// check function (registries authorize each hop there), and a hop to
// another host, or from https to plain http, drops "Authorization",
// "Www-Authenticate", "Cookie" and "Cookie2". Transports are shared by many clients and requests; a Client
// is a small value that callers copy and change freely.
//
// The libcurl transport (NewTransport) keeps curl out of this header. Each
// response body is read on the reading thread: the transfer is driven by a
// curl multi handle while the reader waits for bytes, paused while nobody
// reads, and the request context's cancellation wakes the wait. No thread
// is started per transfer.
//
// Thread-safety: Transport and Client may be used from any number of
// threads; a Request, a Response and its Body belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/httpclient/header.h"
#include "pkg/httpclient/url.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/tracing/tracing.h"

namespace hullbay::httpclient {

// A request or response body: a stream that must be closed. Close is
// idempotent; reading after Close fails.
class Body : public ioutil::Reader {
 public:
  virtual void Close() = 0;
};
using BodyPtr = std::shared_ptr<Body>;
// A body factory: a fresh body each call, for sends that must be repeated
// (redirects, retries over another scheme).
using BodyFactory = std::function<Result<BodyPtr>()>;

// A body over bytes in memory.
BodyPtr StringBody(std::string data);
// Reads what is left of a body to the end and closes it.
Result<std::string> ReadAllAndClose(const BodyPtr& body);

// Hooks called while a request is on its way (debug traces). Each may be
// empty. They run on the sending thread.
struct ClientTrace {
  // A name lookup starts for this host.
  std::function<void(const std::string& host)> DNSStart;
  // The lookup finished: the first address (empty when none), or the error.
  std::function<void(const std::string& first_addr, const Error& err, bool coalesced)> DNSDone;
  // A connection is ready for the request: reused or new, the peer address.
  std::function<void(bool reused, const std::string& remote_addr)> GotConn;
};
// A context whose requests report to `trace`.
Context WithClientTrace(const Context& ctx, std::shared_ptr<const ClientTrace> trace);
const ClientTrace* ClientTraceFrom(const Context& ctx);

struct Request {
  std::string Method = "GET";
  URL Url;
  httpclient::Header Header;
  BodyPtr Body;           // may be null
  BodyFactory GetBody;    // may be empty
  int64_t ContentLength = 0;  // 0 with a body: unknown (chunked)
  Context Ctx;
  // The bodies of this request and of its answer carry secrets (token
  // requests): debug dumps leave them out.
  bool SecretBodies = false;

  // A shallow copy bound to another context.
  Request WithContext(const Context& ctx) const {
    Request r = *this;
    r.Ctx = ctx;
    return r;
  }
  // Basic credentials: "Authorization: Basic base64(user:password)".
  void SetBasicAuth(std::string_view user, std::string_view password);
};

// A request for a method and URL text. The URL must parse; an empty method
// means GET. A method that is not a token fails with `net/http: invalid
// method "x"`.
Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                           BodyPtr body = nullptr);

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto = "HTTP/1.1";
  httpclient::Header Header;
  BodyPtr Body;  // never null for a response that a transport returned
  int64_t ContentLength = -1;  // -1: unknown
  // The request that produced this response (the last hop's).
  std::shared_ptr<const httpclient::Request> Request;

  // Reads the whole body and closes it.
  Result<std::string> ReadBody() const { return ReadAllAndClose(Body); }
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// TLS client settings.
struct KeyPair {
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;
};
struct TLSConfig {
  bool InsecureSkipVerify = false;
  // Extra trusted roots (PEM). When RootCAsSet, these are added to the
  // system's roots; otherwise the system's roots alone are trusted.
  bool RootCAsSet = false;
  std::vector<std::string> RootCAs;
  std::vector<KeyPair> Certificates;
  std::string ServerName;
};
// Checks a certificate and key as a pair; "tls: private key does not match
// public key" and the like, as the TLS library words them.
Result<KeyPair> LoadX509KeyPair(std::string cert_pem, std::string key_pem);
// Adds the certificates of a PEM text to the roots; false when it holds none.
bool AppendCertsFromPEM(TLSConfig& cfg, std::string_view pem);

// The settings of the libcurl transport. Zero durations mean none.
struct TransportOptions {
  std::optional<TLSConfig> TLS;
  bool ProxyFromEnvironment = true;
  std::chrono::milliseconds DialTimeout{30000};
  std::chrono::milliseconds KeepAlive{30000};
  std::chrono::milliseconds FallbackDelay{300};  // other address family
  int MaxIdleConns = 10;
  std::chrono::milliseconds IdleConnTimeout{30000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  std::chrono::milliseconds ResponseHeaderTimeout{30000};
  std::chrono::milliseconds ExpectContinueTimeout{5000};
};

// A transport that can be cloned with changed settings (per-endpoint TLS
// material or dial time-outs).
class Transport : public RoundTripper {
 public:
  virtual const TransportOptions& Options() const = 0;
  // A new transport with these options and its own connection pool.
  virtual std::shared_ptr<Transport> Clone(TransportOptions opts) const = 0;
};
std::shared_ptr<Transport> NewTransport(TransportOptions opts);

// Lowers the transport deadlines for the life of the object (tests only):
// every transport, existing or new, uses the smaller of its own setting and
// the override. Zero leaves a deadline as configured.
class ScopedTransportDeadlines {
 public:
  struct Deadlines {
    std::chrono::milliseconds Dial{0};
    std::chrono::milliseconds TLSHandshake{0};
    std::chrono::milliseconds ResponseHeader{0};
  };
  explicit ScopedTransportDeadlines(Deadlines d);
  ~ScopedTransportDeadlines();
  ScopedTransportDeadlines(const ScopedTransportDeadlines&) = delete;
  ScopedTransportDeadlines& operator=(const ScopedTransportDeadlines&) = delete;

 private:
  Deadlines prev_;
};

// What a transport failure was, for callers that decide on retries and
// fallbacks. Found with faultset::As<TransportError>.
struct TransportError {
  int curl_code = 0;
  int os_errno = 0;     // the system error of a failed connect, 0 if none
  bool timeout = false;  // a dial, handshake, header or transfer time-out
  bool eof = false;      // the peer closed before or inside the answer
  bool tls_record_http = false;  // a plain-HTTP server answered the TLS handshake
};
// The text of a failed TLS handshake that ran out of time.
inline constexpr std::string_view kTLSHandshakeTimeout = "net/http: TLS handshake timeout";
inline constexpr std::string_view kResponseHeaderTimeout =
    "net/http: timeout awaiting response headers";

// The redirect policy: called before following a redirect with the next
// request and the requests made so far (oldest first). An error stops the
// exchange with that error.
using CheckRedirectFunc = std::function<Result<void>(Request& next, const std::vector<Request>& via)>;

class Client : public tracing::HTTPTraceable {
 public:
  Client() = default;
  explicit Client(RoundTripperPtr transport) : transport_(std::move(transport)) {}
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  // Sends the request and follows redirects (301, 302, 303, 307, 308 with a
  // Location) through CheckRedirect, at most 10 hops without a policy.
  // Errors read `<Method> "<url>": <cause>` ("Get", "Head", ...).
  Result<Response> Do(const Request& req) const;

  const RoundTripperPtr& Transport() const { return transport_; }
  void SetTransport(RoundTripperPtr t) { transport_ = std::move(t); }
  const CheckRedirectFunc& CheckRedirect() const { return check_redirect_; }
  void SetCheckRedirect(CheckRedirectFunc f) { check_redirect_ = std::move(f); }

  void SetRequestTracer(std::shared_ptr<const tracing::HTTPClientTracer> tracer) override {
    tracer_ = std::move(tracer);
  }
  const std::shared_ptr<const tracing::HTTPClientTracer>& Tracer() const { return tracer_; }

 private:
  Result<Response> Send(const Request& req) const;
  RoundTripperPtr transport_;
  CheckRedirectFunc check_redirect_;
  std::shared_ptr<const tracing::HTTPClientTracer> tracer_;
};
using ClientPtr = std::shared_ptr<Client>;

// The process-wide default transport and client (all default settings).
std::shared_ptr<Transport> DefaultTransport();
Client DefaultClient();

// True for a transport failure worth another try: a time-out, or a peer
// that closed the connection before or inside its answer; never when the
// request's context ended.
bool IsTransientTransportError(const Error& err);

}  // namespace hullbay::httpclient
