// Block layout and field codecs shared by the tar reader and writer.
//
// A header block is 512 bytes. Field offsets (v7 part, then ustar):
//   name 0..100, mode 100..108, uid 108..116, gid 116..124, size 124..136,
//   mtime 136..148, chksum 148..156, typeflag 156, linkname 157..257,
//   magic 257..263, version 263..265, uname 265..297, gname 297..329,
//   devmajor 329..337, devminor 337..345, prefix 345..500.
// GNU headers keep atime 345..357 and ctime 357..369 where ustar has its
// prefix; star headers have prefix 345..476, atime 476..488, ctime 488..500
// and the trailer "tar\0" at 508.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/archive/tar/tar.h"

namespace hullbay::tar::detail {

inline constexpr size_t kBlockSize = 512;
inline constexpr size_t kNameSize = 100;
inline constexpr size_t kPrefixSize = 155;
// Largest 'x', 'g', 'L' or 'K' payload accepted; these are held in memory.
inline constexpr int64_t kMaxSpecialFileSize = 1 << 20;

struct Field {
  size_t off;
  size_t len;
};
inline constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2},
    kUname{265, 32}, kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8}, kPrefix{345, 155},
    kGNUAtime{345, 12}, kGNUCtime{357, 12}, kStarPrefix{345, 131}, kStarAtime{476, 12},
    kStarCtime{488, 12}, kStarTrailer{508, 4};
inline constexpr size_t kTypeflagOff = 156;

inline std::string_view FieldOf(const char* blk, Field f) { return {blk + f.off, f.len}; }

bool IsZeroBlock(const char* blk);
// The unsigned and the signed sum of the block with the checksum field read
// as spaces (old writers used signed chars).
std::pair<int64_t, int64_t> Checksums(const char* blk);

// Text up to the first NUL.
std::string ParseString(std::string_view field);
// Octal (spaces and NULs trimmed at both ends; empty is 0) or base-256 when
// the first byte has its high bit set. Sets *ok to false on a malformed
// field, leaving it untouched otherwise.
int64_t ParseNumeric(std::string_view field, bool* ok);
int64_t ParseOctal(std::string_view field, bool* ok);

// Whether v fits the octal field of `len` bytes (len-1 digits and a NUL).
bool FitsOctal(size_t len, int64_t v);
// Zero-padded octal of len-1 digits and a NUL. v must fit.
void FormatOctal(char* blk, Field f, int64_t v);
// Copies s into the field, NUL-terminated when shorter; truncated when
// longer.
void FormatString(char* blk, Field f, std::string_view s);
// Fills the checksum field: six octal digits, NUL, space.
void SetChecksum(char* blk);

// The ustar split of a long name into prefix and name at a "/", as in
// "prefix/name"; false when none fits.
bool SplitUSTARPath(std::string_view name, std::string_view* prefix, std::string_view* suffix);

// One PAX record "%d %s=%s\n". Parse returns the key, the value and the rest
// of the text, or false when malformed.
bool ParsePAXRecord(std::string_view s, std::string_view* key, std::string_view* value,
                    std::string_view* rest);
std::string FormatPAXRecord(std::string_view key, std::string_view value);
// Decimal seconds with an optional fraction and sign ("-1.5"); digits past
// nanoseconds are dropped.
bool ParsePAXTime(std::string_view s, Timestamp* t);
std::string FormatPAXTime(const Timestamp& t);
// %q of outside input, cut to a few hundred bytes for error texts.
std::string QuoteCut(std::string_view s);
// Whether the text is a decimal int64 ("-12" allowed).
bool ParseDecimal(std::string_view s, int64_t* v);

}  // namespace hullbay::tar::detail
