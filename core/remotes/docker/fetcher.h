// The registry fetcher and its seekable download stream. Internal to the
// registry client; callers get it through Resolver::Fetcher.
//
// Thread-safety: a fetcher may be used from any number of threads; each
// stream it returns belongs to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/remotes/docker/request.h"
#include "core/remotes/resolver.h"

namespace hullbay::remotes::docker {

using OpenFunc = std::function<Result<std::unique_ptr<remotes::ReadCloser>>(int64_t offset)>;

// A stream that opens its body lazily through `open`, reopens it at the
// current offset after a seek or a body that ended early (four times in a
// row without progress fail the read), and refuses bytes past `size`
// (-1: unknown).
class HTTPReadSeeker : public remotes::ReadCloser, public ioutil::Seeker {
 public:
  static Result<std::unique_ptr<HTTPReadSeeker>> New(int64_t size, OpenFunc open);
  ~HTTPReadSeeker() override { (void)Close(); }

  ioutil::IoResult Read(std::span<char> buf) override;
  ioutil::SeekResult Seek(int64_t offset, ioutil::Whence whence) override;
  Result<void> Close() override;

 private:
  HTTPReadSeeker() = default;
  Result<remotes::ReadCloser*> Current();
  void DropBody(std::string_view what);

  int64_t size_ = -1;
  int64_t offset_ = 0;
  std::unique_ptr<remotes::ReadCloser> rc_;
  OpenFunc open_;
  bool closed_ = false;
  int errs_with_no_progress_ = 0;
};

struct FetchReferrersConfig {
  std::vector<std::string> ArtifactTypes;
  httpclient::Values QueryFilters;
};
using FetchReferrersOpt = std::function<Result<void>(const Context&, FetchReferrersConfig&)>;

struct FetchByDigestConfig {
  std::string Mediatype;
};
using FetchByDigestOpt = std::function<Result<void>(const Context&, FetchByDigestConfig&)>;

// Must be owned by a shared_ptr: its streams keep it alive.
class DockerFetcher : public remotes::Fetcher, public std::enable_shared_from_this<DockerFetcher> {
 public:
  explicit DockerFetcher(DockerBase base) : base_(std::move(base)) {}

  Result<std::unique_ptr<remotes::ReadCloser>> Fetch(const Context& ctx, const oci::Descriptor& desc) override;
  // A blob or manifest known only by its digest: the stream and a
  // descriptor of media type "application/octet-stream" (or the configured
  // one) whose size the HEAD answer gave (-1 when none).
  Result<std::pair<std::unique_ptr<remotes::ReadCloser>, oci::Descriptor>> FetchByDigest(
      const Context& ctx, const digest::Digest& dgst, const std::vector<FetchByDigestOpt>& opts = {});

  // The manifests whose subject is `dgst` (the referrers endpoint, else the
  // "<algorithm>-<hex>" tag), filtered by artifact type when some are
  // configured; empty when there are none anywhere.
  Result<std::vector<oci::Descriptor>> FetchReferrers(const Context& ctx, const digest::Digest& dgst,
                                                      const std::vector<FetchReferrersOpt>& opts = {});

  // A body of the prepared GET from `offset` on, decoded; the remaining
  // length (-1 when unknown).
  struct Opened {
    std::unique_ptr<remotes::ReadCloser> rc;
    int64_t remaining = -1;
  };
  Result<Opened> open(const Context& ctx, Request req, const std::string& media_type, int64_t offset, bool last_host);

 private:
  Result<Opened> openReferrers(const Context& ctx, const digest::Digest& dgst, const FetchReferrersConfig& cfg);
  Result<std::pair<Request, int64_t>> createGetReq(const Context& ctx, const RegistryHost& host, bool last_host,
                                                   const std::string& media_type, std::vector<std::string> ps);
  DockerBase base_;
};

// The response check of ranged GETs: passes a 206 or a matching
// "Content-Range"; reads away the first `offset` bytes of a whole answer
// and reports ErrRangeIgnored.
StatusCheck withOffsetCheck(int64_t offset, int64_t parallelism);

// Whether a foreign layer's URL names one of the allowed "host[:port]"
// entries: host names in any case, an absent port the scheme's default.
bool foreignLayerHostAllowed(const httpclient::URL& u, const std::vector<std::string>& allowed);

}  // namespace hullbay::remotes::docker
