/*
 * Gives filters access to envelope fields, converts envelopes to and from their wire message, and
 * checks topics and envelopes. The two checks stop at the first rule broken and wrap the cause, so
 * the caller sees both the error kind and the offending part. ValidateEnvelope applies the same
 * topic rules that a publisher can check alone with ValidateTopic.
 */
#include "core/events/events.h"

#include <google/protobuf/message.h>

#include "api/events/fieldpath.h"
#include "api/types/timestamp.h"
#include "types/event.pb.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/identifiers/identifiers.h"

namespace hullbay::events {

std::pair<std::string, bool> EnvelopeAdaptor::Field(std::span<const std::string> path) const {
  if (path.empty()) return {"", false};
  if (path[0] == "namespace") return {e_.ns, !e_.ns.empty()};
  if (path[0] == "topic") return {e_.topic, !e_.topic.empty()};
  if (path[0] == "event") {
    if (!e_.event) return {"", false};
    // The event is decoded anew on each such lookup. An unknown type or undecodable bytes make the
    // field absent rather than an error, so a filter simply sees no value. For the path event,
    // container_id the message is asked for container_id.
    auto obj = anykind::UnmarshalAny(*e_.event);
    if (!obj || !obj->message() || !HasFieldPath(obj->message()->GetDescriptor())) return {"", false};
    return events::Field(*obj->message(), path.subspan(1));
  }
  return {"", false};
}

std::shared_ptr<const Envelope> FromWire(const hullbay::types::Envelope& w) {
  auto e = std::make_shared<Envelope>();
  e->timestamp = hullbay::types::FromProto(w.has_timestamp() ? &w.timestamp() : nullptr);
  e->ns = w.namespace_();
  e->topic = w.topic();
  if (w.has_event()) e->event = anykind::FromProto(w.event());
  return e;
}

void ToWire(const Envelope& e, hullbay::types::Envelope* w) {
  hullbay::types::ToProto(e.timestamp, w->mutable_timestamp());
  w->set_namespace_(e.ns);
  w->set_topic(e.topic);
  // mutable_event() would create the field, so it is called only when there is an event; FromWire
  // then finds an absent one absent.
  if (e.event) anykind::MarshalProto(*e.event, w->mutable_event());
}

Result<void> ValidateTopic(std::string_view topic) {
  using faultset::ErrInvalidArgument;
  if (topic.empty()) return Fail(faultset::Wrap(ErrInvalidArgument(), "must not be empty"));
  if (topic[0] != '/') return Fail(faultset::Wrap(ErrInvalidArgument(), "must start with '/'"));
  if (topic.size() == 1) return Fail(faultset::Wrap(ErrInvalidArgument(), "must have at least one component"));
  std::string_view rest = topic.substr(1);
  for (;;) {
    auto pos = rest.find('/');
    std::string_view comp = rest.substr(0, pos);
    if (auto r = identifiers::Validate(comp); !r) {
      return Fail(faultset::Wrapf(r.error(), "failed validation on component {}", gofmt::Quote(comp)));
    }
    // This must come before the next substr: npos + 1 wraps to 0 and the last component would be
    // checked forever. For "/tasks/" the loop goes on to an empty component, which Validate
    // rejects.
    if (pos == std::string_view::npos) break;
    rest = rest.substr(pos + 1);
  }
  return Ok();
}

Result<void> ValidateEnvelope(const Envelope& e) {
  if (auto r = identifiers::Validate(e.ns); !r) {
    return Fail(faultset::Wrap(r.error(), "event envelope has invalid namespace"));
  }
  if (auto r = ValidateTopic(e.topic); !r) {
    return Fail(faultset::Wrapf(r.error(), "envelope topic {}", gofmt::Quote(e.topic)));
  }
  if (e.timestamp.IsZero()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "timestamp must be set on forwarded event"));
  }
  return Ok();
}

}  // namespace hullbay::events
