#include "pkg/namespaces/namespaces.h"

#include <cstring>

#include "pkg/identifiers/identifiers.h"

namespace hullbay::namespaces {
namespace {

// Private key: only this package sets or reads the namespace value.
inline constexpr context::Key<std::string> namespaceKey{"namespace"};

}  // namespace

Context WithNamespace(const Context& ctx, std::string_view ns) {
  Context out = ctx.WithValue(namespaceKey, std::string(ns));

  // The new value goes first so that a server reading the first header value
  // sees the namespace set last.
  const std::string grpc_key(kGRPCHeader);
  context::MD grpc_md;
  if (const context::MD* existing = context::OutgoingGrpcMetadata(out)) grpc_md = *existing;
  auto& values = grpc_md[grpc_key];
  values.insert(values.begin(), std::string(ns));
  out = context::WithOutgoingGrpcMetadata(out, std::move(grpc_md));

  // A copy: the metadata already in the context belongs to its parent.
  context::MD ferrow_md;
  if (const context::MD* existing = context::FerrowMetadata(out)) ferrow_md = *existing;
  ferrow_md[std::string(kFerrowHeader)] = {std::string(ns)};
  return context::WithFerrowMetadata(out, std::move(ferrow_md));
}

std::pair<std::string, bool> Namespace(const Context& ctx) {
  if (const std::string* ns = ctx.Value(namespaceKey)) return {*ns, true};
  if (const context::MD* md = context::IncomingGrpcMetadata(ctx)) {
    auto it = md->find(std::string(kGRPCHeader));
    if (it != md->end() && !it->second.empty()) return {it->second.front(), true};
  }
  if (const context::MD* md = context::FerrowMetadata(ctx)) {
    auto it = md->find(std::string(kFerrowHeader));
    if (it != md->end() && !it->second.empty()) return {it->second.front(), true};
  }
  return {std::string(), false};
}

Result<std::string> NamespaceRequired(const Context& ctx) {
  auto [ns, ok] = Namespace(ctx);
  if (!ok || ns.empty()) {
    return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "namespace is required"));
  }
  // Every request names its namespace and most threads serve one or two:
  // the last valid name seen on this thread needs no second check.
  thread_local char last_valid[identifiers::kMaxLength];
  thread_local size_t last_valid_size = 0;
  if (ns.size() == last_valid_size && std::memcmp(ns.data(), last_valid, ns.size()) == 0) return ns;
  if (auto r = identifiers::Validate(ns); !r) {
    return Fail(faultset::Wrap(r.error(), "namespace validation"));
  }
  std::memcpy(last_valid, ns.data(), ns.size());
  last_valid_size = ns.size();
  return ns;
}

}  // namespace hullbay::namespaces
