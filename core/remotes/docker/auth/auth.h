// auth: the protocol pieces of registry token authentication, without
// state: challenges of "WWW-Authenticate", token-request options, and the
// two forms of token request (an OAuth-style POST of a form, a GET with
// query parameters and optional basic credentials).
//
//   auto challenges = auth::ParseAuthHeader(resp.Header);   // bearer first
//   auto to = HB_TRY(auth::GenerateTokenOptions(ctx, host, user, secret, challenges[0]));
//   auto tok = HB_TRY(auth::FetchToken(ctx, client, headers, to));
//
// Token requests are marked as carrying secrets, so debug dumps leave their
// bodies out. A token request with credentials (the POST form, or a GET
// with a secret) follows redirects only within the realm's scheme, host
// and port, and fails otherwise; answers are read up to
// kMaxTokenResponseSize bytes.
//
// Thread-safety: stateless; the caller's client is copied before use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/httpclient/http.h"

namespace hullbay::remotes::docker::auth {

enum class AuthenticationScheme : uint8_t { kBasic = 1, kDigest = 2, kBearer = 4 };

struct Challenge {
  AuthenticationScheme Scheme = AuthenticationScheme::kBasic;
  // Lower-cased parameter names; values as sent.
  std::map<std::string, std::string> Parameters;
  bool operator==(const Challenge&) const = default;
};

// The challenges of every "WWW-Authenticate" value (the first challenge of
// each value), unknown schemes dropped, sorted stably bearer, digest, basic.
std::vector<Challenge> ParseAuthHeader(const httpclient::Header& header);

struct TokenOptions {
  std::string Realm;
  std::string Service;
  std::vector<std::string> Scopes;
  std::string Username;
  std::string Secret;
  bool FetchRefreshToken = false;
};

// "no realm specified for token auth challenge",
// "invalid token auth challenge realm: %w".
Result<TokenOptions> GenerateTokenOptions(const Context& ctx, std::string_view host, std::string username,
                                          std::string secret, const Challenge& c);

struct OAuthTokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresInSeconds = 0;
  std::string IssuedAt;  // RFC 3339 text, empty when absent
  std::string Scope;
};

struct FetchTokenResponse {
  std::string Token;
  std::string AccessToken;
  int64_t ExpiresInSeconds = 0;
  std::string IssuedAt;
  std::string RefreshToken;
};

// "authorization server did not include a token in the response"
const Error& ErrNoToken();

// The most bytes of a token answer that are read: far above any real
// token, far below what a hostile server could make us hold.
inline constexpr int64_t kMaxTokenResponseSize = 1 << 20;

Result<OAuthTokenResponse> FetchTokenWithOAuth(const Context& ctx, const httpclient::Client& client,
                                               const httpclient::Header& headers, std::string_view client_id,
                                               const TokenOptions& to);
Result<FetchTokenResponse> FetchToken(const Context& ctx, const httpclient::Client& client,
                                      const httpclient::Header& headers, const TokenOptions& to);

}  // namespace hullbay::remotes::docker::auth
