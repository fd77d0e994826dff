/*
 * Turns values into the bytes kept in a record's bucket and back again, and carries a transaction
 * inside a context. Numbers pass through the unsigned varint pair, which also supplies the tags
 * and lengths of the hand-written Any codec. Map and extension writers fill a nested bucket below
 * the record's, and the readers walk it with a cursor. Errors are handed up as they occur and
 * nothing here undoes earlier puts, so a failed write leaves its partial result in the caller's
 * transaction.
 */
#include "core/metadata/keelutil/keelutil.h"

#include "keeldb/keeldb.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::keelutil {

Result<void> ValidateKey(std::string_view field, std::string_view name) {
  if (name.empty()) return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "{} must not be empty", field));
  // The size is counted in bytes, not characters, and a name of exactly kMaxKeySize bytes passes.
  if (name.size() > keeldb::kMaxKeySize) {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(),
                                "{} length ({} bytes) greater than maximum size ({} bytes)", field, name.size(),
                                keeldb::kMaxKeySize));
  }
  return Ok();
}

Result<void> DeleteRecordBucket(keeldb::Bucket& parent, std::string_view name) {
  // Tested before the store is asked, because callers such as leaseManager::Delete turn only
  // ErrBucketNotFound into a not-found answer and pass other errors on.
  if (name.empty()) return Fail(keeldb::ErrBucketNotFound());
  return parent.DeleteBucket(name);
}

void AppendUvarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits and the OR overwrites the eighth, which is not lost
    // because the shift by 7 leaves it in v. For 300 the loop emits AC and leaves 2, giving AC 02.
    out->push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

std::string EncodeUvarint(uint64_t v) {
  std::string out;
  AppendUvarint(&out, v);
  return out;
}

int ReadUvarint(std::string_view b, uint64_t* v) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 10) {  // a tenth byte would overflow
      *v = 0;
      // Here i is 10, so ten bytes with the high bit set came before and the result is -11, even
      // if this byte would have ended the number.
      return -static_cast<int>(i + 1);
    }
    uint8_t c = static_cast<uint8_t>(b[i]);
    if (c < 0x80) {
      // The tenth byte is shifted by 63, so only its lowest bit fits in 64 bits; 01 is accepted
      // and 02 returns -10.
      if (i == 9 && c > 1) {
        *v = 0;
        return -static_cast<int>(i + 1);
      }
      *v = x | (static_cast<uint64_t>(c) << shift);
      return static_cast<int>(i + 1);
    }
    x |= static_cast<uint64_t>(c & 0x7f) << shift;
    shift += 7;
  }
  *v = 0;
  // The input ran out while the high bit still promised another byte, or was empty. *v is zeroed
  // on every failing path, which ReadVarint relies on.
  return 0;
}

void AppendVarint(std::string* out, int64_t v) {
  uint64_t ux = static_cast<uint64_t>(v) << 1;
  // Flipping moves the sign into bit 0, so small negative numbers stay short: -300 becomes -600
  // after the shift, then 599, stored as D7 04.
  if (v < 0) ux = ~ux;
  AppendUvarint(out, ux);
}

std::string EncodeInt(int64_t v) {
  std::string out;
  AppendVarint(&out, v);
  return out;
}

int ReadVarint(std::string_view b, int64_t* v) {
  uint64_t ux = 0;
  int n = ReadUvarint(b, &ux);
  int64_t x = static_cast<int64_t>(ux >> 1);
  // An odd value marks a negative number: 599 >> 1 is 299, and ~299 is -300. After a failed read
  // ux is 0, so *v becomes 0 as well.
  if (ux & 1) x = ~x;
  *v = x;
  return n;
}

int64_t DecodeInt(std::string_view b) {
  int64_t v = 0;
  // Covers both truncation (0) and overflow (negative), so a caller cannot tell a bad value from a
  // stored 0; ReadVarint's count is needed for that.
  if (ReadVarint(b, &v) <= 0) return 0;
  return v;
}

std::string EncodeTime(const Timestamp& t) { return t.MarshalBinary(); }

Result<Timestamp> DecodeTime(std::string_view b) { return Timestamp::UnmarshalBinary(b); }

Result<void> WriteTimestamps(keeldb::Bucket* bkt, const Timestamp& created, const Timestamp& updated) {
  std::string c = EncodeTime(created);
  std::string u = EncodeTime(updated);
  HB_CHECK(bkt->Put(kCreatedAt, c));
  HB_CHECK(bkt->Put(kUpdatedAt, u));
  return Ok();
}

Result<void> ReadTimestamps(keeldb::Bucket* bkt, Timestamp* created, Timestamp* updated) {
  if (auto v = bkt->Get(kCreatedAt)) *created = HB_TRY(DecodeTime(*v));
  // If this second value is bad, *created has already been overwritten by the first.
  if (auto v = bkt->Get(kUpdatedAt)) *updated = HB_TRY(DecodeTime(*v));
  return Ok();
}

