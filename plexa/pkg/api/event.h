// Events and event masks: which lifecycle events of pods and containers a
// plug-in wants to see.
//
// An event is a value of the schema enum v1alpha1::Event; its display name
// (PrettyName) is the name of the Plugin method that delivers it. A mask is
// a bit set held in the int32 `events` of ConfigureResponse: event e is bit
// e-1. Only events 1 to 32 have a bit; Set, Clear and IsSet ignore every
// other number (so nothing is ever shifted by a negative count or by 32 or
// more).
//
//   EventMask m;
//   m.Set({v1alpha1::CREATE_CONTAINER, v1alpha1::START_CONTAINER});   // 0x28
//   m.PrettyString();   // "CreateContainer,StartContainer"
//
// Thread-safety: EventMask is a plain value; the name table is fixed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>

#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::api {

using Event = v1alpha1::Event;

// "RunPodSandbox" ... "ValidateContainerAdjustment" for events 1 to 14;
// "unknown(%d)" (signed decimal) for any other number.
std::string PrettyName(Event e);
// The display names of events 1 to 14, by number.
const std::map<int32_t, std::string>& EventDisplayNames();

class EventMask {
 public:
  constexpr EventMask() = default;
  constexpr explicit EventMask(int32_t bits) : bits_(bits) {}

  // Set or clear the bits of the events given; return the mask so calls
  // chain.
  EventMask& Set(std::initializer_list<Event> events) { return Set(std::span<const Event>(events.begin(), events.size())); }
  EventMask& Set(std::span<const Event> events);
  EventMask& Clear(std::initializer_list<Event> events) {
    return Clear(std::span<const Event>(events.begin(), events.size()));
  }
  EventMask& Clear(std::span<const Event> events);
  bool IsSet(Event e) const;

  // The events of the mask by display name, in event-number order, joined by
  // ","; bit 14 (0x4000, the end mark) shows as "unknown(15)" and the bits
  // above it as one "unknown(0x%x)".
  std::string PrettyString() const;

  constexpr int32_t bits() const { return bits_; }
  constexpr bool operator==(const EventMask&) const = default;

 private:
  int32_t bits_ = 0;
};

// The bits of events 1 to 14: 0x3fff.
inline constexpr EventMask AllEventsMask{(1 << (v1alpha1::LAST - 1)) - 1};

}  // namespace hullbay::plexa::api
