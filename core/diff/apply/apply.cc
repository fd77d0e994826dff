/*
 * Unpacks one layer blob onto a set of mounts by pulling: the unpacker reads, and each read passes
 * down through a byte counter, a digester and the stream processors to the blob in the store.
 * Count and digest therefore describe the decoded stream, while progress is measured at the
 * bottom, on the stored bytes. Apply builds this pipe from the blob upwards, unpacks, drains what
 * is left and only then asks the processors for errors. Cleanup is left to destructors, so the
 * order in which its locals are declared is part of its logic.
 */
#include "core/diff/apply/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/content/helpers.h"
#include "core/diff/stream_processor.h"
#include "core/images/mediatypes.h"
#include "log/log.h"
#include "pkg/archive/apply.h"
#include "pkg/digest/digest.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/oom.h"

namespace hullbay::apply {
namespace {

// Counts what it delivers; a read with n > 0 counts whatever error comes
// with it.
class readCounter : public ioutil::Reader {
 public:
  // The source is borrowed, so it must outlive the counter; progressReader and teeDigest borrow
  // theirs in the same way.
  explicit readCounter(ioutil::Reader* r) : r_(r) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    auto res = r_->Read(buf);
    c_ += static_cast<int64_t>(res.n);
    return res;
  }
  int64_t Count() const { return c_; }

 private:
  ioutil::Reader* r_;
  int64_t c_ = 0;
};

// Reports the count before each read, and the total at Close.
class progressReader : public ioutil::Reader {
 public:
  progressReader(ioutil::Reader* r, std::function<void(int64_t)> p) : rc_(r), p_(std::move(p)) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    // The report lags one read behind: with reads of 100 and 50 bytes the callback gets 0, then
    // 100, and 150 at the read that finds the end.
    p_(rc_.Count());
    return rc_.Read(buf);
  }
  void Close() { p_(rc_.Count()); }

 private:
  readCounter rc_;
  std::function<void(int64_t)> p_;
};

// Feeds every byte read into the digester.
class teeDigest : public ioutil::Reader {
 public:
  explicit teeDigest(ioutil::Reader* r) : r_(r), d_(digest::kSHA256) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    auto res = r_->Read(buf);
    // Only the n bytes delivered are hashed, as the rest of buf holds nothing from this read. They
    // are hashed even when an error comes with them, which keeps the digest in step with
    // readCounter.
    if (res.n > 0) d_.Write(std::string_view(buf.data(), res.n));
    return res;
  }
  digest::Digest Digest() const { return d_.Digest(); }

 private:
  ioutil::Reader* r_;
  digest::Digester d_;
};

// syncfs flushes the whole file system that holds path, so the descriptor only has to point
// somewhere on it and read-only access is enough.
Result<void> doSyncFs(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(faultset::Wrapf(Error::Errno(errno), "failed to open {}", path));
  if (::syncfs(fd.Get()) != 0) return Fail(faultset::Wrapf(Error::Errno(errno), "failed to syncfs for {}", path));
  return Ok();
}

// Picks the directories out of overlay mount options: "upperdir=/u" and "lowerdir=/a:/b" give "/u"
// and {"/a", "/b"}, in the order written. Both prefixes are 9 characters long, hence the 9 below.
// Missing lower directories are no error, a missing upper one is.
Result<std::pair<std::string, std::vector<std::string>>> getOverlayPath(const std::vector<std::string>& options) {
  std::string upper;
  std::vector<std::string> lowers;
  for (const auto& o : options) {
    if (o.starts_with("upperdir=")) {
      upper = o.substr(9);
    } else if (o.starts_with("lowerdir=")) {
      // A later lowerdir option replaces an earlier one instead of adding to it, as a later
      // upperdir does.
      lowers.clear();
      std::string_view rest = std::string_view(o).substr(9);
      while (true) {
        auto p = rest.find(':');
        // Without a further colon p is npos and substr takes the whole rest, so the last or only
        // directory is stored before the loop ends.
        lowers.emplace_back(rest.substr(0, p));
        if (p == std::string_view::npos) break;
        rest = rest.substr(p + 1);
      }
    }
  }
  if (upper.empty()) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "upperdir not found"));
  return std::make_pair(std::move(upper), std::move(lowers));
}

