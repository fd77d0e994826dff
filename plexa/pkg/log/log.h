// The plexa library's logger: every part of the engine, the default
// validator and the plug-in glue log through it. The process keeps one;
// it starts as the fallback, which writes to the daemon's logger carried
// by the context (log::G), at the matching level.
//
//   plexalog::Infof(ctx, "plugin {} registered", gofmt::Quote(name));
//
// Messages are formatted with fmt; quote texts with gofmt::Quote.
//
// Thread-safety: the functions may be called from any thread; the logger
// is set once, before any plug-in starts.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "fmt/format.h"
#include "pkg/context/context.h"

namespace hullbay::plexa::plexalog {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const Context& ctx, std::string_view msg) = 0;
  virtual void Info(const Context& ctx, std::string_view msg) = 0;
  virtual void Warn(const Context& ctx, std::string_view msg) = 0;
  virtual void Error(const Context& ctx, std::string_view msg) = 0;
};

// The process's logger (the fallback unless replaced).
std::shared_ptr<Logger> Get();
// Replaces the process's logger; null restores the fallback. For start-up
// and tests.
void Set(std::shared_ptr<Logger> l);

template <typename... A>
void Debugf(const Context& ctx, fmt::format_string<A...> f, A&&... a) {
  Get()->Debug(ctx, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Infof(const Context& ctx, fmt::format_string<A...> f, A&&... a) {
  Get()->Info(ctx, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Warnf(const Context& ctx, fmt::format_string<A...> f, A&&... a) {
  Get()->Warn(ctx, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Errorf(const Context& ctx, fmt::format_string<A...> f, A&&... a) {
  Get()->Error(ctx, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace hullbay::plexa::plexalog
