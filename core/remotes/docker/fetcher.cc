/*
 * Downloads registry content as lazily opened, reopenable streams and looks up the manifests that
 * refer to a digest. Fetch and FetchByDigest hand an HTTPReadSeeker a callback that calls
 * DockerFetcher::open with an offset; the seeker runs it on the first read, and again after a seek
 * or a body that broke off. open sends one GET, checks how the server treated the range, may split
 * the transfer into parallel chunks, and stacks the content decoders on top. Each GET body holds
 * one unit of the limiter in base_, which must come back exactly once, on failure or when the body
 * is closed. FetchReferrers uses open directly and reads the whole index into memory.
 */
#include "core/remotes/docker/fetcher.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/images/mediatypes.h"
#include "core/remotes/docker/chunked.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/oci/image_json.h"
#include "core/remotes/docker/authorizer.h"
#include "pkg/archive/compression/compression.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "version/version.h"

namespace hullbay::remotes::docker {
namespace {

// Compared with ">", so three reads in a row that break off without a byte are followed by a
// reopen and the fourth is returned as the error.
constexpr int kMaxRetry = 3;

// A response body as a stream.
class BodyStream : public remotes::ReadCloser {
 public:
  explicit BodyStream(httpclient::BodyPtr body) : body_(std::move(body)) {}
  ioutil::IoResult Read(std::span<char> buf) override { return body_->Read(buf); }
  Result<void> Close() override {
    body_->Close();
    return Ok();
  }

 private:
  httpclient::BodyPtr body_;
};

// A stream with its decoders on top; the hook runs once on Close, before
// the decoders and the stream beneath them are closed.
class FnOnClose : public remotes::ReadCloser {
 public:
  // rc must not be null, since it is read through top_ and closed without a test. The hook may be
  // null.
  FnOnClose(std::unique_ptr<remotes::ReadCloser> rc, std::function<void()> hook)
      : rc_(std::move(rc)), hook_(std::move(hook)) {
    top_ = rc_.get();
  }
  // A stream dropped without Close still runs its hook, so an early return in open gives the
  // limiter unit back.
  ~FnOnClose() override { (void)Close(); }
  ioutil::IoResult Read(std::span<char> buf) override {
    if (closed_) return {0, Error::New("read on closed body")};
    return top_->Read(buf);
  }
  Result<void> Close() override {
    if (closed_) return Ok();
    // Set before the hook runs, so that a second Close, such as the destructor's, cannot run it
    // again and release a unit twice. It also keeps Read away from top_, which dangles once the
    // decoders are gone.
    closed_ = true;
    if (hook_) hook_();
    decoders_.clear();
    return rc_->Close();
  }
  ioutil::Reader* Top() { return top_; }
  // The new decoder must already read from the current Top(); from here on Read goes through it.
  // It is owned here and keeps only a reference to the layer beneath.
  void Push(std::unique_ptr<ioutil::Reader> d) {
    top_ = d.get();
    decoders_.push_back(std::move(d));
  }

 private:
  std::unique_ptr<remotes::ReadCloser> rc_;
  std::function<void()> hook_;
  std::vector<std::unique_ptr<ioutil::Reader>> decoders_;
  ioutil::Reader* top_;
  bool closed_ = false;
};

// Stands in for a body when the offset has reached the known size, so that no request is sent for
// a range that starts at the end.
class EmptyStream : public remotes::ReadCloser {
 public:
  ioutil::IoResult Read(std::span<char>) override { return {0, ioutil::ErrEOF()}; }
  Result<void> Close() override { return Ok(); }
};

}  // namespace

// ---- HTTPReadSeeker ----

Result<std::unique_ptr<HTTPReadSeeker>> HTTPReadSeeker::New(int64_t size, OpenFunc open) {
  // -1 is the one negative size allowed and means unknown. Nothing is opened here, so a missing
  // blob or an unreachable host shows up at the first Read.
  if (size < -1) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), fmt::format("httpReadSeeker: invalid size {}", size)));
  }
  auto h = std::unique_ptr<HTTPReadSeeker>(new HTTPReadSeeker());
  h->size_ = size;
  h->open_ = std::move(open);
  return h;
}

