// The walking differ: the default Comparer. It mounts the lower and upper
// trees on temporary directories, walks both, writes the changes as a layer
// tar (compressed as asked) into the content store in one pass, and answers
// the stored blob's Descriptor. Compressed blobs carry the label
// "hullbay.io/uncompressed" with the diff ID.
//
//   auto differ = walking::NewWalkingDiff(content_store);
//   auto layer = HB_TRY(differ->Compare(ctx, lower_mounts, upper_mounts));
//
// Media types: empty means "application/vnd.oci.image.layer.v1.tar+gzip";
// the plain, gzip and zstd OCI layer types are made; any other fails with the
// not-implemented kind so that the diff service tries its next differ. A
// caller-given reference has its ingest truncated first and is never
// aborted; a generated one is aborted on failure. A compressed stream whose
// end could not be written is never committed.
//
// The plug-in "io.hullbay.differ.v1.walking" pairs it with the file-system
// applier; its instance is a Comparer and an Applier.
//
// Thread-safety: calls are independent.
#pragma once

#include <memory>

#include "core/content/content.h"
#include "core/diff/diff.h"
#include "pkg/labels/labels.h"

namespace hullbay::walking {

inline constexpr const char* kUncompressedLabel = labels::kLabelUncompressed;

std::shared_ptr<diff::Comparer> NewWalkingDiff(std::shared_ptr<content::Store> store);

}  // namespace hullbay::walking
