// The per-repository base and the request record every registry exchange
// is made of (resolve, fetch, push). Internal to the registry client.
//
// Thread-safety: a request record is used by one thread at a time; bases
// are shared read-only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/remotes/docker/registry.h"
#include "core/remotes/docker/resolver.h"
#include "log/log.h"
#include "pkg/httpclient/http.h"
#include "pkg/reference/reference.h"
#include "pkg/sync/semaphore.h"

namespace hullbay::remotes::docker {

// "content range requests ignored": a range request answered with the whole
// content; the response stays open for the caller.
const Error& ErrRangeIgnored();

// s with its ASCII letters in lower case.
std::string Lower(std::string_view s);

// An error whose text is cause's followed by suffix, with cause as its cause
// (so kind tests on it still see cause).
Error Suffixed(const Error& cause, std::string_view suffix);

struct DockerBase {
  reference::Spec refspec;
  std::string repository;
  std::vector<RegistryHost> hosts;
  std::shared_ptr<const httpclient::Header> header;
  std::shared_ptr<docker::WarningHandler> warningHandler;
  // Copied from the resolver's download options.
  std::shared_ptr<sync::WeightedSemaphore> limiter;
  int64_t maxConcurrentDownloads = 0;
  int64_t concurrentLayerFetchBuffer = 0;
  std::vector<std::string> foreignLayerHosts;

  // Units of the download limiter (nothing without one).
  Result<void> Acquire(const Context& ctx, int64_t n) const {
    if (!limiter) return Ok();
    return limiter->Acquire(ctx, n);
  }
  void Release(int64_t n) const {
    if (limiter) limiter->Release(n);
  }

  // The endpoints whose capabilities have every bit of `caps`, in order.
  std::vector<RegistryHost> filterHosts(HostCapabilities caps) const;
  class Request request(const RegistryHost& host, std::string method, std::vector<std::string> ps) const;
};

class Request;
// A status check run on the final response of doWithRetries.
using StatusCheck = std::function<Error(Request& req, httpclient::Response& resp)>;

class Request {
 public:
  std::string method;
  std::string path;
  httpclient::Header header;
  RegistryHost host;
  httpclient::BodyFactory body;
  int64_t size = 0;
  reference::Spec refspec;
  std::shared_ptr<docker::WarningHandler> warningHandler;

  Result<void> addQuery(const std::string& key, const std::string& value);
  Result<void> addNamespace(const std::string& ns);
  void setMediaType(const std::string& media_type);
  void setOffset(int64_t offset);
  // "Range: bytes=<offset>-<offset+length-1>": a closed range, whose body
  // ends where the range does.
  void setRange(int64_t offset, int64_t length);
  Request clone() const { return *this; }
  std::string String() const { return host.Scheme + "://" + host.Host + path; }
  std::string sanitizedURL() const;
  Result<void> authorize(const Context& ctx, httpclient::Request& req) const;

  // Sends once.
  Result<httpclient::Response> do_(const Context& ctx);
  // Sends with retries (budget 5), then runs the checks on the final
  // response. A failing check closes the body, except ErrRangeIgnored,
  // whose response is stored in *kept when given.
  Result<httpclient::Response> doWithRetries(const Context& ctx, bool last_host,
                                             const std::vector<StatusCheck>& checks = {},
                                             httpclient::Response* kept = nullptr);

 private:
  Result<httpclient::Response> doWithTransportRetries(const Context& ctx, bool last_host, int* attempts);
  Result<bool> retryRequest(const Context& ctx, const std::vector<httpclient::Response>& responses, bool last_host);
};

bool isProxy(const RegistryHost& host, const std::string& refhost);

// The status check of ordinary requests: below 300 passes, 404 is
// "content at <url> not found" (not-found kind), anything else the
// registry's error.
Error withErrorCheck(Request& req, httpclient::Response& resp);

// For a HEAD answered 403: the error rebuilt with the body of the same
// request sent as GET when that also answers 403; otherwise `err`.
Error withGETErrorBody(const Context& ctx, Error err, const httpclient::Response& head,
                       const std::function<Result<httpclient::Response>()>& get);

log::Fields requestFields(const httpclient::Request& req);
log::Fields responseFields(const httpclient::Response& resp);

void reportWarnings(const Context& ctx, const httpclient::Header& header,
                    const std::shared_ptr<WarningHandler>& handler);
void reportWarningsWithSource(const Context& ctx, const httpclient::Header& header,
                              const std::shared_ptr<WarningHandler>& handler, const WarningSource& source);
std::string parseWarningText(std::string_view value);
Context updateWarningSource(const Context& ctx, const reference::Spec& ref);
const WarningSource* WarningSourceFrom(const Context& ctx);
Context WithWarningSource(const Context& ctx, WarningSource source);

}  // namespace hullbay::remotes::docker
