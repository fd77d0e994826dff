// remotes: what the rest of the daemon sees of a registry client.
//
// A Resolver turns an image reference into the descriptor of its top-level
// manifest or index; fetching and pushing hang off the same object.
//
// Thread-safety: implementations may be used from any number of threads.
#pragma once

#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"

namespace hullbay::remotes {

// The outcome of a resolve: the reference exactly as the caller passed it,
// and the root descriptor (digest, media type and size only).
struct Resolved {
  std::string Name;
  oci::Descriptor Desc;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<Resolved> Resolve(const Context& ctx, const std::string& ref) = 0;
};

}  // namespace hullbay::remotes
