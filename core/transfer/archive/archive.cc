#include "core/transfer/archive/archive.h"

#include <cstring>
#include <mutex>

#include "core/images/archive/archive.h"
#include "core/transfer/plugins/plugins.h"
#include "log/log.h"
#include "pkg/archive/compression/compression.h"
#include "platforms/compare.h"
#include "types/transfer/importexport.pb.h"

namespace hullbay::transferarchive {
namespace {

namespace tt = types::transfer;

// What may follow the end of an archive (a tar writer's padding up to its
// record size, the end of a compressed stream) is read as long as it comes
// at once, so that a sender that sends it and then ends its stream ends it
// normally; the import does not wait for more, nor read on without bound.
constexpr int64_t kMaxTrailer = 1 << 20;
constexpr auto kTrailerWait = std::chrono::seconds(1);

void discardTrailer(ioutil::Reader& r) {
  ioutil::LimitedReader lr(&r, kMaxTrailer);
  (void)ioutil::Copy(ioutil::Discard(), lr);
}

// The stream's first bytes, then the rest of it.
class replayReader final : public ioutil::Reader {
 public:
  replayReader(std::string head, ioutil::Reader& rest) : head_(std::move(head)), rest_(rest) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    if (off_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - off_);
      std::memcpy(buf.data(), head_.data() + off_, n);
      off_ += n;
      return {n, Error()};
    }
    return rest_.Read(buf);
  }

 private:
  const std::string head_;
  size_t off_ = 0;
  ioutil::Reader& rest_;
};

// A decoder of a compressed archive stream, detected from its first bytes,
// that hands out what it decoded as soon as it has it. The process-wide
// gzip decoder may be an external program that waits for a full buffer of
// input or its end, which a client that leaves its stream open after the
// archive never gives: the import would never see the archive's end.
Result<std::unique_ptr<ioutil::Reader>> streamDecoder(ioutil::Reader& src, std::unique_ptr<replayReader>* head) {
  std::string first(10, '\0');
  ioutil::IoResult r = ioutil::ReadFull(src, std::span<char>(first.data(), first.size()));
  if (r.err && !faultset::Is(r.err, ioutil::ErrEOF()) && !faultset::Is(r.err, ioutil::ErrUnexpectedEOF())) {
    return Fail(r.err);
  }
  first.resize(r.n);
  compression::Compression c = compression::DetectCompression(std::span<const char>(first.data(), first.size()));
  *head = std::make_unique<replayReader>(std::move(first), src);
  switch (c) {
    case compression::kGzip:
      return compression::NewGzipReader(**head);
    case compression::kZstd:
      return compression::NewZstdReader(**head);
    default:  // read as it is, as the process-wide detection does
      return std::unique_ptr<ioutil::Reader>();
  }
}

}  // namespace

// ---- Import ----

ImageImportStream::~ImageImportStream() {
  if (received_) (void)received_->Close();
}

Result<oci::Descriptor> ImageImportStream::Import(const Context& ctx, content::Store& cs) {
  if (stream_ == nullptr) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "import stream has no data"));
  std::vector<images::archive::ImportOpt> opts;
  if (forceCompress_) opts.push_back(images::archive::WithImportCompression());
  // The import returns once the archive is read: the tar reader stops at
  // the archive's end marker, and what follows gets only a short look.
  auto trailer = [&](ioutil::Reader& r) {
    if (received_) received_->SetReadDeadline(std::chrono::steady_clock::now() + kTrailerWait);
    discardTrailer(r);
  };
  Result<oci::Descriptor> res;
  if (mediaType_.empty()) {
    std::unique_ptr<replayReader> head;
    auto dec = streamDecoder(*stream_, &head);
    if (!dec) return Fail(dec.error());
    ioutil::Reader& plain = *dec ? **dec : static_cast<ioutil::Reader&>(*head);
    res = images::archive::ImportIndex(ctx, cs, plain, opts);
    if (res) trailer(plain);
  } else {
    res = images::archive::ImportIndex(ctx, cs, *stream_, opts);
    if (res) trailer(*stream_);
  }
  if (received_) (void)received_->Close();
  return res;
}

Result<std::pair<ioutil::Reader*, std::string>> ImageImportStream::ImportStream(const Context&) {
  return std::pair{stream_, mediaType_};
}

Result<anykind::Any> ImageImportStream::MarshalAny(const Context& ctx, streaming::StreamCreator& sc) {
  std::string id = transferstreaming::GenerateID("import");
  auto s = HB_TRY(sc.Create(ctx, id));
  transferstreaming::SendStream(ctx, *stream_, s);
  tt::ImageImportStream m;
  m.set_stream(id);
  m.set_media_type(mediaType_);
  m.set_force_compress(forceCompress_);
  return anykind::MarshalAny(m);
}

Result<void> ImageImportStream::UnmarshalAny(const Context& ctx, streaming::StreamGetter& sg, const anykind::Any& a) {
  tt::ImageImportStream m;
  // The bytes are the request's: ones that do not decode are an invalid argument.
  if (auto r = anykind::UnmarshalTo(a, &m); !r) return Fail(anykind::InvalidInput(r.error()));
  auto s = sg.Get(ctx, m.stream());
  if (!s) {
    log::G(ctx).WithField("stream", m.stream()).Debug("failed to get import stream");
    return Fail(s.error());
  }
  HB_CHECK((*s)->ClaimReceive());
  received_ = transferstreaming::ReceiveStream(ctx, *s);
  stream_ = received_.get();
  mediaType_ = m.media_type();
  forceCompress_ = m.force_compress();
  return Ok();
}

// ---- Export ----

