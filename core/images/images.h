// images: the image record and the store that keeps it.
//
// An image record is a name, free labels and the descriptor of the image's
// root content (its target: an index or a manifest). The metadata store
// implements Store over the metadata database; the images and transfer
// services use it.
//
// Thread-safety: Image and DeleteOptions are plain values; Store
// implementations are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::content {
class Provider;
}
namespace hullbay::platforms {
class MatchComparer;
}

namespace hullbay::images {

struct Image {
  // Unique within the namespace.
  std::string Name;
  std::map<std::string, std::string> Labels;
  // Only the media type, digest, size and annotations are stored.
  oci::Descriptor Target;
  // Set by the store.
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  bool operator==(const Image&) const = default;

  // Resolution from Target (core/images/image.h): the config descriptor
  // for the platform, its diff IDs, and the bytes of the root, every index
  // on the way, the preferred manifest of each index, its config and its
  // layers. Size requires a platform.
  Result<oci::Descriptor> Config(const Context& ctx, content::Provider& provider,
                                 std::shared_ptr<const platforms::MatchComparer> platform) const;
  Result<std::vector<digest::Digest>> RootFS(const Context& ctx, content::Provider& provider,
                                             std::shared_ptr<const platforms::MatchComparer> platform) const;
  Result<int64_t> Size(const Context& ctx, content::Provider& provider,
                       std::shared_ptr<const platforms::MatchComparer> platform) const;
};

struct DeleteOptions {
  // Asks the caller to wait for a collection after the delete; stores do
  // not look at it.
  bool Synchronous = false;
  // Delete only when the stored target has this digest.
  std::optional<oci::Descriptor> Target;
};
using DeleteOpt = std::function<Result<void>(const Context&, DeleteOptions&)>;

// Every operation takes the namespace from the context.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<Image> Get(const Context& ctx, const std::string& name) = 0;
  // Filters are alternatives; none matches every record. Records come in
  // byte order of their names.
  virtual Result<std::vector<Image>> List(const Context& ctx, const std::vector<std::string>& filters = {}) = 0;
  virtual Result<Image> Create(const Context& ctx, Image image) = 0;
  virtual Result<Image> Update(const Context& ctx, Image image, const std::vector<std::string>& fieldpaths = {}) = 0;
  virtual Result<void> Delete(const Context& ctx, const std::string& name, const std::vector<DeleteOpt>& opts = {}) = 0;
};

}  // namespace hullbay::images
