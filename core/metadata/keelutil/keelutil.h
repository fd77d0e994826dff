// keelutil: the value encodings every record bucket of a keeldb file uses,
// and the transaction a request carries in its context.
//
// The forms are part of the file format and never change:
//   - strings are stored as their raw bytes (nothing to do);
//   - integers in the signed (zig-zag) varint form, at most 10 bytes;
//   - times in the 15-byte binary form, always written in UTC
//     (version 2, 16 bytes, is read too);
//   - string maps (labels, annotations) as a nested bucket with one key per
//     entry; an entry with an empty value is never stored;
//   - Any values as the encoded google.protobuf.Any message with a bare type
//     URL; extensions as a nested bucket "extensions" of such values.
//
// Thread-safety: the functions keep no state; they run inside the caller's
// transaction and follow its rules (one writer, any number of readers). A
// map handed to WriteLabels/WriteAnnotations is changed in place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::keeldb {
class Bucket;
class Tx;
}  // namespace hullbay::keeldb

namespace hullbay::keelutil {

// Keys used inside a record's bucket.
inline constexpr std::string_view kLabels = "labels";
inline constexpr std::string_view kAnnotations = "annotations";
inline constexpr std::string_view kCreatedAt = "createdat";
inline constexpr std::string_view kUpdatedAt = "updatedat";
inline constexpr std::string_view kExtensions = "extensions";

using StringMap = std::map<std::string, std::string>;
using AnyMap = std::map<std::string, anykind::Any>;

// ---- names from outside ------------------------------------------------

// Ok when `name` can be a key or a bucket name of the file (1 to
// keeldb::kMaxKeySize bytes), else an invalid-argument error naming the
// field and the limit: "<field> must not be empty" or "<field> length (N
// bytes) greater than maximum size (32768 bytes)". Checked before a
// transaction, so that a name from a request never reaches the store's own
// bare refusals.
Result<void> ValidateKey(std::string_view field, std::string_view name);

// Deletes the record bucket `name` of `parent` with everything below it.
// The empty name is no record's: it fails with keeldb's "bucket not found",
// as any name without a bucket does, where the store itself answers
// "incompatible value" in a parent that holds no keys at all (a kind whose
// last record is gone), so that a request naming nothing would get an
// unknown error instead of not found.
Result<void> DeleteRecordBucket(keeldb::Bucket& parent, std::string_view name);

// ---- integers ----------------------------------------------------------

// Unsigned varint: 7 bits per byte, low group first, high bit set on every
// byte but the last.
void AppendUvarint(std::string* out, uint64_t v);
std::string EncodeUvarint(uint64_t v);
// Reads an unsigned varint from the front of `b`: the number of bytes read,
// 0 when `b` ends inside the number, negative (minus the bytes read) when it
// overflows 64 bits. Trailing bytes are left alone.
int ReadUvarint(std::string_view b, uint64_t* v);

// Signed varint: the zig-zag value (n << 1, all bits flipped when n < 0) as
// an unsigned varint. 0 -> 00, 4 -> 08, -1 -> 01, 300 -> D8 04.
void AppendVarint(std::string* out, int64_t v);
std::string EncodeInt(int64_t v);
// As ReadUvarint, for the signed form.
int ReadVarint(std::string_view b, int64_t* v);
// The signed value at the front of `b`; a value that does not decode is 0.
int64_t DecodeInt(std::string_view b);

// ---- times -------------------------------------------------------------

// The 15-byte binary form, written in UTC (ends in FF FF).
std::string EncodeTime(const Timestamp& t);
// Reads version 1 or 2; errors are "Time.UnmarshalBinary: ..." (invalid
// argument).
Result<Timestamp> DecodeTime(std::string_view b);

// Encodes both times first, then puts "createdat" and "updatedat".
Result<void> WriteTimestamps(keeldb::Bucket* bkt, const Timestamp& created, const Timestamp& updated);
// Fills each time whose key is present; an absent key leaves it as it was.
Result<void> ReadTimestamps(keeldb::Bucket* bkt, Timestamp* created, Timestamp* updated);

// ---- string maps -------------------------------------------------------

// Replaces the nested bucket `key` by `m`: the old bucket goes; nothing is
// created for an empty map; entries with an empty value are not stored and
// are erased from `m`. A failed put: "failed to set label %q=%q: %w".
Result<void> WriteMap(keeldb::Bucket* bkt, std::string_view key, StringMap& m);
// The map stored under `key`, or nullopt when there is no such bucket
// (distinct from an empty map).
Result<std::optional<StringMap>> ReadMap(keeldb::Bucket* bkt, std::string_view key);
// The map held by a bucket already open (the one ReadMap would find).
StringMap ReadMapOf(keeldb::Bucket* sub);
// Adds the entries of such a bucket to *m (existing keys keep their values).
void ReadMapInto(keeldb::Bucket* sub, StringMap* m);

inline Result<void> WriteLabels(keeldb::Bucket* bkt, StringMap& labels) { return WriteMap(bkt, kLabels, labels); }
inline Result<std::optional<StringMap>> ReadLabels(keeldb::Bucket* bkt) { return ReadMap(bkt, kLabels); }
inline Result<void> WriteAnnotations(keeldb::Bucket* bkt, StringMap& annotations) {
  return WriteMap(bkt, kAnnotations, annotations);
}
inline Result<std::optional<StringMap>> ReadAnnotations(keeldb::Bucket* bkt) { return ReadMap(bkt, kAnnotations); }

// ---- Any values --------------------------------------------------------

// The encoded google.protobuf.Any (field 1 type URL, field 2 value).
std::string MarshalAny(const anykind::Any& a);
// Decodes the encoded message; an empty value gives an empty Any.
Result<anykind::Any> UnmarshalAny(std::string_view b);
// The same into an Any already in place (its old contents are dropped; on
// an error it holds what was read so far).
Result<void> UnmarshalAnyInto(std::string_view b, anykind::Any* a);

// Nothing is written for no value (an existing key keeps its bytes);
// otherwise the encoded Any is put ("put failed: %w").
Result<void> WriteAny(keeldb::Bucket* bkt, std::string_view key, const std::optional<anykind::Any>& a);
// No value for an absent key; a bad encoding: "failed to unmarshal any: %w".
Result<std::optional<anykind::Any>> ReadAny(keeldb::Bucket* bkt, std::string_view key);

// Adds or replaces each entry under "extensions" (created when needed);
// entries stored earlier under other names stay. Nothing for an empty map.
Result<void> WriteExtensions(keeldb::Bucket* bkt, const AnyMap& extensions);
// Always a map, empty when "extensions" is absent.
Result<AnyMap> ReadExtensions(keeldb::Bucket* bkt);
// The entries of an "extensions" bucket already open.
Result<AnyMap> ReadExtensionsOf(keeldb::Bucket* sub);

// ---- the transaction of a request --------------------------------------

// A derived context carrying `tx`; record operations given this context
// join the transaction instead of opening their own. The caller keeps `tx`
// alive (and open) for as long as the context is used.
Context WithTransaction(const Context& ctx, keeldb::Tx* tx);
// The carried transaction, or nullptr.
keeldb::Tx* Transaction(const Context& ctx);

}  // namespace hullbay::keelutil
