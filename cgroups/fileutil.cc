/*
 * Reads and writes small kernel-style files and turns their text into lines, fields and numbers.
 * The file walk opens a stream and leaves the rest to ForEachLine, which reuses one fixed buffer
 * for each line. Key-value lines go through Fields and then ParseUint, which rests on
 * ParseMagnitude and adds the rule for negative numbers. Failures come back as error values.
 */
#include "cgroups/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>

#include "cgroups/cgroups.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::cgroups {

const Error& ErrInvalidFormat() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const Error& e = *new Error(Error::New("cgroups: parsing file with invalid format failed"));
  return e;
}

Result<void> ForEachLine(std::istream& in, const std::function<Result<void>(std::string_view)>& fn) {
  // One more byte than the limit, so that a line of exactly the limit still
  // fits with getline's terminating NUL.
  std::string buf(kMaxLineLength + 1, '\0');
  while (true) {
    // For "ab\n" gcount is 3 and the line length 2. For a final "c" without a newline gcount is 1
    // and the end-of-file flag is set, so nothing is subtracted and the walk ends after that line.
    in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (in.bad()) return Fail(Error::New("read error"));
    if (in.fail()) {
      // Nothing extracted at the end of the stream: done. A full buffer
      // without a newline: the line is too long.
      if (in.eof() && n == 0) return Ok();
      if (!in.eof()) return Fail(Error::New("token too long"));
    }
    bool last = in.eof();
    size_t len = static_cast<size_t>(n);
    // gcount counts the newline that getline extracted but did not store.
    if (!last && len > 0) len--;
    if (last && len == 0) return Ok();
    // The view points into the shared buffer and is overwritten by the next line, so `fn` must
    // copy what it wants to keep.
    std::string_view line(buf.data(), len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    HB_CHECK(fn(line));
    if (last) return Ok();
  }
}

Result<void> ForEachFileLine(const std::string& path,
                             const std::function<Result<void>(std::string_view)>& fn) {
  std::ifstream in(path);
  if (!in.is_open()) return Fail(Error::PathError("open", path, errno));
  return ForEachLine(in, fn);
}

Result<std::string> ReadFile(const std::string& path) { return sys::ReadFile(path); }

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  // The mode counts only when the file is created, and the umask applies to it; an existing file
  // keeps its own.
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!fd) return Fail(Error::PathError("open", path, errno));
  ssize_t n;
  do {
    n = ::write(fd.Get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::PathError("write", path, errno));
  // A short write is reported as EIO. Writing the remainder would hand an interface file a second,
  // separate value.
  if (static_cast<size_t>(n) != data.size()) return Fail(Error::PathError("write", path, EIO));
  return Ok();
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  // Since links are not followed, a dangling symbolic link counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::PathError("lstat", path, errno));
}

Result<void> MkdirAll(const std::string& path) { return sys::MkdirAll(path, 0755); }

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base of 36, so the caller's digit test rejects the character in every
  // base.
  return 99;
}

enum class ParseStatus { kOk, kSyntax, kRange };

// The unsigned magnitude of `s` (no sign) in `base`; base 0 takes a 0x, 0o,
// 0b or 0 prefix and allows underscores between digits.
ParseStatus ParseMagnitude(std::string_view s, int base, int bits, uint64_t* out) {
  if (s.empty()) return ParseStatus::kSyntax;
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // At least three characters means something follows the prefix. A bare "0x" falls through to
      // octal, where "x" is no digit and gives a syntax error.
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) {
          *out = 0;
          return ParseStatus::kOk;
        }
      }
    }
  }
  if (base < 2 || base > 36) return ParseStatus::kSyntax;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 32 bits the result is
  // 4294967295.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool range = false;
  bool any = false;
  // Starting as an underscore makes a leading one look doubled, so "_1" fails like "1__0". The
  // test after the loop catches "1_".
  char prev = '_';
  for (char c : s) {
    if (c == '_' && base0) {
      if (prev == '_') return ParseStatus::kSyntax;
      prev = c;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return ParseStatus::kSyntax;
    any = true;
    prev = c;
    // The scan goes on after an overflow, so that a bad character later in the text is still
    // reported as a syntax error.
    if (range) continue;
    // Tests before multiplying, so v cannot wrap. With 32 bits and v = 429496729, the digit 5
    // gives a limit of 429496729 and passes, while 6 gives 429496728 and is out of range.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!any || prev == '_') return ParseStatus::kSyntax;
  if (range) return ParseStatus::kRange;
  *out = v;
  return ParseStatus::kOk;
}

}  // namespace

// The fields are views into `s`, so its text must outlive them. Blank or empty input gives no
// fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  uint64_t v = 0;
  ParseStatus st = ParseMagnitude(s, base, bits, &v);
  if (st == ParseStatus::kOk) return v;
  // A negative number (also one beyond the signed range) reads as 0.
  if (!s.empty() && s[0] == '-') {
    uint64_t mag = 0;
    // The magnitude is read with 64 bits whatever `bits` says, and one too large even for that
    // still means a negative number. "-0" has magnitude zero and falls through to the syntax
    // error.
    ParseStatus neg = ParseMagnitude(s.substr(1), base, 64, &mag);
    if (neg == ParseStatus::kRange || (neg == ParseStatus::kOk && mag != 0)) return uint64_t{0};
  }
  return Fail(faultset::Errorf("strconv.ParseUint: parsing {}: {}", gofmt::Quote(s),
                               st == ParseStatus::kRange ? "value out of range" : "invalid syntax"));
}

Result<std::pair<std::string, uint64_t>> ParseKV(std::string_view line) {
  std::vector<std::string_view> parts = Fields(line);
  if (parts.size() != 2) return Fail(ErrInvalidFormat());
  // A bad number is returned as ParseUint's own error; only a wrong field count gives
  // ErrInvalidFormat.
  uint64_t v = HB_TRY(ParseUint(parts[1], 10, 64));
  return std::make_pair(std::string(parts[0]), v);
}

}  // namespace hullbay::cgroups
