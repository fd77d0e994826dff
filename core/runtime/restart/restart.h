// Restart policies and the labels that ask the daemon's restart monitor to
// keep a container running (or stopped).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::client {
struct Status;
}

namespace hullbay::runtime::restart {

// Desired state: "running" or "stopped"; the monitor looks only at
// containers that carry this label.
inline constexpr std::string_view kStatusLabel = "hullbay.io/restart.status";
// Policy text ("always", "unless-stopped", "no", "on-failure[:N]"); missing
// or empty means "always".
inline constexpr std::string_view kPolicyLabel = "hullbay.io/restart.policy";
// Number of restarts the monitor has done.
inline constexpr std::string_view kCountLabel = "hullbay.io/restart.count";
// True once a user stopped the container.
inline constexpr std::string_view kExplicitlyStoppedLabel = "hullbay.io/restart.explicitly-stopped";
// URI receiving the standard output and error of a restarted task.
inline constexpr std::string_view kLogURILabel = "hullbay.io/restart.loguri";
// No longer honoured; only warned about.
inline constexpr std::string_view kLogPathLabel = "hullbay.io/restart.logpath";

using Labels = std::map<std::string, std::string>;

// The value of label `key`, empty when the container lacks it; it points
// into `labels`.
std::string_view Label(const Labels& labels, std::string_view key);

// A parsed restart policy. Made only by NewPolicy.
class Policy {
 public:
  const std::string& Name() const { return name_; }
  // Upper bound on restarts for "on-failure"; 0 means unbounded. Always 0
  // for the other names.
  int64_t MaximumRetryCount() const { return maximum_retry_count_; }
  // "on-failure:3", "always", ...
  std::string String() const;

 private:
  friend Result<Policy> NewPolicy(std::string_view text);
  Policy(std::string name, int64_t max) : name_(std::move(name)), maximum_retry_count_(max) {}

  std::string name_;
  int64_t maximum_retry_count_ = 0;
};

Result<Policy> NewPolicy(std::string_view text);

// Label booleans: true only for "1", "t", "T", "TRUE", "true" and "True".
bool ParseBool(std::string_view text);
// Label integers: an optional sign and decimal digits; "" reads as 0.
Result<int64_t> ParseCount(std::string_view text);

// Whether a container whose task is not running may be restarted now, given
// the task's exit status and the container's labels. Never fails: an
// unparsable policy or count is logged ("policy reconcile") and refused.
bool Reconcile(uint32_t exit_status, const Labels& labels);
// The same for a task status of the client library (its exit status).
bool Reconcile(const client::Status& status, const Labels& labels);

}  // namespace hullbay::runtime::restart