// Closes the current body so that the next Current() opens a new one at offset_. A close error is
// only logged, because the caller is done with that body.
void HTTPReadSeeker::DropBody(std::string_view what) {
  if (!rc_) return;
  if (auto r = rc_->Close(); !r) log::L().WithError(r.error()).Debug(what);
  rc_.reset();
}

// Returns the open body or opens one at offset_. The pointer stays owned by rc_ and is valid until
// DropBody or Close. With a known size of 0 no request is ever made.
Result<remotes::ReadCloser*> HTTPReadSeeker::Current() {
  if (rc_) return rc_.get();
  if (size_ == -1 || offset_ < size_) {
    if (!open_) return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "cannot open"));
    auto rc = open_(offset_);
    if (!rc) return Fail(faultset::Wrap(rc.error(), "httpReadSeeker: failed open"));
    rc_ = std::move(*rc);
  } else {
    rc_ = std::make_unique<EmptyStream>();
  }
  return rc_.get();
}

ioutil::IoResult HTTPReadSeeker::Read(std::span<char> buf) {
  // A closed stream reads as ended rather than failed, while Seek on it reports ErrUnavailable.
  if (closed_) return {0, ioutil::ErrEOF()};
  auto past = [&] {
    return faultset::Wrap(faultset::ErrFailedPrecondition(), fmt::format("httpReadSeeker: read past expected size {}", size_));
  };
  if (size_ != -1) {
    if (offset_ > size_) return {0, past()};
    // Allows one byte more than is expected, so that a body longer than size_ is noticed. With
    // size 10 and offset 8 room is 3: a read of 2 bytes is fine, a third moves the offset to 11
    // and fails the read.
    int64_t room = size_ - offset_ + 1;
    if (static_cast<int64_t>(buf.size()) > room) buf = buf.subspan(0, static_cast<size_t>(room));
  }
  auto cur = Current();
  if (!cur) return {0, cur.error()};
  auto r = (*cur)->Read(buf);
  // Advanced before any error is looked at, so that a reopened body continues right after the
  // bytes already delivered.
  offset_ += static_cast<int64_t>(r.n);
  if (size_ != -1 && offset_ > size_) {
    DropBody("httpReadSeeker: failed to close ReadCloser");
    // The count is 0 although buf was written to, so the surplus is not handed out. offset_ stays
    // past size_, and later reads fail at the top until a Seek moves it back.
    return {0, past()};
  }
  // Only unbroken runs of empty failures count, so a long download may be cut off many times as
  // long as bytes arrive in between.
  if (r.n > 0 || !r.err) errs_with_no_progress_ = 0;
  if (r.err && faultset::Is(r.err, ioutil::ErrUnexpectedEOF())) {
    if (r.n == 0) {
      errs_with_no_progress_++;
      if (errs_with_no_progress_ > kMaxRetry) return r;
    }
    DropBody("httpReadSeeker: failed to close ReadCloser");
    // The new body is opened now but read by the next call; this one returns the bytes it has,
    // possibly 0, without an error. If the reopen fails, the caller gets the original unexpected
    // EOF, not the reopen error.
    if (auto again = Current(); again) return {r.n, Error()};
    return r;
  }
  if (r.err && faultset::Is(r.err, ioutil::ErrEOF())) {
    DropBody("httpReadSeeker: failed to close ReadCloser after io.EOF");
  }
  return r;
}

