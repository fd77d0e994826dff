/*
 * Turns announcements from a running transfer into progress events. The announcing methods only
 * queue updates, and HandleProgress, the one consumer, keeps the job table and makes the calls to
 * the progress function. Between updates it polls the status tracker at a fixed interval for byte
 * counts and finished blobs. Parent links bypass the queue and are shared under parentL_. When the
 * context ends, a last pass runs, the queue closes, and Wait is released.
 */
#include "core/transfer/local/progress.h"

#include <algorithm>

#include "core/remotes/fetch.h"
#include "log/log.h"

namespace hullbay::local {
namespace {

// Polling moves a job from waiting through transferring to complete, and from extracting to
// extracted. Only an extraction update starts extracting, from whatever state the job is in.
enum class jobState : uint8_t { waiting, transferring, complete, extracting, extracted };

// One blob's entry, keyed by digest. The progress field holds the last reported offset during a
// transfer and the latest announced value during extraction.
struct jobStatus {
  jobState state = jobState::waiting;
  std::string name;
  std::vector<std::string> parents;
  int64_t progress = 0;
  oci::Descriptor desc;
};

class contentActive final : public ActiveJobs {
 public:
  // Does not sort: the caller must pass the list ordered by Ref, or the binary search misses
  // entries.
  explicit contentActive(std::vector<content::Status> active) : active_(std::move(active)) {}
  std::optional<content::Status> Status(const std::string& ref) const override {
    auto it = std::lower_bound(active_.begin(), active_.end(), ref,
                               [](const content::Status& s, const std::string& r) { return s.Ref < r; });
    // The search stops at the first Ref not below the wanted one. With "a" and "c" listed, a
    // lookup of "b" lands on "c", so equality must be checked.
    if (it == active_.end() || it->Ref != ref) return std::nullopt;
    return *it;
  }

 private:
  std::vector<content::Status> active_;  // sorted by Ref
};

class contentStatusTracker final : public StatusTracker {
 public:
  explicit contentStatusTracker(std::shared_ptr<content::Store> cs) : cs_(std::move(cs)) {}
  Result<std::unique_ptr<ActiveJobs>> Active(const Context& ctx, std::span<const std::string>) override {
    // Lists all ingests, whatever names were asked for. A failure is logged and gives an empty
    // set, so the jobs fall through to Check instead of progress stopping.
    auto st = cs_->ListStatuses(ctx, {});
    std::vector<content::Status> active;
    if (!st) {
      log::G(ctx).WithError(st.error()).Error("failed to list statuses for progress");
    } else {
      active = std::move(*st);
    }
    std::sort(active.begin(), active.end(),
              [](const content::Status& a, const content::Status& b) { return a.Ref < b.Ref; });
    return std::unique_ptr<ActiveJobs>(std::make_unique<contentActive>(std::move(active)));
  }
  Result<bool> Check(const Context& ctx, const digest::Digest& dgst) override {
    auto info = cs_->Info(ctx, dgst);
    if (info) return true;
    // Not found is a normal answer for a blob still to come; other errors go to the caller, as
    // they say nothing about its presence.
    if (faultset::IsNotFound(info.error())) return false;
    return Fail(info.error());
  }

