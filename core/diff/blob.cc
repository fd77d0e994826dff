/*
 * Streams a diff into the content store as one blob and makes sure that the blob carries a label
 * with the digest of its uncompressed form. The caller supplies a function that writes the plain
 * diff; depending on the compression kind it writes to the store directly or through a compressor.
 * The store's writer digests what is stored, while FanOut feeds a second digester with the plain
 * bytes. After the commit the label is checked on the stored blob, because that blob may have been
 * there before.
 */
#include "core/diff/blob.h"

#include "core/images/mediatypes.h"
#include "log/log.h"
#include "pkg/digest/digest.h"
#include "pkg/labels/labels.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::diff {
namespace {

// Every write goes to both.
class FanOut : public ioutil::Writer {
 public:
  FanOut(ioutil::Writer* w, digest::Digester* d) : w_(w), d_(d) {}
  ioutil::IoResult Write(std::span<const char> buf) override {
    auto r = w_->Write(buf);
    // Only the part that w_ accepted is digested, so after a short write the digest still matches
    // what was passed on.
    if (r.n > 0) d_->Write(std::string_view(buf.data(), r.n));
    return r;
  }

 private:
  ioutil::Writer* w_;
  digest::Digester* d_;
};

}  // namespace

// Media types are compared as whole strings, so one with any addition is refused as not
// implemented.
Result<compression::Compression> LayerCompression(const std::string& media_type) {
  if (media_type == images::kMediaTypeImageLayer) return compression::kUncompressed;
  if (media_type == images::kMediaTypeImageLayerGzip) return compression::kGzip;
  if (media_type == images::kMediaTypeImageLayerZstd) return compression::kZstd;
  return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "unsupported diff media type: {}", media_type));
}

// Changes the caller's config: an empty Reference is filled in, and compression adds the digest
// label to Labels. The text in plain_failure is used only when the uncompressed write fails.
Result<oci::Descriptor> WriteDiffBlob(const Context& ctx, content::Store& store, Config& config,
                                      compression::Compression kind,
                                      const std::function<Result<void>(ioutil::Writer& w)>& write,
                                      const char* plain_failure) {
  // In this function the bare name means the label key; the compression kind of that name is
  // always written with its namespace.
  const char* const kUncompressed = labels::kLabelUncompressed;
  bool generated = false;
  if (config.Reference.empty()) {
    config.Reference = fmt::format("{}-{}", Timestamp::Now().UnixNano(), RandomPart());
    generated = true;
  }
  oci::Descriptor wdesc;
  wdesc.MediaType = config.MediaType;
  auto cw_r = store.Writer(ctx, {content::WithRef(config.Reference), content::WithDescriptor(wdesc)});
  if (!cw_r) return Fail(faultset::Wrap(cw_r.error(), "failed to open writer"));
  std::unique_ptr<content::Writer> cw = std::move(*cw_r);

  digest::Digest dgst;
  auto fill = [&]() -> Result<void> {
    // A ref chosen by the caller may hold data from an earlier attempt, and the diff is written
    // from its start. A generated ref is new and needs no reset.
    if (!generated) HB_CHECK(cw->Truncate(0));
    if (kind != compression::kUncompressed) {
      std::unique_ptr<compression::WriteCloser> dw;
      // A compressor in the config takes the place of the built-in one; kind then only decides
      // that the stream is compressed at all.
      auto r = config.Compressor ? config.Compressor(*cw, config.MediaType) : compression::CompressStream(*cw, kind);
      if (!r) return Fail(faultset::Wrap(r.error(), "failed to get compressed stream"));
      dw = std::move(*r);
      digest::Digester uncompressed(digest::kSHA256);
      // Sits in front of the compressor, so this digester sees plain bytes while cw->Digest()
      // covers the compressed ones.
      FanOut fo(dw.get(), &uncompressed);
      auto wr = write(fo);
      // The end of the compressed stream is written whatever the diff did;
      // a stream without its end must never be committed.
      auto cr = dw->Close();
      if (!wr) return Fail(faultset::Wrap(wr.error(), "failed to write compressed diff"));
      if (!cr) return Fail(faultset::Wrap(cr.error(), "failed to write compressed diff"));
      if (!config.Labels) config.Labels.emplace();
      (*config.Labels)[kUncompressed] = uncompressed.Digest().String();
    } else {
      auto wr = write(*cw);
      if (!wr) return Fail(faultset::Wrap(wr.error(), plain_failure));
    }
    std::vector<content::Opt> copts;
    if (config.Labels) copts.push_back(content::WithLabels(*config.Labels));
    dgst = cw->Digest();
    auto c = cw->Commit(ctx, 0, dgst, copts);
    // If the store already holds this digest, the content is there and the call goes on. The
    // labels passed to Commit may then not be on the blob, which the check after Info makes up
    // for.
    if (!c && !faultset::IsAlreadyExists(c.error())) return Fail(faultset::Wrap(c.error(), "failed to commit"));
    return Ok();
  };
  if (auto r = fill(); !r) {
    (void)cw->Close();
    // Only a generated ref is aborted, since nobody else would know its name; a caller's ref is
    // left to the caller. A failed abort is only logged, so the first error is the one returned.
    if (generated) {
      if (auto a = store.Abort(ctx, config.Reference); !a) {
        log::G(ctx).WithField("ref", config.Reference).WithError(a.error()).Warn("failed to delete diff upload");
      }
    }
    return Fail(r.error());
  }
  (void)cw->Close();

  auto info = store.Info(ctx, dgst);
  if (!info) return Fail(faultset::Wrap(info.error(), "failed to get info from content store"));
  if (!info->Labels.contains(kUncompressed)) {
    std::string v;
    if (config.Labels) {
      if (auto it = config.Labels->find(kUncompressed); it != config.Labels->end()) v = it->second;
    }
    info->Labels[kUncompressed] = v;
    // The path names this one label, which limits the request to it although info carries all the
    // others.
    const std::string path = std::string("labels.") + kUncompressed;
    if (auto u = store.Update(ctx, *info, std::span<const std::string>(&path, 1)); !u) {
      return Fail(faultset::Wrap(u.error(), "error setting uncompressed label"));
    }
  }
  oci::Descriptor out;
  out.MediaType = config.MediaType;
  // Digest and size come from the store's record, so they describe the blob as stored, compressed
  // or not.
  out.Digest = info->Digest;
  out.Size = info->Size;
  return out;
}

}  // namespace hullbay::diff
