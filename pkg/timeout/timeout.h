// timeout: the process-wide registry of named time-outs.
//
// Subsystems register the defaults of the keys they use at start-up
// ("io.hullbay.timeout.shim.load", ...); the daemon then Sets every key its
// configuration names, so configured values win. A key never set is 1
// second.
//
//   auto [ctx2, cancel] = timeout::WithContext(ctx, "io.hullbay.timeout.shim.load");
//
// Thread-safety: every function may be called from any thread; the registry
// is guarded by a writer-preferring readers-writer lock.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/context/context.h"

namespace hullbay::timeout {

// The duration of a key that was never set.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(1);

// Stores `d` under `key`, replacing any earlier value (0 included).
void Set(std::string_view key, std::chrono::nanoseconds d);
// The stored duration, or kDefaultTimeout.
std::chrono::nanoseconds Get(std::string_view key);
// A context whose deadline is Get(key) from now, with its cancel function.
std::pair<Context, context::CancelFunc> WithContext(const Context& ctx, std::string_view key);
// A copy of the whole registry.
std::map<std::string, std::chrono::nanoseconds> All();

}  // namespace hullbay::timeout