 private:
  std::shared_ptr<content::Store> cs_;
};

}  // namespace

std::shared_ptr<StatusTracker> NewContentStatusTracker(std::shared_ptr<content::Store> cs) {
  return std::make_shared<contentStatusTracker>(std::move(cs));
}

ProgressTracker::ProgressTracker(std::string root, std::string transfer_state)
    : root_(std::move(root)), transferState_(std::move(transfer_state)) {}

void ProgressTracker::announce(update u) {
  // Fails only once the task has ended and closed the queue: then the
  // announcement is dropped.
  (void)updates_.Push(std::move(u));
}

void ProgressTracker::Add(const oci::Descriptor& desc) { announce({.desc = desc}); }
void ProgressTracker::MarkExists(const oci::Descriptor& desc) { announce({.desc = desc, .exists = true}); }
void ProgressTracker::ExtractProgress(const oci::Descriptor& desc, int64_t progress) {
  announce({.desc = desc, .extraction = true, .progress = progress});
}

// Call this before announcing the children: a job copies its parents once, when it is created, and
// links added later do not reach it.
void ProgressTracker::AddChildren(const oci::Descriptor& desc, const std::vector<oci::Descriptor>& children) {
  if (children.empty()) return;
  std::lock_guard l(parentL_);
  for (const auto& c : children) parents_[c.Digest].push_back(desc);
}

// Runs until the context ends. The job table is local to this call, so it needs no lock.
void ProgressTracker::HandleProgress(const Context& ctx, const transfer::ProgressFunc& pf,
                                     std::shared_ptr<StatusTracker> st) {
  std::map<digest::Digest, jobStatus> jobs;
  auto report = [&](const jobStatus& j, std::string event, int64_t progress, int64_t total) {
    pf(transfer::Progress{.Event = std::move(event),
                          .Name = j.name,
                          .Parents = j.parents,
                          .Progress = progress,
                          .Total = total,
                          .Desc = j.desc});
  };
  auto newJob = [&](const oci::Descriptor& d, jobState state) -> jobStatus& {
    jobStatus j{.state = state, .name = remotes::MakeRefKey(ctx, d), .desc = d};
    {
      // The lock covers only the copy of the links, as AddChildren may run at the same time.
      std::lock_guard l(parentL_);
      if (auto it = parents_.find(d.Digest); it != parents_.end()) {
        for (const auto& p : it->second) j.parents.push_back(remotes::MakeRefKey(ctx, p));
      }
    }
    // A blob without known parents hangs directly below the transfer's root name.
    if (j.parents.empty()) j.parents.push_back(root_);
    // The returned reference stays valid while other jobs are added, since map nodes do not move.
    return jobs[d.Digest] = std::move(j);
  };
  auto pass = [&](const Context& pctx) {
    std::unique_ptr<ActiveJobs> active;
    if (auto a = st->Active(pctx, {}); a) {
      active = std::move(*a);
    } else {
      log::G(pctx).WithError(a.error()).Error("failed to get statuses for progress");
    }
    // If the active list could not be had, the pointer is null and the unfinished jobs are checked
    // against the store instead.
    for (auto& [dgst, j] : jobs) {
      switch (j.state) {
        case jobState::extracting:
          // With a size of 100, a value of 40 reports "extracting" on each pass; once it is 100,
          // one pass reports "extracted" and later passes stay silent.
          if (j.progress == j.desc.Size) {
            report(j, "extracted", j.desc.Size, j.desc.Size);
            j.state = jobState::extracted;
          } else {
            report(j, "extracting", j.progress, j.desc.Size);
          }
          break;
        case jobState::complete:
        case jobState::extracted:
          break;
        case jobState::waiting:
        case jobState::transferring: {
          std::optional<content::Status> s;
          if (active) s = active->Status(j.name);
          if (s) {
            // Only growth is reported: after an offset of 50, another 50 gives no event, and 80
            // does. An ingest still at offset 0 leaves the job waiting.
            if (j.progress < s->Offset) {
              report(j, transferState_, s->Offset, s->Total);
              j.progress = s->Offset;
              j.state = jobState::transferring;
            }
            // An ingest in progress settles this pass, so the store is not asked for the finished
            // blob.
            break;
          }
          // No active ingest means finished or not yet started. If the blob is absent, the job
          // keeps its state and is looked at again on the next pass.
          auto ok = st->Check(pctx, dgst);
          if (!ok) {
            log::G(pctx).WithError(ok.error()).Error("failed to get statuses for progress");
          } else if (*ok) {
            report(j, "complete", j.desc.Size, j.desc.Size);
            j.state = jobState::complete;
          }
          break;
        }
      }
    }
  };

  auto next = std::chrono::steady_clock::now() + kInterval;
  while (!ctx.Err()) {
    // The deadline wakes the loop for the next pass even when no update arrives.
    auto [wctx, cancel] = ctx.WithDeadline(next);
    auto u = updates_.Pop(wctx);
    cancel();
    if (u) {
      auto it = jobs.find(u->desc.Digest);
      // Extraction updates only overwrite the stored value, and the next pass reports it. Several
      // updates between two passes thus give one event.
      if (u->extraction) {
        if (it == jobs.end()) {
          newJob(u->desc, jobState::extracting).progress = u->progress;
        } else {
          it->second.state = jobState::extracting;
          it->second.progress = u->progress;
        }
        continue;
      }
      // Announcing a known digest again gives no second "waiting" event.
      if (it == jobs.end()) {
        auto& j = newJob(u->desc, jobState::waiting);
        report(j, "waiting", 0, u->desc.Size);
        it = jobs.find(u->desc.Digest);
      }
      // A blob that exists without an earlier Add reports "waiting" first, then this event.
      // Marking it complete keeps later passes from checking it.
      if (u->exists) {
        auto& j = it->second;
        pf(transfer::Progress{.Event = "already exists",
                              .Name = remotes::MakeRefKey(ctx, u->desc),
                              .Progress = u->desc.Size,
                              .Total = u->desc.Size,
                              .Desc = j.desc});
        j.state = jobState::complete;
        j.progress = j.desc.Size;
      }
      continue;
    }
    // Pop also fails when the context itself ends; the loop then goes straight to the last pass.
    if (ctx.Err()) break;
    auto now = std::chrono::steady_clock::now();
    // Missed intervals are skipped, not made up: with an interval of 100, next at 200 and now at
    // 450, one pass runs and next becomes 500.
    if (now >= next) {
      pass(ctx);
      while (next <= now) next += kInterval;
    }
  }
  // The last pass runs after the operation's context was cancelled: the
  // sources are asked without that cancellation, so that the blobs that
  // finished since the previous pass are still reported.
  pass(ctx.WithoutCancel());
  // Closed before done_ is set, so once Wait sees the end, later announcements are dropped and no
  // more events follow.
  updates_.Close();
  done_.Set(true);
}

// The result is ignored: returning means either that the last pass is over or that the limit ran
// out.
void ProgressTracker::Wait(std::chrono::nanoseconds limit) { (void)done_.WaitFor(limit); }

}  // namespace hullbay::local
