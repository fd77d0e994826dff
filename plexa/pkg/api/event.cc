/*
 * Turns events into display names and does the bit arithmetic of the masks. Set, Clear and IsSet
 * all go through Bit, which alone decides which numbers have a bit. The mask is stored signed but
 * worked on as uint32_t, so that event 32, the sign bit, behaves like the others.
 */
#include "plexa/pkg/api/event.h"

#include <fmt/format.h>

namespace hullbay::plexa::api {

namespace {

// The bit of an event, or 0 for a number without one.
uint32_t Bit(Event e) {
  int32_t n = static_cast<int32_t>(e);
  // Keeps the shift count within 0 to 31; event 33 would shift by 32, which is undefined. A result
  // of 0 makes Set and Clear do nothing and IsSet return false.
  if (n < 1 || n > 32) return 0;
  return uint32_t{1} << (n - 1);
}

}  // namespace

const std::map<int32_t, std::string>& EventDisplayNames() {
  // Built on first use and never freed, so the returned reference stays valid until the program
  // ends.
  static const auto* names = new std::map<int32_t, std::string>{
      {v1alpha1::RUN_POD_SANDBOX, "RunPodSandbox"},
      {v1alpha1::STOP_POD_SANDBOX, "StopPodSandbox"},
      {v1alpha1::REMOVE_POD_SANDBOX, "RemovePodSandbox"},
      {v1alpha1::CREATE_CONTAINER, "CreateContainer"},
      {v1alpha1::POST_CREATE_CONTAINER, "PostCreateContainer"},
      {v1alpha1::START_CONTAINER, "StartContainer"},
      {v1alpha1::POST_START_CONTAINER, "PostStartContainer"},
      {v1alpha1::UPDATE_CONTAINER, "UpdateContainer"},
      {v1alpha1::POST_UPDATE_CONTAINER, "PostUpdateContainer"},
      {v1alpha1::STOP_CONTAINER, "StopContainer"},
      {v1alpha1::REMOVE_CONTAINER, "RemoveContainer"},
      {v1alpha1::UPDATE_POD_SANDBOX, "UpdatePodSandbox"},
      {v1alpha1::POST_UPDATE_POD_SANDBOX, "PostUpdatePodSandbox"},
      {v1alpha1::VALIDATE_CONTAINER_ADJUSTMENT, "ValidateContainerAdjustment"},
  };
  return *names;
}

std::string PrettyName(Event e) {
  const auto& names = EventDisplayNames();
  if (auto it = names.find(static_cast<int32_t>(e)); it != names.end()) return it->second;
  return fmt::format("unknown({})", static_cast<int32_t>(e));
}

EventMask& EventMask::Set(std::span<const Event> events) {
  for (Event e : events) bits_ = static_cast<int32_t>(static_cast<uint32_t>(bits_) | Bit(e));
  return *this;
}

EventMask& EventMask::Clear(std::span<const Event> events) {
  for (Event e : events) bits_ = static_cast<int32_t>(static_cast<uint32_t>(bits_) & ~Bit(e));
  return *this;
}

bool EventMask::IsSet(Event e) const { return (static_cast<uint32_t>(bits_) & Bit(e)) != 0; }

std::string EventMask::PrettyString() const {
  // Works on a copy from which each named bit is removed; what remains has no event number up to
  // LAST. For 0x10001 the loop takes bit 0 and leaves 0x10000.
  uint32_t left = static_cast<uint32_t>(bits_);
  std::string out;
  const char* sep = "";
  for (int i = v1alpha1::UNKNOWN + 1; i <= v1alpha1::LAST; ++i) {
    uint32_t bit = uint32_t{1} << (i - 1);
    if ((left & bit) == 0) continue;
    out += sep;
    out += PrettyName(static_cast<Event>(i));
    sep = ",";
    left &= ~bit;
  }
  if (left != 0) fmt::format_to(std::back_inserter(out), "{}unknown(0x{:x})", sep, left);
  return out;
}

}  // namespace hullbay::plexa::api