Result<void> WriteMap(keeldb::Bucket* bkt, std::string_view key, StringMap& m) {
  // The old bucket must go first: CreateBucket fails on an existing one, and keys no longer in m
  // would otherwise survive.
  if (bkt->GetBucket(key) != nullptr) HB_CHECK(bkt->DeleteBucket(key));
  // Placed after the deletion, so that writing an empty map clears what was stored.
  if (m.empty()) return Ok();
  keeldb::Bucket* sub = HB_TRY(bkt->CreateBucket(key));
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.empty()) {
      // erase returns the following entry, so this path must not advance the iterator again. A map
      // holding only {"x", ""} still leaves an empty bucket, which ReadMap reports as present.
      it = m.erase(it);
      continue;
    }
    if (auto r = sub->Put(it->first, it->second); !r) {
      return Fail(faultset::Wrap(r.error(), "failed to set label " + gofmt::Quote(it->first) + "=" +
                                                gofmt::Quote(it->second)));
    }
    ++it;
  }
  return Ok();
}

Result<std::optional<StringMap>> ReadMap(keeldb::Bucket* bkt, std::string_view key) {
  keeldb::Bucket* sub = bkt->GetBucket(key);
  if (sub == nullptr) return std::optional<StringMap>();
  return std::optional<StringMap>(ReadMapOf(sub));
}

StringMap ReadMapOf(keeldb::Bucket* sub) {
  StringMap m;
  ReadMapInto(sub, &m);
  return m;
}

void ReadMapInto(keeldb::Bucket* sub, StringMap* m) {
  keeldb::Cursor c = sub->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    // The end hint only saves a search when keys arrive in ascending order; a wrong hint still
    // inserts correctly. The strings are built in the map from the cursor's item.
    m->emplace_hint(m->end(), std::piecewise_construct, std::forward_as_tuple(it.key),
                    std::forward_as_tuple(it.value));
  }
}

std::string MarshalAny(const anykind::Any& a) {
  // The encoding of google.protobuf.Any, written by hand: both fields are
  // length-delimited and an empty one is left out, as protobuf does.
  std::string out;
  // Room for two tag bytes and three length bytes per field, enough for lengths up to 2097151;
  // longer fields merely may grow the string again.
  out.reserve(a.type_url.size() + a.value.size() + 8);
  if (!a.type_url.empty()) {
    // A tag is the field number shifted left by 3 plus the wire type: 1 << 3 | 2 is 0x0a here, and
    // 2 << 3 | 2 is 0x12 below. An Any of "t" and "v" becomes 0A 01 74 12 01 76.
    out.push_back(0x0a);
    AppendUvarint(&out, a.type_url.size());
    out.append(a.type_url);
  }
  if (!a.value.empty()) {
    out.push_back(0x12);
    AppendUvarint(&out, a.value.size());
    out.append(a.value);
  }
  return out;
}

namespace {

// Skips one field's value of the given wire type from the front of b;
// false when the data is malformed. Groups are skipped up to their end tag.
bool SkipField(std::string_view& b, uint64_t field, unsigned wire, int depth) {
  // b is advanced in place, so on success it starts at the next tag. On false it may be partly
  // consumed, and the caller has to give up on the input.
  switch (wire) {
    case 0: {
      uint64_t v = 0;
      int n = ReadUvarint(b, &v);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
      return true;
    }
    case 1:
    case 5: {
      size_t len = wire == 1 ? 8 : 4;
      if (b.size() < len) return false;
      b.remove_prefix(len);
      return true;
    }
    case 2: {
      uint64_t len = 0;
      int n = ReadUvarint(b, &len);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
      // Compared before the cut, since remove_prefix past the end is undefined behaviour.
      if (len > b.size()) return false;
      b.remove_prefix(len);
      return true;
    }
    case 3: {
      // Nested groups recurse, so the depth limit keeps input made of start tags from growing the
      // stack without bound.
      if (depth > 64) return false;
      while (!b.empty()) {
        uint64_t tag = 0;
        int n = ReadUvarint(b, &tag);
        if (n <= 0 || (tag >> 3) == 0) return false;
        b.remove_prefix(static_cast<size_t>(n));
        // An end tag must carry the number of the group it closes. In 0B 08 01 0C the caller has
        // consumed 0B, 08 01 is skipped as a field, and 0C (1 << 3 | 4) closes group 1; 14 would
        // be group 2 and fail.
        if ((tag & 7) == 4) return (tag >> 3) == field;
        if (!SkipField(b, tag >> 3, static_cast<unsigned>(tag & 7), depth + 1)) return false;
      }
      return false;
    }
    default:
      return false;
  }
}

// ReadUvarint with the one-byte case (tags, short lengths) inline.
inline int Uvarint(std::string_view b, uint64_t* v) {
  if (!b.empty() && static_cast<uint8_t>(b[0]) < 0x80) [[likely]] {
    *v = static_cast<uint8_t>(b[0]);
    return 1;
  }
  return ReadUvarint(b, v);
}

}  // namespace

