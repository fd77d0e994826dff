// The registry pusher, its push writer and the push status tracker.
// Internal to the registry client; callers get a pusher through
// Resolver::Pusher.
//
//   auto w = HB_TRY(pusher->Push(ctx, desc));     // already-exists: nothing to do
//   HB_CHECK(content::Copy(ctx, *w, reader, desc.Size, desc.Digest));
//
// Before uploading, the pusher asks the registry whether it holds the
// content (HEAD); blobs are uploaded with a POST and a PUT whose body is fed
// by the writer through a synchronous pipe, so nothing is buffered whole.
// When the HTTP layer must send the body again (a 401 retry, a redirect),
// the writer's next Write or Commit fails with content::ErrWriterReset() and
// the caller starts over.
//
// Thread-safety: a pusher may be used from any thread; a writer by one
// caller at a time (its upload runs on a thread of its own).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/content/content.h"
#include "core/remotes/docker/request.h"
#include "core/remotes/resolver.h"
#include "internal/kmutex/kmutex.h"

namespace hullbay::remotes::docker {

// The tracker's record of one push.
struct PushStatus {
  content::Status Status;
  bool Committed = false;
  Error ErrClosed;
  std::string MountedFrom;
  bool Exists = false;
};

class StatusTracker {
 public:
  virtual ~StatusTracker() = default;
  // Not-found kind when nothing was stored for ref.
  virtual Result<PushStatus> GetStatus(const std::string& ref) = 0;
  virtual void SetStatus(const std::string& ref, PushStatus status) = 0;
};

// A tracker that also serialises the start of pushes per reference.
class StatusTrackLocker : public StatusTracker {
 public:
  virtual void Lock(const std::string& ref) = 0;
  virtual void Unlock(const std::string& ref) = 0;
};

std::shared_ptr<StatusTracker> NewInMemoryTracker();

class DockerPusher : public remotes::Pusher, public content::Ingester {
 public:
  DockerPusher(DockerBase base, std::string object, std::shared_ptr<StatusTracker> tracker)
      : base_(std::move(base)), object_(std::move(object)), tracker_(std::move(tracker)) {}

  Result<std::unique_ptr<content::Writer>> Push(const Context& ctx, const oci::Descriptor& desc) override;
  // Fails as unavailable while another writer of the same ref is active.
  Result<std::unique_ptr<content::Writer>> Writer(const Context& ctx,
                                                  const std::vector<content::WriterOpt>& opts) override;

 private:
  Result<std::unique_ptr<content::Writer>> push(const Context& ctx, const oci::Descriptor& desc,
                                                const std::string& ref, bool unavailable_on_fail);
  DockerBase base_;
  std::string object_;
  std::shared_ptr<StatusTracker> tracker_;
};

// "manifests" and the tag the reference's object names, or the digest.
std::vector<std::string> getManifestPath(const std::string& object, const digest::Digest& dgst);

}  // namespace hullbay::remotes::docker
