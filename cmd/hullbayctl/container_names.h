// Containers' names beside their IDs. A container's ID is 64 random
// hexadecimal digits (its snapshot, log file, network attachment, cgroup
// and fifos are keyed by it); its name is the label kNameLabel, which run
// and create set from --name or generate ("brave_falcon"), and rename
// changes. A container made before names were kept apart (ID = the name
// given, no label) is named by its ID.
//
// A reference on a command line is, in this order: a full ID, an exact
// name, or a unique prefix of a generated ID.
//
// Names are unique in a namespace: creation and rename hold NameLock (a
// flock of <state dir>/names/<namespace>.lock) from the check to the
// record's change, so that of two hullbayctl processes given one name
// exactly one gets it.
//
//   auto lock = HB_TRY(NameLock::Take(ns));
//   auto all = HB_TRY(store->List(ctx));
//   if (auto holder = NameHolder(all, name); !holder.empty()) ... taken
//
// Thread-safety: plain functions; a NameLock belongs to one thread.
#pragma once

#include <string>
#include <vector>

#include "core/containers/containers.h"
#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::hullbayctl {

// The label that holds a container's name.
inline constexpr char kNameLabel[] = "hullbay.io/ctl.name";
// hullbayctl's own state (the names' locks); HULLBAYCTL_STATE_DIR replaces it.
inline constexpr char kDefaultStateDir[] = "/var/lib/hullbayctl";
inline constexpr char kStateDirEnv[] = "HULLBAYCTL_STATE_DIR";

// The container's name: its label, else (made before names were kept) its ID.
std::string ContainerName(const containers::Container& rec);

// podman's rule, [a-zA-Z0-9][a-zA-Z0-9_.-]*, and its message when broken
// ("names must match [a-zA-Z0-9][a-zA-Z0-9_.-]*", invalid argument).
Result<void> ValidateContainerName(const std::string& name);

// The ID of the container among `all` that holds `name`: as its name, or
// as its ID (a name that is another container's ID would never find the
// container it names, as references look for IDs first); or "".
std::string NameHolder(const std::vector<containers::Container>& all, const std::string& name);

// The ID `ref` names among `all` (see the header comment); NotFound in
// podman's words, InvalidArgument when a prefix fits several.
Result<std::string> ResolveContainerRef(const std::vector<containers::Container>& all, const std::string& ref);

// A readable name none of `all` holds: adjective_noun, with a number after
// it when every pair tried is taken.
Result<std::string> GenerateContainerName(const std::vector<containers::Container>& all);

// podman's words for a name that is taken.
Error NameInUse(const std::string& name, const std::string& holder_id);

// An exclusive lock on the names of one namespace; released when it goes.
class NameLock {
 public:
  // Waits (at most three minutes) for the lock of namespace `ns`.
  static Result<NameLock> Take(const std::string& ns);

 private:
  explicit NameLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  sys::UniqueFd fd_;  // holds the flock
};

}  // namespace hullbay::hullbayctl
