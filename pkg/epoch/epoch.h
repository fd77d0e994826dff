// epoch: the source-date epoch, a fixed time that reproducible outputs
// (image configs, layer tars, archive entries) use instead of "now".
//
// It is carried in the request context so that one request can ask for a
// reproducible result without a process-wide setting. Programs read the
// SOURCE_DATE_EPOCH environment value once at start-up (the environment
// must not change after threads start) and put it into their base context.
//
// Thread-safety: pure functions over immutable contexts.
#pragma once

#include <optional>
#include <string_view>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::epoch {

// The environment variable read by FromEnvironment.
inline constexpr std::string_view kSourceDateEpochEnv = "SOURCE_DATE_EPOCH";

// A derived context that carries `t` as its source-date epoch.
Context WithSourceDateEpoch(const Context& ctx, Timestamp t);
// The epoch carried by the context, if any.
std::optional<Timestamp> FromContext(const Context& ctx);

// Parses the environment form: decimal seconds since the Unix epoch, with an
// optional sign. Anything else is an invalid-argument error
// "invalid SOURCE_DATE_EPOCH value \"x\": ...".
Result<Timestamp> ParseSourceDateEpoch(std::string_view value);
// Reads SOURCE_DATE_EPOCH: nullopt when unset or empty, an error when set to
// something ParseSourceDateEpoch refuses.
Result<std::optional<Timestamp>> FromEnvironment();

// The context's epoch when it has one, else `fallback` (usually now).
Timestamp OrDefault(const Context& ctx, Timestamp fallback);

}  // namespace hullbay::epoch
