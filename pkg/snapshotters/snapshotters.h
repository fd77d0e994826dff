// snapshotters: what image handling tells remote snapshotters.
//
// A remote snapshotter fetches layer contents itself; when asked to prepare
// a snapshot it must know the image, the manifest and the layers the
// snapshot belongs to. AppendInfoHandlerWrapper wraps an image handler so
// that every layer child of every manifest it handles carries four
// annotations ("hullbay.io/snapshot/cri.image-ref", ".../cri.layer-digest",
// ".../cri.image-layers", ".../cri.manifest-digest"); the unpacker copies
// "hullbay.io/snapshot/" annotations into the labels of the snapshots it
// prepares.
//
//   auto wrap = snapshotters::AppendInfoHandlerWrapper("docker.io/library/busybox:latest");
//   images::HandlerFunc h = wrap(fetch_and_children);
//
// The layer list of a layer holds its own digest and those of every later
// layer, comma-joined, cut at the last digest that keeps the label within
// the label size limit (4096 bytes of key and value): with sha256 digests,
// 56 of them.
//
// Thread-safety: the wrapper keeps no state; the wrapped handler decides.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/images/handlers.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::snapshotters {

using HandlerWrapper = std::function<images::HandlerFunc(images::HandlerFunc)>;

HandlerWrapper AppendInfoHandlerWrapper(std::string ref);

// The comma-joined digests of the layer descriptors among `descs`, in
// order, stopping before the first one whose addition `validate` refuses
// (key, candidate value); the cut is logged at debug level.
using LabelValidator = std::function<Result<void>(std::string_view key, std::string_view value)>;
std::string getLayers(const Context& ctx, std::string_view key, std::span<const oci::Descriptor> descs,
                      const LabelValidator& validate);

}  // namespace hullbay::snapshotters