Result<void> applyLayer(const Context& ctx, const std::vector<mount::Mount>& mounts, ioutil::Reader& r, bool sync) {
  if (mounts.size() == 1 && mounts[0].Type == "overlay" && !sys::RunningInUserNS()) {
    auto paths = getOverlayPath(mounts[0].Options);
    // An overlay without an upperdir has no directory to unpack into directly; the error is
    // dropped and the mount takes the general way below.
    if (paths) {
      const auto& [upper, lowers] = *paths;
      std::vector<archive::ApplyOpt> opts{archive::WithConvertWhiteout(archive::OverlayConvertWhiteout)};
      if (!lowers.empty()) opts.push_back(archive::WithParents(lowers));
      HB_CHECK(archive::Apply(ctx, upper, r, opts));
      if (sync) return doSyncFs(upper);
      return Ok();
    }
  }
  auto general = [&]() -> Result<void> {
    return mount::WithTempMount(ctx, mounts, [&](const std::string& root) -> Result<void> {
      HB_CHECK(archive::Apply(ctx, root, r));
      return Ok();
    });
  };
  if (sync && mounts.size() == 1 && mounts[0].Type == "bind") {
    // The sync goes to the bind's source path, not to the temporary root, which is known only
    // inside the callback. It runs only if the unpacking succeeded.
    HB_CHECK(general());
    return doSyncFs(mounts[0].Source);
  }
  return general();
}

class fsApplier final : public diff::Applier {
 public:
  fsApplier(std::shared_ptr<content::Provider> p, std::shared_ptr<mount::Manager> mm)
      : store_(std::move(p)), mm_(std::move(mm)) {}

