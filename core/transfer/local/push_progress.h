// The progress plumbing of a push: a pusher that records each upload in a
// status table of its own, which the progress tracker polls the way a pull
// polls the content store's ingests.
//
//   auto pp = std::make_shared<progressPusher>(pusher, tracker);
//   // hand pp to PushContent as the pusher, pp->WrapHandler as the wrapper,
//   // and pp to the tracker's HandleProgress as its status source
//
// A blob is in the table's active statuses from Push until its writer's
// Commit returns (or until Push finds it present already), then complete.
//
// Thread-safety: every method may be called from any thread; the table
// takes one mutex, held only for the map access.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/images/handlers.h"
#include "core/remotes/resolver.h"
#include "core/transfer/local/progress.h"

namespace hullbay::local {

class pushStatus final : public ActiveJobs {
 public:
  // Records an upload, unless the key is known or the blob is complete.
  void add(const std::string& ref, const oci::Descriptor& desc);
  // Adds a positive count to the upload's offset; unknown keys are ignored.
  void update(const std::string& ref, int64_t n);
  void markComplete(const std::string& ref, const oci::Descriptor& desc);
  std::optional<content::Status> Status(const std::string& ref) const override;
  bool Check(const digest::Digest& dgst) const;

 private:
  mutable std::mutex l_;
  std::map<std::string, content::Status> statuses_;  // guarded by l_
  std::set<digest::Digest> complete_;                // guarded by l_
};

class progressPusher final : public remotes::Pusher, public StatusTracker {
 public:
  progressPusher(std::shared_ptr<remotes::Pusher> pusher, std::shared_ptr<ProgressTracker> progress);

  Result<std::unique_ptr<content::Writer>> Push(const Context& ctx, const oci::Descriptor& desc) override;
  // Announces each descriptor before `h` handles it, and its children
  // after (also when `h` failed).
  images::HandlerFunc WrapHandler(images::HandlerFunc h);

  Result<std::unique_ptr<ActiveJobs>> Active(const Context& ctx, std::span<const std::string> filters) override;
  Result<bool> Check(const Context& ctx, const digest::Digest& dgst) override;

 private:
  std::shared_ptr<remotes::Pusher> pusher_;
  std::shared_ptr<ProgressTracker> progress_;
  std::shared_ptr<pushStatus> status_ = std::make_shared<pushStatus>();
};

}  // namespace hullbay::local
