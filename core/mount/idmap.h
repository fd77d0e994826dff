// Id-mapped mounts: a tree re-attached through a user namespace whose maps
// translate file owners at access time, so a user-namespaced container sees
// its own ids without any file being copied or changed.
//
//   sys::UniqueFd userns = HB_TRY(GetUsernsFD("0:100000:65536", "0:100000:65536"));
//   HB_CHECK(IDMapMount(src, dst, userns.Get()));  // dst shows root's files as 100000
//
// GetUsernsFD starts a child of our own executable in a new user namespace
// that stops before it runs any code, takes its namespace file, and kills
// and reaps it before returning: no process outlives the call.
//
// Thread-safety: calls are independent; nothing is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/process/process.h"
#include "pkg/sys/fd.h"

namespace hullbay::mount {

// "container-id:host-id:size".
Result<process::IDMapping> ParseIDMapping(const std::string& entry);
// Entries separated by ","; an empty text (or an empty entry) fails.
Result<std::vector<process::IDMapping>> ParseIDMappingList(const std::string& text);

// An open descriptor of a user namespace holding the two maps.
Result<sys::UniqueFd> GetUsernsFD(const std::string& uid_mapping, const std::string& gid_mapping);

// Clones the tree at `source` (absolute) and attaches it at `target` with
// the namespace's id mapping; `set` bits are set on it too (MOUNT_ATTR_RDONLY
// ...) and `clear` bits cleared.
Result<void> IDMapMountWithAttrs(const std::string& source, const std::string& target, int userns_fd,
                                 uint64_t set, uint64_t clear);
Result<void> IDMapMount(const std::string& source, const std::string& target, int userns_fd);

// Clean-up of a prepared overlay: unmounts and removes the scratch
// directory; failures are only logged.
using Cleanup = std::function<void()>;

// Maps an overlay's lower layers: their common parent is bound read-only and
// id-mapped at a scratch directory "ovl-idmapped<n>" in the temporary mount
// location, and the returned options' last element is a lowerdir option
// pointing below it. Run the clean-up after mounting the overlay.
Result<std::pair<std::vector<std::string>, Cleanup>> PrepareIDMappedOverlay(
    int userns_fd, const std::vector<std::string>& options);

// The lexical parent of the directories' longest common prefix; "/" and "."
// fail with "invalid common directory: %s".
Result<std::string> GetCommonDirectory(const std::vector<std::string>& dirs);
// Each directory with `common` taken off its front, joined under `scratch`.
std::vector<std::string> BuildIDMappedPaths(const std::vector<std::string>& dirs, const std::string& common,
                                            const std::string& scratch);

}  // namespace hullbay::mount
