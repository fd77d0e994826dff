// Helpers that move blobs in and out of any content store.
//
//   HB_CHECK(content::WriteBlob(ctx, store, "pull-" + d.String(), src, desc));
//   auto bytes = HB_TRY(content::ReadBlob(ctx, store, desc));
//
// Copies go through one process-wide pool of 1 MiB buffers, filling a whole
// buffer before each write, unless the source can stream itself into the
// writer or the writer can pull from the source.
//
// Thread-safety: the helpers keep no state of their own; the pool is safe
// from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::content {

// The size of the copy buffers.
inline constexpr size_t kCopyBufferSize = 1 << 20;

// The bound for reading manifests, indexes and configs whole: 4 x 1048 x
// 1048 bytes, the registry client's manifest limit. Their descriptors come
// from outside (an index names the size of its manifests), so readers of
// them pass this to ReadBlob and a bigger one is refused before anything is
// allocated.
inline constexpr int64_t kMaxReadBlobSize = 4 * 1048 * 1048;

// The whole blob in memory. Inline data of the right length and digest is
// returned without touching the store. A descriptor larger than `limit`
// fails with the invalid-argument kind: "rejecting N byte blob <digest>:
// larger than <limit> bytes".
Result<std::string> ReadBlob(const Context& ctx, Provider& provider, const oci::Descriptor& desc,
                             int64_t limit = std::numeric_limits<int64_t>::max());

// Stores a blob from a sequential source under `ref`. A blob already
// present is success without reading the source.
Result<void> WriteBlob(const Context& ctx, Ingester& cs, const std::string& ref, ioutil::Reader& r,
                       const oci::Descriptor& desc, const std::vector<Opt>& opts = {});

// Opens a writer, waiting (with random, growing pauses) while another
// writer holds the ref. When the context ends first, the last unavailable
// error is returned, not the context's.
Result<std::unique_ptr<Writer>> OpenWriter(const Context& ctx, Ingester& cs, const std::vector<WriterOpt>& opts);

// Copies r into cw, resuming at the writer's offset, and commits. size > 0
// is the exact expected size; 0 and -1 mean unknown. When the writer holds
// data already, r is repositioned: seeked when it can seek, read through a
// section when it can read positionally, else the first bytes are read and
// dropped. ErrWriterReset from the writer starts the copy over, at most
// kMaxCopyResets times and only while the context lives.
Result<void> Copy(const Context& ctx, Writer& cw, ioutil::Reader& r, int64_t size, const digest::Digest& expected,
                  const std::vector<Opt>& opts = {});
inline constexpr int kMaxCopyResets = 16;

// Copies n bytes of ra, from the writer's current offset on, into cw.
// Does not commit.
Result<void> CopyReaderAt(Writer& cw, ReaderAt& ra, int64_t n);

// A sequential view of a blob: the ReaderAt's own reader when it offers
// one, else a section over [0, Size()). Borrows ra.
std::unique_ptr<ioutil::Reader> NewReader(ReaderAt& ra);

// The copy routine behind Copy: WriterTo of the source, else ReaderFrom of
// the destination, else whole pooled buffers.
ioutil::CopyResult CopyWithBuffer(ioutil::Writer& dst, ioutil::Reader& src);

}  // namespace hullbay::content
