// The native JSON form of a message: what the system's general JSON encoder
// writes for "options.json" and the shim's bootstrap result.
//
// Keys are the schema field names (not the lower-camel-case JSON names) and
// a field holding its zero value is left out (false, 0, "", empty list or
// map, absent message); a field with explicit presence is written whenever
// it is set. Integers of every width and enums are JSON numbers, bytes are
// standard base64 with padding, nested messages (Any included: "type_url",
// "value") are objects of the same form, and map keys are written sorted.
// Reading accepts the same form and ignores keys the message does not have.
// This is deliberately not the Protocol Buffers JSON mapping.
//
// Thread-safety: pure functions; the message passed to Unmarshal must not be
// shared while it is filled.
#pragma once

#include <string>
#include <string_view>

#include "faultset/error.h"

namespace google::protobuf {
class Message;
class EnumDescriptor;
}  // namespace google::protobuf

namespace hullbay::types {

Result<std::string> MarshalNativeJSON(const google::protobuf::Message& m);
// Clears *m, then fills it from data.
Result<void> UnmarshalNativeJSON(std::string_view data, google::protobuf::Message* m);

// The name of an enum value, or its decimal number when the enum does not
// list it (a status of 7 from a newer peer renders as "7").
std::string EnumString(const google::protobuf::EnumDescriptor* e, int number);

}  // namespace hullbay::types
