// The plexa protocol records: the messages of package
// plexa.pkg.api.v1alpha1 (schema "pkg/api/api.proto"), as the stock
// protobuf classes in ::plexa::pkg::api::v1alpha1, and the few helpers
// that every user of them needs.
//
// Include this header (or another plexa/pkg/api header, which all include
// it), never "pkg/api/api.pb.h" directly: c_names.h must run first.
// The generated header lands in <build>/plexa/pkg/api/api.pb.h.
//
// How the records read in C++:
//   - Every field has a getter named as the field in lower case (plugin_idx(),
//     plexa_version(), cdi_devices()). An unset message field reads as the
//     type's default instance, so a chain of reads over absent records never
//     fails: pod.linux().resources().memory().limit().value() is 0 when any
//     link is missing. has_x() tells a present message field from an absent
//     one.
//   - The fields `namespace` and `class` are read with namespace_() and
//     class_(): the generator renames C++ keywords.
//   - The `linux` accessors compile only where `linux` is no macro. GNU
//     dialects predefine it; the project builds without GNU extensions, and
//     c_names.h undefines it besides.
//   - C++ lists and maps cannot hold an absent element or value. Where the
//     protocol has one (a net device removal in net_devices), the C++ form
//     is an empty message, which is the same on the wire.
//   - Clear() serves as the protocol's Reset and ShortDebugString() as its
//     String; reflection, registration and the protobuf wire coding come
//     from the protobuf runtime. Unknown fields met when decoding are kept
//     and written back.
//   - The classes are final: the protocol's operations on them are free
//     functions in hullbay::plexa::api taking the record first.
//
// Thread-safety: records are plain values, changed by one thread at a time;
// the functions here are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/timestamp/timestamp.h"
#include "plexa/pkg/api/c_names.h"
// Generated from plexa/pkg/api/api.proto into <build>/plexa/pkg/api/.
#include "plexa/pkg/api/api.pb.h"

namespace hullbay::plexa::api {

namespace v1alpha1 = ::plexa::pkg::api::v1alpha1;

// The schema's registered path and package.
inline constexpr const char* kSchemaPath = "pkg/api/api.proto";
inline constexpr const char* kPackage = "plexa.pkg.api.v1alpha1";

// The text of an enum value: its schema name ("LEVEL_INFO"), or its number
// in decimal when the enum does not name it ("7").
std::string EnumValueString(const google::protobuf::EnumDescriptor* d, int number);
template <typename E>
std::string EnumString(E value) {
  return EnumValueString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The older descriptor interface: the gzip of the serialized schema, made
// from the schema bytes the program carries the first time it is asked for
// (once, under std::call_once), and the same bytes on every later call.
const std::string& LegacyFileDescriptor();

// A message's or enum's place in the schema for the older interface: the
// compressed schema and the index path (a top-level message or enum: its
// declaration number; a nested one: its parent's path, then its index
// there, so LogRequest.Level is {3, 0}).
struct LegacyDescriptor {
  const std::string* file;
  std::vector<int> path;
};
LegacyDescriptor DescriptorOf(const google::protobuf::Descriptor* d);
LegacyDescriptor DescriptorOf(const google::protobuf::EnumDescriptor* d);
template <typename M>
LegacyDescriptor Descriptor(const M&) {
  return DescriptorOf(M::descriptor());
}
template <typename E>
LegacyDescriptor EnumDescriptor(E) {
  return DescriptorOf(google::protobuf::GetEnumDescriptor<E>());
}

// The container's times: 0001-01-01T00:00:00Z advanced by created_at,
// started_at or finished_at nanoseconds (not the Unix epoch). An absent
// container (nullptr) gives that zero point itself.
timestamp::Timestamp GetCreatedAtTime(const v1alpha1::Container* c);
timestamp::Timestamp GetStartedAtTime(const v1alpha1::Container* c);
timestamp::Timestamp GetFinishedAtTime(const v1alpha1::Container* c);

}  // namespace hullbay::plexa::api
