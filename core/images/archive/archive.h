// archive: image archives — images of the content store written as one tar
// stream, and tar streams read back into the content store.
//
// Export writes an OCI image layout ("oci-layout", "index.json" and
// "blobs/<algorithm>/<encoded>") and, beside it, a docker-style
// "manifest.json" so that loaders of docker image tars read the same
// archive. Entries come in byte order of their names, each blob once,
// headers carrying only name, type, mode and size (owners 0, owner names
// empty, times 0), so the same images always give the same bytes.
//
//   HB_CHECK(archive::Export(ctx, store, out,
//                            {archive::WithImages({img}), archive::WithPlatform(platforms::Default())}));
//
// ImportIndex reads an OCI image layout or a docker image tar, stores every
// file of it as a blob and answers the descriptor of an OCI image index
// listing the images found; for a docker tar it writes a docker manifest
// per image and the index itself. It creates no image records: callers name
// images from the index annotations ("io.hullbay.image.name"), with the
// reference helpers below.
//
//   oci::Descriptor idx = HB_TRY(archive::ImportIndex(ctx, store, in, {archive::WithImportCompression()}));
//
// Thread-safety: an export or an import runs on the caller's thread and
// keeps no state between calls; concurrent imports meet only in the content
// store (an ingest reference is held by one writer at a time).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/content.h"
#include "core/images/handlers.h"
#include "core/images/images.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/oci/descriptor.h"
#include "platforms/compare.h"