  Result<oci::Descriptor> Apply(const Context& ctx, const oci::Descriptor& desc,
                                const std::vector<mount::Mount>& mounts,
                                const std::vector<diff::ApplyOpt>& opts) override {
    // With nothing to mount the layer would be unpacked into an empty
    // temporary directory of the daemon's own and stay there.
    if (mounts.empty()) {
      return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "no mounts to apply the layer to"));
    }
    const Timestamp start = Timestamp::Now();
    diff::ApplyConfig config;
    for (const auto& o : opts) {
      // Options see the descriptor as well as the config, and the first one that fails ends the
      // call before the store is touched.
      if (auto r = o(ctx, desc, config); !r) return Fail(faultset::Wrap(r.error(), "failed to apply config opt"));
    }
    auto ra = store_->ReaderAt(ctx, desc);
    if (!ra) return Fail(faultset::Wrap(ra.error(), "failed to get reader from content store"));
    // Deferred in reverse: the debug line, the blob reader (and the final
    // progress call), the last processor, the deactivation.
    std::unique_ptr<content::ReaderAt> blob_ra = std::move(*ra);
    std::unique_ptr<ioutil::Reader> blob = content::NewReader(*blob_ra);
    std::unique_ptr<progressReader> progress;
    // Processors read from head_src, which is the progress reader only when a callback was given;
    // otherwise the blob is read directly.
    ioutil::Reader* head_src = blob.get();
    if (config.Progress) {
      progress = std::make_unique<progressReader>(blob.get(), config.Progress);
      head_src = progress.get();
    }
    // Runs on every way out from here on, so a failed call also gets a last progress report. It
    // uses progress and blob_ra, and must stay declared after both.
    struct BlobCloser {
      content::ReaderAt* ra;
      progressReader* p;
      ~BlobCloser() {
        if (p) p->Close();
        (void)ra->Close();
      }
    } blob_closer{blob_ra.get(), progress.get()};

    // Declared after blob_closer so that it is destroyed first: the processors are gone before the
    // blob they read from is closed.
    Chain chain;
    chain.items.push_back(diff::NewProcessorChain(desc.MediaType, head_src));
    // The first item only stands for the blob, so the size test forces at least one lookup even
    // when the blob is already a plain tar. With kMaxProcessors at 16, the list may grow to 17
    // items; if the 17th is still no tar, the next round fails.
    while (chain.items.back()->MediaType() != images::kMediaTypeImageLayer || chain.items.size() == 1) {
      if (static_cast<int>(chain.items.size()) > kMaxProcessors) {
        return Fail(faultset::Wrapf(faultset::Errorf("too many stream processors"),
                                    "failed to get stream processor for {}", desc.MediaType));
      }
      auto next = diff::GetProcessor(ctx, *chain.items.back(), config.ProcessorPayloads);
      if (!next) return Fail(faultset::Wrapf(next.error(), "failed to get stream processor for {}", desc.MediaType));
      chain.items.push_back(std::move(*next));
    }

    // Both wrappers sit above the last processor, and everything below reads through rc. A read
    // that went round it would be missing from the digest and the size.
    teeDigest digester(chain.items.back().get());
    readCounter rc(&digester);

    std::vector<mount::Mount> targets = mounts;
    std::string activation;
    if (mm_ && mounts.size() > 1) {
      // The start time and a random part keep the names of simultaneous calls apart.
      std::string name = fmt::format("fs-diffapply-{}-{}", start.Nanos(), diff::RandomPart());
      auto info = mm_->Activate(ctx, name, mounts);
      if (info) {
        // After activation the layer goes to the mounts the manager hands back. A manager that
        // answers "not implemented" leaves the original mounts in use, and any other error ends
        // the call.
        targets = info->System;
        activation = name;
      } else if (!faultset::IsNotImplemented(info.error())) {
        return Fail(faultset::Wrap(info.error(), "failed to activate mounts"));
      }
    }
    // An empty name means nothing was activated. That test also covers a null manager, because the
    // name is only set when there is one.
    struct Deactivate {
      mount::Manager* mm;
      const Context& ctx;
      const std::string& name;
      ~Deactivate() {
        if (!name.empty()) (void)mm->Deactivate(ctx, name);
      }
    } deactivate{mm_.get(), ctx, activation};

    HB_CHECK(applyLayer(ctx, targets, rc, config.SyncFs));

    // Whatever follows the tar end belongs to the stream: digest and count
    // cover it.
    std::vector<char> buf(32 * 1024);
    // The digest is complete only at the end of the stream, so this runs even if the unpacker
    // stopped early. The data itself is dropped; reading it through rc is what counts.
    while (true) {
      auto res = rc.Read(buf);
      if (res.err) {
        if (faultset::Is(res.err, ioutil::ErrEOF())) break;
        return Fail(res.err);
      }
    }
    // A program's failure is known once its exit was collected; the end of
    // its output comes first, so wait for the exit before asking.
    for (auto& p : chain.items) {
      if (auto* bp = dynamic_cast<diff::BinaryProcessor*>(p.get())) {
        if (auto r = bp->Wait(ctx); !r) return Fail(r.error());
      } else if (auto* er = dynamic_cast<diff::ErrReporter*>(p.get())) {
        if (Error e = er->Err()) return Fail(e);
      }
    }

    // The result describes the decoded stream, whereas the debug line below logs the digest, size
    // and media type of the blob that came in.
    oci::Descriptor out;
    out.MediaType = images::kMediaTypeImageLayer;
    out.Digest = digester.Digest();
    out.Size = rc.Count();
    log::G(ctx)
        .WithField("d", gofmt::FormatDuration(Timestamp::Now().Sub(start)))
        .WithField("digest", desc.Digest.String())
        .WithField("size", desc.Size)
        .WithField("media", desc.MediaType)
        .Debug("diff applied");
    return out;
  }

 private:
  // The processors of one Apply, each reading the one before; the last is
  // closed, and they go newest first.
  struct Chain {
    std::vector<std::unique_ptr<diff::StreamProcessor>> items;
    ~Chain() {
      // With one item no processor was added, and there is nothing to close. The loop after it is
      // needed because a vector's own destructor does not promise to destroy the newest element
      // first.
      if (items.size() > 1) (void)items.back()->Close();
      while (!items.empty()) items.pop_back();
    }
  };

  const std::shared_ptr<content::Provider> store_;
  const std::shared_ptr<mount::Manager> mm_;
};

}  // namespace

std::shared_ptr<diff::Applier> NewFileSystemApplier(std::shared_ptr<content::Provider> provider,
                                                    std::shared_ptr<mount::Manager> mm) {
  return std::make_shared<fsApplier>(std::move(provider), std::move(mm));
}

}  // namespace hullbay::apply
