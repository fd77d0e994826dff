#include "core/remotes/fetch.h"

#include <fmt/format.h>

#include "core/content/helpers.h"
#include "core/images/mediatypes.h"
#include "core/leases/leases.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::remotes {
namespace {

constexpr char kSchema1[] = "application/vnd.docker.distribution.manifest.v1+prettyjws";

// Configs as ingest names see them: image configs and checkpoint data.
bool IsConfig(std::string_view mt) {
  return images::IsConfigType(mt) || mt == images::kMediaTypeCheckpointCRIU || mt == images::kMediaTypeCheckpointConfig;
}

// The fetcher's stream as the plain reader Copy wants; it seeks through
// when the stream can.
class StreamReader : public ioutil::Reader, public ioutil::Seeker {
 public:
  explicit StreamReader(ReadCloser* r) : r_(r), seeker_(dynamic_cast<ioutil::Seeker*>(r)) {}
  ioutil::IoResult Read(std::span<char> buf) override { return r_->Read(buf); }
  ioutil::SeekResult Seek(int64_t offset, ioutil::Whence whence) override {
    if (!seeker_) return {0, Error::New("stream cannot seek")};
    return seeker_->Seek(offset, whence);
  }
  bool CanSeek() const { return seeker_ != nullptr; }

 private:
  ReadCloser* r_;
  ioutil::Seeker* seeker_;
};

// A fetch that failed part-way (the registry went away, the pull was
// cancelled) leaves an ingest that a retry resumes with a ranged GET. The
// ingest belongs to the operation's lease, which its caller deletes on
// return, and the collector would then take the bytes with it. Opened once
// more under no lease, the ingest takes the expiry of an unleased ingest
// and outlives the lease; a retry's lease holds it again.
void keepPartialIngest(const Context& ctx, content::Ingester& ingester, const oci::Descriptor& desc, int64_t offset) {
  Context nctx = leases::WithoutLease(ctx.WithoutCancel());
  auto w = ingester.Writer(nctx, {content::WithRef(MakeRefKey(ctx, desc)), content::WithDescriptor(desc)});
  if (!w) {
    // Another fetch of the same descriptor holds it, or it is gone: either
    // way nothing is left to keep here.
    log::G(ctx).WithError(w.error()).Debug("partial ingest not kept");
    return;
  }
  (void)(*w)->Close();
  log::G(ctx).WithField("offset", offset).Debug("partial ingest kept for a retry");
}

}  // namespace

std::string MakeRefKey(const Context& ctx, const oci::Descriptor& desc) {
  std::string key = desc.Digest.String();
  if (auto it = desc.Annotations.find("org.opencontainers.image.ref.name"); it != desc.Annotations.end()) {
    key = it->second + "@" + key;
  }
  const std::string& mt = desc.MediaType;
  if (images::IsManifestType(mt)) return "manifest-" + key;
  if (images::IsIndexType(mt)) return "index-" + key;
  if (images::IsLayerType(mt)) return "layer-" + key;
  if (IsConfig(mt)) return "config-" + key;
  if (mt == "application/vnd.in-toto+json") return "attestation-" + key;
  log::G(ctx)
      .WithField("digest", desc.Digest.String())
      .WithField("mediatype", mt)
      .WithField("artifactType", desc.ArtifactType)
      .Debug("using generic reference key prefix for unclassified descriptor");
  return "unknown-" + key;
}

Result<void> Fetch(const Context& ctx, content::Ingester& ingester, Fetcher& fetcher, const oci::Descriptor& desc) {
  log::G(ctx).Debug("fetch");
  // Manifests, indexes and configs are read whole later on: one whose
  // descriptor claims more than the limit is refused before any byte.
  if (const char* kind = images::IsManifestType(desc.MediaType) ? "manifest"
                         : images::IsIndexType(desc.MediaType)  ? "index"
                         : images::IsConfigType(desc.MediaType) ? "config"
                                                                : nullptr;
      kind && desc.Size > MaxManifestSize.load()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(),
                               fmt::format("rejecting {} byte {} {}: larger than {} bytes", desc.Size, kind,
                                           desc.Digest.String(), MaxManifestSize.load())));
  }
  auto cw = HB_TRY(content::OpenWriter(ctx, ingester, {content::WithRef(MakeRefKey(ctx, desc)), content::WithDescriptor(desc)}));
  struct Closer {
    content::Writer* w;
    ~Closer() {
      if (w) (void)w->Close();
    }
  } closer{cw.get()};
  content::Status ws = HB_TRY(cw->Status());
  if (desc.Size == 0) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(),
                               fmt::format("unable to fetch descriptor ({}) which reports content size of zero",
                                           desc.Digest.String())));
  }
  if (desc.Size < 0) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(),
                               fmt::format("unable to fetch descriptor ({}) which reports negative content size ({})",
                                           desc.Digest.String(), desc.Size)));
  }
  if (ws.Offset == desc.Size) {
    auto r = cw->Commit(ctx, desc.Size, desc.Digest, {});
    if (!r && !faultset::IsAlreadyExists(r.error())) {
      return Fail(faultset::Wrapf(r.error(), "failed commit on ref {}", gofmt::Quote(ws.Ref)));
    }
    return r;
  }
  if (!desc.Data.empty() && static_cast<int64_t>(desc.Data.size()) == desc.Size) {
    ioutil::StringReader sr(desc.Data);
    return content::Copy(ctx, *cw, sr, desc.Size, desc.Digest);
  }
  auto rc = HB_TRY(fetcher.Fetch(ctx, desc));
  StreamReader sr(rc.get());
  auto r = content::Copy(ctx, *cw, sr, desc.Size, desc.Digest);
  (void)rc->Close();
  // Only an ingest cut short is kept: one that holds every byte and still
  // failed (a wrong digest, a body too long) would fail each retry.
  if (!r && !faultset::IsFailedPrecondition(r.error()) && leases::FromContext(ctx).second) {
    if (auto st = cw->Status(); st && st->Offset > 0 && st->Offset < desc.Size) {
      closer.w = nullptr;
      (void)cw->Close();
      keepPartialIngest(ctx, ingester, desc, st->Offset);
    }
  }
  return r;
}

images::HandlerFunc FetchHandler(std::shared_ptr<content::Ingester> ingester, std::shared_ptr<Fetcher> fetcher) {
  return [ingester, fetcher](const Context& ctx_in, const oci::Descriptor& desc) -> Result<images::Descriptors> {
    Context ctx = log::WithLogger(ctx_in, log::G(ctx_in)
                                              .WithField("digest", desc.Digest.String())
                                              .WithField("mediatype", desc.MediaType)
                                              .WithField("size", desc.Size));
    if (desc.MediaType == kSchema1) return Fail(faultset::Errorf("{} not supported", desc.MediaType));
    auto r = Fetch(ctx, *ingester, *fetcher, desc);
    if (!r && !faultset::IsAlreadyExists(r.error())) return Fail(r.error());
    return images::Descriptors{};
  };
}

}  // namespace hullbay::remotes
