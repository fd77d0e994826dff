/*
 * Turns container output into timestamped log lines and parses such lines back. putTime renders
 * the time for both FormatPrefix, which fills a caller's buffer, and FormatLine, which builds a
 * string. WriteChunk splits a chunk at its newlines, pairs the pieces with prefixes and hands them
 * in batches to writevAll, which carries on after short writes. ParseLine goes the other way and
 * returns the untouched line as a raw entry as soon as a check fails.
 */
#include "pkg/logfmt/logfmt.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::logfmt {

namespace {

// Fills exactly `width` places from the right, padding with zeros: 7 in width 2 gives "07". v must
// not be negative, since its remainders would then give characters below '0'.
char* putDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The time as RFC 3339 in UTC, fraction trimmed; where it ends.
char* putTime(char* p, int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t ns = unix_nanos % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives secs 0 and ns -1,
  // which become -1 and 999999999.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // The same borrow for days: second -1 becomes second 86399 of day -1, 23:59:59 on 1969-12-31.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  gofmt::CivilFromDays(days, &y, &m, &d);
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  int yw = y >= 10000 ? (y >= 100000 ? 6 : 5) : 4;
  p = putDigits(p, y, yw);
  *p++ = '-';
  p = putDigits(p, m, 2);
  *p++ = '-';
  p = putDigits(p, d, 2);
  *p++ = 'T';
  p = putDigits(p, sod / 3600, 2);
  *p++ = ':';
  p = putDigits(p, sod / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, sod % 60, 2);
  if (ns != 0) {
    *p++ = '.';
    int width = 9;
    // The width shrinks with the value so that leading zeros survive: 50000000 ns becomes 5 in
    // width 2, written ".05". The loop ends because ns is not 0 here.
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    p = putDigits(p, ns, width);
  }
  *p++ = 'Z';
  return p;
}

// Uses up the caller's iov array while it advances, so the array has to be filled again before
// another call.
bool writevAll(int fd, iovec* iov, int cnt) {
  while (cnt > 0) {
    ssize_t w = ::writev(fd, iov, cnt);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<size_t>(w);
    // Skips the pieces that were written in full, then moves into the one cut short: with pieces
    // of 40 and 4 bytes and w = 42, the second is left with its last 2 bytes.
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(static_cast<char>(c)) || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Bytes are taken as unsigned char so that those from 0x80 up give table indexes of 0 to 15 rather
// than negative ones.
void percentEncode(std::string* out, std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

const char* StreamName(Stream s) { return s == Stream::kStderr ? "stderr" : "stdout"; }

std::string FileLogURI(std::string_view path, std::string_view fifo) {
  std::string out = "file://";
  percentEncode(&out, path, true);
  out += '?';
  out += kFormatKey;
  out += '=';
  out += kFormatK8sFile;
  if (!fifo.empty()) {
    out += '&';
    out += kFifoKey;
    out += '=';
    // Slashes are escaped here too, and an '&' or '=' in the pipe's path cannot be taken for query
    // syntax.
    percentEncode(&out, fifo, false);
  }
  return out;
}

size_t FormatPrefix(char* buf, int64_t unix_nanos, Stream s, bool partial) {
  char* p = putTime(buf, unix_nanos);
  *p++ = ' ';
  const char* name = StreamName(s);
  // Both stream names are six characters long; the terminator is not copied.
  std::memcpy(p, name, 6);
  p += 6;
  *p++ = ' ';
  *p++ = partial ? 'P' : 'F';
  *p++ = ' ';
  return static_cast<size_t>(p - buf);
}

std::string FormatLine(int64_t unix_nanos, std::string_view stream, bool partial, std::string_view content) {
  char buf[kMaxPrefix];
  char* p = putTime(buf, unix_nanos);
  std::string out(buf, static_cast<size_t>(p - buf));
  out += ' ';
  out += stream;
  out += partial ? " P " : " F ";
  out += content;
  return out;
}

int64_t NowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Result<void> WriteChunk(int fd, Stream s, std::string_view chunk, int64_t unix_nanos) {
  if (chunk.empty()) return Ok();
  char full[kMaxPrefix], part[kMaxPrefix];
  // Whole lines share one time and stream, so a single prefix serves them all. The buffers must
  // stay unchanged until writevAll has run, as iov only points at them.
  const size_t full_n = FormatPrefix(full, unix_nanos, s, false);
  // Gathered, not copied: a whole line's text and its newline are the
  // chunk's own bytes; a part gets a newline of ours.
  iovec iov[kBatchLines * 2];
  int cnt = 0;
  size_t at = 0;
  while (at < chunk.size()) {
    const void* nl = std::memchr(chunk.data() + at, '\n', chunk.size() - at);
    if (nl) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
      iov[cnt++] = {full, full_n};
      // The + 1 takes in the newline: for "ab\n" at 0, end is 2 and the length 3.
      iov[cnt++] = {const_cast<char*>(chunk.data() + at), end - at + 1};
      at = end + 1;
    } else {
      const size_t part_n = FormatPrefix(part, unix_nanos, s, true);
      iov[cnt++] = {part, part_n};
      iov[cnt++] = {const_cast<char*>(chunk.data() + at), chunk.size() - at};
      iov[cnt++] = {const_cast<char*>("\n"), 1};
      at = chunk.size();
    }
    // Flushes while there is still room for the largest addition, the three pieces of a part. With
    // 128 slots that happens at 126, after 63 whole lines.
    if (cnt + 3 > static_cast<int>(std::size(iov)) || at == chunk.size()) {
      if (!writevAll(fd, iov, cnt)) return Fail(Error::PathError("write", "log", errno ? errno : EIO));
      cnt = 0;
    }
  }
  return Ok();
}

int64_t Entry::UnixNanos() const {
  // One second below the largest whole second, so that adding nanos cannot overflow either.
  constexpr int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  if (unix_seconds > kMaxSec) return INT64_MAX;
  if (unix_seconds < -kMaxSec) return INT64_MIN;
  return unix_seconds * 1000000000 + nanos;
}

// The returned content is a view into `line`, whose bytes must outlive the entry.
Entry ParseLine(std::string_view line) {
  Entry raw;
  raw.content = line;
  // "YYYY-MM-DDTHH:MM:SS" at least, then the zone, " stdout F ".
  if (line.size() < 29 || !isDigit(line[0]) || line[4] != '-' || line[10] != 'T') return raw;
  size_t sp = line.find(' ');
  // Nine is the space, a six-letter stream, a space and the tag, so rest[7] below exists.
  if (sp == std::string_view::npos || line.size() < sp + 9) return raw;
  std::string_view rest = line.substr(sp + 1);
  Stream s;
  if (rest.starts_with("stdout ")) {
    s = Stream::kStdout;
  } else if (rest.starts_with("stderr ")) {
    s = Stream::kStderr;
  } else {
    return raw;
  }
  char tag = rest[7];
  if ((tag != 'F' && tag != 'P') || (rest.size() > 8 && rest[8] != ' ')) return raw;
  auto t = gofmt::ParseRFC3339Nano(line.substr(0, sp));
  if (!t) return raw;
  Entry e;
  e.timed = true;
  e.unix_seconds = t->unix_seconds;
  e.nanos = t->nanos;
  e.stream = s;
  e.partial = tag == 'P';
  // An empty line may come with or without the space after its tag; both give empty content.
  e.content = rest.size() > 9 ? rest.substr(9) : std::string_view();
  return e;
}

}  // namespace hullbay::logfmt