namespace hullbay::images::archive {

// The annotation that carries an image's full name on an index entry.
inline constexpr char kAnnotationImageName[] = "io.hullbay.image.name";
// The OCI annotation that names a manifest within a layout.
inline constexpr char kAnnotationRefName[] = "org.opencontainers.image.ref.name";
// The layout version written and read ("imageLayoutVersion").
inline constexpr char kImageLayoutVersion[] = "1.0.0";

// ---- Export ----

// Keeps a blob in the archive when it answers true.
using BlobFilter = std::function<bool(const oci::Descriptor&)>;

struct blobRecordOptions {
  BlobFilter blobFilter;  // absent: every blob is written
};

struct exportOptions {
  std::vector<oci::Descriptor> manifests;  // the targets, in order
  platforms::MatchComparerPtr platform;    // absent: no platform choice
  bool allPlatforms = false;
  bool skipDockerManifest = false;
  // "org.opencontainers.image.ref.name" holds the image's full name, not
  // its tag alone: what loaders that name images from the layout read.
  bool fullRefNames = false;
  // No "index.json" and "oci-layout": a docker image tar alone, which
  // loaders that prefer a layout when there is one then read as such.
  bool skipOCILayout = false;
  blobRecordOptions blobOptions;
};

using ExportOpt = std::function<Result<void>(const Context&, exportOptions&)>;

// Appends each image's target, annotated with its name (addNameAnnotation).
ExportOpt WithImages(std::vector<Image> imgs);
// Resolves index targets to the best manifest for the platform, through
// the indexes an index names; the manifest entry of "manifest.json" is made
// for that manifest.
ExportOpt WithPlatform(platforms::MatchComparerPtr p);
// With a platform: write the blobs of every manifest of an index, not only
// the matching ones.
ExportOpt WithAllPlatforms();
// No "manifest.json".
ExportOpt WithSkipDockerManifest();
// The index's reference-name annotations carry full names (see
// exportOptions::fullRefNames).
ExportOpt WithFullRefNames();
// Only "manifest.json" and the blobs; fails when that leaves no image
// (skipDockerManifest too, or nothing to list).
ExportOpt WithSkipOCILayout();
// Blobs the filter rejects are left out; their parents still list them.
ExportOpt WithBlobFilter(BlobFilter f);
// Leaves out non-distributable layers (images::IsNonDistributable).
ExportOpt WithSkipNonDistributableBlobs();

// Writes the archive to `writer`. On failure the writer may hold part of an
// archive, which the caller discards. A target whose blob is not in the store
// is left out with a warning. Failures (see the .cc for the cases):
// "only manifests may be exported: %w" (invalid argument), "no manifest
// found for platform: %w" (not found), "too many descriptors (limit %d)"
// (resource exhausted: the entries an index's nesting takes), "unable to
// create manifests file: %w", "failed to get reader: %w", "failed to copy
// to tar: %w", "unexpected digest %s copied", "unexpected copy size for
// %s", and the errors of the walk, the store and the tar writer as they are
// — also a failure to end the tar stream (the end blocks could not be
// written).
Result<void> Export(const Context& ctx, content::InfoReaderProvider& store, ioutil::Writer& writer,
                    const std::vector<ExportOpt>& opts);

// A copy of `annotations` with kAnnotationImageName set to `name` and
// "org.opencontainers.image.ref.name" set to ociReferenceName(name).
std::map<std::string, std::string> addNameAnnotation(const std::string& name,
                                                     std::map<std::string, std::string> annotations);

// ---- Import ----

struct importOpts {
  // Store a gzip copy of each uncompressed docker layer and refer to it.
  bool compress = false;
};

using ImportOpt = std::function<Result<void>(importOpts&)>;

ImportOpt WithImportCompression();

// The largest JSON file ("oci-layout", "manifest.json", and an OCI
// layout's "index.json") read, in bytes.
inline constexpr int64_t kMaxJSONFileSize = 20 << 20;
// The most links followed from one symbolic link of a docker tar to a file.
inline constexpr int kMaxLinkHops = 40;
// The most regular files and symbolic links one import takes, whatever they
// are: three for each blob a walk may visit, as many as a docker tar's layer
// directories hold (the layer, its "json" and its "VERSION").
inline constexpr int64_t kMaxArchiveEntries = 3 * images::kMaxDescriptors;

// Stores every regular file of the archive (blobs are streamed and hashed
// on the way; existing blobs are kept) and answers the index descriptor.
// Blobs stored before a failure stay in the store. Each import ingests under
// references of its own ("tar-" and a random part before the path), so
// concurrent imports of archives with the same paths never share an
// ingest. Stops reading at the archive's end marker.
//
// Two bounds stop an archive early, the rest of it unread:
// - the files that can be blobs of a walk: those under "blobs/" (an OCI
//   layout's), and the configs and layers that a docker "manifest.json"
//   names. One more than images::kMaxDescriptors fails before it is stored,
//   or, for files stored before the manifest list came, as soon as the list
//   is read ("archive holds more than 10000 blobs");
// - every regular file and link: one more than kMaxArchiveEntries fails
//   before it is stored, so a docker tar whose list comes last, or files of
//   no use, cannot grow the store and the import's tables without end.
Result<oci::Descriptor> ImportIndex(const Context& ctx, content::Store& store, ioutil::Reader& reader,
                                    const std::vector<ImportOpt>& opts = {});

// ---- Reference helpers ----

// The OCI reference name of an image name: its tag (or tag "@" digest) when
// pkg/reference splits one off; else the whole name.
std::string ociReferenceName(std::string_view name);

// The familiar form of a name ("busybox:latest" for
// "docker.io/library/busybox"), with "latest" added when it has neither tag
// nor digest. "failed to parse %q: %w" when it is no valid name.
Result<std::string> familiarizeReference(std::string_view name);

// The full normalised form of a docker-convention reference
// ("docker.io/library/busybox:latest" for "busybox"; the tag dropped when a
// digest is given). "normalize image ref %q: %w" when it is no valid one.
Result<std::string> normalizeReference(std::string_view ref);

// Maps a reference found in an archive to an image name, "" meaning none.
using RefTranslator = std::function<std::string(const std::string&)>;
// With an empty image name: always "". A bare tag r gives
// image ":" r; any other reference is kept when checkPrefix is false or it
// names the image (isImagePrefix), else "".
RefTranslator refTranslator(const std::string& image, bool checkPrefix);

// s begins with prefix, followed by nothing, "/", ":" or "@".
bool isImagePrefix(std::string_view s, std::string_view prefix);

}  // namespace hullbay::images::archive
