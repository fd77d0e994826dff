// compression: turns a byte stream of unknown compression into a plain
// stream, and a plain stream into a gzip or zstd one.
//
//   auto rc = compression::DecompressStream(blob);      // detects the kind
//   if (!rc) return Fail(rc.error());
//   ioutil::Copy(dst, **rc);
//   (*rc)->Close();
//
//   auto wc = compression::CompressStream(dst, compression::kGzip);
//   ioutil::Copy(**wc, plain);
//   (*wc)->Close();                                    // dst stays open
//
// Detection looks at the leading bytes only (never at a media type), reads
// them through a pooled 32 KiB look-ahead buffer and never consumes them.
// Gzip is handed to an external decompressor when one is installed
// (`igzip`, else `unpigz`, run with "-d" "-c"; "HULLBAY_DISABLE_IGZIP" and
// "HULLBAY_DISABLE_PIGZ" switch them off), chosen once per process; without
// one it is decoded in process (multi-member, CRC checked). Zstd is always
// decoded in process (skippable frames allowed). The gzip writer compresses
// 128 KiB blocks in parallel, each primed with the 32 KiB before it, into
// one gzip member at level 6; zstd is written at its default level.
//
// Thread-safety: any number of streams may be used at once from different
// threads; each stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::compression {

enum Compression : int { kUncompressed = 0, kGzip = 1, kZstd = 2, kUnknown = 3 };

// "gz", "zst", "unknown"; "" for uncompressed.
std::string_view Extension(Compression c);

// The kind of a stream from its leading bytes (at most 10 are looked at).
Compression DetectCompression(std::span<const char> source);

// A reader of decompressed bytes. Close never closes the source.
class DecompressReadCloser : public ioutil::Reader {
 public:
  virtual Result<void> Close() = 0;
  virtual Compression GetCompression() const = 0;
};

// A writer that compresses into its destination; Close ends the compressed
// stream and never closes the destination.
class WriteCloser : public ioutil::Writer {
 public:
  virtual Result<void> Close() = 0;
};

// The caller owns the result and must close it (the destructor closes it
// too). Fails with the source's read errors (end of stream is not one), the
// in-process gzip header error, a zstd decoder creation error or the start
// error of the external decompressor. An external decompressor that fails
// after it started makes the reader fail, after the data it wrote, with
// "%s: %s" (its wait error, its collected standard error).
Result<std::unique_ptr<DecompressReadCloser>> DecompressStream(ioutil::Reader& source);

// Decoders for a stream whose encoding was declared instead of detected (an
// HTTP Content-Encoding), always in process: a stream of another kind fails
// rather than passing through. Each reads from `source`, which must outlive
// it. The gzip reader (multi-member) reads the first header at once, so a
// stream that is not gzip fails here with "gzip: invalid header"; the flate
// reader takes raw DEFLATE (RFC 1951: no zlib or gzip wrapper).
Result<std::unique_ptr<ioutil::Reader>> NewGzipReader(ioutil::Reader& source);
Result<std::unique_ptr<ioutil::Reader>> NewZstdReader(ioutil::Reader& source);
std::unique_ptr<ioutil::Reader> NewFlateReader(ioutil::Reader& source);

// Fails with "unsupported compression format %s" for kUnknown.
Result<std::unique_ptr<WriteCloser>> CompressStream(ioutil::Writer& dest, Compression c);

// The external gzip decompressor chosen for this process ("" when gzip is
// decoded in process). Makes the choice if it was not made yet.
const std::string& ExternalDecompressor();

}  // namespace hullbay::compression
