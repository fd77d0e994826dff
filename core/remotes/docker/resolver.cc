/*
 * Turns an image reference into a root descriptor by asking registry hosts in turn, and builds the
 * fetchers and pushers for a reference. NewResolver settles headers, authorizer and hosts once;
 * base then combines them with a parsed reference into the DockerBase that the operations start
 * from. Resolve walks path kinds on the outside and hosts on the inside, returns at the first
 * usable answer, and otherwise keeps the error that ranks highest. Size, digest and media type
 * come from the HEAD answer where possible and from a bounded GET otherwise.
 */
#include "core/remotes/docker/resolver.h"

#include <fmt/format.h>

#include "core/remotes/docker/errcode.h"
#include "core/remotes/docker/fetcher.h"
#include "core/remotes/docker/pusher.h"
#include "core/remotes/docker/request.h"
#include "core/remotes/docker/resolver_impl.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::remotes::docker {
namespace {

// Used when the caller sets no Accept of its own. It names single manifests and multi-platform
// indexes, since a registry may convert or refuse a manifest whose type the client does not list.
constexpr char kDefaultAccept[] =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, */*";

// "%w: suffix" for a sentinel: the sentinel's text, then the rest.
std::string GetManifestMediaType(const httpclient::Response& resp) {
  std::string ct = resp.Header.Get("Content-Type");
  // Parameters are cut off so that the type compares equal to plain constants: "text/plain;
  // charset=utf-8" becomes "text/plain", which then maps to the schema 1 type.
  if (size_t semi = ct.find(';'); semi != std::string::npos) ct = ct.substr(0, semi);
  if (ct == "text/plain") return kMediaTypeDockerSchema1SignedManifest;
  return ct;
}

}  // namespace

// The headers are held behind a shared pointer to const, so the bases made from this resolver can
// share them. The tracker goes to each pusher, which lets separate pushers see the same progress.
DockerResolver::DockerResolver(RegistryHosts hosts, httpclient::Header header, httpclient::Header resolve_header,
                               std::shared_ptr<WarningHandler> warning_handler,
                               std::shared_ptr<StatusTracker> tracker)
    : hosts_(std::move(hosts)),
      header_(std::make_shared<const httpclient::Header>(std::move(header))),
      resolve_header_(std::move(resolve_header)),
      warning_handler_(std::move(warning_handler)),
      tracker_(tracker ? std::move(tracker) : NewInMemoryTracker()) {}

std::shared_ptr<remotes::Resolver> NewResolver(ResolverOptions options) {
  httpclient::Header headers = options.Headers.value_or(httpclient::Header());
  httpclient::Header resolve_header;
  // Accept is split from the general headers because it describes manifests. Only Resolve adds it
  // back, through addResolveHeader; left in place, it would go into every base and from there into
  // blob and upload requests too.
  if (auto it = headers.Raw().find("Accept"); it != headers.Raw().end()) {
    resolve_header.Raw()["Accept"] = it->second;
    headers.Raw().erase(it);
  } else {
    resolve_header.Set("Accept", kDefaultAccept);
  }
  if (!options.Hosts) {
    std::vector<RegistryOpt> opts;
    if (options.Host) opts.push_back(WithHostTranslator(options.Host));
    std::shared_ptr<Authorizer> authorizer = options.Authorizer;
    // A supplied authorizer is used as it is, and Credentials then play no part here. The one
    // built below gets the headers without Accept, so this must come after the split above and
    // before headers is moved into the resolver.
    if (!authorizer) {
      std::vector<AuthorizerOpt> aopts;
      if (options.Client) aopts.push_back(WithAuthClient(options.Client));
      aopts.push_back(WithAuthHeader(headers));
      if (options.Credentials) aopts.push_back(WithAuthCreds(options.Credentials));
      authorizer = NewDockerAuthorizer(aopts);
    }
    opts.push_back(WithAuthorizer(authorizer));
    if (options.Client) opts.push_back(WithClient(options.Client));
    // Without PlainHTTP only local hosts are matched for plain HTTP; with it, every host is.
    opts.push_back(WithPlainHTTP(options.PlainHTTP ? HostMatcher(MatchAllHosts) : HostMatcher(MatchLocalhost)));
    options.Hosts = ConfigureDefaultRegistries(opts);
  }
  return std::make_shared<DockerResolver>(std::move(options.Hosts), std::move(headers), std::move(resolve_header),
                                          std::move(options.WarningHandler), std::move(options.Tracker));
}

Result<DockerBase> DockerResolver::resolveDockerBase(const std::string& ref) const {
  auto spec = HB_TRY(reference::Parse(ref));
  return base(spec);
}

Result<DockerBase> DockerResolver::base(const reference::Spec& spec) const {
  std::string host = spec.Hostname();
  auto hosts = HB_TRY(hosts_(host));
  DockerBase b;
  b.refspec = spec;
  b.repository = spec.Locator.starts_with(host + "/") ? spec.Locator.substr(host.size() + 1) : spec.Locator;
  b.hosts = std::move(hosts);
  b.header = header_;
  b.warningHandler = warning_handler_;
  b.limiter = options_.DownloadLimiter;
  b.maxConcurrentDownloads = options_.MaxConcurrentDownloads;
  b.concurrentLayerFetchBuffer = options_.ConcurrentLayerFetchBuffer;
  b.foreignLayerHosts = options_.ForeignLayerHosts;
  return b;
}

Result<std::shared_ptr<remotes::Fetcher>> DockerResolver::Fetcher(const Context&, const std::string& ref) {
  DockerBase b = HB_TRY(resolveDockerBase(ref));
  return std::shared_ptr<remotes::Fetcher>(std::make_shared<DockerFetcher>(std::move(b)));
}

Result<std::shared_ptr<remotes::Pusher>> DockerResolver::Pusher(const Context&, const std::string& ref) {
  DockerBase b = HB_TRY(resolveDockerBase(ref));
  // Copied out first, because b is moved in the same call that passes the object, and the order in
  // which arguments are evaluated is not fixed.
  std::string object = b.refspec.Object;
  return std::shared_ptr<remotes::Pusher>(std::make_shared<DockerPusher>(std::move(b), std::move(object), tracker_));
}

void DockerResolver::addResolveHeader(Request& req) const {
  for (const auto& [k, vs] : resolve_header_.Raw()) {
    auto& dst = req.header.Raw()[k];
    // Appended and not replaced, so an Accept configured for the host is sent along with the
    // resolver's own.
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
}

// Fails at once on a reference without tag or digest, on an invalid digest and when no host has
// the needed capabilities. Otherwise failures are mostly recorded and the next host is tried; a
// few, marked by a direct return, end the whole resolve.
Result<remotes::Resolved> DockerResolver::Resolve(const Context& ctx_in, const std::string& ref) {
  DockerBase base = HB_TRY(resolveDockerBase(ref));
  const reference::Spec& refspec = base.refspec;
  if (refspec.Object.empty()) return Fail(reference::ErrObjectRequired());

  digest::Digest dgst = refspec.Digest();
  std::vector<std::vector<std::string>> paths;
  HostCapabilities caps = HostCapabilityPull;
  if (!dgst.empty()) {
    HB_CHECK(dgst.Validate());
    // A digest may name a manifest or any other blob, so both paths are listed, manifests first.
    // Pull capability is enough, since the digest already fixes the content.
    paths.push_back({"manifests", dgst.String()});
    paths.push_back({"blobs", dgst.String()});
  } else {
    paths.push_back({"manifests", refspec.Object});
    // Mapping a tag to a digest takes a host that is trusted with that decision, so a host that
    // can only pull is left out.
    caps |= HostCapabilityResolve;
  }
  std::vector<RegistryHost> hosts = base.filterHosts(caps);
  if (hosts.empty()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "no resolve hosts"));
  Context ctx = HB_TRY(ContextWithRepositoryScope(ctx_in, refspec, false));

  Error first_err;
  int first_err_priority = 0;
  // Ranks failures: 1 for a request that got no answer, 2 for a 404, 3 for another error status, 4
  // for a manifest over the limit. Only a strictly higher rank replaces the kept error, so the
  // earliest of equals wins: 404 then 500 reports the 500, and 500 then 404 does as well.
  auto record = [&](Error e, int priority) {
    if (priority > first_err_priority) {
      first_err = std::move(e);
      first_err_priority = priority;
    }
  };
  std::string host_name = refspec.Hostname();

  for (const auto& u : paths) {
    // Blobs are tried only if the manifests path gave nothing worse than no answer or a 404. After
    // a 403, say, a 404 from the blobs path would add nothing, because the kept error already
    // outranks it.
    if (first_err_priority > 2) break;
    for (size_t i = 0; i < hosts.size(); i++) {
      const RegistryHost& host = hosts[i];
      Request req = base.request(host, "HEAD", u);
      HB_CHECK(req.addNamespace(host_name));
      addResolveHeader(req);
      // Silenced here because the descriptor is not known yet. Resolve reports the warnings itself
      // at the end, with the descriptor filled in.
      req.warningHandler = nullptr;
      Context hctx = log::WithLogger(ctx, log::G(ctx)
                                              .WithField("host", host.Host)
                                              .WithField("method", req.method)
                                              .WithField("url", req.sanitizedURL()));
      log::G(hctx).Debug("resolving");
      bool last = i == hosts.size() - 1;
      std::string next_step = last ? "fetch failed" : "trying next host";
      // Passing last limits the retries for transport and server errors to the final host; the
      // earlier ones fail over quickly.
      auto sent = req.doWithRetries(hctx, last);
      if (!sent) {
        Error e = sent.error();
        if (faultset::Is(e, ErrInvalidAuthorization())) {
          e = faultset::Wrap(e, "pull access denied, repository does not exist or may require authorization");
        }
        log::G(hctx).WithError(e).Info(next_step);
        record(std::move(e), 1);
        continue;
      }
      httpclient::Response resp = std::move(*sent);
      resp.Body->Close();
      if (resp.StatusCode == 404) {
        record(faultset::Wrap(faultset::ErrNotFound(), ref), 2);
        log::G(hctx).Infof("{} after status: {}", next_step, resp.Status);
        continue;
      }
      // A redirect status that is still here after the client has finished is not something
      // another host is asked about; it ends the resolve.
      if (resp.StatusCode >= 300 && resp.StatusCode < 400) return Fail(UnexpectedResponseErr(resp));
      if (resp.StatusCode >= 400) {
        Error e = UnexpectedResponseErr(resp);
        // The method is tested again because doWithRetries can have turned the HEAD into a GET
        // after a 405, and then no second GET is sent.
        if (resp.StatusCode == 403 && req.method == "HEAD") {
          e = withGETErrorBody(hctx, e, resp, [&]() -> Result<httpclient::Response> {
            Request g = base.request(host, "GET", u);
            HB_CHECK(g.addNamespace(host_name));
            addResolveHeader(g);
            // Sent as if not on the last host, so server errors are not retried: this request only
            // serves to improve an error text.
            return g.doWithRetries(hctx, false);
          });
        }
        record(e, 3);
        log::G(hctx).Infof("{} after status: {}", next_step, resp.Status);
        continue;
      }
      int64_t size = resp.ContentLength;
      std::string content_type = GetManifestMediaType(resp);
      // Starts from the digest in the reference, so for such references the header below is not
      // consulted at all.
      digest::Digest actual = dgst;
      httpclient::Header result_header = resp.Header;
      if (actual.empty()) {
        std::string dh = resp.Header.Get("Docker-Content-Digest");
        // The header counts only when the length is known too. With an unknown length the body has
        // to be read anyway, and the digest is then computed from the content itself.
        if (!dh.empty() && size != -1) {
          digest::Digest d(dh);
          if (auto v = d.Validate(); !v) {
            return Fail(faultset::Wrap(v.error(), fmt::format("{} in header not a valid digest", gofmt::Quote(dh))));
          }
          actual = d;
        }
      }
      // Reached for a tag without a usable digest header, and for any reference whose length the
      // HEAD left out.
      if (actual.empty() || size == -1) {
        log::G(hctx).Debug("no Docker-Content-Digest header, fetching manifest instead");
        Request g = base.request(host, "GET", u);
        HB_CHECK(g.addNamespace(host_name));
        addResolveHeader(g);
        g.warningHandler = nullptr;
        // This host has already answered for the reference, so it gets the full retries, and a
        // failure here ends the resolve without asking the others.
        httpclient::Response gr = HB_TRY(g.doWithRetries(hctx, true));
        if (gr.StatusCode >= 400) {
          Error e = UnexpectedResponseErr(gr);
          gr.Body->Close();
          return Fail(e);
        }
        // From here on the GET is the source of the type and of the warning headers, so that they
        // match the content just read.
        content_type = GetManifestMediaType(gr);
        result_header = gr.Header;
        // The body is read no further than one buffer past the limit: an
        // endless answer costs at most that much.
        const int64_t limit = MaxManifestSize.load();
        // A cheap refusal before reading. An unknown length of -1 passes and is caught by the byte
        // count below.
        if (gr.ContentLength > limit) {
          gr.Body->Close();
          record(faultset::Wrap(faultset::ErrNotFound(),
                                fmt::format("rejecting {} byte manifest for {}", gr.ContentLength, ref)),
                 4);
          continue;
        }
        int64_t read = 0;
        char buf[32768];
        std::optional<digest::Digester> dg;
        // With a digest already in hand only the size is missing, so no digester is made and the
        // loop below merely counts.
        if (!actual.empty()) {
          // read and discard
        } else if (content_type == kMediaTypeDockerSchema1SignedManifest) {
          gr.Body->Close();
          return Fail(Suffixed(faultset::ErrNotImplemented(),
                               fmt::format(": media type {} is no longer supported since hullbay v2.0, please rebuild the image as {} or {}",
                                           gofmt::Quote(kMediaTypeDockerSchema1SignedManifest),
                                           gofmt::Quote("application/vnd.docker.distribution.manifest.v2+json"),
                                           gofmt::Quote("application/vnd.oci.image.manifest.v1+json"))));
        } else {
          dg.emplace(digest::Canonical());
        }
        // The condition includes equality so that a body of exactly the limit gets one more read
        // to find its end. With a limit of 100000 and full buffers, read goes 32768, 65536, 98304,
        // 131072 and the loop stops, over the limit.
        while (read <= limit) {
          auto r = gr.Body->Read(buf);
          read += static_cast<int64_t>(r.n);
          // Bytes are counted and hashed before the error is looked at, so data delivered together
          // with the end of the stream is not lost.
          if (dg && r.n) dg->Write(std::string_view(buf, r.n));
          if (r.err) {
            if (faultset::Is(r.err, ioutil::ErrEOF())) break;
            gr.Body->Close();
            return Fail(r.err);
          }
        }
        gr.Body->Close();
        if (read > limit) {
          record(faultset::Wrap(faultset::ErrNotFound(),
                                fmt::format("rejecting manifest of more than {} bytes for {}", limit, ref)),
                 4);
          continue;
        }
        // The digest covers the complete body, as oversized ones have left through the branch
        // above.
        if (dg) actual = dg->Digest();
        size = read;
      }
      // Needed for sizes taken from the HEAD, which have not been compared with the limit so far.
      if (size > MaxManifestSize.load()) {
        record(faultset::Wrap(faultset::ErrNotFound(), fmt::format("rejecting {} byte manifest for {}", size, ref)), 4);
        continue;
      }
      oci::Descriptor desc;
      desc.Digest = actual;
      desc.MediaType = content_type;
      desc.Size = size;
      // Uses the headers of the answer that supplied the descriptor, so warnings from hosts that
      // failed earlier are not reported here.
      if (warning_handler_) {
        WarningSource src;
        src.Ref = refspec;
        src.Desc = desc;
        src.Digest = actual;
        reportWarningsWithSource(ctx, result_header, warning_handler_, src);
      }
      log::G(hctx).WithField("desc.digest", desc.Digest.String()).Debug("resolved");
      return remotes::Resolved{ref, desc};
    }
  }
  if (!first_err) first_err = faultset::Wrap(faultset::ErrNotFound(), ref);
  return Fail(first_err);
}

}  // namespace hullbay::remotes::docker
