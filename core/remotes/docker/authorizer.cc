/*
 * Turns 401 challenges into per-host handlers and uses them to set the Authorization header of
 * later requests. AddResponses stores a handler under the challenged request's host; Authorize
 * looks it up there, and a request to a host without one goes out unchanged, so a challenge has to
 * be learned first. A bearer handler merges the context's scopes with the challenge's, looks for a
 * token under that set and fetches one on a miss. The authorizer's lock guards the handler map,
 * while a handler's own mutex guards its tokens, so a slow token fetch does not hold up requests
 * to other hosts.
 */
#include "core/remotes/docker/authorizer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/remotes/docker/auth/auth.h"
#include "core/remotes/docker/request.h"
#include "core/remotes/errors/errors.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/httpclient/base64.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::remotes::docker {
namespace {

using Clock = std::chrono::system_clock;

inline constexpr context::Key<std::vector<std::string>> kTokenScopesKey{"remotes.docker.tokenScopes"};

// An error whose text is the cause's followed by `suffix`, matching the
// cause ("%w: suffix").
struct Outcome {
  std::string token;  // "Bearer <token>"
  std::string refresh_token;
  Error err;
};

// One cached token, or one being fetched. The request that creates the entry fetches and sets
// `done` once; others that find the entry wait on it.
struct AuthResult {
  sync::OneShot<Outcome> done;
  std::optional<Clock::time_point> expiration;  // guarded by the handler's mu
};

class AuthHandler {
 public:
  AuthHandler(std::shared_ptr<httpclient::Client> client, httpclient::Header header, auth::AuthenticationScheme scheme,
              auth::TokenOptions common, bool challenged_over_http)
      : header_(std::move(header)),
        client_(std::move(client)),
        scheme_(scheme),
        common_(std::move(common)),
        challenged_over_http_(challenged_over_http) {}

  // The header value and refresh token for a request.
  Result<Outcome> Authorize(const Context& ctx) {
    if (scheme_ == auth::AuthenticationScheme::kBasic) return DoBasicAuth();
    if (scheme_ == auth::AuthenticationScheme::kBearer) return DoBearerAuth(ctx);
    return Fail(faultset::Errorf("failed to find supported auth scheme: {}", static_cast<int>(scheme_)));
  }

 private:
  Result<Outcome> DoBasicAuth() {
    if (common_.Username.empty() || common_.Secret.empty()) {
      return Fail(Error::New("failed to handle basic auth because missing username or secret"));
    }
    // User "u" with secret "p" gives "Basic dTpw", the Base64 form of "u:p".
    return Outcome{"Basic " + httpclient::Base64Encode(common_.Username + ":" + common_.Secret), "", Error()};
  }

  Result<Outcome> DoBearerAuth(const Context& ctx) {
    auth::TokenOptions to = common_;
    to.Scopes = GetTokenScopes(ctx, common_.Scopes);
    std::string key;
    // GetTokenScopes returns the scopes sorted and without duplicates, so the same set gives the
    // same key in whatever order it was collected, e.g. "repository:a:pull repository:b:pull".
    for (size_t i = 0; i < to.Scopes.size(); i++) key += (i ? " " : "") + to.Scopes[i];

    std::shared_ptr<AuthResult> entry;
    {
      std::unique_lock l(mu_);
      auto it = scoped_tokens_.find(key);
      // No expiration means that the fetch is still running or that the server gave no positive
      // lifetime; both kinds of entry are reused. An expired entry falls through and is replaced
      // below.
      if (it != scoped_tokens_.end() && (!it->second->expiration || *it->second->expiration > Clock::now())) {
        entry = it->second;
        // The fetching request needs this mutex to store its result before it sets `done`, so
        // waiting with the mutex held would block both for good.
        l.unlock();
        Outcome o = HB_TRY(entry->done.Wait(ctx));
        if (o.err) return Fail(o.err);
        return o;
      }
      entry = std::make_shared<AuthResult>();
      // Published before the fetch starts, so that a second request for the same scopes waits for
      // this one instead of asking the token server too.
      scoped_tokens_[key] = entry;
    }
    Outcome o;
    std::optional<Clock::time_point> expiration;
    auto fetched = Fetch(ctx, to);
    if (fetched) {
      o.token = "Bearer " + fetched->token;
      o.refresh_token = fetched->refresh;
      // Counted from the arrival of the answer, not from its IssuedAt: 300 seconds received at
      // 12:00:00 serve until just before 12:05:00. Zero or less leaves the entry without an
      // expiration.
      if (fetched->expires_in > 0) expiration = Clock::now() + std::chrono::seconds(fetched->expires_in);
    } else {
      o.token = "Bearer ";
      o.err = fetched.error();
    }
    {
      std::lock_guard l(mu_);
      entry->expiration = expiration;
      // A failed fetch is handed to the requests that waited for it, then
      // forgotten: the next request tries again.
      if (o.err) {
        if (auto it = scoped_tokens_.find(key); it != scoped_tokens_.end() && it->second == entry) {
          scoped_tokens_.erase(it);
        }
      }
    }
    // Set after the map is updated: a waiter woken with an error that tries again at once no
    // longer finds the failed entry. This must be reached on failure too, or the waiters would not
    // be released.
    entry->done.Set(o);
    if (o.err) return Fail(o.err);
    return o;
  }

