// Transfer objects that carry an image archive as a byte stream between a
// client and the daemon.
//
//   ImageImportStream src(file, "");                    // client: any reader
//   ImageExportStream dst(out, "", {WithPlatform(p)});  // client: any writer
//   HB_CHECK(t->Transfer(ctx, &src, &dst));             // src+dst: echo
//
// On the client, MarshalAny opens a stream ("import-..." or "export-...")
// and starts the tasks that move the bytes (core/transfer/streaming); the
// import's reader and the export's writer are borrowed until those tasks
// end (the transfer proxy waits for them). The export's task closes the
// caller's writer when the stream ends; when that writer fails, the task
// also closes its receiving reader, so the daemon's export stops at once.
//
// On the daemon, UnmarshalAny looks the named stream up: the import becomes
// a receiving reader (closed once the import has read it), the export a
// byte-stream writer. Export ends its stream: closed after the archive's
// last byte, or with the error as a status when the export failed, so the
// client tells a whole archive from a cut one.
//
// RegisterTypes adds the type-registry rows of ImageImportStream and
// ImageExportStream.
//
// Thread-safety: an object serves one transfer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/streaming/streaming.h"
#include "core/transfer/streaming/streaming.h"
#include "core/transfer/transfer.h"

namespace hullbay::transferarchive {

class ImageImportStream final : public transfer::Object,
                                public transfer::Stringer,
                                public transfer::ImageImporter,
                                public transfer::ImageImportStreamer,
                                public streaming::StreamMarshaler,
                                public streaming::StreamUnmarshaler {
 public:
  ImageImportStream() = default;
  // `stream` is borrowed (see above).
  ImageImportStream(ioutil::Reader* stream, std::string media_type, bool force_compress = false)
      : stream_(stream), mediaType_(std::move(media_type)), forceCompress_(force_compress) {}
  ~ImageImportStream() override;

  std::string String() const override { return "Image Import Stream"; }
  Result<oci::Descriptor> Import(const Context& ctx, content::Store& cs) override;
  Result<std::pair<ioutil::Reader*, std::string>> ImportStream(const Context& ctx) override;
  Result<anykind::Any> MarshalAny(const Context& ctx, streaming::StreamCreator& sc) override;
  Result<void> UnmarshalAny(const Context& ctx, streaming::StreamGetter& sg, const anykind::Any& a) override;

 private:
  ioutil::Reader* stream_ = nullptr;
  std::string mediaType_;
  bool forceCompress_ = false;
  // The daemon side's receiving reader, which stream_ then points to.
  std::shared_ptr<transferstreaming::ByteStreamReader> received_;
};

class ImageExportStream;
using ExportOpt = std::function<void(ImageExportStream&)>;
ExportOpt WithPlatform(platforms::Platform p);
ExportOpt WithAllPlatforms();
ExportOpt WithSkipCompatibilityManifest();
ExportOpt WithSkipNonDistributableBlobs();
// See images::archive::WithFullRefNames and WithSkipOCILayout.
ExportOpt WithFullRefNames();
ExportOpt WithSkipOCILayout();

class ImageExportStream final : public transfer::Object,
                                public transfer::Stringer,
                                public transfer::ImageExporter,
                                public transfer::ImageExportStreamer,
                                public streaming::StreamMarshaler,
                                public streaming::StreamUnmarshaler {
 public:
  ImageExportStream() = default;
  // `stream` is borrowed (see above) and closed when the stream ends.
  ImageExportStream(transfer::WriteCloser* stream, std::string media_type, const std::vector<ExportOpt>& opts = {});
  // On the daemon: a stream that no export or echo ended is ended with an
  // error, so that the client does not take it for an empty archive.
  ~ImageExportStream() override;

  std::string String() const override { return "Image Export Stream"; }
  Result<void> Export(const Context& ctx, content::Store& cs, const std::vector<images::Image>& imgs) override;
  Result<std::pair<transfer::WriteCloser*, std::string>> ExportStream(const Context& ctx) override;
  Result<anykind::Any> MarshalAny(const Context& ctx, streaming::StreamCreator& sc) override;
  Result<void> UnmarshalAny(const Context& ctx, streaming::StreamGetter& sg, const anykind::Any& a) override;

  std::vector<platforms::Platform> platforms_;
  bool allPlatforms_ = false;
  bool skipCompatibilityManifest_ = false;
  bool skipNonDistributable_ = false;
  bool fullRefNames_ = false;
  bool skipOCILayout_ = false;

 private:
  transfer::WriteCloser* stream_ = nullptr;
  std::string mediaType_;
  // The daemon side's writer, which stream_ then points to.
  std::unique_ptr<transferstreaming::ByteStreamWriter> writer_;
};

// Adds the type-registry rows (once per process).
void RegisterTypes();

}  // namespace hullbay::transferarchive
