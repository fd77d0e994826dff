// anykind: open-typed values as google.protobuf.Any, with bare type URLs.
//
// Two kinds of types are known:
//   - protobuf messages, encoded as protobuf and named by their full name
//     ("hullbay.types.Mount", no "type.googleapis.com/" prefix);
//   - plain records registered under an explicit path, encoded as JSON
//     (see anykind/json.h for the registration helper).
// Never use Any::PackFrom: it adds a prefix our peers do not expect.
//
//   auto any = HB_TRY(anykind::MarshalAny(mount));          // Any{"hullbay.types.Mount", bytes}
//   HB_CHECK(anykind::UnmarshalTo(any, &mount2));
//   auto obj = HB_TRY(anykind::UnmarshalAny(any));          // new object of the URL's type
//
// The registry is process-wide, filled at start-up and read afterwards;
// registering a type under two paths is a programming error (abort).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "faultset/error.h"

namespace google::protobuf {
class Message;
class Any;
}  // namespace google::protobuf

namespace hullbay::anykind {

// A type URL and encoded bytes. google.protobuf.Any converts to and from it.
struct Any {
  std::string type_url;
  std::string value;

  const std::string& GetTypeUrl() const { return type_url; }
  const std::string& GetValue() const { return value; }
  bool operator==(const Any&) const = default;
};

Any FromProto(const google::protobuf::Any& a);
// MarshalProto: the google.protobuf.Any form of an Any.
void MarshalProto(const Any& a, google::protobuf::Any* out);

// The package's own not-found error ("not found"); it has no kind.
const Error& ErrNotFound();

// How a registered record type is encoded, built by anykind/json.h.
struct RecordCodec {
  std::type_index type = typeid(void);
  std::string type_name;  // for messages
  std::function<Result<std::string>(const void*)> encode;
  std::function<Result<void>(std::string_view, void*)> decode;
  std::function<std::shared_ptr<void>()> make;
  // Optional, for error payload types: the error carrying a decoded object,
  // and the object carried by an error node itself (nullptr if none).
  std::function<Error(const void*)> to_error;
  std::function<const void*(const Error&)> payload_of;
};

// Records the codec's type under the path made of `elems` (joined with "/"
// and cleaned). The same path twice is accepted; another path aborts.
void Register(RecordCodec codec, std::vector<std::string_view> elems);

// Type URL of a message (registered path, else full name) or of a registered
// record type.
std::string TypeURL(const google::protobuf::Message& m);
Result<std::string> TypeURL(std::type_index t, std::string_view type_name);
template <typename T>
  requires(!std::is_base_of_v<google::protobuf::Message, T>)
Result<std::string> TypeURL() {
  return TypeURL(typeid(T), typeid(T).name());
}

// Whether the Any (may be null) holds a value of the message's type.
bool Is(const Any* a, const google::protobuf::Message& m);
bool Is(const google::protobuf::Any* a, const google::protobuf::Message& m);

Result<Any> MarshalAny(const google::protobuf::Message& m);
// Encodes a registered record.
Result<Any> MarshalRecord(std::type_index t, std::string_view type_name, const void* v);
template <typename T>
  requires(!std::is_base_of_v<google::protobuf::Message, T>)
Result<Any> MarshalAny(const T& v) {
  return MarshalRecord(typeid(T), typeid(T).name(), &v);
}
Result<void> MarshalAnyToProto(const google::protobuf::Message& m, google::protobuf::Any* out);

// A value decoded from an Any: either a protobuf message or a registered
// record.
class Object {
 public:
  Object() = default;
  google::protobuf::Message* message() const { return message_.get(); }
  std::type_index type() const { return type_; }
  template <typename T>
  T* Get() const {
    return type_ == typeid(T) ? static_cast<T*>(record_.get()) : nullptr;
  }
  // For error payload types: the object as an error, else null.
  Error AsError() const;

 private:
  friend Result<Object> UnmarshalByTypeURL(std::string_view url, std::string_view value);
  std::shared_ptr<google::protobuf::Message> message_;
  std::shared_ptr<void> record_;
  std::type_index type_ = typeid(void);
  const RecordCodec* codec_ = nullptr;
};

Result<Object> UnmarshalAny(const Any& a);
Result<Object> UnmarshalAny(const google::protobuf::Any& a);
Result<Object> UnmarshalByTypeURL(std::string_view url, std::string_view value);

// Fills an existing message; the URL must equal the message's own type URL.
Result<void> UnmarshalTo(const Any& a, google::protobuf::Message* m);
Result<void> UnmarshalTo(const google::protobuf::Any& a, google::protobuf::Message* m);
Result<void> UnmarshalToByTypeURL(std::string_view url, std::string_view value,
                                  google::protobuf::Message* m);
Result<void> UnmarshalRecordTo(std::string_view url, std::string_view value, std::type_index t,
                               std::string_view type_name, void* out);
template <typename T>
  requires(!std::is_base_of_v<google::protobuf::Message, T>)
Result<void> UnmarshalTo(const Any& a, T* out) {
  return UnmarshalRecordTo(a.type_url, a.value, typeid(T), typeid(T).name(), out);
}

// A failure of the decoding functions above on bytes that came from a
// request, as the request's answer: bytes that do not decode as their type
// (a failure without a kind) are an invalid argument, with the same text,
// the decoder's reason. A type URL that no registry knows (ErrNotFound,
// which has no kind and so answers unknown) and a failure with a kind of
// its own are returned as they are.
Error InvalidInput(const Error& decode_failure);

// For the error mapping: the Any of the payload that err's own node carries,
// when its type is a registered error payload type.
std::optional<Any> EncodeErrorPayload(const Error& err);

}  // namespace hullbay::anykind
