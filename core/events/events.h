// Events: the envelope that carries one event through the daemon, and the
// interfaces of those who publish, forward and subscribe.
//
// An Envelope records when, in which namespace and under which topic an
// event happened; the event itself travels encoded (type URL and bytes), so
// that envelopes pass through the daemon without decoding. Envelopes are
// immutable once built and shared between subscribers.
//
// Thread-safety: envelopes are immutable; implementations of the interfaces
// say their own contract (the exchange is safe from any thread).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/filters/filters.h"
#include "pkg/timestamp/timestamp.h"

namespace google::protobuf {
class Message;
}
namespace hullbay::types {
class Envelope;
}

namespace hullbay::events {

struct Envelope {
  timestamp::Timestamp timestamp;  // zero when no time is set
  std::string ns;
  std::string topic;
  std::optional<anykind::Any> event;  // absent only for a request without one
};

// The filter adaptor of an envelope: "namespace", "topic", and "event"
// followed by a path into the decoded event message.
class EnvelopeAdaptor : public filters::Adaptor {
 public:
  explicit EnvelopeAdaptor(const Envelope& e) : e_(e) {}
  std::pair<std::string, bool> Field(std::span<const std::string> path) const override;

 private:
  const Envelope& e_;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<void> Publish(const Context& ctx, const std::string& topic,
                               const google::protobuf::Message& event) = 0;
  // An event already encoded: its type URL and bytes are used unchanged.
  virtual Result<void> PublishAny(const Context& ctx, const std::string& topic,
                                  std::optional<anykind::Any> event) = 0;
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual Result<void> Forward(const Context& ctx, std::shared_ptr<const Envelope> envelope) = 0;
};

// One subscription: envelopes in the order they were published, then its end.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next envelope, waiting for it; nullptr once the subscription has
  // ended, after which End() holds its outcome.
  virtual std::shared_ptr<const Envelope> Next() = 0;
  // Null when the subscription ended by cancellation; its context's error
  // (deadline) or the filter error otherwise. Valid once Next gave nullptr.
  virtual Error End() const = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Lasts until ctx ends (then Next gives nullptr).
  virtual std::unique_ptr<Subscription> Subscribe(const Context& ctx, const std::vector<std::string>& filters) = 0;
};

// The wire form (hullbay.types.Envelope): an absent timestamp reads as the
// Unix epoch, an absent event stays absent.
std::shared_ptr<const Envelope> FromWire(const hullbay::types::Envelope& w);
void ToWire(const Envelope& e, hullbay::types::Envelope* w);

// Topic rules: "/" followed by identifiers separated by "/".
Result<void> ValidateTopic(std::string_view topic);
// Namespace, topic and timestamp of an envelope to forward.
Result<void> ValidateEnvelope(const Envelope& e);

}  // namespace hullbay::events