// Only moves the position; the next Read opens the body there. A target past the end is accepted
// here and fails in Read.
ioutil::SeekResult HTTPReadSeeker::Seek(int64_t offset, ioutil::Whence whence) {
  if (closed_) return {0, faultset::Wrap(faultset::ErrUnavailable(), "httpReadSeeker.Seek: closed")};
  int64_t abs = offset;
  switch (whence) {
    case ioutil::Whence::kStart:
      break;
    case ioutil::Whence::kCurrent:
      abs += offset_;
      break;
    case ioutil::Whence::kEnd:
      if (size_ == -1) {
        return {0, faultset::Wrap(faultset::ErrUnavailable(), "httpReadSeeker.Seek: unknown size, cannot seek from end")};
      }
      abs += size_;
      break;
    default:
      return {0, faultset::Wrap(faultset::ErrInvalidArgument(), "httpReadSeeker.Seek: invalid whence")};
  }
  if (abs < 0) return {0, faultset::Wrap(faultset::ErrInvalidArgument(), "httpReadSeeker.Seek: negative offset")};
  // Seeking to the current position keeps the open body, so asking for the position with an offset
  // of 0 from kCurrent costs no new request.
  if (abs != offset_) {
    DropBody("httpReadSeeker.Seek: failed to close ReadCloser");
    offset_ = abs;
  }
  return {offset_, Error()};
}

Result<void> HTTPReadSeeker::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (rc_) {
    auto r = rc_->Close();
    rc_.reset();
    return r;
  }
  return Ok();
}

// ---- Fetcher ----

bool foreignLayerHostAllowed(const httpclient::URL& u, const std::vector<std::string>& allowed) {
  // An empty list allows no host. For an https URL the entry "example.com" matches port 443 but
  // not "example.com:8443", which needs its own entry.
  for (const auto& entry : allowed) {
    // An entry is "host" or "host:port": the URL's scheme gives the port
    // an entry leaves out.
    httpclient::URL e;
    e.Scheme = u.Scheme;
    e.Host = entry;
    if (httpclient::SameOrigin(e, u)) return true;
  }
  return false;
}

// The offset and parallelism must be the values the request was built with, because they tell the
// check whether a range was asked for.
StatusCheck withOffsetCheck(int64_t offset, int64_t parallelism) {
  return [offset, parallelism](Request&, httpclient::Response& resp) -> Error {
    // The first half is the reverse of the condition under which open sets an offset: no range was
    // asked for, so a plain whole answer is right. The two conditions must change together.
    if ((parallelism <= 1 && offset == 0) || resp.StatusCode == 206) return Error();
    std::string cr = resp.Header.Get("Content-Range");
    if (cr.empty()) {
      char buf[32768];
      int64_t left = offset;
      while (left > 0) {
        // The read is capped at what is left, because the first byte after the offset already
        // belongs to the caller. For offset 40000 the reads take at most 32768 and then 7232
        // bytes.
        auto r = resp.Body->Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf))));
        left -= static_cast<int64_t>(r.n);
        if (r.err) {
          if (faultset::Is(r.err, ioutil::ErrEOF())) break;
          return faultset::Wrap(r.err, "failed to discard to offset");
        }
      }
      // The body ended before the offset. An EOF that arrives together with the last byte needed
      // leaves 0 and is no error.
      if (left > 0) return Error::New("unable to discard to offset");
      return ErrRangeIgnored();
    }
    // The "-" ends the number, so offset 10 does not accept "bytes 100-199/200".
    if (!cr.starts_with(fmt::format("bytes {}-", offset))) {
      return Error::New(fmt::format("unhandled content range in response: {}", cr));
    }
    return Error();
  };
}

