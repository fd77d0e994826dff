// Apply: unpacks one image layer (an uncompressed tar stream) onto a
// directory tree, so that the tree afterwards shows the layer stacked on
// what was there before.
//
//   Result<int64_t> size = archive::Apply(ctx, root, tar_stream);
//   // into an overlay upper directory:
//   archive::Apply(ctx, upper, tar_stream,
//                  {archive::WithConvertWhiteout(archive::OverlayConvertWhiteout),
//                   archive::WithParents(lowerdirs)});
//
// Layer conventions (also written by WriteDiff):
//   - a base name ".wh.<name>" deletes <name> in its directory, with
//     everything below it; the entry itself is never written;
//   - ".wh..wh..opq" makes its directory opaque: what this layer has not
//     written to it so far is removed;
//   - extended attributes travel as PAX records "SCHILY.xattr.<name>";
//     "trusted.*" attributes are never applied;
//   - overlay form: a deletion is a character device 0:0, an opaque
//     directory carries "trusted.overlay.opaque" = "y".
//
// Every name is cleaned and its directory part resolved through symbolic
// links strictly inside the root (fsweave::fs::RootPath); the last element
// is never followed (whatever is there is replaced). The returned size is
// the sum of the header size fields of every entry read, whether written,
// filtered or a whiteout. Nothing is rolled back on failure.
//
// Thread-safety: Apply runs on the caller's thread and takes no locks; two
// applies into one directory at once are the callers' concern.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/archive/tar/tar.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::archive {

// The base-name prefix of a whiteout entry, and the name of the entry that
// makes its directory opaque.
inline constexpr std::string_view kWhiteoutPrefix = ".wh.";
inline constexpr std::string_view kWhiteoutOpaqueDir = ".wh..wh..opq";

// Decides per entry (name already cleaned): true to apply it.
using Filter = std::function<Result<bool>(tar::Header& hdr)>;
// Handles whiteouts and opaque markers for an entry and its target path
// inside the root: true when the entry is still to be written.
using ConvertWhiteout = std::function<Result<bool>(const tar::Header& hdr, const std::string& path)>;

struct ApplyOptions;
using ApplyFunc =
    std::function<Result<int64_t>(const Context&, const std::string&, ioutil::Reader&, const ApplyOptions&)>;

struct ApplyOptions {
  archive::Filter Filter;                    // default: every entry
  archive::ConvertWhiteout ConvertWhiteout;  // default: the plain-tree conversion
  // Directories, nearest first, in which a missing parent directory of an
  // entry is looked up to copy its owner, mode, times and attributes.
  std::vector<std::string> Parents;
  bool NoSameOwner = false;  // no option sets it
  ApplyFunc applyFunc;       // default: the one applier
};

using ApplyOpt = std::function<Result<void>(ApplyOptions&)>;
ApplyOpt WithFilter(Filter f);
ApplyOpt WithConvertWhiteout(ConvertWhiteout c);
ApplyOpt WithParents(std::vector<std::string> parents);

// "invalid archive": whiteout-name, device-number and name errors wrap it
// (the same value as tar::ErrInvalidArchive(), which the reader uses).
const Error& ErrInvalidArchive();

// Applies the tar stream `r` onto `root` (cleaned first). Returns the size
// total on success. Failures: "failed to apply option: %w", the tar reader's
// errors, the context's error (checked before each entry and each 32 KiB
// chunk of data), and the per-entry errors listed in the .cc.
Result<int64_t> Apply(const Context& ctx, const std::string& root, ioutil::Reader& r,
                      const std::vector<ApplyOpt>& opts = {});

// The whiteout conversion for an overlay upper directory.
Result<bool> OverlayConvertWhiteout(const tar::Header& hdr, const std::string& path);

// Copies r into w through a pooled 32 KiB buffer, checking the context
// before each chunk. Returns the bytes written; a short write is
// ioutil::ErrShortWrite(). The end of r is success.
Result<int64_t> CopyBuffered(const Context& ctx, ioutil::Writer& w, ioutil::Reader& r);

}  // namespace hullbay::archive