ExportOpt WithPlatform(platforms::Platform p) {
  return [p = std::move(p)](ImageExportStream& s) { s.platforms_.push_back(p); };
}
ExportOpt WithAllPlatforms() {
  return [](ImageExportStream& s) { s.allPlatforms_ = true; };
}
ExportOpt WithSkipCompatibilityManifest() {
  return [](ImageExportStream& s) { s.skipCompatibilityManifest_ = true; };
}
ExportOpt WithSkipNonDistributableBlobs() {
  return [](ImageExportStream& s) { s.skipNonDistributable_ = true; };
}
ExportOpt WithFullRefNames() {
  return [](ImageExportStream& s) { s.fullRefNames_ = true; };
}
ExportOpt WithSkipOCILayout() {
  return [](ImageExportStream& s) { s.skipOCILayout_ = true; };
}

ImageExportStream::ImageExportStream(transfer::WriteCloser* stream, std::string media_type,
                                     const std::vector<ExportOpt>& opts)
    : stream_(stream), mediaType_(std::move(media_type)) {
  for (const auto& o : opts) o(*this);
}

ImageExportStream::~ImageExportStream() {
  if (writer_) (void)writer_->CloseWithError(faultset::Errorf("export stream ended without an export"));
}

Result<void> ImageExportStream::Export(const Context& ctx, content::Store& cs, const std::vector<images::Image>& imgs) {
  if (stream_ == nullptr) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "export stream has no sink"));
  namespace ar = images::archive;
  std::vector<ar::ExportOpt> opts;
  opts.push_back(ar::WithImages(imgs));
  opts.push_back(ar::WithPlatform(platforms_.empty() ? platforms::DefaultStrict() : platforms::Ordered(platforms_)));
  if (allPlatforms_) opts.push_back(ar::WithAllPlatforms());
  if (skipCompatibilityManifest_) opts.push_back(ar::WithSkipDockerManifest());
  if (skipNonDistributable_) opts.push_back(ar::WithSkipNonDistributableBlobs());
  if (fullRefNames_) opts.push_back(ar::WithFullRefNames());
  if (skipOCILayout_) opts.push_back(ar::WithSkipOCILayout());
  auto r = ar::Export(ctx, cs, *stream_, opts);
  // The client learns the end of the archive from the stream's end.
  if (writer_) {
    if (!r) {
      (void)writer_->CloseWithError(r.error());
    } else if (auto c = writer_->Close(); !c) {
      return Fail(c.error());
    }
  }
  return r;
}

Result<std::pair<transfer::WriteCloser*, std::string>> ImageExportStream::ExportStream(const Context&) {
  return std::pair{stream_, mediaType_};
}

Result<anykind::Any> ImageExportStream::MarshalAny(const Context& ctx, streaming::StreamCreator& sc) {
  std::string id = transferstreaming::GenerateID("export");
  auto s = HB_TRY(sc.Create(ctx, id));
  auto rc = transferstreaming::ReceiveStream(ctx, s);
  transferstreaming::Go(ctx, [ctx, rc, w = stream_, id] {
    auto r = ioutil::Copy(*w, *rc);
    if (r.err) {
      log::G(ctx).WithError(r.err).WithField("streamid", id).Error("error copying stream");
      // Stops the daemon's export instead of leaving it waiting for window.
      (void)rc->Close();
    }
    (void)w->Close();
  });
  tt::ImageExportStream m;
  m.set_stream(id);
  m.set_media_type(mediaType_);
  for (const auto& p : platforms_) {
    auto* o = m.add_platforms();
    o->set_os(p.OS);
    o->set_architecture(p.Architecture);
    o->set_variant(p.Variant);
  }
  m.set_all_platforms(allPlatforms_);
  m.set_skip_compatibility_manifest(skipCompatibilityManifest_);
  m.set_skip_non_distributable(skipNonDistributable_);
  m.set_full_ref_names(fullRefNames_);
  m.set_skip_oci_layout(skipOCILayout_);
  return anykind::MarshalAny(m);
}

Result<void> ImageExportStream::UnmarshalAny(const Context& ctx, streaming::StreamGetter& sg, const anykind::Any& a) {
  tt::ImageExportStream m;
  // The bytes are the request's: ones that do not decode are an invalid argument.
  if (auto r = anykind::UnmarshalTo(a, &m); !r) return Fail(anykind::InvalidInput(r.error()));
  auto s = sg.Get(ctx, m.stream());
  if (!s) {
    log::G(ctx).WithField("stream", m.stream()).Debug("failed to get export stream");
    return Fail(s.error());
  }
  // The writer receives the window updates.
  HB_CHECK((*s)->ClaimReceive());
  platforms_.clear();
  for (const auto& p : m.platforms()) {
    platforms::Platform o;
    o.OS = p.os();
    o.OSVersion = p.os_version();
    o.Architecture = p.architecture();
    o.Variant = p.variant();
    o.OSFeatures.assign(p.os_features().begin(), p.os_features().end());
    platforms_.push_back(std::move(o));
  }
  writer_ = transferstreaming::WriteByteStream(ctx, *s);
  stream_ = writer_.get();
  mediaType_ = m.media_type();
  allPlatforms_ = m.all_platforms();
  skipCompatibilityManifest_ = m.skip_compatibility_manifest();
  skipNonDistributable_ = m.skip_non_distributable();
  fullRefNames_ = m.full_ref_names();
  skipOCILayout_ = m.skip_oci_layout();
  return Ok();
}

void RegisterTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    transferplugins::Register(tt::ImageImportStream(), [] { return std::make_unique<ImageImportStream>(); });
    transferplugins::Register(tt::ImageExportStream(), [] { return std::make_unique<ImageExportStream>(); });
  });
}

}  // namespace hullbay::transferarchive
