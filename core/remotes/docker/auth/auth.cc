/*
 * Turns a registry's WWW-Authenticate headers into challenges and trades a bearer challenge for a
 * token. Control runs from ParseAuthHeader through GenerateTokenOptions to one of two fetchers: a
 * form POST for OAuth, or a GET with optional basic auth. Both work on a traced copy of the client
 * and share the same sending, size limiting and JSON decoding, and both end in ErrNoToken when the
 * answer holds no token. The helpers report failures as Result values, with JSON exceptions
 * converted on the way.
 */
#include "core/remotes/docker/auth/auth.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/remotes/errors/errors.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "version/version.h"

namespace hullbay::remotes::docker::auth {
namespace {

constexpr uint8_t kToken = 1, kSpace = 2;

// Character classes for the header scanner, built once on first use. A token character is any
// ASCII character that is neither a control character nor a separator; bytes above 127 belong to
// no class.
const std::array<uint8_t, 256>& Octets() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    const std::string_view separators = " \t\"(),/:;<=>?@[]\\{}";
    for (int c = 0; c < 256; c++) {
      uint8_t v = 0;
      bool is_ctl = c <= 31 || c == 127;
      bool is_char = c <= 127;
      bool is_sep = separators.find(static_cast<char>(c)) != std::string_view::npos;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') v |= kSpace;
      if (is_char && !is_ctl && !is_sep) v |= kToken;
      t[c] = v;
    }
    return t;
  }();
  return table;
}

// Takes an unsigned char so that bytes above 127 index the table from 128 up instead of becoming
// negative.
bool Is(unsigned char c, uint8_t cls) { return Octets()[c] & cls; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Is(s[i], kSpace)) i++;
  return s.substr(i);
}

// Splits off the longest token prefix. The first part is empty when the input does not start with
// a token character; both parts are views into the input.
std::pair<std::string_view, std::string_view> ExpectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Is(s[i], kToken)) i++;
  return {s.substr(0, i), s.substr(i)};
}

// Returns an owned string because escapes are removed: the input "a\"b",x gives a"b with the rest
// ,x. A quoted string without its closing quote gives an empty value and an empty rest, which ends
// the caller's loop.
std::pair<std::string, std::string_view> ExpectTokenOrQuoted(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [tok, rest] = ExpectToken(s);
    return {std::string(tok), rest};
  }
  s.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') return {out, s.substr(i + 1)};
    if (c == '\\') {
      i++;
      // A backslash as the last character escapes nothing, so the string counts as unterminated.
      if (i >= s.size()) break;
      out.push_back(s[i]);
      continue;
    }
    out.push_back(c);
  }
  return {"", std::string_view()};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads one scheme and its comma-separated name=value list. Bearer realm="r",service="s" gives
// "bearer" with realm r and service s. Scheme and names are lowered, values keep their case, and a
// repeated name keeps its last value.
std::pair<std::string, std::map<std::string, std::string>> ParseValueAndParams(std::string_view header) {
  std::map<std::string, std::string> params;
  auto [scheme, s] = ExpectToken(header);
  if (scheme.empty()) return {"", params};
  std::string lscheme = Lower(scheme);
  while (true) {
    s = SkipSpace(s);
    auto [name, rest] = ExpectToken(s);
    if (name.empty()) break;
    // Anything that is not name=value ends the parse; the parameters read so far are kept.
    if (rest.empty() || rest[0] != '=') break;
    auto [value, after] = ExpectTokenOrQuoted(rest.substr(1));
    params[Lower(name)] = value;
    s = SkipSpace(after);
    if (s.empty() || s[0] != ',') break;
    s.remove_prefix(1);
  }
  return {lscheme, params};
}

// The client's copy with the tracing transport for token requests.
httpclient::Client TracedCopy(const httpclient::Client& c, std::string_view op) {
  httpclient::Client copy = c;
  tracing::UpdateHTTPClient(copy, tracing::Name("remotes.docker.resolver", op));
  return copy;
}

