// Authorizer: authorizes the requests of the registry client and learns the
// registries' challenges from 401 answers.
//
//   auto a = docker::NewDockerAuthorizer({docker::WithAuthClient(client),
//                                         docker::WithAuthCreds(creds)});
//   a->Authorize(ctx, req);        // before each send: may set "Authorization"
//   a->AddResponses(ctx, resps);   // after a 401: prepares the host's handler
//
// One handler per host (the URL's host as written): basic (credentials on
// every request) or bearer (tokens from the challenge's realm, cached per
// scope set; concurrent requests for one scope set share one fetch). A
// failed token fetch is handed to the requests that waited for it and then
// forgotten, so the next request fetches again. Credentials go to a token
// realm only over https (or when the challenged request itself was plain
// http).
//
// The token scopes travel in the request context (WithScope and friends).
//
// Thread-safety: an authorizer may be used from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/httpclient/http.h"
#include "pkg/reference/reference.h"

namespace hullbay::remotes::docker {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // `responses` are those of one request so far, oldest first, the last a 401.
  virtual Result<void> AddResponses(const Context& ctx, const std::vector<httpclient::Response>& responses) = 0;
  virtual Result<void> Authorize(const Context& ctx, httpclient::Request& req) = 0;
};

// "authorization failed"
const Error& ErrInvalidAuthorization();

// A host's user name and secret (password, or a refresh token with an
// empty user name).
struct Credentials {
  std::string Username;
  std::string Secret;
};
using CredentialsFunc = std::function<Result<Credentials>(std::string_view host)>;
// Called with a refresh token a token server returned (no option sets it).
using OnFetchRefreshToken = std::function<void(const Context& ctx, const std::string& refresh_token,
                                               const httpclient::Request& req)>;

struct AuthorizerConfig {
  CredentialsFunc credentials;
  std::shared_ptr<httpclient::Client> client;
  std::optional<httpclient::Header> header;
  OnFetchRefreshToken onFetchRefreshToken;
};
using AuthorizerOpt = std::function<void(AuthorizerConfig&)>;

AuthorizerOpt WithAuthClient(std::shared_ptr<httpclient::Client> client);
AuthorizerOpt WithAuthCreds(CredentialsFunc creds);
// Merges: the first header is copied, later ones append their values.
AuthorizerOpt WithAuthHeader(const httpclient::Header& header);

std::shared_ptr<Authorizer> NewDockerAuthorizer(const std::vector<AuthorizerOpt>& opts = {});

// Scopes.
// "repository:<path>:pull" (",push" appended when push).
Result<std::string> RepositoryScope(const reference::Spec& spec, bool push);
Result<Context> ContextWithRepositoryScope(const Context& ctx, const reference::Spec& spec, bool push);
Context WithScope(const Context& ctx, std::string scope);
Context ContextWithAppendPullRepositoryScope(const Context& ctx, std::string_view repo);
// The context's scopes and the common ones, sorted, duplicates removed.
std::vector<std::string> GetTokenScopes(const Context& ctx, const std::vector<std::string>& common);

}  // namespace hullbay::remotes::docker
