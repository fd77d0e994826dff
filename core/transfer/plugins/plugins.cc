#include "core/transfer/plugins/plugins.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "log/log.h"

namespace hullbay::transferplugins {
namespace {

std::shared_mutex& mu() {
  static std::shared_mutex m;
  return m;
}
// guarded by mu(); created on the first registration
std::map<std::string, Factory>*& registry() {
  static std::map<std::string, Factory>* r = nullptr;
  return r;
}

}  // namespace

void Register(const google::protobuf::Message& api_message, Factory make) {
  std::string url = anykind::TypeURL(api_message);
  std::unique_lock l(mu());
  auto*& r = registry();
  if (r == nullptr) r = new std::map<std::string, Factory>();
  if (r->contains(url)) log::L().Fatalf("url already registered: {}", url);
  r->emplace(std::move(url), std::move(make));
}

Result<std::unique_ptr<transfer::Object>> ResolveType(const anykind::Any& a) {
  std::shared_lock l(mu());
  auto* r = registry();
  if (r != nullptr) {
    if (auto it = r->find(a.type_url); it != r->end()) return it->second();
  }
  return Fail(faultset::Wrapf(faultset::ErrNotFound(), "{} not registered", a.type_url));
}

}  // namespace hullbay::transferplugins