// Adds to the headers already on the request instead of replacing them. The default User-Agent is
// set last, so one supplied by the caller wins.
void AddHeaders(httpclient::Request& req, const httpclient::Header& headers) {
  for (const auto& [k, vs] : headers) {
    for (const auto& v : vs) req.Header.Add(k, v);
  }
  if (req.Header.Get("User-Agent").empty()) req.Header.Set("User-Agent", std::string("hullbay/") + version::kVersion);
}

// The first JSON value of the body as an object.
Result<nlohmann::json> DecodeBody(const std::string& body) {
  try {
    std::istringstream in(body);
    nlohmann::json j;
    jsontext::Read(in, j);
    // Thrown inside the try so that a valid but non-object answer is reported the same way as
    // malformed JSON.
    if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into a token response");
    return j;
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("unable to decode token response: {}", e.what()));
  }
}

// An exact key match wins; otherwise keys are compared without regard to case, so "Access_Token"
// answers for "access_token". Only the JSON key is lowered, so the key passed in must already be
// lower case.
const nlohmann::json* Field(const nlohmann::json& j, std::string_view key) {
  if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (Lower(it.key()) == key) return &it.value();
  }
  return nullptr;
}

Result<void> GetString(const nlohmann::json& j, std::string_view key, std::string* out) {
  const nlohmann::json* v = Field(j, key);
  // A missing or null field is not an error and leaves *out as it was; a value of another type is
  // one.
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail(faultset::Errorf("unable to decode token response: json: cannot unmarshal {} into field {} of type string",
                                 v->type_name(), key));
  }
  *out = v->get<std::string>();
  return Ok();
}

Result<void> GetInt(const nlohmann::json& j, std::string_view key, int64_t* out) {
  const nlohmann::json* v = Field(j, key);
  if (!v || v->is_null()) return Ok();
  // A number written as 3600.0 is a float to the JSON library and is refused.
  if (!v->is_number_integer()) {
    return Fail(faultset::Errorf("unable to decode token response: json: cannot unmarshal {} into field {} of type int",
                                 v->type_name(), key));
  }
  *out = v->get<int64_t>();
  return Ok();
}

// Checks that a non-empty time parses as RFC 3339, but hands it on as text. An absent or empty one
// passes.
Result<void> GetTime(const nlohmann::json& j, std::string_view key, std::string* out) {
  HB_CHECK(GetString(j, key, out));
  if (!out->empty()) {
    if (auto t = gofmt::ParseRFC3339Nano(*out); !t) {
      return Fail(faultset::Wrap(t.error(), "unable to decode token response"));
    }
  }
  return Ok();
}

// The token server as error texts name it: the realm without its query.
std::string TokenServer(const httpclient::URL& u) {
  httpclient::URL shown = u;
  shown.RawQuery.clear();
  // Otherwise a realm that ended in a bare "?" could still show it after the query is cleared.
  shown.ForceQuery = false;
  shown.Fragment.clear();
  return gofmt::Quote(shown.Redacted());
}

