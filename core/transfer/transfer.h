// transfer: the vocabulary of image transfers.
//
// A transfer moves an image from a source object to a destination object (a
// registry reference, an image-store entry, an archive stream). The caller
// does not name the operation: a Transferrer looks at which of the object
// interfaces below the two objects implement (found with dynamic_cast) and
// runs the operation the pair allows (pull, push, export, tag, echo,
// import).
//
//   HB_CHECK(t->Transfer(ctx, src.get(), dst.get(), {transfer::WithProgress(pf)}));
//
// Objects travel between client and daemon as Any values: those that need
// streams implement the marshalling interfaces of core/streaming; the type
// registry (core/transfer/plugins) turns an Any back into an object.
//
// Thread-safety: the records are plain values; a progress function may be
// called from several threads at once and must tolerate that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/images/handlers.h"
#include "core/images/images.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/oci/descriptor.h"
#include "platforms/platforms.h"

namespace hullbay::remotes {
class Fetcher;
class Pusher;
}  // namespace hullbay::remotes
namespace hullbay::sync {
class WeightedSemaphore;
}  // namespace hullbay::sync

namespace hullbay::transfer {

// One progress event.
struct Progress {
  std::string Event;
  std::string Name;
  std::vector<std::string> Parents;
  int64_t Progress = 0;
  int64_t Total = 0;
  std::optional<oci::Descriptor> Desc;
};

using ProgressFunc = std::function<void(const transfer::Progress&)>;

// The options of one transfer call.
struct Config {
  ProgressFunc Progress;  // empty: no progress wanted
};
using Opt = std::function<void(Config&)>;
Opt WithProgress(ProgressFunc f);

// The base of every transfer object: Transfer finds an object's interfaces
// with dynamic_cast from it.
class Object {
 public:
  virtual ~Object() = default;
};

// Transfer takes its objects by plain pointer: they are the caller's and
// live at least as long as the call. Either may be null.
class Transferrer {
 public:
  virtual ~Transferrer() = default;
  virtual Result<void> Transfer(const Context& ctx, Object* src, Object* dst, const std::vector<Opt>& opts = {}) = 0;
};

// An API message that no registered object type understands, as it arrived
// (the daemon's transfer service hands such a value to its transferrers,
// which decline it).
class AnyObject : public Object {
 public:
  AnyObject(std::string type_url, std::string value) : type_url_(std::move(type_url)), value_(std::move(value)) {}
  const std::string& TypeURL() const { return type_url_; }
  const std::string& Value() const { return value_; }

 private:
  std::string type_url_;
  std::string value_;
};

// An object with a display string.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// ---- Resolver options, handed to a registry source ----

struct ImageResolverPerformanceSettings {
  int64_t MaxConcurrentDownloads = 0;
  int64_t ConcurrentLayerFetchBuffer = 0;
};

struct ImageResolverOptions {
  // Shared by all downloads of the daemon; null when unbounded.
  std::shared_ptr<sync::WeightedSemaphore> DownloadLimiter;
  ImageResolverPerformanceSettings Performances;
  // Hosts that foreign layers may be fetched from; empty: none.
  std::vector<std::string> ForeignLayerHosts;
};

using ImageResolverOption = std::function<void(ImageResolverOptions&)>;
ImageResolverOption WithDownloadLimiter(std::shared_ptr<sync::WeightedSemaphore> limiter);
ImageResolverOption WithMaxConcurrentDownloads(int64_t n);
ImageResolverOption WithConcurrentLayerFetchBuffer(int64_t n);
ImageResolverOption WithForeignLayerHosts(std::vector<std::string> hosts);

// One unpack target asked for by a destination; an empty snapshotter lets
// the service choose.
struct UnpackConfiguration {
  platforms::Platform Platform;
  std::string Snapshotter;
  bool operator==(const UnpackConfiguration&) const = default;
};

// ---- Object interfaces ----

// A reader that can be closed.
class ReadCloser : public ioutil::Reader {
 public:
  virtual Result<void> Close() = 0;
};
// A writer that can be closed.
class WriteCloser : public ioutil::Writer {
 public:
  virtual Result<void> Close() = 0;
};

class ImageResolver {
 public:
  virtual ~ImageResolver() = default;
  // The resolved name and root descriptor.
  virtual Result<std::pair<std::string, oci::Descriptor>> Resolve(const Context& ctx) = 0;
};

class ImageFetcher : public virtual ImageResolver {
 public:
  virtual Result<std::shared_ptr<remotes::Fetcher>> Fetcher(const Context& ctx, const std::string& name) = 0;
};

class ImagePusher {
 public:
  virtual ~ImagePusher() = default;
  virtual Result<std::shared_ptr<remotes::Pusher>> Pusher(const Context& ctx, const oci::Descriptor& desc) = 0;
};

// A registry source or destination that names a hosts directory of its
// own; the daemon accepts only one inside its configured registry hosts
// directory.
class HostDirSource {
 public:
  virtual ~HostDirSource() = default;
  virtual const std::string& HostDir() const = 0;
};

class ImageResolverOptionSetter : public virtual ImageResolver {
 public:
  virtual void SetResolverOptions(const std::vector<ImageResolverOption>& opts) = 0;
};

class ImageStorer {
 public:
  virtual ~ImageStorer() = default;
  virtual Result<std::vector<images::Image>> Store(const Context& ctx, const oci::Descriptor& desc,
                                                   images::Store& store) = 0;
};

class ImageGetter {
 public:
  virtual ~ImageGetter() = default;
  virtual Result<images::Image> Get(const Context& ctx, images::Store& store) = 0;
};

class ImageLookup {
 public:
  virtual ~ImageLookup() = default;
  virtual Result<std::vector<images::Image>> Lookup(const Context& ctx, images::Store& store) = 0;
};

class ImageFilterer {
 public:
  virtual ~ImageFilterer() = default;
  virtual images::HandlerFunc ImageFilter(images::HandlerFunc h, std::shared_ptr<content::Store> cs) = 0;
};

class ImageUnpacker {
 public:
  virtual ~ImageUnpacker() = default;
  virtual std::vector<UnpackConfiguration> UnpackPlatforms() const = 0;
};

class ImagePlatformsGetter {
 public:
  virtual ~ImagePlatformsGetter() = default;
  virtual std::vector<platforms::Platform> Platforms() const = 0;
};

class ImageExporter {
 public:
  virtual ~ImageExporter() = default;
  virtual Result<void> Export(const Context& ctx, content::Store& cs, const std::vector<images::Image>& imgs) = 0;
};

class ImageExportStreamer {
 public:
  virtual ~ImageExportStreamer() = default;
  // The raw sink and its media type; the object keeps owning the sink.
  virtual Result<std::pair<WriteCloser*, std::string>> ExportStream(const Context& ctx) = 0;
};

class ImageImporter {
 public:
  virtual ~ImageImporter() = default;
  virtual Result<oci::Descriptor> Import(const Context& ctx, content::Store& cs) = 0;
};

class ImageImportStreamer {
 public:
  virtual ~ImageImportStreamer() = default;
  // The raw source and its media type; the object keeps owning the source.
  virtual Result<std::pair<ioutil::Reader*, std::string>> ImportStream(const Context& ctx) = 0;
};

}  // namespace hullbay::transfer
