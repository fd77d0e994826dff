/*
 * Turns the growing bytes of a log file into parsed entries, one per newline-ended line, and finds
 * where the last lines of such a file begin. Reader keeps a file offset and the unfinished tail of
 * the last chunk, so each Poll resumes where the one before stopped. Follow drives a Reader in a
 * timed loop, opening the file once it exists and calling Finish when the writer is done.
 * TailOffset works on its own, scanning backwards from the end.
 */
#include "pkg/logfmt/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/sys/fd.h"

namespace hullbay::logfmt {

namespace {

constexpr size_t kReadSize = 64 * 1024;

Result<ssize_t> preadSome(int fd, char* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::SyscallError("pread", errno));
    return r;
  }
}

}  // namespace

Result<void> Reader::Poll(const EntryFn& fn) {
  auto buf = std::make_unique<char[]>(kReadSize);
  for (;;) {
    ssize_t r = HB_TRY(preadSome(fd_, buf.get(), kReadSize, offset_));
    if (r == 0) return Ok();
    // The offset moves past everything read, including a tail without its newline; those bytes
    // live on only in pending_ and are not read again.
    offset_ += r;
    std::string_view chunk(buf.get(), static_cast<size_t>(r));
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(chunk);
        break;
      }
      if (pending_.empty()) {
        fn(ParseLine(chunk.substr(0, nl)));
      } else {
        // The line began in an earlier chunk: with "ab" pending and "c\nd" just read, fn gets
        // "abc" and "d" becomes the new pending text.
        pending_.append(chunk.substr(0, nl));
        fn(ParseLine(pending_));
        pending_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
}

Result<void> Reader::Finish(const EntryFn& fn) {
  HB_CHECK(Poll(fn));
  if (!pending_.empty()) {
    fn(ParseLine(pending_));
    pending_.clear();
  }
  return Ok();
}

Result<off_t> TailOffset(int fd, int64_t n) {
  if (n < 0) return off_t{0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::SyscallError("fstat", errno));
  const off_t end = st.st_size;
  if (n == 0 || end == 0) return end;
  // buf holds the file's bytes [pos, line_end): the lines not yet looked at.
  off_t line_end = end;
  {
    // A final newline ends the last line and does not start an empty one, so it is left out of the
    // scan.
    char last = 0;
    if (HB_TRY(preadSome(fd, &last, 1, end - 1)) == 1 && last == '\n') line_end = end - 1;
  }
  std::string buf;
  off_t pos = line_end;
  int64_t groups = 0;
  bool last = true;
  // Whether the line ends the n+1st line from the end: the lines after it
  // are the last n.
  auto counts = [&](std::string_view line) {
    // The last line counts even when it is partial. Before it, a partial entry joins the group
    // that follows it and adds nothing. For "a\nb\nc\n" of raw lines and n = 1, "c" makes groups 1
    // and "b" makes it 2, so the result is offset 4, where "c" starts.
    Entry e = ParseLine(line);
    bool ends = last || !e.timed || !e.partial;
    last = false;
    return ends && ++groups == n + 1;
  };
  char chunk[8192];
  for (;;) {
    const size_t rel_end = static_cast<size_t>(line_end - pos);
    size_t nl = rel_end == 0 ? std::string::npos : buf.rfind('\n', rel_end - 1);
    if (nl == std::string::npos) {
      if (pos == 0) return counts(std::string_view(buf).substr(0, rel_end)) ? line_end + 1 : off_t{0};
      // Drops the lines already counted before the next block is put in front, so buf holds just
      // the unfinished line and the new bytes.
      buf.resize(rel_end);
      const size_t want = static_cast<size_t>(std::min<off_t>(pos, sizeof chunk));
      ssize_t r = HB_TRY(preadSome(fd, chunk, want, pos - static_cast<off_t>(want)));
      if (r != static_cast<ssize_t>(want)) return off_t{0};  // shrunk meanwhile: all of it
      pos -= static_cast<off_t>(want);
      buf.insert(0, chunk, want);
      continue;
    }
    if (counts(std::string_view(buf).substr(nl + 1, rel_end - nl - 1))) return line_end + 1;
    line_end = pos + static_cast<off_t>(nl);
  }
}

Result<void> Follow(const Context& ctx, const std::string& path, const FollowOptions& opts, const EntryFn& fn) {
  sys::UniqueFd fd;
  std::unique_ptr<Reader> reader;
  bool first = true;
  auto open = [&]() -> Result<void> {
    if (reader) return Ok();
    // Only a file found on the first try may start at its end.
    const bool existed = first;
    first = false;
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) {
      if (errno == ENOENT) return Ok();
      return Fail(Error::PathError("open", path, errno));
    }
    fd = sys::UniqueFd(f);
    off_t start = 0;
    struct stat st {};
    // A file made after the follow began holds only what is new.
    if (opts.from_end && existed && ::fstat(f, &st) == 0) start = st.st_size;
    reader = std::make_unique<Reader>(f, start);
    return Ok();
  };
  HB_CHECK(open());
  for (;;) {
    if (reader) HB_CHECK(reader->Poll(fn));
    if (opts.done && opts.done()) {
      // Output may have arrived, or the file appeared, between the last Poll and done() turning
      // true, so it is opened and read once more.
      HB_CHECK(open());
      if (reader) HB_CHECK(reader->Finish(fn));
      return Ok();
    }
    if (ctx.WaitFor(opts.interval)) return Fail(ctx.Err());
    HB_CHECK(open());
  }
}

}  // namespace hullbay::logfmt