// Sends and checks the status; the body of a good answer, at most
// kMaxTokenResponseSize bytes of it. A request that carries credentials
// follows redirects only within the realm's origin: a hop elsewhere would
// hand the password or the form to another server, or send it in clear.
Result<std::string> SendTokenRequest(httpclient::Client client, const httpclient::Request& req, bool with_credentials) {
  // The client is taken by value, so the redirect check is set on this call's copy. Without
  // credentials it is not installed and the client's own redirect policy stays in force.
  if (with_credentials) {
    httpclient::URL realm = req.Url;
    client.SetCheckRedirect([realm](httpclient::Request& next, const std::vector<httpclient::Request>& via) -> Result<void> {
      if (!httpclient::SameOrigin(realm, next.Url)) {
        return Fail(faultset::Errorf(
            "refusing to follow the redirect of a token request with credentials from {} to {}: it leaves the "
            "realm's scheme, host and port",
            TokenServer(realm), TokenServer(next.Url)));
      }
      // Stops redirect loops that stay within the origin, which the check above lets through.
      if (via.size() >= 10) return Fail(Error::New("stopped after 10 redirects"));
      return Ok();
    });
  }
  auto resp = HB_TRY(client.Do(req));
  // Statuses from 200 to 399 pass as success; for others the error is built while the response
  // body is still open.
  if (resp.StatusCode < 200 || resp.StatusCode >= 400) {
    Error e = errors::NewUnexpectedStatusErr(resp);
    resp.Body->Close();
    return Fail(e);
  }
  // Reads one byte past the limit to tell an answer of exactly the maximum size, which is
  // accepted, from a longer one, which is an error instead of being cut off silently.
  ioutil::LimitedReader limited(resp.Body.get(), kMaxTokenResponseSize + 1);
  auto data = ioutil::ReadAll(limited);
  resp.Body->Close();
  if (!data) return data;
  if (static_cast<int64_t>(data->size()) > kMaxTokenResponseSize) {
    return Fail(faultset::Errorf("token answer from {} is larger than {} bytes", TokenServer(req.Url),
                                 kMaxTokenResponseSize));
  }
  return data;
}

}  // namespace

// Each header value yields at most one challenge, and schemes other than the three known ones are
// dropped.
std::vector<Challenge> ParseAuthHeader(const httpclient::Header& header) {
  std::vector<Challenge> out;
  for (const auto& h : header.Values("WWW-Authenticate")) {
    auto [scheme, params] = ParseValueAndParams(h);
    Challenge c;
    if (scheme == "basic") c.Scheme = AuthenticationScheme::kBasic;
    else if (scheme == "bearer") c.Scheme = AuthenticationScheme::kBearer;
    else if (scheme == "digest") c.Scheme = AuthenticationScheme::kDigest;
    else continue;
    c.Parameters = std::move(params);
    out.push_back(std::move(c));
  }
  // Orders by enum value, highest first, so callers can take the front as the preferred one. The
  // stable sort keeps header order among challenges of the same scheme.
  std::stable_sort(out.begin(), out.end(), [](const Challenge& a, const Challenge& b) {
    return static_cast<uint8_t>(a.Scheme) > static_cast<uint8_t>(b.Scheme);
  });
  return out;
}

// Only the realm is mandatory. A missing service stays empty, and a missing scope is merely
// logged, leaving Scopes empty.
Result<TokenOptions> GenerateTokenOptions(const Context& ctx, std::string_view host, std::string username,
                                          std::string secret, const Challenge& c) {
  auto realm = c.Parameters.find("realm");
  if (realm == c.Parameters.end()) return Fail(Error::New("no realm specified for token auth challenge"));
  auto u = httpclient::ParseURL(realm->second);
  if (!u) return Fail(faultset::Wrap(u.error(), "invalid token auth challenge realm"));
  TokenOptions to;
  to.Realm = u->String();
  if (auto it = c.Parameters.find("service"); it != c.Parameters.end()) to.Service = it->second;
  to.Username = std::move(username);
  to.Secret = std::move(secret);
  if (auto it = c.Parameters.find("scope"); it != c.Parameters.end()) {
    std::string_view s = it->second;
    while (true) {
      size_t sp = s.find(' ');
      // When no space is left, sp is npos and substr takes the whole remainder: "a b" gives "a",
      // then "b".
      to.Scopes.emplace_back(s.substr(0, sp));
      if (sp == std::string_view::npos) break;
      s = s.substr(sp + 1);
    }
  } else {
    log::G(ctx).WithField("host", std::string(host)).Debug("no scope specified for token auth challenge");
  }
  return to;
}

// One shared instance, so that callers can recognise this error by identity.
const Error& ErrNoToken() {
  static const Error e = Error::New("authorization server did not include a token in the response");
  return e;
}

