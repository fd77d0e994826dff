// ImageStore: the transfer object for image records in the daemon's image store.
//
// As a destination (pull, import) it names the images to create for the
// transferred root, which platforms and how much metadata to fetch, and
// which unpack targets to use; as a source (push, tag, export) it names the
// stored images to read. An import takes names from the archive's own
// annotations, filtered or completed by the extra references.
//
//   transferimage::ImageStore dst("docker.io/library/busybox:latest", {},
//                            {transferimage::WithUnpack(platforms::DefaultSpec(), "overlayfs")});
//
// The API message is hullbay.types.transfer.ImageStore; RegisterTypes adds
// the row of the type registry.
//
// Thread-safety: an object serves one transfer; it is not changed by the
// operations.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/streaming/streaming.h"
#include "core/transfer/transfer.h"

namespace hullbay::transferimage {

struct Reference {
  std::string Name;
  bool IsPrefix = false;
  bool AllowOverwrite = false;
  bool AddDigest = false;
  bool SkipNamedDigest = false;
};

class ImageStore;
using StoreOpt = std::function<void(ImageStore&)>;

StoreOpt WithPlatforms(std::vector<platforms::Platform> p);
StoreOpt WithAllMetadata();
StoreOpt WithManifestLimit(int64_t n);
StoreOpt WithNamedPrefix(std::string prefix, bool allow_overwrite);
StoreOpt WithNamedPrefixDigest(std::string prefix, bool skip_named);
StoreOpt WithExtraReference(Reference r);
StoreOpt WithUnpack(platforms::Platform p, std::string snapshotter);

class ImageStore final : public transfer::Object,
                    public transfer::Stringer,
                    public transfer::ImageStorer,
                    public transfer::ImageGetter,
                    public transfer::ImageLookup,
                    public transfer::ImageFilterer,
                    public transfer::ImageUnpacker,
                    public transfer::ImagePlatformsGetter,
                    public streaming::StreamMarshaler,
                    public streaming::StreamUnmarshaler {
 public:
  ImageStore() = default;
  ImageStore(std::string name, std::map<std::string, std::string> labels = {}, const std::vector<StoreOpt>& opts = {});

  std::string String() const override;
  Result<std::vector<images::Image>> Store(const Context& ctx, const oci::Descriptor& desc,
                                           images::Store& store) override;
  Result<images::Image> Get(const Context& ctx, images::Store& store) override;
  Result<std::vector<images::Image>> Lookup(const Context& ctx, images::Store& store) override;
  images::HandlerFunc ImageFilter(images::HandlerFunc h, std::shared_ptr<content::Store> cs) override;
  std::vector<transfer::UnpackConfiguration> UnpackPlatforms() const override { return unpacks_; }
  std::vector<platforms::Platform> Platforms() const override { return platforms_; }

  Result<anykind::Any> MarshalAny(const Context& ctx, streaming::StreamCreator& sc) override;
  Result<void> UnmarshalAny(const Context& ctx, streaming::StreamGetter& sg, const anykind::Any& a) override;

  // Fields, in the order of the API message.
  std::string imageName_;
  std::map<std::string, std::string> imageLabels_;
  std::vector<platforms::Platform> platforms_;
  bool allMetadata_ = false;
  std::function<std::vector<std::string>(const oci::Descriptor&)> labelMap_;
  int64_t manifestLimit_ = 0;
  std::vector<Reference> extraReferences_;
  std::vector<transfer::UnpackConfiguration> unpacks_;
};

// Adds the type-registry row of ImageStore (once per process).
void RegisterTypes();

}  // namespace hullbay::transferimage