  struct Fetched {
    std::string token;
    std::string refresh;
    int64_t expires_in = 0;
  };

  Result<Fetched> Fetch(const Context& ctx, const auth::TokenOptions& to) {
    httpclient::Client client = client_ ? *client_ : httpclient::DefaultClient();
    if (to.Secret.empty()) {
      auth::TokenOptions anon = to;
      // A user name without a secret is no login, so it is dropped and the token is asked for
      // anonymously.
      anon.Username.clear();
      auto r = auth::FetchToken(ctx, client, header_, anon);
      if (!r) return Fail(faultset::Wrap(r.error(), "failed to fetch anonymous token"));
      return Fetched{r->Token, r->RefreshToken, r->ExpiresInSeconds};
    }
    // Credentials go to a token service only over https, unless the
    // registry itself was spoken to over plain http.
    auto realm = httpclient::ParseURL(to.Realm);
    // An unparsable realm is refused as well. This check has to stay ahead of both token requests
    // below, since either one carries the secret.
    if (!realm || (realm->Scheme != "https" && !challenged_over_http_)) {
      return Fail(faultset::Wrapf(ErrInvalidAuthorization(), "refusing to send credentials to insecure token realm {}",
                                  gofmt::Quote(to.Realm)));
    }
    auto r = auth::FetchTokenWithOAuth(ctx, client, header_, "hullbay-client", to);
    if (r) return Fetched{r->AccessToken, r->RefreshToken, r->ExpiresInSeconds};
    const auto* st = faultset::As<errors::ErrUnexpectedStatus>(r.error());
    // These statuses are taken as the server not accepting the POST form, so the GET form is tried
    // with the same options. A 405 counts only with a user name: without one the secret is a
    // refresh token, and the error is returned. Other statuses, such as 500, and errors without a
    // status end here as well.
    if (st && ((st->StatusCode == 405 && !to.Username.empty()) || st->StatusCode == 404 || st->StatusCode == 400 ||
               st->StatusCode == 401)) {
      auto g = auth::FetchToken(ctx, client, header_, to);
      if (!g) return Fail(faultset::Wrap(g.error(), "failed to fetch oauth token"));
      return Fetched{g->Token, g->RefreshToken, g->ExpiresInSeconds};
    }
    if (st) {
      log::G(ctx).WithField("status", st->Status).WithField("body", st->Body).Debug("token request failed");
    }
    return Fail(faultset::Wrap(r.error(), "failed to fetch oauth token"));
  }

  std::mutex mu_;
  httpclient::Header header_;
  std::shared_ptr<httpclient::Client> client_;
  auth::AuthenticationScheme scheme_;
  auth::TokenOptions common_;
  bool challenged_over_http_;
  std::map<std::string, std::shared_ptr<AuthResult>> scoped_tokens_;  // guarded by mu_
};

class DockerAuthorizer : public Authorizer {
 public:
  explicit DockerAuthorizer(AuthorizerConfig c)
      : credentials_(std::move(c.credentials)),
        client_(std::move(c.client)),
        header_(std::move(c.header)),
        on_fetch_refresh_token_(std::move(c.onFetchRefreshToken)) {}

