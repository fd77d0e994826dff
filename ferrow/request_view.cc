#include "ferrow/request_view.h"

#include <google/protobuf/message.h>

#include <climits>
#include <cstring>

namespace hullbay::ferrow::detail {
namespace {

bool Ascii(std::string_view s) {
  // Eight bytes at a time: names are a few dozen bytes long. The last word
  // overlaps the one before it rather than going on byte by byte.
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      high |= w;
    }
    uint64_t w;
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    high |= w;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    high = a | b;
  } else {
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  }
  return (high & 0x8080808080808080ull) == 0;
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
inline bool GetBytes(const char*& p, const char* end, std::string_view* out) {
  uint64_t n;
  if (p < end && static_cast<unsigned char>(*p) < 0x80) {
    n = static_cast<unsigned char>(*p++);  // the usual one-byte length
  } else if (!GetVarint(p, end, &n, 5) || n > 0x7fffffff) {
    return false;
  }
  if (n > static_cast<uint64_t>(end - p)) return false;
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

namespace {

void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// A length-delimited field; left out when empty, as proto3 does.
void PutBytes(std::string* out, char tag, std::string_view b) {
  if (b.empty()) return;
  out->push_back(tag);
  PutVarint(out, b.size());
  out->append(b);
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The encoded size of a length-delimited field of n bytes (0: left out).
size_t BytesFieldSize(size_t n) { return n == 0 ? 0 : 1 + VarintSize(n) + n; }

char* PutVarintAt(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* PutBytesAt(char* p, char tag, std::string_view b) {
  if (b.empty()) return p;
  *p++ = tag;
  p = PutVarintAt(p, b.size());
  std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

}  // namespace

Error EncodeRequest(std::string_view service, std::string_view method, const google::protobuf::Message* m,
                    int64_t timeout_nano, const std::map<std::string, std::vector<std::string>>* md,
                    std::string* out) {
  size_t n = 0;
  if (m) {
    n = m->ByteSizeLong();
    if (!m->IsInitialized() || n > static_cast<size_t>(INT_MAX)) {
      return faultset::Errorf("proto: failed to marshal {}", m->GetDescriptor()->full_name());
    }
  }
  // The fields before the metadata are sized first and written in place.
  size_t len = BytesFieldSize(service.size()) + BytesFieldSize(method.size()) + BytesFieldSize(n);
  if (timeout_nano != 0) len += 1 + VarintSize(static_cast<uint64_t>(timeout_nano));
  const size_t at = out->size();
  out->resize(at + len);
  char* p = out->data() + at;
  p = PutBytesAt(p, 0x0a, service);
  p = PutBytesAt(p, 0x12, method);
  if (n > 0) {
    *p++ = 0x1a;
    p = PutVarintAt(p, n);
    m->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p));
    p += n;
  }
  if (timeout_nano != 0) {
    *p++ = 0x20;
    p = PutVarintAt(p, static_cast<uint64_t>(timeout_nano));
  }
  if (md) {
    std::string kv;
    for (const auto& [k, vs] : *md) {
      for (const auto& v : vs) {
        kv.clear();
        PutBytes(&kv, 0x0a, k);
        PutBytes(&kv, 0x12, v);
        out->push_back(0x2a);
        PutVarint(out, kv.size());
        out->append(kv);
      }
    }
  }
  return Error();
}

bool ResponsePayloadOnly(std::string_view b, std::string_view* payload) {
  *payload = {};
  const char* p = b.data();
  const char* end = p + b.size();
  while (p < end) {
    uint64_t tag;
    if (!GetTag(p, end, &tag) || tag != ((2 << 3) | 2) || !GetBytes(p, end, payload)) return false;
  }
  return true;
}

}  // namespace hullbay::ferrow::detail
