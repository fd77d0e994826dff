/*
 * Builds registry HTTP requests from a per-repository base, sends them with authorization and
 * retries, and turns the answers into errors, log fields and warnings. A request starts as a merge
 * of base and host settings, callers then adjust its query and headers, and doWithRetries drives
 * it to a final response. Each round goes through doWithTransportRetries, which calls do_ until
 * something answers, and then retryRequest, which judges the status and may change the request
 * itself. The two retry layers share one attempt counter. Warning texts travel separately: the
 * context carries their source, and the handler receives them after decoding.
 */
#include "core/remotes/docker/request.h"

#include <fmt/format.h>

#include "core/remotes/docker/errcode.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/tracing/tracing.h"
#include "version/version.h"

namespace hullbay::remotes::docker {
namespace {

inline constexpr context::Key<WarningSource> kWarningSourceKey{"remotes.docker.warningSource"};
// Counts sends of one doWithRetries call, whatever the reason for the resend. Two transport
// failures followed by three 429 answers use it up, and the third 429 is then the final response.
constexpr int kMaxAttempts = 5;

// The characters that may stand unescaped inside a quoted string. The gaps in the ranges are the
// double quote (0x22), the backslash (0x5C), DEL and the control characters other than tab.
bool IsQdtext(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}
// What may follow a backslash. Unlike the unescaped set, this includes the double quote and the
// backslash themselves.
bool IsQuotedPairChar(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E) || c >= 0x80; }
// Yields -1 for a character that is not a hex digit, which lets parseWarningText keep a stray
// percent sign as plain text.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error Suffixed(const Error& cause, std::string_view suffix) {
  return faultset::CollapsedError(Error::New(cause.Text() + std::string(suffix)), {cause});
}

// A function-local static gives one shared instance, built on first use. Status checks return it,
// and doWithRetries tests for it to decide whether the body stays open.
const Error& ErrRangeIgnored() {
  static const Error e = Error::New("content range requests ignored");
  return e;
}

std::vector<RegistryHost> DockerBase::filterHosts(HostCapabilities caps) const {
  std::vector<RegistryHost> out;
  for (const auto& h : hosts) {
    if (Has(h.Capabilities, caps)) out.push_back(h);
  }
  return out;
}

