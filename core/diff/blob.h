// blob: storing a layer tar that a Comparer produces as a content blob.
//
//   auto desc = HB_TRY(diff::WriteDiffBlob(ctx, *store, config, compression::kGzip,
//                                          [&](ioutil::Writer& w) { return WriteMyDiff(w); },
//                                          "failed to write diff"));
//
// The blob is ingested under config.Reference (a fresh "%d-%s" one when
// empty, aborted again on failure; a caller's is truncated first and never
// aborted), compressed by config.Compressor or the stream compressor of
// `kind`, and committed with config.Labels; an already existing blob counts
// as written. Compressed blobs get the label "hullbay.io/uncompressed" with
// the digest of the plain tar, also when the blob existed without it.
//
// Thread-safety: calls are independent.
#pragma once

#include <functional>

#include "core/content/content.h"
#include "core/diff/diff.h"
#include "pkg/archive/compression/compression.h"

namespace hullbay::diff {

// The compression of the OCI layer tar types: none, gzip or zstd; any other
// type fails with "unsupported diff media type: %s" of the not-implemented
// kind (so the diff service tries its next differ).
Result<compression::Compression> LayerCompression(const std::string& media_type);

// Error texts: "failed to open writer: %w", "failed to get compressed
// stream: %w", "failed to write compressed diff: %w", `plain_failure`: %w
// for a failed write of an uncompressed blob, "failed to commit: %w",
// "failed to get info from content store: %w", "error setting uncompressed
// label: %w".
Result<oci::Descriptor> WriteDiffBlob(const Context& ctx, content::Store& store, Config& config,
                                      compression::Compression kind,
                                      const std::function<Result<void>(ioutil::Writer& w)>& write,
                                      const char* plain_failure);

}  // namespace hullbay::diff
