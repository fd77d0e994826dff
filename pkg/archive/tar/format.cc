/*
 * Converts between the raw fields of a tar header block and C++ values, and does the same for PAX
 * records and times. The parsers check their input and report failure through a bool or an ok
 * flag, while the fixed-field formatters write straight into the caller's block and trust it to
 * have checked that the value fits. Apart from the constant error objects, the functions share no
 * state. A block's checksum covers all its other fields, so SetChecksum has to run last.
 */
#include "pkg/archive/tar/format.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::tar {

// The file type comes from typeflag alone and any type bits in mode are masked off: a directory
// with mode 0755 gives 040755. Hard links and unlisted types count as regular files.
uint32_t Header::FileMode() const {
  uint32_t m = static_cast<uint32_t>(mode) & 07777;
  switch (typeflag) {
    case kTypeDir:
      return m | S_IFDIR;
    case kTypeSymlink:
      return m | S_IFLNK;
    case kTypeChar:
      return m | S_IFCHR;
    case kTypeBlock:
      return m | S_IFBLK;
    case kTypeFifo:
      return m | S_IFIFO;
    default:
      return m | S_IFREG;
  }
}

const Error& ErrHeader() {
  static const Error e = Error::New("tar: invalid tar header", faultset::Kind::kInvalidArgument);
  return e;
}
const Error& ErrWriteTooLong() {
  static const Error e = Error::New("tar: write too long");
  return e;
}
const Error& ErrFieldTooLong() {
  static const Error e = Error::New("tar: header field too long", faultset::Kind::kInvalidArgument);
  return e;
}
const Error& ErrInvalidArchive() {
  // Never freed, so the reference stays valid while static objects are destroyed at exit.
  static const Error& e = *new Error(Error::New("invalid archive", faultset::Kind::kInvalidArgument));
  return e;
}
const Error& ErrWriteAfterClose() {
  static const Error e = Error::New("tar: write after close");
  return e;
}

namespace detail {

bool IsZeroBlock(const char* blk) {
  // Word-wise: the end-of-archive test runs on every header.
  uint64_t acc = 0;
  for (size_t i = 0; i < kBlockSize; i += 8) {
    uint64_t w;
    // memcpy, because the block need not be aligned for a 64-bit load.
    std::memcpy(&w, blk + i, 8);
    acc |= w;
  }
  return acc == 0;
}

// Returns the unsigned and the signed sum, since tar writers have differed on the signedness of a
// byte. The two agree as long as no byte outside the checksum field is above 0x7f.
std::pair<int64_t, int64_t> Checksums(const char* blk) {
  // Sum everything, then count the checksum field as eight spaces.
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    u += static_cast<unsigned char>(blk[i]);
    s += static_cast<signed char>(blk[i]);
  }
  for (size_t i = kChksum.off; i < kChksum.off + kChksum.len; ++i) {
    u += ' ' - static_cast<unsigned char>(blk[i]);
    s += ' ' - static_cast<signed char>(blk[i]);
  }
  return {u, s};
}

std::string ParseString(std::string_view field) {
  // A field filled to its full width has no NUL; npos then takes all of it.
  size_t n = field.find('\0');
  return std::string(field.substr(0, n));
}

// Sets *ok only on failure, so the caller must start it as true and can check several fields with
// one flag. A blank field is 0 and no failure.
int64_t ParseOctal(std::string_view f, bool* ok) {
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  f = f.substr(0, f.find('\0'));
  if (f.empty()) return 0;
  uint64_t x = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), x, 8);
  if (ec != std::errc() || p != f.data() + f.size() || x > static_cast<uint64_t>(INT64_MAX)) {
    *ok = false;
    return 0;
  }
  return static_cast<int64_t>(x);
}

int64_t ParseNumeric(std::string_view f, bool* ok) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // Base-256, two's complement with the sign in bit 6 of the first byte:
    // invert negative numbers so the magnitude can be accumulated.
    unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xff : 0x00;
    uint64_t x = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      // The next shift would push these top bits out.
      if ((x >> 56) > 0) {
        *ok = false;
        return 0;
      }
      x = (x << 8) | c;
    }
    // The top bit must stay free for the sign. For a field of all 0xff bytes the inverted
    // magnitude is 0, and ~0 gives -1.
    if ((x >> 63) > 0) {
      *ok = false;
      return 0;
    }
    return inv ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  return ParseOctal(f, ok);
}

bool FitsOctal(size_t len, int64_t v) {
  if (v < 0) return false;
  // The last byte is kept for the NUL and each digit holds three bits: a field of 8 takes values
  // up to 2097151. The test for 63 bits keeps the shift below in range.
  int bits = static_cast<int>(len - 1) * 3;
  if (bits >= 63) return true;
  return v < (int64_t{1} << bits);
}

