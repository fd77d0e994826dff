#include "pkg/timeout/timeout.h"

#include <mutex>
#include <shared_mutex>

#include "pkg/sync/rwlock.h"

namespace hullbay::timeout {
namespace {

struct Registry {
  sync::RWLock mu;
  std::map<std::string, std::chrono::nanoseconds, std::less<>> values;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

}  // namespace

void Set(std::string_view key, std::chrono::nanoseconds d) {
  Registry& r = Reg();
  std::unique_lock l(r.mu);
  r.values.insert_or_assign(std::string(key), d);
}

std::chrono::nanoseconds Get(std::string_view key) {
  Registry& r = Reg();
  std::shared_lock l(r.mu);
  auto it = r.values.find(key);
  return it == r.values.end() ? kDefaultTimeout : it->second;
}

std::pair<Context, context::CancelFunc> WithContext(const Context& ctx, std::string_view key) {
  return ctx.WithTimeout(Get(key));
}

std::map<std::string, std::chrono::nanoseconds> All() {
  Registry& r = Reg();
  std::shared_lock l(r.mu);
  return {r.values.begin(), r.values.end()};
}

}  // namespace hullbay::timeout
