// remotes: what the rest of the daemon sees of a registry client.
//
// A Resolver turns an image reference into the descriptor of its top-level
// manifest or index, and hands out a Fetcher (and a Pusher) bound to one
// repository:
//
//   auto r = HB_TRY(resolver->Resolve(ctx, "reg:5000/app:v1"));
//   auto f = HB_TRY(resolver->Fetcher(ctx, r.Name));
//   auto stream = HB_TRY(f->Fetch(ctx, r.Desc));   // lazily opened, seekable
//
// Thread-safety: implementations may be used from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/content/helpers.h"
#include "faultset/error.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/sync/semaphore.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"

namespace hullbay::remotes {

// The largest manifest, index or config accepted from a registry, 4 x 1048
// x 1048 bytes: a resolve refuses a bigger root manifest, and a fetch
// refuses a bigger child before any byte of it is read. Content that is
// read whole is bounded by the same figure (content::kMaxReadBlobSize).
inline std::atomic<int64_t> MaxManifestSize{content::kMaxReadBlobSize};

// The outcome of a resolve: the reference exactly as the caller passed it,
// and the root descriptor (digest, media type and size only).
struct Resolved {
  std::string Name;
  oci::Descriptor Desc;
};

// A stream of one blob. Streams of registry fetchers can also seek
// (ioutil::Seeker, found with dynamic_cast), which resumes a download at an
// offset.
class ReadCloser : public ioutil::Reader {
 public:
  virtual Result<void> Close() = 0;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // A stream of exactly the descriptor's content; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> Fetch(const Context& ctx, const oci::Descriptor& desc) = 0;
};

class Pusher {
 public:
  virtual ~Pusher() = default;
  // A writer for the descriptor's content; already-exists when the registry
  // holds it.
  virtual Result<std::unique_ptr<content::Writer>> Push(const Context& ctx, const oci::Descriptor& desc) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<Resolved> Resolve(const Context& ctx, const std::string& ref) = 0;
  virtual Result<std::shared_ptr<remotes::Fetcher>> Fetcher(const Context& ctx, const std::string& ref) = 0;
  virtual Result<std::shared_ptr<remotes::Pusher>> Pusher(const Context& ctx, const std::string& ref) = 0;
};

// Download settings a transfer hands its resolver; bases made afterwards
// copy them.
struct DownloadOptions {
  // Shared by every download of the daemon: one unit per open body. Null
  // when unbounded.
  std::shared_ptr<sync::WeightedSemaphore> DownloadLimiter;
  // Ranged chunks in flight for one download, and the chunk size; a chunk
  // size below 512 (the default 0) never splits a download.
  int64_t MaxConcurrentDownloads = 0;
  int64_t ConcurrentLayerFetchBuffer = 0;
  // Hosts that foreign (non-distributable) layers may be fetched from by
  // their descriptor URLs, each "host" or "host:port": host names match in
  // any case, and an entry without a port stands for the URL scheme's
  // default port (80, 443). Empty: never.
  std::vector<std::string> ForeignLayerHosts;
};

class ResolverWithOptions : public Resolver {
 public:
  // Not synchronised: set before the resolver is used.
  virtual void SetOptions(const DownloadOptions& opts) = 0;
};

}  // namespace hullbay::remotes
