// The local transfer service: the Transferrer that performs transfers inside
// the daemon, over the daemon's content store and image store.
//
//   auto t = local::NewTransferService(db->ContentStore(), metadata::NewImageStore(db), cfg);
//   HB_CHECK(t->Transfer(ctx, &src, &dst, {transfer::WithProgress(pf)}));
//
// The operation follows from the objects' interfaces, the source's first:
//
//   source          destination           operation
//   ImageFetcher    ImageStorer           pull
//   ImageGetter     ImagePusher           push
//   ImageGetter     ImageExporter         export
//   ImageGetter     ImageStorer           tag
//   ImageImporter   ImageExportStreamer   echo
//   ImageImporter   ImageStorer           import
//
// The source's row is final, and within it the first matching destination
// wins. No match: "unable to transfer from %s to %s: %w", not implemented.
// Pull, import, export and tag run under a temporary lease (24 hours,
// deleted when the operation returns) unless the request brings its own.
//
// Thread-safety: the service is immutable after construction; any number
// of transfers run at once, held back only by the daemon-wide semaphores
// and the duplication suppressor.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/images/handlers.h"
#include "core/images/images.h"
#include "core/leases/leases.h"
#include "core/transfer/transfer.h"
#include "core/unpack/unpacker.h"
#include "pkg/imageverifier/imageverifier.h"

namespace hullbay::local {

struct TransferConfig {
  std::shared_ptr<leases::Manager> Leases;  // null: no temporary leases
  int64_t MaxConcurrentDownloads = 0;
  int64_t ConcurrentLayerFetchBuffer = 0;
  int64_t MaxConcurrentUploadedLayers = 0;
  int64_t MaxConcurrentUnpacks = 0;
  std::shared_ptr<unpack::KeyedLocker> DuplicationSuppressor;
  std::vector<images::HandlerFunc> BaseHandlers;
  std::vector<unpack::Platform> UnpackPlatforms;
  std::map<std::string, std::shared_ptr<imageverifier::ImageVerifier>> Verifiers;
  std::string RegistryConfigPath;
  // Hosts whose foreign layers a pull may fetch.
  std::vector<std::string> ForeignLayerHosts;
};

// The service with the limits it was built with, for tests and callers
// that hand them on.
class Service : public transfer::Transferrer {
 public:
  virtual const TransferConfig& Config() const = 0;
  // Sizes of the daemon-wide semaphores; 0 where there is none.
  virtual int64_t DownloadLimit() const = 0;
  virtual int64_t UploadLimit() const = 0;
  virtual int64_t UnpackLimit() const = 0;
};

std::shared_ptr<Service> NewTransferService(std::shared_ptr<content::Store> cs, std::shared_ptr<images::Store> is,
                                            TransferConfig cfg);

// The display form of an object: its String, else the type URL of an API
// message, else its type name; "<nil>" for none.
std::string name(const transfer::Object* obj);

// The supported unpack platform for one configuration (a copy), or none:
// a named snapshotter takes the first platform with that key whose matcher
// accepts the configuration's platform; an empty one prefers "overlayfs",
// else the first platform that accepts it.
std::optional<unpack::Platform> getSupportedPlatform(const Context& ctx, const transfer::UnpackConfiguration& uc,
                                                     const std::vector<unpack::Platform>& supported);

}  // namespace hullbay::local
