// The file-system applier: the Applier for ordinary layers. It reads a layer
// blob from the content store, runs it through stream processors until it
// is a plain tar stream, unpacks that onto the file tree the mounts
// describe, and answers media type "application/vnd.oci.image.layer.v1.tar",
// the sha256 digest of the plain stream (the diff ID) and its size.
//
//   auto applier = apply::NewFileSystemApplier(content_store, mount_manager);
//   auto d = HB_TRY(applier->Apply(ctx, blob_desc, snapshot_mounts));
//
// Roads: one overlay mount (outside a user namespace) is unpacked straight
// into its upper directory with overlay whiteouts and its lower
// directories as parents; anything else is mounted on a temporary directory
// (after activation through the mount manager when there are several
// mounts and one is given). Sync is honoured on the overlay road and for a
// single bind mount. A chain holds at most kMaxProcessors processors. After
// the stream was read to its end, the exit of every program in the chain is
// waited for, so that a program failing after a valid tar fails the call.
//
// Thread-safety: any number of Apply calls at once; the applier keeps no
// state between calls.
#pragma once

#include <memory>

#include "core/content/content.h"
#include "core/diff/diff.h"
#include "core/mount/activation.h"

namespace hullbay::apply {

// The most stream processors one Apply looks up.
inline constexpr int kMaxProcessors = 16;

// `mm` may be null: no activation is ever tried.
std::shared_ptr<diff::Applier> NewFileSystemApplier(std::shared_ptr<content::Provider> provider,
                                                    std::shared_ptr<mount::Manager> mm);

}  // namespace hullbay::apply
