// logfmt: a container's log with a time and a stream on every line, the
// line format the node agent's container logs use (and podman's
// "k8s-file" driver):
//
//   2026-12-30T01:02:03.123456789Z stdout F a whole line
//   2026-12-30T01:02:03.5Z stderr P the part of a line read so far
//
// RFC 3339 in UTC with the fraction's trailing zeros trimmed, the stream,
// "F" for a line that ended with its newline and "P" for a part (the
// output read so far ended within a line; the line goes on in the next
// entry of the same stream). Writers: the shim for a "file" log URI with
// "?format=k8s-file" (WriteChunk, no allocation), the CRI plug-in
// (FormatLine). Readers parse each line with ParseLine; a line that is not
// in the format (a log written before times were kept) is a raw line, its
// time unknown.
//
//   HB_CHECK(logfmt::WriteChunk(fd, logfmt::Stream::kStdout, chunk, logfmt::NowNanos()));
//   logfmt::Entry e = logfmt::ParseLine("2026-12-30T01:02:03Z stdout F hi");
//
// Thread-safety: pure functions; WriteChunk's writes are whole lines, so
// that two streams appending (O_APPEND) to one file never split a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::logfmt {

enum class Stream : uint8_t { kStdout, kStderr };

// "stdout" or "stderr".
const char* StreamName(Stream s);

// The log URI's query key that chooses the file's format, and its value
// for this format: "file:///var/log/web.log?format=k8s-file". A plain file
// URI keeps the output as the process wrote it.
inline constexpr std::string_view kFormatKey = "format";
inline constexpr std::string_view kFormatK8sFile = "k8s-file";
// The query key of a named pipe the shim also passes the stream's output
// on to, as it came (a foreground client's), while it writes the log:
// "file:///var/log/web.log?format=k8s-file&fifo=%2Frun%2Fx%2Fstdout".
inline constexpr std::string_view kFifoKey = "fifo";

// A formatted file log URI for `path`, with the named pipe `fifo` when not
// empty; both escaped as a URI needs.
std::string FileLogURI(std::string_view path, std::string_view fifo = {});

// The longest prefix FormatPrefix writes (a time of any year, stream, tag).
inline constexpr size_t kMaxPrefix = 64;

// Writes "<time> <stream> <F|P> " into buf (kMaxPrefix bytes at least);
// its length.
size_t FormatPrefix(char* buf, int64_t unix_nanos, Stream s, bool partial);

// One whole log line without its newline (CRI's writer).
std::string FormatLine(int64_t unix_nanos, std::string_view stream, bool partial, std::string_view content);

// The wall clock in Unix nanoseconds.
int64_t NowNanos();

// How many lines WriteChunk gathers into one writev (its stack holds their
// pieces, 2 KiB).
inline constexpr int kBatchLines = 64;

// Writes `chunk`, output of one stream read at `unix_nanos`, to fd as log
// lines: each line that ends within it "F", what follows the last newline
// (if anything) "P". The lines are gathered from the chunk itself (no copy,
// no allocation), up to kBatchLines in each writev, whole lines only.
Result<void> WriteChunk(int fd, Stream s, std::string_view chunk, int64_t unix_nanos);

// One line of a log, parsed.
struct Entry {
  // False for a raw line: not in the format, its time unknown; its content
  // is the whole line, its stream stdout, never partial.
  bool timed = false;
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  Stream stream = Stream::kStdout;
  bool partial = false;
  std::string_view content;

  // The time in Unix nanoseconds (timed entries; saturates far from now).
  int64_t UnixNanos() const;
};

// Parses one line (without its newline). Times with a zone offset
// ("+00:00", as other writers of the format put) are read too.
Entry ParseLine(std::string_view line);

}  // namespace hullbay::logfmt
