// namespaces: the namespace a request works in.
//
// Every object the daemon keeps belongs to one namespace, and every request
// names it. The namespace rides in the request context and, across process
// boundaries, in request metadata: the gRPC header "hullbay-namespace" for
// the public API and the ferrow metadata key "hullbay-namespace-ferrow" for
// calls between the daemon and its shims. There is no default namespace at
// this level: code that needs one calls NamespaceRequired and fails without.
//
// Thread-safety: all functions are pure over immutable contexts. Store
// implementations state their own contract (normally: any thread).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::namespaces {

// The gRPC header that carries the namespace (metadata keys are lower case).
inline constexpr std::string_view kGRPCHeader = "hullbay-namespace";
// The ferrow metadata key that carries the namespace.
inline constexpr std::string_view kFerrowHeader = "hullbay-namespace-ferrow";

// A derived context carrying `ns` as its namespace value, as the first value
// of the outgoing gRPC header (existing values follow) and as the only value
// of the ferrow metadata key (other ferrow keys are kept). `ctx` is not
// changed.
Context WithNamespace(const Context& ctx, std::string_view ns);

// The request's namespace and whether one was found. First found wins: the
// context value (even when empty), then the first value of the incoming gRPC
// header, then the first value of the ferrow metadata key.
std::pair<std::string, bool> Namespace(const Context& ctx);

// The namespace, or a failed-precondition error "namespace is required: ..."
// when there is none or it is empty, or "namespace validation: ..." wrapping
// the invalid-argument error when it is not a valid identifier.
Result<std::string> NamespaceRequired(const Context& ctx);

// What a namespace delete option is told.
struct DeleteInfo {
  // The namespace being deleted.
  std::string Name;
};

// An option of Store::Delete; what a store does with it is its own business.
using DeleteOpts = std::function<Result<void>(const Context&, DeleteInfo&)>;

// Store: the namespaces themselves and their labels. Implemented by the
// metadata store and by the client library.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<void> Create(const Context& ctx, std::string_view ns, const std::map<std::string, std::string>& labels) = 0;
  virtual Result<void> Delete(const Context& ctx, std::string_view ns, const std::vector<DeleteOpts>& opts = {}) = 0;
  virtual Result<std::map<std::string, std::string>> Labels(const Context& ctx, std::string_view ns) = 0;
  virtual Result<std::vector<std::string>> List(const Context& ctx) = 0;
  virtual Result<void> SetLabel(const Context& ctx, std::string_view ns, std::string_view key,
                                std::string_view value) = 0;
};

}  // namespace hullbay::namespaces
