// Per-blob progress of a pull or push.
//
// Worker threads only announce what they start (Add), what they found
// present already (MarkExists), which blobs are children of which
// (AddChildren) and how far a layer's extraction has come
// (ExtractProgress). One task (HandleProgress) owns the per-blob state,
// polls a status source every 300 ms for byte counts and reports each
// change through the transfer's progress function:
//
//   auto pt = std::make_shared<ProgressTracker>(name, "downloading");
//   std::thread([=] { pt->HandleProgress(cctx, cfg.Progress, NewContentStatusTracker(cs)); }).detach();
//   ... pt->Add(desc) from the handlers ...
//   cancel();      // ends the task after one last pass
//   pt->Wait();    // at most 10 s
//
// Job events: "waiting" (first announcement), "already exists",
// "downloading"/"uploading" (the offset grew), "complete" (no longer active
// and present), "extracting" (every pass while a layer is applied) and
// "extracted". Each carries the blob's ingest reference key as its name,
// the reference keys of its known parents (the image name when none was
// known) and the blob's descriptor.
//
// Thread-safety: the announcements may be called from any thread; they
// block while the task is behind (one pending announcement), and return at
// once once the task has ended. HandleProgress runs once per tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/transfer/transfer.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/queue.h"

namespace hullbay::local {

// The ingests that are active at one moment.
class ActiveJobs {
 public:
  virtual ~ActiveJobs() = default;
  // The status of the ingest under `ref`, if it is active.
  virtual std::optional<content::Status> Status(const std::string& ref) const = 0;
};

// Where a tracker reads byte counts and completion: the content store's
// ingests for a pull, the push's own upload table for a push.
class StatusTracker {
 public:
  virtual ~StatusTracker() = default;
  virtual Result<std::unique_ptr<ActiveJobs>> Active(const Context& ctx, std::span<const std::string> filters) = 0;
  // Whether the blob is present (complete).
  virtual Result<bool> Check(const Context& ctx, const digest::Digest& dgst) = 0;
};

// The content store as a status source: its ingests sorted by reference,
// looked up by binary search. Active never fails (a listing error is
// logged and reads as no ingests).
std::shared_ptr<StatusTracker> NewContentStatusTracker(std::shared_ptr<content::Store> cs);

class ProgressTracker {
 public:
  // `root` names the image and parents blobs without a known parent;
  // `transfer_state` is the byte-progress event ("downloading",
  // "uploading").
  ProgressTracker(std::string root, std::string transfer_state);

  void Add(const oci::Descriptor& desc);
  void MarkExists(const oci::Descriptor& desc);
  void ExtractProgress(const oci::Descriptor& desc, int64_t progress);
  void AddChildren(const oci::Descriptor& desc, const std::vector<oci::Descriptor>& children);

  // The tracking task: until ctx ends, then one last pass.
  void HandleProgress(const Context& ctx, const transfer::ProgressFunc& pf, std::shared_ptr<StatusTracker> st);
  // Until the task has ended, or `limit` has passed.
  void Wait(std::chrono::nanoseconds limit = std::chrono::seconds(10));

  // Poll interval of the task.
  static constexpr std::chrono::milliseconds kInterval{300};

 private:
  struct update {
    oci::Descriptor desc;
    bool exists = false;
    bool extraction = false;
    int64_t progress = 0;
  };
  void announce(update u);

  const std::string root_;
  const std::string transferState_;
  // Announcements to the task; closed when the task has ended, which drops
  // later announcements.
  sync::Queue<update> updates_{1};
  sync::OneShot<bool> done_;
  std::mutex parentL_;
  std::map<digest::Digest, std::vector<oci::Descriptor>> parents_;  // guarded by parentL_
};

}  // namespace hullbay::local