  Result<void> Authorize(const Context& ctx, httpclient::Request& req) override {
    std::shared_ptr<AuthHandler> h;
    {
      std::unique_lock l(mu_);
      auto it = handlers_.find(req.Url.Host);
      if (it == handlers_.end()) return Ok();
      // The shared pointer keeps the handler alive after the lock is released, even if
      // AddResponses erases it from the map while a token is being fetched.
      h = it->second;
    }
    Outcome o = HB_TRY(h->Authorize(ctx));
    req.Header.Set("Authorization", o.token);
    if (!o.refresh_token.empty()) {
      OnFetchRefreshToken hook;
      {
        std::shared_lock l(mu_);
        hook = on_fetch_refresh_token_;
      }
      // Called without the lock, on a copy of the hook. A cached outcome still holds its refresh
      // token, so the hook can run again with the same value.
      if (hook) hook(ctx, o.refresh_token, req);
    }
    return Ok();
  }

  Result<void> AddResponses(const Context& ctx, const std::vector<httpclient::Response>& responses) override {
    // The list must not be empty. Its last entry supplies the challenges and the host; the earlier
    // ones matter just for telling a repeated failure.
    const httpclient::Response& last = responses.back();
    std::string host = last.Request ? last.Request->Url.Host : "";
    bool over_http = last.Request && last.Request->Url.Scheme == "http";
    std::unique_lock l(mu_);
    for (const auto& c : auth::ParseAuthHeader(last.Header)) {
      if (c.Scheme == auth::AuthenticationScheme::kBearer) {
        auto retry = InvalidAuthorization(ctx, c, responses);
        if (!retry) {
          handlers_.erase(host);
          return Fail(retry.error());
        }
        // Dropping the handler discards its cached tokens too; a new one is then built below with
        // newly requested credentials.
        if (*retry) handlers_.erase(host);
        // Without a reported error the present handler stays, and its tokens with it. The lock is
        // held throughout, so of two requests challenged at the same time the second finds the
        // first one's handler.
        if (handlers_.count(host)) return Ok();
        Credentials creds;
        // Without a credentials function both fields stay empty, which makes the handler fetch
        // anonymous tokens.
        if (credentials_) creds = HB_TRY(credentials_(host));
        auto common = HB_TRY(auth::GenerateTokenOptions(ctx, host, creds.Username, creds.Secret, c));
        common.FetchRefreshToken = static_cast<bool>(on_fetch_refresh_token_);
        handlers_[host] = std::make_shared<AuthHandler>(client_, header_.value_or(httpclient::Header()),
                                                        auth::AuthenticationScheme::kBearer, std::move(common),
                                                        over_http);
        return Ok();
      }
      // Bearer sorts first, so basic is reached when no bearer challenge was sent. Without a
      // credentials function it is skipped and the call ends in the error after the loop.
      if (c.Scheme == auth::AuthenticationScheme::kBasic && credentials_) {
        Credentials creds = HB_TRY(credentials_(host));
        if (creds.Username.empty() || creds.Secret.empty()) {
          return Fail(Suffixed(ErrInvalidAuthorization(), ": no basic auth credentials"));
        }
        auth::TokenOptions common;
        common.Username = creds.Username;
        common.Secret = creds.Secret;
        handlers_[host] = std::make_shared<AuthHandler>(client_, header_.value_or(httpclient::Header()),
                                                        auth::AuthenticationScheme::kBasic, std::move(common),
                                                        over_http);
        return Ok();
      }
    }
    return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "failed to find supported auth scheme"));
  }

 private:
  static bool SameRequest(const httpclient::Response& a, const httpclient::Response& b) {
    if (!a.Request || !b.Request) return false;
    return a.Request->Method == b.Request->Method && a.Request->Url.String() == b.Request->Url.String();
  }

  Result<bool> InvalidAuthorization(const Context& ctx, const auth::Challenge& c,
                                    const std::vector<httpclient::Response>& responses) {
    auto it = c.Parameters.find("error");
    // False means that the server reported no error, so the caller may keep its handler.
    if (it == c.Parameters.end() || it->second.empty()) return false;
    const std::string& err = it->second;
    size_t n = responses.size();
    // A reported error allows another try if this is the first response or the last two answered
    // different requests. GET /a followed by HEAD /a is retried; GET /a answered twice in a row
    // fails with the server's message.
    if (n == 1 || (n > 1 && !SameRequest(responses[n - 2], responses[n - 1]))) {
      std::string shown = err.size() > 64 ? err.substr(0, 64) + "..." : err;
      log::G(ctx).WithField("error", shown).Debug("authorization error using bearer token, retrying");
      return true;
    }
    return Fail(faultset::Wrap(ErrInvalidAuthorization(), "server message: " + err));
  }

  CredentialsFunc credentials_;
  std::shared_ptr<httpclient::Client> client_;
  std::optional<httpclient::Header> header_;
  sync::RWLock mu_;
  std::map<std::string, std::shared_ptr<AuthHandler>> handlers_;  // guarded by mu_
  OnFetchRefreshToken on_fetch_refresh_token_;                     // guarded by mu_
};

}  // namespace

