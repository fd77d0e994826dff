// Field-path accessors of the event messages: the question a subscriber's
// filter asks of an event payload ("event.container_id" reaches
// Field(task_exit, {"container_id"})).
//
// Every message of the seven event files answers, by one rule:
//   - string fields: their text, found only when not empty;
//   - bool fields: "true"/"false", always found;
//   - `labels` maps: the rest of the path joined with "." is the key;
//   - nested event messages (`runtime`, `io`): asked with the rest of the path;
//   - `Any` fields (`options`): decoded through the registry of generated
//     messages and asked with the rest of the path when the decoded message
//     has an accessor itself;
//   - numbers, timestamps and repeated fields never answer.
// Names are compared byte for byte with the schema names ("mediaType").
//
// Thread-safety: only reads the message; any number of readers may share it.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "pkg/filters/filters.h"

namespace google::protobuf {
class Message;
class Descriptor;
}  // namespace google::protobuf

namespace hullbay::events {

// The text of the field at `path` and whether it was found.
std::pair<std::string, bool> Field(const google::protobuf::Message& event,
                                   std::span<const std::string> path);

// True for the messages that have an accessor: every message of the event
// files ("events/..."), map entries excluded.
bool HasFieldPath(const google::protobuf::Descriptor* d);

// An event message as what a subscriber's filter sees of it. The message
// must outlive the adaptor.
class EventAdaptor : public filters::Adaptor {
 public:
  explicit EventAdaptor(const google::protobuf::Message& event) : event_(event) {}
  std::pair<std::string, bool> Field(std::span<const std::string> path) const override {
    return events::Field(event_, path);
  }

 private:
  const google::protobuf::Message& event_;
};

}  // namespace hullbay::events