Result<DockerFetcher::Opened> DockerFetcher::open(const Context& ctx, Request req, const std::string& media_type,
                                                   int64_t offset, bool last_host) {
  int64_t chunk = base_.concurrentLayerFetchBuffer;
  int64_t parallelism = base_.maxConcurrentDownloads;
  // Chunks under 512 bytes are not split, nor are requests that carry a body.
  if (chunk < 512 || req.body) parallelism = 1;
  log::G(ctx)
      .WithField("initial_parallelism", base_.maxConcurrentDownloads)
      .WithField("parallelism", parallelism)
      .WithField("chunk_size", chunk)
      .WithField("offset", offset)
      .Debug("fetching layer");
  req.setMediaType(media_type);
  req.header.Set("Accept-Encoding", "zstd;q=1.0, gzip;q=0.8, deflate;q=0.5");
  // With parallelism the range is sent even at offset 0, because the answer shows whether the
  // server honours ranges before any chunk relies on it.
  if (parallelism > 1 || offset > 0) req.setOffset(offset);
  // From here each failure must release the unit by hand, until the FnOnClose below takes that
  // over.
  HB_CHECK(base_.Acquire(ctx, 1));
  httpclient::Response kept;
  auto sent = req.doWithRetries(ctx, last_host, {withErrorCheck, withOffsetCheck(offset, parallelism)}, &kept);
  httpclient::Response resp;
  int64_t remaining = -1;
  if (!sent) {
    if (!faultset::Is(sent.error(), ErrRangeIgnored())) {
      log::G(ctx).WithError(sent.error()).Debug("fetch failed");
      base_.Release(1);
      return Fail(sent.error());
    }
    // An ignored range is no failure: kept holds the whole answer, from which the check has
    // already read the first offset bytes.
    resp = std::move(kept);
    if (parallelism != 1) log::G(ctx).Info("remote host ignored content range, forcing parallelism to 1");
    parallelism = 1;
    // The length here is that of the whole answer, so the skipped part comes off: 1000 bytes with
    // offset 300 leave 700. A partial answer already announces 700, as in the branch below.
    remaining = resp.ContentLength >= 0 ? resp.ContentLength - offset : -1;
  } else {
    resp = std::move(*sent);
    remaining = resp.ContentLength;
  }
  auto self = shared_from_this();
  // The hook holds a shared pointer to the fetcher, so base_ and its limiter outlive the stream
  // even if the caller drops the fetcher first.
  std::unique_ptr<remotes::ReadCloser> body =
      std::make_unique<FnOnClose>(std::make_unique<BodyStream>(resp.Body), [self] { self->base_.Release(1); });
  // An unknown length is -1 and never exceeds chunk, so such a body stays a single stream, as does
  // one that fits into one chunk.
  if (parallelism > 1 && remaining > chunk) {
    // Each chunk asks for its own closed range, so that its connection can
    // serve a later chunk, and holds a limiter unit until its body is closed.
    // Its answer is checked like the first one's: a server that ignores
    // the range of one chunk must not splice the wrong bytes in.
    ChunkOpener open_chunk = [self, req, offset, last_host, parallelism](
                                 const Context& gctx, int64_t start,
                                 int64_t length) -> Result<std::unique_ptr<remotes::ReadCloser>> {
      HB_CHECK(self->base_.Acquire(gctx, 1));
      Request creq = req.clone();
      // start counts from the offset of this open, not from the start of the blob: with offset
      // 1000 and start 4096 the range begins at byte 5096. The range is set on a clone, so the
      // captured request stays unchanged for the other chunks.
      creq.setRange(offset + start, length);
      httpclient::Response kept;
      auto sent =
          creq.doWithRetries(gctx, last_host, {withErrorCheck, withOffsetCheck(offset + start, parallelism)}, &kept);
      // The check has read the whole answer up to offset + start, so its next byte is the first of
      // this chunk and the body can be used as it is.
      if (!sent && faultset::Is(sent.error(), ErrRangeIgnored())) sent = std::move(kept);
      if (!sent) {
        self->base_.Release(1);
        return Fail(sent.error());
      }
      return std::unique_ptr<remotes::ReadCloser>(
          std::make_unique<FnOnClose>(std::make_unique<BodyStream>(sent->Body), [self] { self->base_.Release(1); }));
    };
    body = NewParallelStream(ctx, std::move(body), remaining, chunk, parallelism, std::move(open_chunk));
  }
  // This layer only carries the decoders. It has no hook because the limiter units are given back
  // by the bodies beneath it.
  auto wrapper = std::make_unique<FnOnClose>(std::move(body), nullptr);
  std::string ce = resp.Header.Get("Content-Encoding");
  std::vector<std::string> encodings;
  std::string cur;
  for (char c : ce) {
    // Commas and blanks both separate, and empty pieces are dropped, so "gzip, zstd" gives two
    // names.
    if (c == ' ' || c == '\t' || c == ',') {
      if (!cur.empty()) encodings.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) encodings.push_back(cur);
  // The header lists encodings in the order they were applied, so they are undone from the last.
  // For "gzip, zstd" the zstd reader goes on the body and the gzip reader on top of it.
  for (auto it = encodings.rbegin(); it != encodings.rend(); ++it) {
    std::string e = Lower(*it);
    if (e == "zstd") {
      wrapper->Push(HB_TRY(compression::NewZstdReader(*wrapper->Top())));
    } else if (e == "gzip") {
      wrapper->Push(HB_TRY(compression::NewGzipReader(*wrapper->Top())));
    } else if (e == "deflate") {
      wrapper->Push(compression::NewFlateReader(*wrapper->Top()));
    } else if (e == "identity") {
    } else {
      // Returning here, or from a decoder that fails to start, destroys wrapper, which closes the
      // body and releases its unit.
      return Fail(Error::New("unsupported Content-Encoding algorithm: " + e));
    }
  }
  return Opened{std::move(wrapper), remaining};
}

// Checks the descriptor and prepares the context but sends no request; a missing blob is reported
// by the first Read of the returned stream.
Result<std::unique_ptr<remotes::ReadCloser>> DockerFetcher::Fetch(const Context& ctx_in, const oci::Descriptor& desc) {
  Context ctx = log::WithLogger(ctx_in, log::G(ctx_in).WithField("digest", desc.Digest.String()));
  if (desc.Size < 0) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), fmt::format("invalid descriptor size {}", desc.Size)));
  }
  std::vector<RegistryHost> hosts = base_.filterHosts(HostCapabilityPull);
  if (hosts.empty()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "no pull hosts"));
  ctx = HB_TRY(ContextWithRepositoryScope(ctx, base_.refspec, false));
  if (base_.warningHandler) {
    WarningSource src;
    // Starts from the caller's warning source, if there is one, so that its other fields survive
    // when the descriptor and digest are set.
    if (const WarningSource* old = WarningSourceFrom(ctx)) src = *old;
    src.Desc = desc;
    src.Digest = desc.Digest;
    ctx = WithWarningSource(ctx, std::move(src));
  }
  auto self = shared_from_this();
  // Runs again at each reopen and goes through the hosts from the start, so a resumed download may
  // continue from another host. Context, descriptor and hosts are captured by value because the
  // stream outlives this call.
  OpenFunc open_fn = [self, ctx, desc, hosts](int64_t offset) -> Result<std::unique_ptr<remotes::ReadCloser>> {
    Context octx = ctx;
    // Foreign layers only, and only from allowed hosts.
    if (images::IsNonDistributable(desc.MediaType)) {
      for (const auto& raw : desc.URLs) {
        auto u = httpclient::ParseURL(raw);
        if (!u) {
          log::G(octx).WithError(u.error()).Debugf("failed to parse {}", gofmt::Quote(raw));
          continue;
        }
        if (u->Scheme != "http" && u->Scheme != "https") {
          log::G(octx).Debug("non-http(s) alternative url is unsupported");
          continue;
        }
        if (!foreignLayerHostAllowed(*u, self->base_.foreignLayerHosts)) {
          log::G(octx).WithField("url", raw).Debug("foreign layer host not allowed, using the registry");
          continue;
        }
        octx = log::WithLogger(octx, log::G(octx).WithField("url", raw));
        log::G(octx).Info("request");
        // Built by hand instead of through base_.request, so the foreign host gets only what is
        // set here and none of the settings of a registry host.
        Request req;
        req.method = "GET";
        req.host.Host = u->Host;
        req.host.Scheme = u->Scheme;
        req.path = u->EscapedPath() + (u->RawQuery.empty() ? "" : "?" + u->RawQuery);
        req.header.Set("User-Agent", std::string("hullbay/") + version::kVersion);
        req.refspec = self->base_.refspec;
        auto opened = self->open(octx, req, desc.MediaType, offset, false);
        if (opened) return std::move(opened->rc);
        // Only a "not found" moves on to the next URL and finally to the registry; another failure
        // ends this open.
        if (faultset::IsNotFound(opened.error())) continue;
        return Fail(opened.error());
      }
    }
    bool manifest = images::IsManifestType(desc.MediaType) || images::IsIndexType(desc.MediaType);
    Error first;
    for (size_t i = 0; i < hosts.size(); i++) {
      Request req = self->base_.request(hosts[i], "GET", {manifest ? "manifests" : "blobs", desc.Digest.String()});
      HB_CHECK(req.addNamespace(self->base_.refspec.Hostname()));
      auto opened = self->open(octx, req, desc.MediaType, offset, i == hosts.size() - 1);
      if (opened) return std::move(opened->rc);
      // The error of the first host is the one reported; later hosts do not replace it.
      if (!first) first = opened.error();
    }
    if (!manifest && faultset::IsNotFound(first)) {
      return Fail(faultset::Wrap(faultset::ErrNotFound(),
                                 fmt::format("could not fetch content descriptor {} ({}) from remote",
                                             desc.Digest.String(), desc.MediaType)));
    }
    return Fail(first);
  };
  auto rs = HB_TRY(HTTPReadSeeker::New(desc.Size, std::move(open_fn)));
  return std::unique_ptr<remotes::ReadCloser>(std::move(rs));
}