// Fills from the right with leading zeros, so 420 in a field of 8 becomes "0000644" and a NUL.
// Higher digits that do not fit are dropped silently; FitsOctal tells beforehand.
void FormatOctal(char* blk, Field f, int64_t v) {
  char* p = blk + f.off;
  size_t digits = f.len - 1;
  for (size_t i = digits; i-- > 0;) {
    p[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  p[digits] = '\0';
}

void FormatString(char* blk, Field f, std::string_view s) {
  // Longer strings are cut without notice, and one that fills the field gets no NUL.
  size_t n = std::min(s.size(), f.len);
  std::memcpy(blk + f.off, s.data(), n);
  if (n < f.len) blk[f.off + n] = '\0';
}

void SetChecksum(char* blk) {
  std::memset(blk + kChksum.off, ' ', kChksum.len);
  int64_t sum = Checksums(blk).first;
  // Six digits, a NUL and a space. Six octal digits reach 262143, and a 512-byte block sums to at
  // most 130560.
  FormatOctal(blk, Field{kChksum.off, 7}, sum);
  blk[kChksum.off + 7] = ' ';
}

// False means either that the name is short enough to need no split or that no split works.
bool SplitUSTARPath(std::string_view name, std::string_view* prefix, std::string_view* suffix) {
  size_t length = name.size();
  if (length <= kNameSize) return false;
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    --length;
  }
  // The last slash within reach leaves the shortest suffix, so if that is still too long no other
  // slash helps. A 120-byte name with slashes at 10 and 60 splits into 60 and 59 bytes; the slash
  // between them is not stored.
  size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen > kNameSize || nlen == 0 || i > kPrefixSize) return false;
  *prefix = name.substr(0, i);
  *suffix = name.substr(i + 1);
  return true;
}

std::string QuoteCut(std::string_view s) { return gofmt::QuoteCut(s); }

bool ParseDecimal(std::string_view s, int64_t* v) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;  // from_chars refuses a plus sign
  auto [p, ec] = std::from_chars(b, e, *v, 10);
  return ec == std::errc() && p == e;
}

bool ParsePAXRecord(std::string_view s, std::string_view* key, std::string_view* value,
                    std::string_view* rest) {
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return false;
  int64_t n = 0;
  std::string_view num = s.substr(0, sp);
  if (num.empty() || num[0] == '-' || num[0] == '+' || !ParseDecimal(num, &n)) return false;
  // The shortest record is "5 a=\n". The upper bound keeps the newline lookup below inside s.
  if (n < 5 || n > static_cast<int64_t>(s.size())) return false;
  int64_t body = n - static_cast<int64_t>(sp + 1);
  // Leading zeros can make the length field longer than the length it states, as in "000005 ".
  if (body <= 0) return false;
  std::string_view r = s.substr(sp + 1);
  std::string_view rec = r.substr(0, body - 1);
  if (r[body - 1] != '\n') return false;
  size_t eq = rec.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view k = rec.substr(0, eq), v = rec.substr(eq + 1);
  // Keys and user or group names must not carry NULs; values that become
  // path names are judged by the reader (an invalid archive, not a broken
  // header); other values, extended attributes above all, are binary.
  if (k.find('\0') != std::string_view::npos) return false;
  if ((k == kPaxUname || k == kPaxGname) && v.find('\0') != std::string_view::npos) return false;
  *key = k;
  *value = v;
  *rest = r.substr(body);
  return true;
}

std::string FormatPAXRecord(std::string_view key, std::string_view value) {
  // The length counts itself: grow the guess until the digits agree.
  size_t base = key.size() + value.size() + 3;  // " ", "=", "\n"
  size_t n = base + std::to_string(base).size();
  // The extra digit can itself add a digit: a base of 98 first gives 100, which has three digits,
  // so the result is 101.
  if (std::to_string(n).size() + base != n) n = base + std::to_string(n).size();
  std::string out = std::to_string(n);
  out.reserve(n);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
  return out;
}

bool ParsePAXTime(std::string_view s, Timestamp* t) {
  bool neg = false;
  std::string_view ss = s, sn;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    ss = s.substr(0, dot);
    sn = s.substr(dot + 1);
  }
  int64_t secs = 0;
  if (!ParseDecimal(ss, &secs)) return false;
  // The sign is taken from the text, because "-0.5" parses to 0 seconds and would lose it.
  if (!ss.empty() && ss[0] == '-') neg = true;
  int64_t nsecs = 0;
  if (!sn.empty()) {
    for (char c : sn) {
      if (c < '0' || c > '9') return false;
    }
    std::string frac(sn.substr(0, 9));
    // Padded on the right to nanoseconds: "5" becomes 500000000. Digits past the ninth were cut
    // off above.
    frac.resize(9, '0');
    nsecs = std::stoll(frac);
  } else if (s.find('.') != std::string_view::npos) {
    return false;
  }
  if (neg) nsecs = -nsecs;  // "-1.5" is 1.5 s before the epoch
  *t = Timestamp::FromUnix(secs, nsecs);
  return true;
}

std::string FormatPAXTime(const Timestamp& t) {
  int64_t secs = t.Unix();
  int64_t nsecs = t.Nanos();
  if (nsecs == 0) return std::to_string(secs);
  std::string sign;
  if (secs < 0) {
    // Written as a negative seconds value with a positive fraction below it.
    sign = "-";
    // Nanos counts forward from the second below: 1.5 s before the epoch is -2 and 500000000,
    // which becomes 1 and 500000000 and prints as "-1.5".
    secs = -(secs + 1);
    nsecs = 1000000000 - nsecs;
  }
  std::string frac = fmt::format("{:09d}", nsecs);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}{}.{}", sign, secs, frac);
}

}  // namespace detail
}  // namespace hullbay::tar
