#include "api/events/fieldpath.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <memory>

namespace hullbay::events {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

const std::pair<std::string, bool> kNone{"", false};

// The message an Any holds, decoded, when its type is one with field paths;
// null otherwise.
std::unique_ptr<Message> DecodeAny(const Message& any_msg) {
  const google::protobuf::Any* any = google::protobuf::DynamicCastToGenerated<google::protobuf::Any>(&any_msg);
  std::string type_url, value;
  if (any != nullptr) {
    type_url = any->type_url();
    value = any->value();
  } else {
    // A dynamic Any: read its two fields by reflection.
    const auto* d = any_msg.GetDescriptor();
    const auto* r = any_msg.GetReflection();
    type_url = r->GetString(any_msg, d->FindFieldByNumber(1));
    value = r->GetString(any_msg, d->FindFieldByNumber(2));
  }
  if (type_url.empty()) return nullptr;
  // Type URLs are bare full names; a prefixed one names the type after its
  // last slash.
  std::string name = type_url.substr(type_url.rfind('/') + 1);
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr || !HasFieldPath(d)) return nullptr;
  const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  if (proto == nullptr) return nullptr;
  std::unique_ptr<Message> decoded(proto->New());
  if (!decoded->ParseFromString(value)) return nullptr;
  return decoded;
}

}  // namespace

bool HasFieldPath(const google::protobuf::Descriptor* d) {
  if (d == nullptr || d->options().map_entry()) return false;
  return d->file()->name().starts_with("events/");
}

// One step per element of the path, in a loop: the path comes from a
// filter, and the message in an Any can hold another Any, so neither the
// caller nor the event bounds the depth.
std::pair<std::string, bool> Field(const Message& top, std::span<const std::string> path) {
  const Message* cur = &top;
  std::unique_ptr<Message> owned;  // the message decoded from the last Any, when cur lies in it
  while (true) {
    if (path.empty()) return kNone;
    const Message& event = *cur;
    const auto* d = event.GetDescriptor();
    const auto* r = event.GetReflection();
    const FieldDescriptor* f = d->FindFieldByName(path[0]);
    if (f == nullptr) return kNone;
    auto rest = path.subspan(1);
    if (f->is_map()) {
      // Only string-to-string label maps answer.
      const auto* vf = f->message_type()->map_value();
      if (f->name() != "labels" || vf->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return kNone;
      int n = r->FieldSize(event, f);
      if (n == 0) return kNone;
      std::string key;
      for (size_t i = 0; i < rest.size(); i++) {
        if (i > 0) key += '.';
        key += rest[i];
      }
      // The last entry of a key wins, as when decoding.
      std::pair<std::string, bool> out = kNone;
      for (int i = 0; i < n; i++) {
        const Message& e = r->GetRepeatedMessage(event, f, i);
        const auto* er = e.GetReflection();
        const auto* ed = e.GetDescriptor();
        if (er->GetString(e, ed->map_key()) == key) out = {er->GetString(e, ed->map_value()), true};
      }
      return out;
    }
    if (f->is_repeated()) return kNone;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        if (f->type() != FieldDescriptor::TYPE_STRING) return kNone;
        std::string v = r->GetString(event, f);
        if (v.empty()) return kNone;
        return {std::move(v), true};
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        return {r->GetBool(event, f) ? "true" : "false", true};
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        if (!r->HasField(event, f)) return kNone;
        const Message& sub = r->GetMessage(event, f);
        if (f->message_type()->full_name() == "google.protobuf.Any") {
          std::unique_ptr<Message> decoded = DecodeAny(sub);
          if (decoded == nullptr) return kNone;
          owned = std::move(decoded);  // sub, in the one before, is no longer needed
          cur = owned.get();
        } else {
          if (!HasFieldPath(f->message_type())) return kNone;
          cur = &sub;
        }
        path = rest;
        continue;
      }
      default:
        return kNone;
    }
  }
}

}  // namespace hullbay::events