Result<anykind::Any> UnmarshalAny(std::string_view b) {
  anykind::Any out;
  HB_CHECK(UnmarshalAnyInto(b, &out));
  return out;
}

Result<void> UnmarshalAnyInto(std::string_view b, anykind::Any* a) {
  // The wire format of google.protobuf.Any, read by hand as protobuf reads
  // it: fields 1 and 2 when length-delimited (the last occurrence wins);
  // anything else, including those numbers with another wire type, is an
  // unknown field and skipped.
  static const Error errBad = Error::New("proto: cannot parse invalid wire-format data");
  anykind::Any& out = *a;
  // Fields missing from the input are never assigned below, so old contents would show through
  // without this. b must not view a's own strings, as they are cleared before it is read.
  out.type_url.clear();
  out.value.clear();
  while (!b.empty()) {
    uint64_t tag = 0;
    int n = Uvarint(b, &tag);
    // Field numbers run from 1 to 2^29 - 1; zero and anything larger make the whole input invalid.
    if (n <= 0 || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return Fail(errBad);
    b.remove_prefix(static_cast<size_t>(n));
    uint64_t field = tag >> 3;
    unsigned wire = static_cast<unsigned>(tag & 7);
    if (wire == 2 && (field == 1 || field == 2)) {
      uint64_t len = 0;
      n = Uvarint(b, &len);
      if (n <= 0) return Fail(errBad);
      b.remove_prefix(static_cast<size_t>(n));
      if (len > b.size()) return Fail(errBad);
      (field == 1 ? out.type_url : out.value) = std::string(b.data(), len);
      b.remove_prefix(len);
      continue;
    }
    if (!SkipField(b, field, wire, 0)) return Fail(errBad);
  }
  return Ok();
}

Result<void> WriteAny(keeldb::Bucket* bkt, std::string_view key, const std::optional<anykind::Any>& a) {
  if (!a) return Ok();
  if (auto r = bkt->Put(key, MarshalAny(*a)); !r) return Fail(faultset::Wrap(r.error(), "put failed"));
  return Ok();
}

Result<std::optional<anykind::Any>> ReadAny(keeldb::Bucket* bkt, std::string_view key) {
  auto v = bkt->Get(key);
  if (!v) return std::optional<anykind::Any>();
  // The decoder copies both fields into strings of their own, so the result does not depend on the
  // stored bytes. A key with an empty value gives a present, empty Any, unlike an absent key.
  auto a = UnmarshalAny(*v);
  if (!a) return Fail(faultset::Wrap(a.error(), "failed to unmarshal any"));
  return std::optional<anykind::Any>(std::move(*a));
}

Result<void> WriteExtensions(keeldb::Bucket* bkt, const AnyMap& extensions) {
  // Returns before the bucket is made, so a record without extensions gets no nested bucket.
  if (extensions.empty()) return Ok();
  keeldb::Bucket* sub = HB_TRY(bkt->CreateBucketIfNotExists(kExtensions));
  for (const auto& [name, a] : extensions) HB_CHECK(sub->Put(name, MarshalAny(a)));
  return Ok();
}

Result<AnyMap> ReadExtensions(keeldb::Bucket* bkt) {
  keeldb::Bucket* sub = bkt->GetBucket(kExtensions);
  if (sub == nullptr) return AnyMap();
  return ReadExtensionsOf(sub);
}

Result<AnyMap> ReadExtensionsOf(keeldb::Bucket* sub) {
  AnyMap m;
  keeldb::Cursor c = sub->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    // One entry that does not decode fails the whole read; no partial map is returned.
    m.emplace(std::string(it.key), HB_TRY(UnmarshalAny(it.value)));
  }
  return m;
}

namespace {
// Private to this file: only WithTransaction and Transaction reach it.
inline constexpr context::Key<keeldb::Tx*> kTransactionKey{"keel.transaction"};
}  // namespace

Context WithTransaction(const Context& ctx, keeldb::Tx* tx) { return ctx.WithValue(kTransactionKey, tx); }

keeldb::Tx* Transaction(const Context& ctx) {
  keeldb::Tx* const* tx = ctx.Value(kTransactionKey);
  // Value yields a pointer to the stored pointer, null when the key is absent. A context given a
  // null tx therefore looks the same as one given none.
  return tx == nullptr ? nullptr : *tx;
}

}  // namespace hullbay::keelutil
