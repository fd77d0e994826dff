// RequestView: the fields of a ferrow Request envelope read in place, for
// the server's path of every call (no copies, no allocation but for
// metadata).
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
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace hullbay::ferrow::detail
