/*
 * Moves blobs between readers and content stores. WriteBlob gets its writer from OpenWriter, which
 * waits while another writer holds the ref, and passes it to Copy, which resumes at the writer's
 * offset, streams the rest, checks the length and commits. A reset reported by the write or the
 * commit sends Copy round again from the offset the writer then has. A blob that is already
 * present counts as success on this path.
 */
#include "core/content/helpers.h"

#include <chrono>
#include <limits>
#include <utility>

#include "internal/randutil/randutil.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sync/idle.h"

namespace hullbay::content {

namespace {

using faultset::Kind;
using faultset::Wrap;
using faultset::Wrapf;

ioutil::BufferPool& CopyPool() {
  // Never destroyed: a copy still running on a detached thread at exit may
  // hand its buffer back. What a burst of copies left idle goes when the
  // burst has ended.
  static auto* pool = new ioutil::BufferPool(kCopyBufferSize);
  static auto* release = new sync::IdleRelease([] { pool->ReleaseIdle(); });
  (void)release;
  return *pool;
}

Error InvalidSize(int64_t size) {
  return Wrapf(faultset::ErrInvalidArgument(), "invalid content size {}", size);
}

// Positions r at `offset` (see Copy). The result is r itself or a view
// kept in *holder.
Result<ioutil::Reader*> SeekReader(ioutil::Reader& r, int64_t offset, int64_t size,
                                   std::unique_ptr<ioutil::Reader>* holder) {
  if (auto* seeker = dynamic_cast<ioutil::Seeker*>(&r)) {
    ioutil::SeekResult sr = seeker->Seek(offset, ioutil::Whence::kStart);
    // The position is checked before the error, so a seek that lands elsewhere without reporting
    // one still fails.
    if (sr.pos != offset) {
      Error err = sr.err ? sr.err : Error::New("unexpected seek location without seek error");
      return Fail(Wrapf(err, "failed to seek to offset {}", offset));
    }
    if (sr.err) return Fail(sr.err);
    return &r;
  }
  // Size 0, which Copy passes for an unknown size, is never above the offset, so such a source
  // goes on to the discard below.
  if (auto* ra = dynamic_cast<ioutil::ReaderAt*>(&r); ra != nullptr && size > offset) {
    *holder = std::make_unique<ioutil::SectionReader>(ra, offset, size);
    return holder->get();
  }
  // Reads and drops bytes counted from where r stands now. With offset 100 and only 60 bytes left,
  // cr.n is 60 and the resume fails.
  ioutil::LimitedReader lr(&r, offset);
  ioutil::CopyResult cr = CopyWithBuffer(ioutil::Discard(), lr);
  if (cr.err) return Fail(Wrap(cr.err, "failed to discard to offset"));
  if (cr.n != offset) return Fail(Error::New("unable to discard to offset"));
  return &r;
}

}  // namespace

ioutil::CopyResult CopyWithBuffer(ioutil::Writer& dst, ioutil::Reader& src) {
  // A source that can write itself out, or else a sink that can read for itself, takes over the
  // transfer and no pool buffer is borrowed.
  if (auto* wt = dynamic_cast<ioutil::WriterTo*>(&src)) return wt->WriteTo(dst);
  if (auto* rf = dynamic_cast<ioutil::ReaderFrom*>(&dst)) return rf->ReadFrom(src);
  ioutil::BufferPool::Buffer buf = CopyPool().Get();
  return ioutil::CopyFullBuffers(dst, src, buf.span());
}

Result<std::string> ReadBlob(const Context& ctx, Provider& provider, const oci::Descriptor& desc, int64_t limit) {
  if (desc.Size > limit) {
    return Fail(Wrapf(faultset::ErrInvalidArgument(), "rejecting {} byte blob {}: larger than {} bytes", desc.Size,
                      desc.Digest.String(), limit));
  }
  // Inline data is used only when both its length and its digest match; on a mismatch the blob is
  // fetched from the provider. The digest is validated first because its algorithm is needed for
  // hashing.
  if (static_cast<int64_t>(desc.Data.size()) == desc.Size) {
    if (auto v = desc.Digest.Validate(); !v) return Fail(Wrap(v.error(), "invalid descriptor digest"));
    if (desc.Digest.Algorithm().FromBytes(desc.Data) == desc.Digest) return desc.Data;
  }
  // A negative size passes the limit check above, and the cast to size_t below would turn it into
  // a huge allocation.
  if (desc.Size < 0) return Fail(InvalidSize(desc.Size));
  std::unique_ptr<ReaderAt> ra = HB_TRY(provider.ReaderAt(ctx, desc));
  std::string out(static_cast<size_t>(desc.Size), '\0');
  ioutil::IoResult rr = ra->ReadAt(std::span<char>(out.data(), out.size()), 0);
  (void)ra->Close();
  // End of file may come together with a full buffer, so it fails only when bytes are lacking: 10
  // of 10 passes, 7 of 10 does not.
  if (rr.err) {
    if (!faultset::Is(rr.err, ioutil::ErrEOF())) return Fail(rr.err);
    if (static_cast<int64_t>(rr.n) != desc.Size) return Fail(ioutil::ErrUnexpectedEOF());
  }
  return out;
}

Result<void> WriteBlob(const Context& ctx, Ingester& cs, const std::string& ref, ioutil::Reader& r,
                       const oci::Descriptor& desc, const std::vector<Opt>& opts) {
  if (desc.Size < 0) return Fail(InvalidSize(desc.Size));
  auto cw = OpenWriter(ctx, cs, {WithRef(ref), WithDescriptor(desc)});
  if (!cw) {
    if (faultset::IsAlreadyExists(cw.error())) return Ok();
    return Fail(Wrap(cw.error(), "failed to open writer"));
  }
  // The outcome is held until the writer is closed, so that a failed copy releases the ref too.
  Result<void> res = Copy(ctx, **cw, r, desc.Size, desc.Digest, opts);
  (void)(*cw)->Close();
  return res;
}

Result<std::unique_ptr<Writer>> OpenWriter(const Context& ctx, Ingester& cs, const std::vector<WriterOpt>& opts) {
  int64_t bound = 16;
  for (;;) {
    auto cw = cs.Writer(ctx, opts);
    if (cw) return cw;
    if (!faultset::IsUnavailable(cw.error())) return cw;
    // Another writer holds the ref: back off a random time below a growing
    // bound so that waiters do not retry in lockstep.
    auto wait = std::chrono::milliseconds(randutil::Int63n(bound));
    // A caller that gives up gets the last unavailable error, not the context's own. The bound
    // starts at 16 ms and doubles up to 2048 ms, where it stays.
    if (ctx.WaitFor(wait)) return cw;
    if (bound < 2048) bound *= 2;
  }
}

Result<void> Copy(const Context& ctx, Writer& cw, ioutil::Reader& r, int64_t size, const digest::Digest& expected,
                  const std::vector<Opt>& opts) {
  if (size < -1) return Fail(InvalidSize(size));
  // From here on 0 means unknown: the length checks are skipped, and Commit is given 0, which
  // skips its size check as well.
  if (size == -1) size = 0;
  Error last_reset;
  for (int attempt = 0;; ++attempt) {
    // A writer that keeps resetting must not keep us here for ever: stop
    // when the caller gives up, and after a bounded number of resets.
    if (Error err = ctx.Err()) return Fail(err);
    if (attempt > 0) {
      if (attempt >= kMaxCopyResets) return Fail(Wrap(last_reset, "failed to copy"));
      log::G(ctx).WithField("digest", expected.String()).Debug("retrying copy due to reset");
    }
    // Asked anew on each attempt, since a reset may have moved the offset.
    auto ws = cw.Status();
    if (!ws) return Fail(Wrap(ws.error(), "failed to get status"));

    ioutil::Reader* src = &r;
    std::unique_ptr<ioutil::Reader> seeked;
    // A first attempt at offset 0 takes the reader where it stands. After a reset even offset 0
    // needs positioning, because the earlier attempt may have consumed input.
    if (ws->Offset > 0 || attempt > 0) {
      auto sr = SeekReader(r, ws->Offset, size, &seeked);
      if (!sr) return Fail(Wrapf(sr.error(), "unable to resume write to {}", ws->Ref));
      src = *sr;
    }
    std::unique_ptr<ioutil::LimitedReader> limited;
    if (size != 0) {
      if (ws->Offset > size) {
        return Fail(Wrapf(faultset::ErrFailedPrecondition(), "writer offset {} exceeds expected size {}", ws->Offset,
                          size));
      }
      // One byte more than needed, so that an overlong source shows.
      int64_t rest = size - ws->Offset;
      // With size 100 and offset 40 the limit is 61: 60 bytes copied is right, 61 betrays an
      // overlong source. At the largest int64_t, rest + 1 would overflow, so no limit is set.
      if (rest < std::numeric_limits<int64_t>::max()) {
        limited = std::make_unique<ioutil::LimitedReader>(src, rest + 1);
        src = limited.get();
      }
    }

    ioutil::CopyResult cr = CopyWithBuffer(cw, *src);
    if (cr.err) {
      if (faultset::Is(cr.err, ErrWriterReset())) {
        last_reset = cr.err;
        continue;
      }
      return Fail(Wrap(cr.err, "failed to copy"));
    }
    if (size != 0) {
      int64_t want = size - ws->Offset;
      // cr.n counts this attempt's bytes only, so it is compared with the rest and not with the
      // whole size.
      if (cr.n < want) {
        return Fail(Wrapf(ioutil::ErrUnexpectedEOF(), "short read: expected {} bytes but got {}", want, cr.n));
      }
      if (cr.n > want) {
        return Fail(Wrapf(faultset::ErrFailedPrecondition(), "read exceeds expected size {}", want));
      }
    }

    auto cm = cw.Commit(ctx, size, expected, opts);
    if (cm) return Ok();
    if (faultset::Is(cm.error(), ErrWriterReset())) {
      last_reset = cm.error();
      continue;
    }
    // The store already has the blob, for instance from a writer on another ref, so the caller's
    // goal is met.
    if (faultset::IsAlreadyExists(cm.error())) return Ok();
    return Fail(Wrapf(cm.error(), "failed commit on ref {}", gofmt::Quote(ws->Ref)));
  }
}

// The writer's offset is also the position read from in ra, and n counts the bytes still to copy:
// offset 40 and n 60 copy bytes 40 to 99. Committing is left to the caller.
Result<void> CopyReaderAt(Writer& cw, ReaderAt& ra, int64_t n) {
  auto ws = HB_TRY(cw.Status());
  ioutil::SectionReader sec(&ra, ws.Offset, n);
  ioutil::CopyResult cr = CopyWithBuffer(cw, sec);
  if (cr.err) return Fail(Wrap(cr.err, "failed to copy"));
  if (cr.n < n) return Fail(Wrap(ioutil::ErrUnexpectedEOF(), "failed to read expected number of bytes"));
  return Ok();
}

// Either reader returned borrows ra, which must outlive it.
std::unique_ptr<ioutil::Reader> NewReader(ReaderAt& ra) {
  if (auto* sr = dynamic_cast<SequentialReader*>(&ra)) return sr->Reader();
  return std::make_unique<ioutil::SectionReader>(&ra, 0, ra.Size());
}

}  // namespace hullbay::content
