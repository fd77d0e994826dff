/*
 * Keeps the process's logger in one atomic shared pointer, so Get and Set need no lock, and a
 * caller of Get keeps its logger alive even while Set swaps in another.
 */
#include "plexa/pkg/log/log.h"

#include <atomic>

#include "log/log.h"

namespace hullbay::plexa::plexalog {
namespace {

class Fallback : public Logger {
 public:
  void Debug(const Context& ctx, std::string_view msg) override { log::G(ctx).Debug(msg); }
  void Info(const Context& ctx, std::string_view msg) override { log::G(ctx).Info(msg); }
  void Warn(const Context& ctx, std::string_view msg) override { log::G(ctx).Warn(msg); }
  void Error(const Context& ctx, std::string_view msg) override { log::G(ctx).Error(msg); }
};

std::shared_ptr<Logger> Fallback_() {
  static const std::shared_ptr<Logger> f = std::make_shared<Fallback>();
  return f;
}

// A function-local static is built on first use, so even logging from another file's static
// initializer finds the fallback in place.
std::atomic<std::shared_ptr<Logger>>& Current() {
  static std::atomic<std::shared_ptr<Logger>> l{Fallback_()};
  return l;
}

}  // namespace

std::shared_ptr<Logger> Get() { return Current().load(); }

void Set(std::shared_ptr<Logger> l) { Current().store(l ? std::move(l) : Fallback_()); }

}  // namespace hullbay::plexa::plexalog