const Error& ErrInvalidAuthorization() {
  static const Error e = Error::New("authorization failed");
  return e;
}

AuthorizerOpt WithAuthClient(std::shared_ptr<httpclient::Client> client) {
  return [client = std::move(client)](AuthorizerConfig& c) { c.client = client; };
}

AuthorizerOpt WithAuthCreds(CredentialsFunc creds) {
  return [creds = std::move(creds)](AuthorizerConfig& c) { c.credentials = creds; };
}

AuthorizerOpt WithAuthHeader(const httpclient::Header& header) {
  return [header](AuthorizerConfig& c) {
    if (!c.header) {
      c.header = header;
      return;
    }
    // A second header option adds to the first: X: a followed by X: b leaves both values, in that
    // order.
    for (const auto& [k, vs] : header.Raw()) {
      auto& dst = c.header->Raw()[k];
      dst.insert(dst.end(), vs.begin(), vs.end());
    }
  };
}

std::shared_ptr<Authorizer> NewDockerAuthorizer(const std::vector<AuthorizerOpt>& opts) {
  AuthorizerConfig c;
  // Options run in list order, so a later client or credentials function replaces an earlier one.
  for (const auto& o : opts) o(c);
  if (!c.client) c.client = std::make_shared<httpclient::Client>(httpclient::DefaultClient());
  return std::make_shared<DockerAuthorizer>(std::move(c));
}

Result<std::string> RepositoryScope(const reference::Spec& spec, bool push) {
  // The locator has no scheme, so one is put in front to make the parser split host from path:
  // "reg.example/team/app" gives "repository:team/app:pull", and with push
  // "repository:team/app:pull,push".
  auto u = HB_TRY(httpclient::ParseURL("dummy://" + spec.Locator));
  std::string path = u.Path.starts_with("/") ? u.Path.substr(1) : u.Path;
  std::string s = "repository:" + path + ":pull";
  if (push) s += ",push";
  return s;
}

Result<Context> ContextWithRepositoryScope(const Context& ctx, const reference::Spec& spec, bool push) {
  std::string s = HB_TRY(RepositoryScope(spec, push));
  return WithScope(ctx, std::move(s));
}

Context WithScope(const Context& ctx, std::string scope) {
  std::vector<std::string> scopes;
  // The list is copied and extended, so the parent context keeps its own scopes. Duplicates may
  // pile up here; GetTokenScopes removes them.
  if (const auto* old = ctx.Value(kTokenScopesKey)) scopes = *old;
  scopes.push_back(std::move(scope));
  return ctx.WithValue(kTokenScopesKey, std::move(scopes));
}

Context ContextWithAppendPullRepositoryScope(const Context& ctx, std::string_view repo) {
  return WithScope(ctx, fmt::format("repository:{}:pull", repo));
}

std::vector<std::string> GetTokenScopes(const Context& ctx, const std::vector<std::string>& common) {
  std::vector<std::string> scopes;
  if (const auto* s = ctx.Value(kTokenScopesKey)) scopes = *s;
  scopes.insert(scopes.end(), common.begin(), common.end());
  // Sorting has to come first, because std::unique drops only neighbouring duplicates: b, a, b
  // becomes a, b, b and then a, b.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

}  // namespace hullbay::remotes::docker
