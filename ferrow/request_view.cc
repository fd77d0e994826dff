#include "ferrow/request_view.h"

namespace hullbay::ferrow::detail {
namespace {

bool Ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Reads a varint of at most `max` bytes at *p (below end); a tenth byte may
// only hold the 64th bit.
bool GetVarint(const char*& p, const char* end, uint64_t* v, int max = 10) {
  uint64_t out = 0;
  for (int i = 0; i < max && p < end; ++i) {
    auto b = static_cast<unsigned char>(*p++);
    if (i == 9 && b > 1) return false;
    out |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      *v = out;
      return true;
    }
  }
  return false;
}

// Reads a one-byte field tag (every field here has a number below 16).
bool GetTag(const char*& p, const char* end, uint64_t* tag) {
  if (p >= end || static_cast<unsigned char>(*p) >= 0x80) return false;
  *tag = static_cast<unsigned char>(*p++);
  return true;
}

// Reads a length-delimited field's bytes at *p.
bool GetBytes(const char*& p, const char* end, std::string_view* out) {
  uint64_t n;
  if (!GetVarint(p, end, &n, 5) || n > 0x7fffffff || n > static_cast<uint64_t>(end - p)) return false;
  *out = std::string_view(p, n);
  p += n;
  return true;
}

// A KeyValue message: key = 1, value = 2, both strings.
bool DecodeKeyValue(std::string_view b, std::string_view* key, std::string_view* value) {
  *key = *value = {};
  const char* p = b.data();
  const char* end = p + b.size();
  while (p < end) {
    uint64_t tag;
    if (!GetTag(p, end, &tag)) return false;
    std::string_view* dst = tag == ((1 << 3) | 2) ? key : tag == ((2 << 3) | 2) ? value : nullptr;
    if (!dst || !GetBytes(p, end, dst) || !Ascii(*dst)) return false;
  }
  return true;
}

}  // namespace

bool DecodeRequestView(std::string_view b, RequestView* out) {
  const char* p = b.data();
  const char* end = p + b.size();
  while (p < end) {
    uint64_t tag;
    if (!GetTag(p, end, &tag)) return false;
    switch (tag) {
      case (1 << 3) | 2:
        if (!GetBytes(p, end, &out->service) || !Ascii(out->service)) return false;
        break;
      case (2 << 3) | 2:
        if (!GetBytes(p, end, &out->method) || !Ascii(out->method)) return false;
        break;
      case (3 << 3) | 2:
        if (!GetBytes(p, end, &out->payload)) return false;
        break;
      case (4 << 3) | 0: {
        uint64_t v;
        if (!GetVarint(p, end, &v)) return false;
        out->timeout_nano = static_cast<int64_t>(v);
        break;
      }
      case (5 << 3) | 2: {
        std::string_view kv, k, v;
        if (!GetBytes(p, end, &kv) || !DecodeKeyValue(kv, &k, &v)) return false;
        out->metadata.emplace_back(k, v);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace hullbay::ferrow::detail