Result<OAuthTokenResponse> FetchTokenWithOAuth(const Context& ctx, const httpclient::Client& client,
                                               const httpclient::Header& headers, std::string_view client_id,
                                               const TokenOptions& to) {
  httpclient::Client c = TracedCopy(client, "FetchTokenWithOAuth");
  httpclient::Values form;
  if (!to.Scopes.empty()) {
    std::string joined;
    // OAuth takes the scopes as one space-separated field, whereas FetchToken sends a parameter
    // per scope.
    for (size_t i = 0; i < to.Scopes.size(); i++) joined += (i ? " " : "") + to.Scopes[i];
    form.Set("scope", joined);
  }
  form.Set("service", to.Service);
  form.Set("client_id", std::string(client_id));
  // The user name decides what Secret means: a password when there is one, a refresh token when it
  // is empty.
  if (!to.Username.empty()) {
    form.Set("grant_type", "password");
    form.Set("username", to.Username);
    form.Set("password", to.Secret);
  } else {
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", to.Secret);
  }
  if (to.FetchRefreshToken) form.Set("access_type", "offline");
  std::string body = form.Encode();
  auto req = HB_TRY(httpclient::NewRequest(ctx, "POST", to.Realm, httpclient::StringBody(body)));
  // A body is consumed by sending it, so a redirect that repeats the POST needs a fresh one. The
  // lambda holds its own copy of the text.
  req.GetBody = [body] { return Result<httpclient::BodyPtr>(httpclient::StringBody(body)); };
  req.ContentLength = static_cast<int64_t>(body.size());
  req.SecretBodies = true;
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  AddHeaders(req, headers);
  // Always sent as carrying credentials, because the form holds the password or the refresh token.
  std::string data = HB_TRY(SendTokenRequest(c, req, true));
  nlohmann::json j = HB_TRY(DecodeBody(data));
  OAuthTokenResponse tr;
  HB_CHECK(GetString(j, "access_token", &tr.AccessToken));
  HB_CHECK(GetString(j, "refresh_token", &tr.RefreshToken));
  HB_CHECK(GetInt(j, "expires_in", &tr.ExpiresInSeconds));
  HB_CHECK(GetTime(j, "issued_at", &tr.IssuedAt));
  HB_CHECK(GetString(j, "scope", &tr.Scope));
  if (tr.AccessToken.empty()) return Fail(ErrNoToken());
  return tr;
}

Result<FetchTokenResponse> FetchToken(const Context& ctx, const httpclient::Client& client,
                                      const httpclient::Header& headers, const TokenOptions& to) {
  httpclient::Client c = TracedCopy(client, "FetchToken");
  auto req = HB_TRY(httpclient::NewRequest(ctx, "GET", to.Realm));
  req.SecretBodies = true;
  AddHeaders(req, headers);
  // Starts from the realm's own query so that parameters already in it are kept next to the added
  // ones.
  httpclient::Values q = req.Url.Query();
  if (!to.Service.empty()) q.Add("service", to.Service);
  for (const auto& s : to.Scopes) q.Add("scope", s);
  if (to.FetchRefreshToken) q.Add("offline_token", "true");
  req.Url.RawQuery = q.Encode();
  // The secret alone decides: a user name without one is not sent, and the request then counts as
  // anonymous for the redirect rule too.
  if (!to.Secret.empty()) req.SetBasicAuth(to.Username, to.Secret);
  std::string data = HB_TRY(SendTokenRequest(c, req, !to.Secret.empty()));
  nlohmann::json j = HB_TRY(DecodeBody(data));
  FetchTokenResponse tr;
  HB_CHECK(GetString(j, "token", &tr.Token));
  HB_CHECK(GetString(j, "access_token", &tr.AccessToken));
  HB_CHECK(GetInt(j, "expires_in", &tr.ExpiresInSeconds));
  HB_CHECK(GetTime(j, "issued_at", &tr.IssuedAt));
  HB_CHECK(GetString(j, "refresh_token", &tr.RefreshToken));
  // Servers may use either field name; access_token wins when both are present, and callers can
  // read Token in both cases.
  if (!tr.AccessToken.empty()) tr.Token = tr.AccessToken;
  if (tr.Token.empty()) return Fail(ErrNoToken());
  return tr;
}

}  // namespace hullbay::remotes::docker::auth
