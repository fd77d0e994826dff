#include "plexa/pkg/api/vt_runtime.h"

#include <google/protobuf/message.h>
#include <google/protobuf/metadata_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include <vector>

#include <fmt/format.h>

#include "pkg/ioutil/ioutil.h"

namespace hullbay::plexa::api::vt {

namespace pb = google::protobuf;

namespace {
// Deeper unknown groups are refused: the stock serializer recurses.
constexpr int kMaxGroupDepth = 100;
// The largest field number a tag can carry.
constexpr uint64_t kMaxField = (uint64_t{1} << 29) - 1;
}  // namespace

const Error& ErrInvalidLength() {
  static const Error e = Error::New("proto: negative length found during unmarshaling");
  return e;
}
const Error& ErrIntOverflow() {
  static const Error e = Error::New("proto: integer overflow");
  return e;
}
const Error& ErrUnexpectedEndOfGroup() {
  static const Error e = Error::New("proto: unexpected end of group");
  return e;
}
const Error& ErrUnexpectedEOF() { return ioutil::ErrUnexpectedEOF(); }
const Error& ErrBufferTooSmall() {
  static const Error e = Error::New("proto: buffer too small");
  return e;
}

const Error& ErrorOf(int status) {
  switch (status) {
    case kOverflow: return ErrIntOverflow();
    case kBadLength: return ErrInvalidLength();
    default: return ErrUnexpectedEOF();
  }
}

Error IllegalTag(std::string_view message, int32_t field, int wire_type) {
  return Error::New(fmt::format("proto: {}: illegal tag {} (wire type {})", message, field, wire_type));
}
Error EndGroup(std::string_view message) {
  return Error::New(fmt::format("proto: {}: wiretype end group for non-group", message));
}
Error WrongWireType(int wire_type, std::string_view field) {
  return Error::New(fmt::format("proto: wrong wireType = {} for field {}", wire_type, field));
}

Result<size_t> Skip(std::span<const uint8_t> data) {
  const uint8_t* b = data.data();
  size_t n = data.size();
  size_t i = 0;
  size_t depth = 0;
  while (true) {
    uint64_t tag;
    if (int e = ReadVarint(b, n, &i, &tag)) return Fail(ErrorOf(e));
    int wt = static_cast<int>(tag & 7);
    switch (wt) {
      case 0: {
        uint64_t v;
        if (int e = ReadVarint(b, n, &i, &v)) return Fail(ErrorOf(e));
        break;
      }
      case 1:
        if (i + 8 < i) return Fail(ErrInvalidLength());
        i += 8;
        break;
      case 2: {
        uint64_t l;
        if (int e = ReadVarint(b, n, &i, &l)) return Fail(ErrorOf(e));
        if (l >> 63) return Fail(ErrInvalidLength());
        if (i + l < i || ((i + l) >> 63)) return Fail(ErrInvalidLength());
        i += l;
        break;
      }
      case 3: ++depth; break;
      case 4:
        if (depth == 0) return Fail(ErrUnexpectedEndOfGroup());
        --depth;
        break;
      case 5:
        if (i + 4 < i) return Fail(ErrInvalidLength());
        i += 4;
        break;
      default: return Fail(Error::New(fmt::format("proto: illegal wireType {}", wt)));
    }
    if (i >> 63) return Fail(ErrInvalidLength());
    if (depth == 0) return i;
  }
}

namespace {

uint64_t Fixed(const uint8_t* b, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | b[k];
  return v;
}

// Adds the one field at b[0, n) (already measured by Skip) to `set`.
Result<void> AddUnknown(pb::UnknownFieldSet* top, std::string_view message, const uint8_t* b, size_t n) {
  std::vector<pb::UnknownFieldSet*> open = {top};
  size_t i = 0;
  while (i < n) {
    uint64_t tag;
    if (int e = ReadVarint(b, n, &i, &tag)) return Fail(ErrorOf(e));
    // The field number is the tag's upper bits cut to 32, as in the
    // declared fields' loop.
    uint32_t field = static_cast<uint32_t>(tag >> 3);
    int wt = static_cast<int>(tag & 7);
    if (field > kMaxField) return Fail(IllegalTag(message, static_cast<int32_t>(field), wt));
    int number = static_cast<int>(field);
    pb::UnknownFieldSet* set = open.back();
    switch (wt) {
      case 0: {
        uint64_t v;
        if (int e = ReadVarint(b, n, &i, &v)) return Fail(ErrorOf(e));
        set->AddVarint(number, v);
        break;
      }
      case 1:
        set->AddFixed64(number, Fixed(b + i, 8));
        i += 8;
        break;
      case 5:
        set->AddFixed32(number, static_cast<uint32_t>(Fixed(b + i, 4)));
        i += 4;
        break;
      case 2: {
        size_t l;
        if (int e = ReadLength(b, n, &i, &l)) return Fail(ErrorOf(e));
        set->AddLengthDelimited(number)->assign(reinterpret_cast<const char*>(b + i), l);
        i += l;
        break;
      }
      case 3:
        if (open.size() > kMaxGroupDepth) return Fail(Error::New("proto: unknown groups nested too deep"));
        open.push_back(set->AddGroup(number));
        break;
      case 4:
        open.pop_back();
        break;
    }
  }
  return {};
}

}  // namespace

Result<void> UnknownField(pb::Message* m, std::string_view message, const uint8_t* b, size_t n, size_t s,
                          size_t* p) {
  // The tag was read by the caller; its field number decides first.
  size_t t = s;
  uint64_t tag;
  if (int e = ReadVarint(b, n, &t, &tag)) return Fail(ErrorOf(e));
  uint32_t field = static_cast<uint32_t>(tag >> 3);
  if (field > kMaxField) return Fail(IllegalTag(message, static_cast<int32_t>(field), static_cast<int>(tag & 7)));
  size_t k = HB_TRY(Skip(std::span<const uint8_t>(b + s, n - s)));
  if (s + k < s) return Fail(ErrInvalidLength());
  if (s + k > n) return Fail(ErrUnexpectedEOF());
  HB_CHECK(AddUnknown(m->GetReflection()->MutableUnknownFields(m), message, b + s, k));
  *p = s + k;
  return {};
}

Result<void> SkipField(const uint8_t* b, size_t end, size_t s, size_t* p) {
  size_t k = HB_TRY(Skip(std::span<const uint8_t>(b + s, end - s)));
  if (s + k < s) return Fail(ErrInvalidLength());
  if (s + k > end) return Fail(ErrUnexpectedEOF());
  *p = s + k;
  return {};
}

namespace {

size_t SetSize(const pb::UnknownFieldSet& set) {
  size_t n = 0;
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& f = set.field(i);
    uint64_t number = static_cast<uint64_t>(f.number());
    switch (f.type()) {
      case pb::UnknownField::TYPE_VARINT: n += Sov(number << 3) + Sov(f.varint()); break;
      case pb::UnknownField::TYPE_FIXED32: n += Sov(number << 3) + 4; break;
      case pb::UnknownField::TYPE_FIXED64: n += Sov(number << 3) + 8; break;
      case pb::UnknownField::TYPE_LENGTH_DELIMITED: {
        size_t l = f.length_delimited().size();
        n += Sov(number << 3) + Sov(l) + l;
        break;
      }
      case pb::UnknownField::TYPE_GROUP: n += 2 * Sov(number << 3) + SetSize(f.group()); break;
    }
  }
  return n;
}

ptrdiff_t PutSet(const pb::UnknownFieldSet& set, uint8_t* b, ptrdiff_t p) {
  for (int i = set.field_count() - 1; i >= 0 && p >= 0; --i) {
    const auto& f = set.field(i);
    uint64_t key = static_cast<uint64_t>(f.number()) << 3;
    switch (f.type()) {
      case pb::UnknownField::TYPE_VARINT:
        if ((p = PutVarint(b, p, f.varint())) < 0) return -1;
        p = PutVarint(b, p, key | 0);
        break;
      case pb::UnknownField::TYPE_FIXED32: {
        uint8_t le[4];
        uint32_t v = f.fixed32();
        for (int k = 0; k < 4; ++k) le[k] = static_cast<uint8_t>(v >> (8 * k));
        if ((p = PutBytes(b, p, le, 4)) < 0) return -1;
        p = PutVarint(b, p, key | 5);
        break;
      }
      case pb::UnknownField::TYPE_FIXED64: {
        uint8_t le[8];
        uint64_t v = f.fixed64();
        for (int k = 0; k < 8; ++k) le[k] = static_cast<uint8_t>(v >> (8 * k));
        if ((p = PutBytes(b, p, le, 8)) < 0) return -1;
        p = PutVarint(b, p, key | 1);
        break;
      }
      case pb::UnknownField::TYPE_LENGTH_DELIMITED:
        p = PutString(b, p, f.length_delimited(), key | 2);
        break;
      case pb::UnknownField::TYPE_GROUP:
        if ((p = PutVarint(b, p, key | 4)) < 0) return -1;
        if ((p = PutSet(f.group(), b, p)) < 0) return -1;
        p = PutVarint(b, p, key | 3);
        break;
    }
  }
  return p;
}

}  // namespace

// The record's unknown fields without a trip through reflection (which
// costs a descriptor look-up per nested message): the metadata member of
// every message, reached through a pointer to member formed in a derived
// class, which is how C++ lets one name a protected member of a base.
struct MetadataAccess : pb::MessageLite {
  static constexpr auto kMember = &MetadataAccess::_internal_metadata_;
};

const pb::UnknownFieldSet* UnknownsOf(const pb::Message& m) {
  const auto& md = m.*MetadataAccess::kMember;
  if (!md.have_unknown_fields()) return nullptr;
  return &md.unknown_fields<pb::UnknownFieldSet>(pb::UnknownFieldSet::default_instance);
}

size_t UnknownSize(const pb::Message& m) {
  const auto* set = UnknownsOf(m);
  return set == nullptr || set->empty() ? 0 : SetSize(*set);
}

ptrdiff_t PutUnknown(const pb::Message& m, uint8_t* b, ptrdiff_t p) {
  const auto* set = UnknownsOf(m);
  return set == nullptr || set->empty() ? p : PutSet(*set, b, p);
}

}  // namespace hullbay::plexa::api::vt
