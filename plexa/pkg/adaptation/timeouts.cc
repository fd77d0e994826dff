/*
 * Holds two durations behind one mutex, so a getter or setter sees whole values, and the scoped
 * override swaps the pair in a single locked step.
 */
#include "plexa/pkg/adaptation/timeouts.h"

#include <mutex>
#include <utility>

namespace hullbay::plexa::adaptation {
namespace {

// The function-local static is built on first call, so callers running during static
// initialization still get a constructed mutex.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::chrono::nanoseconds registration_timeout = kDefaultRegistrationTimeout;  // guarded by Mu()
std::chrono::nanoseconds request_timeout = kDefaultRequestTimeout;            // guarded by Mu()

}  // namespace

std::chrono::nanoseconds RegistrationTimeout() {
  std::lock_guard l(Mu());
  return registration_timeout;
}
std::chrono::nanoseconds RequestTimeout() {
  std::lock_guard l(Mu());
  return request_timeout;
}
void SetRegistrationTimeout(std::chrono::nanoseconds d) {
  std::lock_guard l(Mu());
  registration_timeout = d;
}
void SetRequestTimeout(std::chrono::nanoseconds d) {
  std::lock_guard l(Mu());
  request_timeout = d;
}

ScopedTimeouts::ScopedTimeouts(std::chrono::nanoseconds registration, std::chrono::nanoseconds request) {
  std::lock_guard l(Mu());
  registration_ = std::exchange(registration_timeout, registration);
  request_ = std::exchange(request_timeout, request);
}
// Writes back what the constructor saved, discarding setter calls made in between; overlapping
// overrides must therefore end in reverse order of creation.
ScopedTimeouts::~ScopedTimeouts() {
  std::lock_guard l(Mu());
  registration_timeout = registration_;
  request_timeout = request_;
}

}  // namespace hullbay::plexa::adaptation
