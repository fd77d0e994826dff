// Distribution-source labels: which repositories of which registry a
// content entry came from ("hullbay.io/distribution.source.<host>" =
// "repo/a,repo/b"), recorded while pulling and used to mount blobs across
// repositories while pushing.
//
// Thread-safety: stateless; the labelling handler serialises its read and
// update of one entry per digest.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/content/content.h"
#include "core/images/handlers.h"
#include "pkg/reference/reference.h"

namespace hullbay::remotes {

// A handler that adds the reference's repository to the label of its host
// (the port dropped) on every descriptor it sees.
Result<images::HandlerFunc> AppendDistributionSourceLabel(std::shared_ptr<content::Manager> manager,
                                                          const std::string& ref);
// The sorted, de-duplicated union of a label value and one repository.
std::string appendDistributionSourceLabel(std::string_view value, std::string_view repo);
// The repository of the reference's host to mount a blob from, or "".
std::string selectRepositoryMountCandidate(const reference::Spec& spec,
                                           const std::map<std::string, std::string>& annotations);

}  // namespace hullbay::remotes
