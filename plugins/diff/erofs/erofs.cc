/*
 * Writes an image layer into a snapshot's layer directory as an EROFS blob, and produces layer
 * tars from such a directory. Apply classifies the media type, opens the blob from the content
 * store and either copies it straight through or pulls it through a chain of stream processors. A
 * counter at the end of that chain hashes the bytes while the target is written, so the returned
 * descriptor comes from the same single pass. Compare goes the other way: it mounts the lower
 * layers and streams the changes through a tar writer into the content store. The differ's
 * settings are fixed by its options before NewErofsDiffer returns it.
 */
#include "plugins/diff/erofs/erofs.h"

#include <fcntl.h>

#include <chrono>

#include "core/diff/blob.h"
#include "core/diff/stream_processor.h"
#include "core/images/mediatypes.h"
#include "core/mount/mount.h"
#include "fsweave/fs/diff.h"
#include "internal/dmverity/dmverity.h"
#include "internal/erofsutils/erofsutils.h"
#include "log/log.h"
#include "pkg/archive/diff.h"
#include "pkg/digest/digest.h"
#include "pkg/epoch/epoch.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/tracing/tracing.h"
#include "verity/utils/utils.h"

namespace hullbay::erofsdiff {
namespace {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;

constexpr char kErofsLayerPrefix[] = "application/vnd.erofs.layer";

// Feeds every byte read to a SHA-256 digester and counts the bytes of every
// read, also of one that ends in an error.
class DigestCounter final : public ioutil::Reader {
 public:
  // The reader is borrowed and must outlive the counter. Only bytes pulled through this object are
  // counted, so the totals are final once it has been read to the end.
  explicit DigestCounter(ioutil::Reader* r) : r_(r), digester_(digest::kSHA256) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    auto r = r_->Read(buf);
    if (r.n > 0) digester_.Write(std::string_view(buf.data(), r.n));
    n_ += static_cast<int64_t>(r.n);
    return r;
  }
  int64_t Count() const { return n_; }
  digest::Digest Digest() const { return digester_.Digest(); }

