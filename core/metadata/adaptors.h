// The filter field adaptors of the records the metadata store keeps: what a
// parsed filter sees of a container, a lease or a sandbox. Each adaptor
// refers to its record, which must outlive it.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/containers/containers.h"
#include "core/leases/leases.h"
#include "core/sandbox/sandbox.h"
#include "pkg/filters/filters.h"

namespace hullbay::content {
struct Status;
}  // namespace hullbay::content

namespace hullbay::metadata {

// The value of the label named by the rest of a path joined with "."; absent
// when the map is absent or empty.
std::pair<std::string, bool> checkMap(std::span<const std::string> rest,
                                      const std::map<std::string, std::string>* m);

// "id", "image", "runtime" "name", "labels" ...
filters::AdapterFunc adaptContainer(const containers::Container& c);
// "id", "labels" ...
filters::AdapterFunc adaptLease(const leases::Lease& l);
// "id" (present even when empty), "labels" ...
filters::AdapterFunc adaptSandbox(const sandbox::Sandbox& s);
// "ref" (present even when empty).
filters::AdapterFunc adaptContentStatus(const content::Status& status);

}  // namespace hullbay::metadata
