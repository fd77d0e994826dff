// The shared runtime of the generated plexa codec (x.vt.pb.cc): varint
// sizing, back-to-front writing, bounded reading, `Skip` over one field of
// any wire type, and the unknown fields of the stock records.
//
// The generated code calls these helpers only; users call the generated
// SizeVT, MarshalVT, MarshalToVT, MarshalToSizedBufferVT and UnmarshalVT
// (see vt.h).
//
// Unknown fields live in each record's UnknownFieldSet, where the protobuf
// runtime (and so the ferrow path) keeps them. UnmarshalVT measures each
// with Skip and adds it there as a varint, fixed, length-delimited or group
// field; the encoder writes them after the known fields. They therefore
// come back in canonical form: an overlong varint is shortened, and a group
// closed under another field number is closed under its own (the stock
// C++ and Python runtimes do the same). A field number (the tag's upper
// bits cut to 32, as for declared fields) above 536,870,911 has no valid tag
// to be written back under and fails with the message's illegal-tag error;
// groups nested deeper than 100 fail with "proto: unknown groups nested too
// deep".
//
// Thread-safety: pure functions; the shared errors are created once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "faultset/error.h"

namespace google::protobuf {
class Message;
}

namespace hullbay::plexa::api::vt {

// The shared errors, compared by identity (faultset::Is).
const Error& ErrInvalidLength();         // "proto: negative length found during unmarshaling"
const Error& ErrIntOverflow();           // "proto: integer overflow"
const Error& ErrUnexpectedEndOfGroup();  // "proto: unexpected end of group"
const Error& ErrUnexpectedEOF();         // "unexpected EOF" (ioutil's)
// "proto: buffer too small": a buffer with less room than the encoding.
const Error& ErrBufferTooSmall();

// "proto: <Message>: illegal tag %d (wire type %d)".
Error IllegalTag(std::string_view message, int32_t field, int wire_type);
// "proto: <Message>: wiretype end group for non-group".
Error EndGroup(std::string_view message);
// "proto: wrong wireType = %d for field <Field>".
Error WrongWireType(int wire_type, std::string_view field);

// The size of the varint of v.
inline size_t Sov(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }
// The size of a length-delimited payload of l bytes with its length.
inline size_t Delimited(size_t l) { return Sov(l) + l; }
// The 64 bits that carry a scalar: signed values and enums sign-extended.
template <typename T>
inline uint64_t AsVarint(T v) {
  if constexpr (std::is_enum_v<T> || std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}
// The payload size of a packed run of the elements of `list`.
template <typename List>
inline size_t PackedSize(const List& list) {
  size_t n = 0;
  for (auto e : list) n += Sov(AsVarint(e));
  return n;
}

// ---- writing, from the back of the buffer towards its front ----
// Each returns the new position, or -1 when the bytes do not fit in front
// of p.
inline ptrdiff_t PutVarint(uint8_t* b, ptrdiff_t p, uint64_t v) {
  ptrdiff_t s = static_cast<ptrdiff_t>(Sov(v));
  if (p < s) return -1;
  p -= s;
  uint8_t* o = b + p;
  while (v >= 0x80) {
    *o++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *o = static_cast<uint8_t>(v);
  return p;
}
inline ptrdiff_t PutBytes(uint8_t* b, ptrdiff_t p, const void* data, size_t n) {
  if (static_cast<size_t>(p) < n) return -1;
  p -= static_cast<ptrdiff_t>(n);
  if (n != 0) std::memcpy(b + p, data, n);
  return p;
}
// A length-delimited string field: bytes, length, tag.
inline ptrdiff_t PutString(uint8_t* b, ptrdiff_t p, std::string_view s, uint64_t tag) {
  if ((p = PutBytes(b, p, s.data(), s.size())) < 0) return -1;
  if ((p = PutVarint(b, p, s.size())) < 0) return -1;
  return PutVarint(b, p, tag);
}
// A varint field: value, tag.
inline ptrdiff_t PutVarintField(uint8_t* b, ptrdiff_t p, uint64_t v, uint64_t tag) {
  if ((p = PutVarint(b, p, v)) < 0) return -1;
  return PutVarint(b, p, tag);
}
// Writes v forwards at b + q (room known); returns the position after it.
inline size_t PutVarintForward(uint8_t* b, size_t q, uint64_t v) {
  while (v >= 0x80) {
    b[q++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  b[q++] = static_cast<uint8_t>(v);
  return q;
}
// A packed field: the elements of `list` (not empty), length, tag.
template <typename List>
inline ptrdiff_t PutPacked(uint8_t* b, ptrdiff_t p, const List& list, uint64_t tag) {
  size_t l = PackedSize(list);
  if (static_cast<size_t>(p) < l) return -1;
  p -= static_cast<ptrdiff_t>(l);
  size_t q = static_cast<size_t>(p);
  for (auto e : list) q = PutVarintForward(b, q, AsVarint(e));
  return PutVarintField(b, p, l, tag);
}
// A nested message field: the message written by its generated `Put`,
// length, tag.
template <auto Put, typename M>
inline ptrdiff_t PutMessage(uint8_t* b, ptrdiff_t p, const M& m, uint64_t tag) {
  ptrdiff_t q = Put(m, b, p);
  if (q < 0) return -1;
  return PutVarintField(b, q, static_cast<uint64_t>(p - q), tag);
}

// ---- reading ----
enum Status : int { kOk = 0, kOverflow, kEOF, kBadLength };
// The error of a non-zero status.
const Error& ErrorOf(int status);

// A varint at *p, not reading at or past n.
inline int ReadVarint(const uint8_t* b, size_t n, size_t* p, uint64_t* out) {
  uint64_t v = 0;
  size_t i = *p;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return kOverflow;
    if (i >= n) return kEOF;
    uint8_t c = b[i++];
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (c < 0x80) break;
  }
  *p = i;
  *out = v;
  return kOk;
}
// A length prefix: the payload [*p, *p + *len) must lie within n.
inline int ReadLength(const uint8_t* b, size_t n, size_t* p, size_t* len) {
  uint64_t l;
  if (int e = ReadVarint(b, n, p, &l)) return e;
  if (l >> 63) return kBadLength;
  if (*p + l < *p) return kBadLength;
  if (*p + l > n) return kEOF;
  *len = static_cast<size_t>(l);
  return kOk;
}

// The payload of a length-delimited value at *p, within n.
inline int ReadBytes(const uint8_t* b, size_t n, size_t* p, std::string_view* out) {
  size_t l;
  if (int e = ReadLength(b, n, p, &l)) return e;
  *out = std::string_view(reinterpret_cast<const char*>(b + *p), l);
  *p += l;
  return kOk;
}

// The number of bytes of the one field whose tag starts data[0], up to the
// end of `data` or beyond it (a payload running past the end is not itself
// reported: the caller compares the count with what it has).
Result<size_t> Skip(std::span<const uint8_t> data);

// An unknown field of a decoded message at [s, ...) of b[0, n): measured
// with Skip, checked to end within n, then added to m's unknown fields; *p
// moves past it. `message` names the message for the illegal-tag error.
Result<void> UnknownField(google::protobuf::Message* m, std::string_view message, const uint8_t* b, size_t n,
                          size_t s, size_t* p);
// Skips (and drops) one field at [s, end) inside a map entry; *p moves past it.
Result<void> SkipField(const uint8_t* b, size_t end, size_t s, size_t* p);

// The encoded size of m's unknown fields, and writing them in front of p.
size_t UnknownSize(const google::protobuf::Message& m);
ptrdiff_t PutUnknown(const google::protobuf::Message& m, uint8_t* b, ptrdiff_t p);

}  // namespace hullbay::plexa::api::vt
