// The envelopes of a unary call read and written in place, for the path of
// every call: RequestView, the fields of a Request read by the server (no
// copies, no allocation but for metadata); EncodeRequest, the client's
// Request written with its message encoded in place; ResponsePayloadOnly,
// the payload of a successful call's Response.
//
// DecodeRequestView takes only the forms whose meaning is plain: each known
// field with its own wire type and a one-byte tag, ASCII texts, no unknown
// fields. For anything else it returns false and the caller uses the
// generated parser, so both roads give the same request; a field given twice
// keeps its last value, as the generated parser does.
//
// Thread-safety: a plain function over its arguments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"

namespace google::protobuf {
class Message;
}

namespace hullbay::ferrow::detail {

struct RequestView {
  std::string_view service;
  std::string_view method;
  std::string_view payload;
  int64_t timeout_nano = 0;
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
};

// Fills *out with views into `b`; false when `b` needs the generated parser.
bool DecodeRequestView(std::string_view b, RequestView* out);

// Appends a Request envelope to *out, byte for byte as the generated code
// writes it (fields in number order, empty ones left out); m may be null (no
// payload), md too. Fails as SerializeToString would, with "proto: failed to
// marshal <message type>".
Error EncodeRequest(std::string_view service, std::string_view method, const google::protobuf::Message* m,
                    int64_t timeout_nano, const std::map<std::string, std::vector<std::string>>* md,
                    std::string* out);

// The payload of a Response envelope that carries nothing else (the answer
// of every call that succeeded), read in place; false when the envelope
// needs the generated parser (a status, another field, or bad bytes).
bool ResponsePayloadOnly(std::string_view b, std::string_view* payload);

}  // namespace hullbay::ferrow::detail