 private:
  ioutil::Reader* r_;
  digest::Digester digester_;
  int64_t n_ = 0;
};

// Creates or truncates `path` (0666 before the umask) and copies `r` into it.
Result<void> CopyInto(const std::string& path, ioutil::Reader& r) {
  auto f = HB_TRY(ioutil::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  auto c = ioutil::Copy(f, r);
  // The file is closed before either result is looked at, so a failed copy doesn't leave it open.
  // The copy's error takes precedence; a close error is returned only when the copy succeeded.
  auto closed = f.Close();
  if (c.err) return Fail(c.err);
  return closed;
}

// How one media type is to be applied: Classify fills it and Apply branches on the mode. For
// "fastcopy" the other two fields stay empty, because no chain is built and the input descriptor
// is returned.
struct Road {
  std::string mode;
  std::string chain_type;   // what the decompression chain starts from
  std::string result_type;  // the media type of the result (not for "fastcopy")
};

Result<Road> Classify(const Context& ctx, const std::string& mt, bool tar_index) {
  if (mt.starts_with(kErofsLayerPrefix)) {
    // With "application/vnd.erofs.layer.v1+zstd", the suffix is "zstd" and the result type is the
    // part before the plus, "application/vnd.erofs.layer.v1". Without a plus the blob is already
    // in its final form.
    auto plus = mt.find('+');
    if (plus == std::string::npos) return Road{"fastcopy", "", ""};
    std::string suffix = mt.substr(plus + 1);
    if (suffix != "zstd") return Fail(Errorf("unsupported erofs layer suffix: {}", suffix));
    // The chain starts from the zstd layer type, not from the EROFS one, so the ordinary layer
    // decompressor is chosen although the content is not a tar.
    return Road{"native", images::kMediaTypeImageLayerZstd, mt.substr(0, plus)};
  }
  if (!images::DiffCompression(ctx, mt)) return Fail(Errorf("unsupported media type: {}", mt));
  // The chain starts from the type as given and ends at the plain tar, hence the uncompressed
  // result type. The tar index setting matters only on this path; EROFS blobs have returned above.
  return Road{tar_index ? "tar-index" : "convert", mt, images::kMediaTypeImageLayer};
}

// The changes recorded in the overlay upper directory `upper` against the
// lower mounts, as a layer tar into `w`.
Result<void> WriteDiff(const Context& ctx, ioutil::Writer& w, const std::vector<mount::Mount>& lower,
                       const std::string& upper, const std::optional<Timestamp>& epoch) {
  // The lower mounts are only available while the callback runs, so the whole diff has to be
  // written inside it.
  return mount::WithTempMount(ctx, lower, [&](const std::string& lower_root) -> Result<void> {
    std::vector<archive::ChangeWriter::Opt> opts;
    if (epoch) opts.push_back(archive::ChangeWriter::WithModTimeUpperBound(*epoch));
    auto cw = archive::NewChangeWriter(w, upper, opts);
    auto r = fsweave::fs::DiffDirChanges(
        ctx, lower_root, upper, fsweave::fs::DiffSource::kOverlayFS,
        [&](fsweave::fs::ChangeKind kind, const std::string& path, const fsweave::fs::FileInfo* fi, const Error& err) {
          return cw->HandleChange(kind, path, fi, err);
        });
    if (!r) return Fail(Wrap(r.error(), "failed to create diff tar stream"));
    // Closing finishes the tar stream, and its error is the function's result. It is reached only
    // after a complete walk, so a failed walk is reported with its own error.
    return cw->Close();
  });
}

}  // namespace

DifferOpt WithMkfsOptions(std::vector<std::string> opts) {
  // The list is assigned, not appended: if this option is given twice, the last one wins.
  return [opts = std::move(opts)](ErofsDiff& d) { d.mkfs_extra_opts_ = opts; };
}
DifferOpt WithTarIndexMode() {
  return [](ErofsDiff& d) { d.enable_tar_index_ = true; };
}
DifferOpt WithDmverity() {
  return [](ErofsDiff& d) { d.enable_dmverity_ = true; };
}

std::shared_ptr<ErofsDiff> NewErofsDiffer(std::shared_ptr<content::Store> store, std::vector<DifferOpt> opts) {
  std::shared_ptr<ErofsDiff> d(new ErofsDiff(std::move(store)));
  for (const auto& o : opts) {
    if (o) o(*d);
  }
  bool has_block_size = false;
  // Runs after all options, since WithMkfsOptions replaces the whole list. For example, {"-zlz4"}
  // becomes {"-b4096", "-zlz4"}, while {"-b512"} stays as it is.
  for (const auto& o : d->mkfs_extra_opts_) has_block_size = has_block_size || o.starts_with("-b");
  if (!has_block_size) d->mkfs_extra_opts_.insert(d->mkfs_extra_opts_.begin(), "-b4096");
  return d;
}

std::string LayerUUID(const std::string& digest) {
  // The UUID is derived from the name alone, so the same digest text gives the same UUID on every
  // run and host.
  return verity::utils::FormatUUID(verity::utils::NewSHA1UUID(verity::utils::kNamespaceURL, "erofs:blobs/" + digest));
}

Result<oci::Descriptor> ErofsDiff::Apply(const Context& ctx, const oci::Descriptor& desc,
                                         const std::vector<mount::Mount>& mounts,
                                         const std::vector<diff::ApplyOpt>& opts) {
  const auto start = std::chrono::steady_clock::now();
  auto [sctx, span] = tracing::StartSpan(ctx, tracing::Name("plugins.diff.erofs", "Apply"),
                                         tracing::WithAttribute("layer.media.type", desc.MediaType),
                                         tracing::WithAttribute("layer.media.size", desc.Size),
                                         tracing::WithAttribute("layer.media.digest", desc.Digest.String()));
  // Declared outside the lambda so that the final log line can still read it.
  std::string mode;
  // The work sits in a lambda so that each early return, including those hidden in HB_TRY and
  // HB_CHECK, still passes through the span's status and end below.
  auto out = [&]() -> Result<oci::Descriptor> {
    // Only the last mount is checked. An empty list passes here and is left to MountsToLayer.
    if (!mounts.empty() && mounts.back().ReadOnly()) {
      return Fail(Wrap(faultset::ErrFailedPrecondition(),
                       "cannot apply to a read-only snapshot, its content is already populated"));
    }
    Road road = HB_TRY(Classify(sctx, desc.MediaType, enable_tar_index_));
    mode = road.mode;
    span.SetAttributes({tracing::Attribute("erofs.apply.mode", mode)});
    diff::ApplyConfig config;
    for (const auto& o : opts) {
      // Options run before the chain is built, because they may supply the processor payloads it
      // uses.
      if (auto r = o(sctx, desc, config); !r) return Fail(Wrap(r.error(), "failed to apply config opt"));
    }
    std::string layer = HB_TRY(erofsutils::MountsToLayer(mounts));
    auto ra = store_->ReaderAt(sctx, desc);
    if (!ra) return Fail(Wrap(ra.error(), "failed to get reader from content store"));
    std::unique_ptr<content::ReaderAt> blob = std::move(*ra);
    // Declared after the blob, so it is destroyed first and closes the reader while the object
    // still exists.
    struct Closer {
      content::ReaderAt* r;
      ~Closer() { (void)r->Close(); }
    } close_blob{blob.get()};
    ioutil::SectionReader section(blob.get(), 0, blob->Size());
    const std::string target = layer + "/" + erofsutils::kLayerBlob;

    if (mode == "fastcopy") {
      HB_CHECK(CopyInto(target, section));
      log::G(sctx).WithField("path", target).Debugf("Applied layer with uncompressed EROFS blob");
      return desc;
    }

    // Each processor reads the one before it, so all of them live until the
    // end; the last one is closed on every exit.
    std::vector<std::unique_ptr<diff::StreamProcessor>> chain;
    chain.push_back(diff::NewProcessorChain(road.chain_type, &section));
    // Each round adds the processor that accepts the previous one's output type, until the output
    // is a plain layer. If the first already reports that type, nothing is added.
    while (chain.back()->MediaType() != images::kMediaTypeImageLayer) {
      auto next = diff::GetProcessor(sctx, *chain.back(), config.ProcessorPayloads);
      if (!next) {
        (void)chain.back()->Close();
        // The last processor is closed by hand here because its closing guard is only set up after
        // the loop.
        return Fail(Wrapf(next.error(), "failed to get stream processor for {}", desc.MediaType));
      }
      chain.push_back(std::move(*next));
    }
    // Declared after the chain, so the close happens before the processors are destroyed.
    struct LastCloser {
      diff::StreamProcessor* p;
      ~LastCloser() { (void)p->Close(); }
    } close_last{chain.back().get()};
    // Placed after the last processor, so it sees decompressed bytes: for a gzip layer the digest
    // is that of the tar, not of the blob in the store.
    DigestCounter counter(chain.back().get());
    // Taken from the input descriptor's digest, which is known before any byte is read; the
    // counter's digest isn't ready until the stream ends.
    const std::string uuid = LayerUUID(desc.Digest.String());

    if (mode == "native") {
      HB_CHECK(CopyInto(target, counter));
      log::G(sctx).WithField("path", target).Debugf("Applied layer with compressed EROFS blob");
    } else if (mode == "tar-index") {
      if (auto r = erofsutils::GenerateTarIndexAndAppendTar(sctx, counter, target, uuid, mkfs_extra_opts_); !r) {
        return Fail(Wrap(r.error(), "failed to generate tar index"));
      }
      log::G(sctx).WithField("path", target).Debugf("Applied layer using tar index mode");
    } else {
      if (auto r = erofsutils::ConvertTarErofs(sctx, counter, target, uuid, mkfs_extra_opts_); !r) {
        return Fail(Wrap(r.error(), "failed to convert tar to erofs"));
      }
      log::G(sctx).WithField("path", target).Debugf("Applied layer using tar conversion mode");
    }
    // The digest and the count cover the whole stream even when mkfs.erofs
    // stopped reading early.
    if (auto c = ioutil::Copy(ioutil::Discard(), counter); c.err) return Fail(c.err);
    // A processor program that failed after its output ended.
    if (auto* rep = dynamic_cast<diff::ErrReporter*>(chain.back().get())) {
      if (Error e = rep->Err()) return Fail(e);
    }
    // Formatting works on the written target, after the stream was hashed, so it does not change
    // the returned digest or size.
    if (enable_dmverity_) {
      dmverity::DmverityOptions o;
      o.Salt = dmverity::kDefaultSalt;
      o.HashAlgorithm = "sha256";
      o.DataBlockSize = o.HashBlockSize = enable_tar_index_ ? 512 : 4096;
      o.HashType = 1;
      if (auto r = dmverity::FormatLayer(sctx, target, &o); !r) {
        return Fail(Wrap(r.error(), "failed to format dm-verity layer"));
      }
    }
    // Describes the decompressed stream that was read, not the file written to the target.
    oci::Descriptor result;
    result.MediaType = road.result_type;
    result.Digest = counter.Digest();
    result.Size = counter.Count();
    return result;
  }();
  span.SetStatus(out ? Error() : out.error());
  span.End();
  if (out) {
    log::G(ctx)
        .WithField("d", gofmt::FormatDuration(std::chrono::steady_clock::now() - start))
        .WithField("digest", desc.Digest.String())
        .WithField("size", desc.Size)
        .WithField("media", desc.MediaType)
        .WithField("mode", mode)
        .Debugf("diff applied");
  }
  return out;
}

Result<oci::Descriptor> ErofsDiff::Compare(const Context& ctx, const std::vector<mount::Mount>& lower,
                                           const std::vector<mount::Mount>& upper,
                                           const std::vector<diff::Opt>& opts) {
  auto layer = erofsutils::MountsToLayer(upper);
  if (!layer) return Fail(Wrap(layer.error(), "unsupported layer for erofsDiff Compare method"));
  diff::Config config;
  for (const auto& o : opts) HB_CHECK(o(config));
  // An epoch set by an option wins; the context's is only a fallback. When present, it caps the
  // modification times in the tar.
  if (!config.SourceDateEpoch) config.SourceDateEpoch = epoch::FromContext(ctx);
  if (config.MediaType.empty()) config.MediaType = images::kMediaTypeImageLayerGzip;
  compression::Compression kind = HB_TRY(diff::LayerCompression(config.MediaType));
  // The upper mounts are used only to find the layer directory; the changes are read directly from
  // its "fs" subdirectory.
  const std::string upper_root = *layer + "/fs";
  return diff::WriteDiffBlob(
      ctx, *store_, config, kind,
      [&](ioutil::Writer& w) { return WriteDiff(ctx, w, lower, upper_root, config.SourceDateEpoch); },
      "failed to create diff tar stream");
}

}  // namespace hullbay::erofsdiff
