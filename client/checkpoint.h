// Checkpoints as content: an OCI image index of the runtime's checkpoint
// blobs, the container's image and a diff of its writable layer, stored in
// the content store and named by an image record. These helpers write and
// read such indexes.
//
// Thread-safety: plain functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "anykind/anykind.h"
#include "core/content/content.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/oci/descriptor.h"
#include "pkg/oci/image.h"

namespace hullbay::client {

class Client;

// The label the checkpoint image records carry ("true").
inline constexpr char kCheckpointLabel[] = "hullbay.io/checkpoint";

// Copies r into a new blob under the ingest reference and commits it with
// the options; a blob that exists already counts as written.
Result<oci::Descriptor> WriteContent(const Context& ctx, content::Ingester& cs, const std::string& media_type,
                                     const std::string& ref, ioutil::Reader& r,
                                     const std::vector<content::Opt>& opts = {});
// Stores the index in the client's content store, labelled
// "hullbay.io/gc.ref.content.<n>" = the n-th manifest's digest.
Result<oci::Descriptor> WriteIndex(const Context& ctx, const oci::Index& index, Client& c, const std::string& ref);
// Whether a task checkpoint of a container with this runtime and these
// checkpoint options is written by runc into a directory of the caller's
// (the default runtime, runc checkpoint options with an image path), so
// that nothing is stored and no image record is made.
bool WritesToImagePath(const std::string& runtime, const std::optional<anykind::Any>& options);

Result<oci::Index> DecodeIndex(const Context& ctx, content::Provider& p, const oci::Descriptor& desc);

}  // namespace hullbay::client
