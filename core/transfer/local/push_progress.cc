/*
 * Wraps a pusher so that the progress tracker can poll how far each upload has come. Push records
 * the upload under its reference key and returns a writer that forwards to the real one while it
 * adds to the recorded offset; Commit then moves the blob from the active map to the set of
 * complete digests. The pusher, its writers and the views given to the tracker share that table
 * through shared_ptr, so a writer may outlive the pusher.
 */
#include "core/transfer/local/push_progress.h"

#include "core/content/helpers.h"
#include "core/remotes/fetch.h"

namespace hullbay::local {
namespace {

// An upload's writer that counts the bytes written into the status table.
class progressWriter final : public content::Writer {
 public:
  progressWriter(std::unique_ptr<content::Writer> w, std::string ref, oci::Descriptor desc,
                 std::shared_ptr<pushStatus> status, std::shared_ptr<ProgressTracker> progress)
      : w_(std::move(w)),
        ref_(std::move(ref)),
        desc_(std::move(desc)),
        status_(std::move(status)),
        progress_(std::move(progress)) {}

  ioutil::IoResult Write(std::span<const char> p) override {
    auto r = w_->Write(p);
    // Counts the bytes the inner writer reports as taken, and skips a write that returned an
    // error.
    if (!r.err) status_->update(ref_, static_cast<int64_t>(r.n));
    return r;
  }
  Result<void> Commit(const Context& ctx, int64_t size, const digest::Digest& expected,
                      const std::vector<content::Opt>& opts) override {
    auto r = w_->Commit(ctx, size, expected, opts);
    // Another upload may have finished the same blob first; the tracker is told, and the caller
    // still gets the error.
    if (!r && faultset::IsAlreadyExists(r.error())) progress_->MarkExists(desc_);
    status_->markComplete(ref_, desc_);
    return r;
  }
  Result<void> Close() override { return w_->Close(); }
  digest::Digest Digest() override { return w_->Digest(); }
  Result<content::Status> Status() override { return w_->Status(); }
  Result<void> Truncate(int64_t size) override { return w_->Truncate(size); }

 private:
  std::unique_ptr<content::Writer> w_;
  const std::string ref_;
  const oci::Descriptor desc_;
  std::shared_ptr<pushStatus> status_;
  std::shared_ptr<ProgressTracker> progress_;
};

// The table as the tracker's view of one pass.
class statusView final : public ActiveJobs {
 public:
  explicit statusView(std::shared_ptr<pushStatus> s) : s_(std::move(s)) {}
  // Reads the live table, not a copy, so two lookups in one pass can return different offsets.
  std::optional<content::Status> Status(const std::string& ref) const override { return s_->Status(ref); }

 private:
  std::shared_ptr<pushStatus> s_;
};

}  // namespace

void pushStatus::add(const std::string& ref, const oci::Descriptor& desc) {
  std::lock_guard l(l_);
  // Keeps the offset and start time of an upload pushed again under its key.
  if (statuses_.contains(ref) || complete_.contains(desc.Digest)) return;
  statuses_[ref] = content::Status{.Ref = ref, .Total = desc.Size, .StartedAt = Timestamp::Now()};
}

void pushStatus::update(const std::string& ref, int64_t n) {
  if (n <= 0) return;
  std::lock_guard l(l_);
  if (auto it = statuses_.find(ref); it != statuses_.end()) it->second.Offset += n;
}

void pushStatus::markComplete(const std::string& ref, const oci::Descriptor& desc) {
  std::lock_guard l(l_);
  // Both steps share one lock, so a blob is not seen as neither active nor complete in between.
  statuses_.erase(ref);
  complete_.insert(desc.Digest);
}

std::optional<content::Status> pushStatus::Status(const std::string& ref) const {
  std::lock_guard l(l_);
  if (auto it = statuses_.find(ref); it != statuses_.end()) return it->second;
  return std::nullopt;
}

bool pushStatus::Check(const digest::Digest& dgst) const {
  std::lock_guard l(l_);
  return complete_.contains(dgst);
}

progressPusher::progressPusher(std::shared_ptr<remotes::Pusher> pusher, std::shared_ptr<ProgressTracker> progress)
    : pusher_(std::move(pusher)), progress_(std::move(progress)) {}

Result<std::unique_ptr<content::Writer>> progressPusher::Push(const Context& ctx, const oci::Descriptor& desc) {
  std::string ref = remotes::MakeRefKey(ctx, desc);
  // Recorded before the writer is opened, so the upload shows with offset 0 while the remote is
  // contacted.
  status_->add(ref, desc);
  Result<std::unique_ptr<content::Writer>> w;
  // A pusher that is also an ingester is opened through OpenWriter, which receives the same
  // reference key that the table uses.
  if (auto* ingester = dynamic_cast<content::Ingester*>(pusher_.get())) {
    w = content::OpenWriter(ctx, *ingester, {content::WithRef(ref), content::WithDescriptor(desc)});
  } else {
    w = pusher_->Push(ctx, desc);
  }
  if (!w) {
    // The blob counts as complete, yet the error is still returned, since there is no writer to
    // hand out.
    if (faultset::IsAlreadyExists(w.error())) {
      progress_->MarkExists(desc);
      status_->markComplete(ref, desc);
    }
    return Fail(w.error());
  }
  return std::unique_ptr<content::Writer>(
      std::make_unique<progressWriter>(std::move(*w), std::move(ref), desc, status_, progress_));
}

images::HandlerFunc progressPusher::WrapHandler(images::HandlerFunc h) {
  // Captures the tracker instead of `this`, so the handler does not depend on the pusher's
  // lifetime.
  return [h = std::move(h), pt = progress_](const Context& ctx, const oci::Descriptor& desc) {
    pt->Add(desc);
    auto children = h(ctx, desc);
    // A failed handler has no children to announce; its error passes through unchanged.
    if (children) pt->AddChildren(desc, *children);
    return children;
  };
}

Result<std::unique_ptr<ActiveJobs>> progressPusher::Active(const Context&, std::span<const std::string>) {
  return std::unique_ptr<ActiveJobs>(std::make_unique<statusView>(status_));
}

Result<bool> progressPusher::Check(const Context&, const digest::Digest& dgst) { return status_->Check(dgst); }

}  // namespace hullbay::local