Result<DockerFetcher::Opened> DockerFetcher::openReferrers(const Context& ctx_in, const digest::Digest& dgst,
                                                            const FetchReferrersConfig& cfg) {
  Context ctx = log::WithLogger(ctx_in, log::G(ctx_in).WithField("digest", dgst.String()));
  const std::string index_type = "application/vnd.oci.image.index.v1+json";
  std::vector<RegistryHost> api = base_.filterHosts(HostCapabilityReferrers);
  // Hosts with the referrers capability are also asked for the fallback tag; hosts that can only
  // resolve are used when there are none of those.
  std::vector<RegistryHost> fallback = api.empty() ? base_.filterHosts(HostCapabilityResolve) : api;
  if (api.empty() && fallback.empty()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "no referrers hosts"));
  ctx = HB_TRY(ContextWithRepositoryScope(ctx, base_.refspec, false));
  Error first;
  for (size_t i = 0; i < api.size(); i++) {
    Request req = base_.request(api[i], "GET", {"referrers", dgst.String()});
    for (const auto& t : cfg.ArtifactTypes) HB_CHECK(req.addQuery("artifactType", t));
    for (const auto& [k, vs] : cfg.QueryFilters.Raw()) {
      for (const auto& v : vs) HB_CHECK(req.addQuery(k, v));
    }
    HB_CHECK(req.addNamespace(base_.refspec.Hostname()));
    auto opened = open(ctx, req, index_type, 0, i == api.size() - 1);
    if (opened) return opened;
    // Not recorded as an error, because a host without the endpoint may still have the tag.
    if (faultset::IsNotFound(opened.error())) continue;
    log::G(ctx).WithError(opened.error()).WithField("host", api[i].Host).Debug("error fetching referrers");
    if (!first) first = opened.error();
  }
  std::string tag = dgst.String();
  // A tag cannot contain ":", so "sha256:ab12" is looked up as "sha256-ab12".
  if (size_t c = tag.find(':'); c != std::string::npos) tag[c] = '-';
  for (size_t i = 0; i < fallback.size(); i++) {
    Request req = base_.request(fallback[i], "GET", {"manifests", tag});
    HB_CHECK(req.addNamespace(base_.refspec.Hostname()));
    auto opened = open(ctx, req, index_type, 0, i == fallback.size() - 1);
    if (opened) return opened;
    if (faultset::IsNotFound(opened.error())) {
      // A missing tag means there are no referrers: it replaces an earlier error and ends the
      // search, and FetchReferrers turns it into an empty list.
      first = opened.error();
      break;
    }
    log::G(ctx).WithError(opened.error()).WithField("host", fallback[i].Host).Debug("error fetching referrers via fallback");
    if (!first) first = opened.error();
  }
  if (!first) return Fail(faultset::Wrap(faultset::ErrNotFound(), "could not be found at any host"));
  return Fail(first);
}

