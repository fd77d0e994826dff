// The two process-wide time-outs of plexa plug-ins: how long a plug-in may
// take to register, and how long one request to it may take.
//
//   auto t = adaptation::RegistrationTimeout();
//   adaptation::ScopedTimeouts short_ones(100ms, 50ms);   // tests only
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>

namespace hullbay::plexa::adaptation {

inline constexpr std::chrono::nanoseconds kDefaultRegistrationTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultRequestTimeout = std::chrono::seconds(2);

std::chrono::nanoseconds RegistrationTimeout();
std::chrono::nanoseconds RequestTimeout();
void SetRegistrationTimeout(std::chrono::nanoseconds d);
void SetRequestTimeout(std::chrono::nanoseconds d);

// Sets both for its scope and restores the earlier values after.
class ScopedTimeouts {
 public:
  ScopedTimeouts(std::chrono::nanoseconds registration, std::chrono::nanoseconds request);
  ~ScopedTimeouts();
  ScopedTimeouts(const ScopedTimeouts&) = delete;
  ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

 private:
  std::chrono::nanoseconds registration_;
  std::chrono::nanoseconds request_;
};

}  // namespace hullbay::plexa::adaptation