// Host header values are appended to those of the base, so a field set in both places is sent with
// both values. A default User-Agent is added only when neither supplies one. With host path "/v2",
// repository "app" and parts "manifests" and "v1", the path becomes "/v2/app/manifests/v1".
Request DockerBase::request(const RegistryHost& host, std::string method, std::vector<std::string> ps) const {
  Request r;
  if (header) r.header = *header;
  for (const auto& [k, vs] : host.Header.Raw()) {
    auto& dst = r.header.Raw()[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  if (r.header.Get("User-Agent").empty()) r.header.Set("User-Agent", std::string("hullbay/") + version::kVersion);
  std::vector<std::string> parts{"/", host.Path, repository};
  // Must be read before the loop below moves the strings out of ps. A final slash is significant
  // in a registry path, so it is noted here and put back after the join.
  bool trailing = !ps.empty() && ps.back().ends_with("/");
  for (auto& p : ps) parts.push_back(std::move(p));
  r.path = pathutil::Join(parts);
  if (trailing) r.path += "/";
  r.method = std::move(method);
  r.host = host;
  r.refspec = refspec;
  r.warningHandler = warningHandler;
  return r;
}

// Expects path to hold at most the path and its query. An existing query is parsed and encoded
// again with the new pair, so earlier parameters survive; if it cannot be parsed, the call fails
// and path is unchanged.
Result<void> Request::addQuery(const std::string& key, const std::string& value) {
  size_t q = path.find('?');
  if (q != std::string::npos) {
    auto parsed = httpclient::ParseQuery(std::string_view(path).substr(q + 1));
    if (parsed.err) return Fail(parsed.err);
    parsed.values.Add(key, value);
    path = path.substr(0, q + 1) + parsed.values.Encode();
  } else {
    httpclient::Values v;
    v.Add(key, value);
    path += "?" + v.Encode();
  }
  return Ok();
}

// True when the host contacted is not the registry the reference names. The default registry is
// the exception: its reference name and its API host differ, yet that pair does not count as a
// proxy.
bool isProxy(const RegistryHost& host, const std::string& refhost) {
  if (refhost != host.Host) {
    if (refhost != kDefaultRegistry || host.Host != kDefaultRegistryHost) return true;
  }
  return false;
}

// A proxy may serve several registries, so it is told through "ns" which one is meant. The
// registry itself gets no such parameter.
Result<void> Request::addNamespace(const std::string& ns) {
  if (!isProxy(host, ns)) return Ok();
  return addQuery("ns", ns);
}

// The wildcard stays at the end, so a server that lacks the preferred type may still answer with
// another one.
void Request::setMediaType(const std::string& media_type) {
  header.Set("Accept", media_type.empty() ? std::string("*/*") : media_type + ", */*");
}

// An open range: offset 100 gives "bytes=100-", everything from byte 100 on. It writes the same
// header as setRange, so the later call of the two wins.
void Request::setOffset(int64_t offset) { header.Set("Range", fmt::format("bytes={}-", offset)); }

void Request::setRange(int64_t offset, int64_t length) {
  // The end of an HTTP byte range is inclusive, hence the minus one: offset 100 and length 50 give
  // "bytes=100-149". The length must be at least 1, since 0 would put the end before the start.
  header.Set("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
}

// The form of the URL meant for logs and error texts. Query values can carry signatures or tokens,
// so the non-empty ones are replaced, while "ns" stays readable because it only names a registry.
std::string Request::sanitizedURL() const {
  std::string s = String();
  auto u = httpclient::ParseURL(s);
  if (!u) return s;
  httpclient::Values q = u->Query();
  for (auto& [k, vs] : q.Raw()) {
    if (k == "ns") continue;
    for (auto& v : vs) {
      if (!v.empty()) v = "REDACTED";
    }
  }
  u->RawQuery = q.Encode();
  return u->Redacted();
}

Result<void> Request::authorize(const Context& ctx, httpclient::Request& req) const {
  if (host.Authorizer) return host.Authorizer->Authorize(ctx, req);
  return Ok();
}

Result<httpclient::Response> Request::do_(const Context& ctx) {
  auto req = HB_TRY(httpclient::NewRequest(ctx, method, String()));
  req.Header = header;
  if (body) {
    auto b = HB_TRY(body());
    req.Body = std::move(b);
    // The factory is kept next to the opened body so that the client can produce a fresh one when
    // it has to send the content again, as on a redirect that preserves the method.
    req.GetBody = body;
    // A size of 0 leaves the length unset, so a body of unknown size is not announced as empty.
    if (size > 0) req.ContentLength = size;
  }
  Context lctx = log::WithLogger(ctx, log::G(ctx).WithField("url", sanitizedURL()));
  if (log::G(lctx).Enabled(log::Level::kDebug)) log::G(lctx).WithFields(requestFields(req)).Debug("do request");
  if (auto r = authorize(lctx, req); !r) {
    // The request never reaches the client on this path, so the body opened above has to be closed
    // here.
    if (req.Body) req.Body->Close();
    return Fail(faultset::Wrap(r.error(), "failed to authorize"));
  }
  // Works on a local client object, since a redirect hook and tracing are installed on it below
  // and both belong to this one request.
  httpclient::Client client = host.Client ? *host.Client : httpclient::Client();
  if (!client.CheckRedirect()) {
    // The hook captures copies of the host and the logging context, so it does not depend on this
    // Request object.
    RegistryHost h = host;
    client.SetCheckRedirect([h, lctx](httpclient::Request& next, const std::vector<httpclient::Request>& via) -> Result<void> {
      if (via.size() >= 10) return Fail(Error::New("stopped after 10 redirects"));
      // Credentials go only to the origin that challenged: the authorizer
      // knows its hosts by name alone, which an https registry shares with
      // a plain http hop on the same name. Other hops go without them.
      if (!httpclient::SameOrigin(via.front().Url, next.Url)) {
        next.Header.Del("Authorization");
        return Ok();
      }
      if (h.Authorizer) {
        if (auto r = h.Authorizer->Authorize(lctx, next); !r) {
          return Fail(faultset::Wrap(r.error(), "failed to authorize redirect"));
        }
      }
      return Ok();
    });
  }
  tracing::UpdateHTTPClient(client, tracing::Name("remotes.docker.resolver", "HTTPRequest"));
  auto resp = client.Do(req);
  if (!resp) return Fail(faultset::Wrap(resp.error(), "failed to do request"));
  if (log::G(lctx).Enabled(log::Level::kDebug)) {
    log::G(lctx).WithFields(responseFields(*resp)).Debug("fetch response received");
  }
  reportWarnings(ctx, resp->Header, warningHandler);
  return resp;
}

// Resends after transient transport errors, but only on the last host; elsewhere the first error
// goes straight back so that the caller can move on to another host. The counter belongs to
// doWithRetries and goes up before each send, failed ones included.
Result<httpclient::Response> Request::doWithTransportRetries(const Context& ctx, bool last_host, int* attempts) {
  while (true) {
    (*attempts)++;
    auto resp = do_(ctx);
    if (resp) return resp;
    if (!last_host || !httpclient::IsTransientTransportError(resp.error())) return resp;
    // Cancellation is checked before the budget, so a cancelled caller sees the context's error
    // and not the transport error it may have caused.
    if (Error e = ctx.Err()) return Fail(e);
    if (*attempts >= kMaxAttempts) return resp;
    log::G(ctx).WithError(resp.error()).WithField("attempt", *attempts).Debug("transient transport error, retrying");
    if (Error e = ctx.Sleep(std::chrono::milliseconds(50))) return Fail(e);
  }
}

// Decides from the newest response whether to send again; the older ones serve the authorizer and
// the repeat check. It may alter the request for the next round. An error result means the
// exchange is over, while false means the response stands as it is.
Result<bool> Request::retryRequest(const Context& ctx, const std::vector<httpclient::Response>& responses,
                                   bool last_host) {
  const httpclient::Response& last = responses.back();
  switch (last.StatusCode) {
    case 401: {
      log::G(ctx).WithField("header", last.Header.Get("WWW-Authenticate")).Debug("Unauthorized");
      if (host.Authorizer) {
        auto r = host.Authorizer->AddResponses(ctx, responses);
        // The authorizer has taken in the challenge, so the next do_ can authorize with it. An
        // authorizer that does not implement the scheme leaves the 401 as the final answer, and
        // other errors end the exchange.
        if (r) return true;
        if (faultset::IsNotImplemented(r.error())) return false;
        return Fail(r.error());
      }
      return false;
    }
    case 405:
      if (method == "HEAD" && path.find("/manifests/") != std::string::npos) {
        // Some registries refuse HEAD on manifests. The change sticks to this request, so callers
        // that care must look at method again afterwards.
        method = "GET";
        return true;
      }
      return false;
    case 408:
    case 429:
      return true;
    case 500:
    case 503:
    case 504:
      // The same server error twice in a row is taken as lasting: 503, 503 stops, while 503, 500
      // may go on. A first server error is retried only on the last host, as other hosts still
      // have a chance otherwise.
      if (responses.size() >= 2 && responses[responses.size() - 2].StatusCode == last.StatusCode) return false;
      return last_host;
    default:
      return false;
  }
}

Result<httpclient::Response> Request::doWithRetries(const Context& ctx_in, bool last_host,
                                                    const std::vector<StatusCheck>& checks,
                                                    httpclient::Response* kept) {
  // Without a handler nobody reads the source, so the context is left alone.
  Context ctx = warningHandler ? updateWarningSource(ctx_in, refspec) : ctx_in;
  int attempts = 0;
  std::vector<httpclient::Response> responses;
  httpclient::Response resp;
  while (true) {
    resp = HB_TRY(doWithTransportRetries(ctx, last_host, &attempts));
    responses.push_back(resp);
    auto retry = retryRequest(ctx, responses, last_host);
    if (!retry) {
      resp.Body->Close();
      return Fail(retry.error());
    }
    if (*retry && attempts < kMaxAttempts) {
      // A response that will be replaced must give up its body before the next send.
      resp.Body->Close();
      continue;
    }
    break;
  }
  // Checks run in order and the first failure ends the call. When they pass, or there are none,
  // the response is returned with its body open, whatever its status, and the caller must close
  // it.
  for (const auto& check : checks) {
    if (Error e = check(*this, resp)) {
      if (faultset::Is(e, ErrRangeIgnored())) {
        if (kept) *kept = resp;
      } else {
        resp.Body->Close();
      }
      return Fail(e);
    }
  }
  return resp;
}

Error withErrorCheck(Request& req, httpclient::Response& resp) {
  if (resp.StatusCode < 300) return Error();
  if (resp.StatusCode == 404) {
    return faultset::Wrap(faultset::ErrNotFound(), fmt::format("content at {} not found", req.sanitizedURL()));
  }
  return UnexpectedResponseErr(resp);
}

// A HEAD answer has no body and so cannot explain a refusal. The rebuilt error keeps the status
// and headers of the HEAD and borrows only the body of the GET, which is closed after the error
// has been made from it.
Error withGETErrorBody(const Context& ctx, Error err, const httpclient::Response& head,
                       const std::function<Result<httpclient::Response>()>& get) {
  auto g = get();
  if (!g) {
    log::G(ctx).WithError(g.error()).Debug("failed to retrieve error body with GET fallback");
    return err;
  }
  httpclient::Response getresp = std::move(*g);
  Error out = err;
  if (getresp.StatusCode == 403) {
    httpclient::Response copy = head;
    copy.Body = getresp.Body;
    out = UnexpectedResponseErr(copy);
  } else {
    log::G(ctx)
        .WithField("head_status", head.Status)
        .WithField("get_status", getresp.Status)
        .Debug("ignoring GET fallback response with different status");
  }
  getresp.Body->Close();
  return out;
}

log::Fields requestFields(const httpclient::Request& req) {
  log::Fields f;
  f["request.method"] = req.Method;
  for (const auto& [k, vs] : req.Header.Raw()) {
    std::string key = Lower(k);
    // Credentials must not reach the log. The comparison uses the lowercased name, so the spelling
    // of the field does not matter.
    if (key == "authorization") continue;
    for (size_t i = 0; i < vs.size(); i++) {
      std::string name = "request.header." + key;
      // The first value keeps the plain name and later ones get their index: two Accept values
      // become "request.header.accept" and "request.header.accept.1".
      if (i > 0) name = fmt::format("{}.{}", name, i);
      f[name] = vs[i];
    }
  }
  return f;
}

log::Fields responseFields(const httpclient::Response& resp) {
  log::Fields f;
  f["response.status"] = resp.Status;
  for (const auto& [k, vs] : resp.Header.Raw()) {
    std::string key = Lower(k);
    for (size_t i = 0; i < vs.size(); i++) {
      std::string name = "response.header." + key;
      if (i > 0) name = fmt::format("{}.{}", name, i);
      f[name] = vs[i];
    }
  }
  return f;
}

void reportWarnings(const Context& ctx, const httpclient::Header& header,
                    const std::shared_ptr<WarningHandler>& handler) {
  if (!handler) return;
  const WarningSource* src = WarningSourceFrom(ctx);
  reportWarningsWithSource(ctx, header, handler, src ? *src : WarningSource());
}

void reportWarningsWithSource(const Context& ctx, const httpclient::Header& header,
                              const std::shared_ptr<WarningHandler>& handler, const WarningSource& source) {
  if (!handler) return;
  for (const auto& v : header.Values("Warning")) {
    std::string text = parseWarningText(v);
    if (!text.empty()) handler->Warn(ctx, source, text);
  }
}

// Returns the decoded text, or an empty string when the value is not a well-formed 299 warning;
// callers skip empty texts. Both backslash escapes and percent escapes are decoded, so
// "disk%20full" gives "disk full".
std::string parseWarningText(std::string_view value) {
  if (value.size() < 6 || !value.starts_with("299 - ")) return "";
  std::string_view rest = value.substr(6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r')) {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n' || rest.back() == '\r')) {
    rest.remove_suffix(1);
  }
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return "";
  std::string_view in = rest.substr(1, rest.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    unsigned char c = in[i];
    if (c == '\\') {
      if (i + 1 >= in.size() || !IsQuotedPairChar(in[i + 1])) return "";
      out.push_back(in[i + 1]);
      i++;
    } else if (c == '%' && i + 2 < in.size()) {
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        unsigned char b = static_cast<unsigned char>(hi << 4 | lo);
        // The decoded byte must pass the same test as a literal one, so "%0A" or "%22" rejects the
        // whole text and cannot bring in a line break or a bare quote.
        if (!IsQdtext(b)) return "";
        out.push_back(static_cast<char>(b));
        i += 2;
      } else {
        // Not a hex pair, so the percent sign is literal and the characters after it are handled
        // in the next rounds. A percent sign too near the end for two digits takes the last branch
        // and is kept as well.
        out.push_back('%');
      }
    } else {
      if (!IsQdtext(c)) return "";
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

const WarningSource* WarningSourceFrom(const Context& ctx) { return ctx.Value(kWarningSourceKey); }
Context WithWarningSource(const Context& ctx, WarningSource source) { return ctx.WithValue(kWarningSourceKey, std::move(source)); }

// Replaces the reference but keeps a descriptor and digest that a caller further up has put in the
// context, so warnings from nested requests still name the content concerned.
Context updateWarningSource(const Context& ctx, const reference::Spec& ref) {
  WarningSource src;
  src.Ref = ref;
  if (const WarningSource* old = WarningSourceFrom(ctx)) {
    src.Desc = old->Desc;
    src.Digest = old->Digest;
  }
  return WithWarningSource(ctx, std::move(src));
}

}  // namespace hullbay::remotes::docker