Result<std::vector<oci::Descriptor>> DockerFetcher::FetchReferrers(const Context& ctx, const digest::Digest& dgst,
                                                                   const std::vector<FetchReferrersOpt>& opts) {
  FetchReferrersConfig cfg;
  for (const auto& o : opts) HB_CHECK(o(ctx, cfg));
  auto opened = openReferrers(ctx, dgst, cfg);
  if (!opened) {
    if (faultset::IsNotFound(opened.error())) return std::vector<oci::Descriptor>{};
    return Fail(opened.error());
  }
  // Closes the stream on each return below. It is declared after opened and so destroyed before
  // it, while the pointer is still valid.
  struct Closer {
    remotes::ReadCloser* r;
    ~Closer() { (void)r->Close(); }
  } closer{opened->rc.get()};
  int64_t limit = opened->remaining >= 0 ? opened->remaining : MaxManifestSize.load();
  // Tested before the first read, so an index announced as too large is never loaded. An unknown
  // length passes, and the loop below then stops at MaxManifestSize.
  if (opened->remaining > MaxManifestSize.load()) {
    return Fail(faultset::Wrap(faultset::ErrNotFound(), fmt::format("referrers index size {} exceeds maximum allowed {}",
                                                                    opened->remaining, MaxManifestSize.load())));
  }
  std::string data;
  char buf[32768];
  while (static_cast<int64_t>(data.size()) < limit) {
    auto r = opened->rc->Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - data.size()))));
    data.append(buf, r.n);
    if (r.err) {
      if (faultset::Is(r.err, ioutil::ErrEOF())) break;
      return Fail(faultset::Wrap(r.err, "failed to decode referrers index"));
    }
  }
  oci::Index index;
  size_t consumed = 0;
  try {
    nlohmann::ordered_json j;
    // One JSON value, then only white space.
    std::string_view sv(data);
    size_t end = 0;
    {
      // Finds the end of the first object or array by counting brackets outside strings. In
      // {"a":"}"} x the brace inside the string is skipped, the last brace at index 8 gives end 9,
      // and the x is rejected further down. The kinds of bracket are not told apart here; a
      // mismatch is left to the parser.
      int depth = 0;
      bool in_str = false, esc = false, started = false;
      for (size_t i = 0; i < sv.size(); i++) {
        char c = sv[i];
        if (!started) {
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
          started = true;
        }
        if (in_str) {
          if (esc) esc = false;
          else if (c == '\\') esc = true;
          else if (c == '"') in_str = false;
          continue;
        }
        if (c == '"') in_str = true;
        else if (c == '{' || c == '[') depth++;
        else if (c == '}' || c == ']') {
          if (--depth == 0) {
            end = i + 1;
            break;
          }
        }
      }
      // No bracket was closed at depth 0, as in a cut-off document, so the parser gets the whole
      // text and judges it.
      if (end == 0) end = sv.size();
    }
    j = jsontext::Parse<nlohmann::ordered_json>(sv.substr(0, end));
    index = j.get<oci::Index>();
    consumed = end;
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("failed to decode referrers index: {}", e.what()));
  }
  for (size_t i = consumed; i < data.size(); i++) {
    char c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail(Error::New("unexpected data after JSON object"));
  }
  // Filtering again is needed because a server may ignore the artifactType query and the tag
  // lookup does not send one. A manifest is kept if it matches one of the types, in index order.
  if (cfg.ArtifactTypes.empty()) return index.Manifests;
  std::vector<oci::Descriptor> out;
  for (const auto& m : index.Manifests) {
    if (std::find(cfg.ArtifactTypes.begin(), cfg.ArtifactTypes.end(), m.ArtifactType) != cfg.ArtifactTypes.end()) {
      out.push_back(m);
    }
  }
  return out;
}

// Asks with HEAD whether the host has the content and how long it is, and returns a GET that has
// not been sent. The media type is set on the HEAD only, since open sets it on the GET.
Result<std::pair<Request, int64_t>> DockerFetcher::createGetReq(const Context& ctx, const RegistryHost& host,
                                                                bool last_host, const std::string& media_type,
                                                                std::vector<std::string> ps) {
  Request head = base_.request(host, "HEAD", ps);
  HB_CHECK(head.addNamespace(base_.refspec.Hostname()));
  head.setMediaType(media_type);
  auto resp = HB_TRY(head.doWithRetries(ctx, last_host));
  resp.Body->Close();
  if (resp.StatusCode > 299) {
    return Fail(faultset::Errorf("unexpected HEAD status code {}: {}", head.sanitizedURL(), resp.Status));
  }
  Request get = base_.request(host, "GET", ps);
  HB_CHECK(get.addNamespace(base_.refspec.Hostname()));
  return std::make_pair(std::move(get), resp.ContentLength);
}

Result<std::pair<std::unique_ptr<remotes::ReadCloser>, oci::Descriptor>> DockerFetcher::FetchByDigest(
    const Context& ctx_in, const digest::Digest& dgst, const std::vector<FetchByDigestOpt>& opts) {
  Context ctx = log::WithLogger(ctx_in, log::G(ctx_in).WithField("digest", dgst.String()));
  FetchByDigestConfig cfg;
  for (const auto& o : opts) HB_CHECK(o(ctx, cfg));
  std::vector<RegistryHost> hosts = base_.filterHosts(HostCapabilityPull);
  if (hosts.empty()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "no pull hosts"));
  ctx = HB_TRY(ContextWithRepositoryScope(ctx, base_.refspec, false));
  if (base_.warningHandler) {
    WarningSource src;
    if (const WarningSource* old = WarningSourceFrom(ctx)) src = *old;
    src.Digest = dgst;
    ctx = WithWarningSource(ctx, std::move(src));
  }
  Error first;
  std::optional<std::pair<Request, int64_t>> found;
  // All hosts are asked for a blob before any is asked for a manifest, and the first HEAD that
  // succeeds fixes both the kind and the host. Unlike Fetch, this reports missing content before a
  // stream is returned.
  for (const char* kind : {"blobs", "manifests"}) {
    for (size_t i = 0; i < hosts.size() && !found; i++) {
      auto r = createGetReq(ctx, hosts[i], i == hosts.size() - 1, cfg.Mediatype, {kind, dgst.String()});
      if (r) found = std::move(*r);
      else if (!first) first = r.error();
    }
    if (found) break;
  }
  if (!found) {
    if (faultset::IsNotFound(first)) {
      return Fail(faultset::Wrap(faultset::ErrNotFound(), fmt::format("could not fetch content {} from remote", dgst.String())));
    }
    if (!first) return Fail(faultset::Errorf("could not fetch content {} from remote: (unknown)", dgst.String()));
    return Fail(first);
  }
  Request get = found->first;
  int64_t size = found->second;
  std::string mt = cfg.Mediatype;
  auto self = shared_from_this();
  // Each open goes to the host that answered the HEAD, with no other to turn to, hence last_host
  // is true. If the HEAD gave no length, size is -1: the stream then does not check its length and
  // cannot seek from the end.
  auto rs = HB_TRY(HTTPReadSeeker::New(size, [self, ctx, get, mt](int64_t offset) -> Result<std::unique_ptr<remotes::ReadCloser>> {
    auto opened = HB_TRY(self->open(ctx, get, mt, offset, true));
    return std::move(opened.rc);
  }));
  oci::Descriptor desc;
  // The fallback type appears only in the descriptor; the request still carries the configured,
  // possibly empty, media type.
  desc.MediaType = mt.empty() ? "application/octet-stream" : mt;
  desc.Digest = dgst;
  desc.Size = size;
  return std::make_pair(std::unique_ptr<remotes::ReadCloser>(std::move(rs)), desc);
}

}  // namespace hullbay::remotes::docker
