/*
 * Covers the line format from both ends: prefixes and chunks as written, and lines as parsed,
 * tailed and followed. The expected texts are spelled out in full, mostly around the one instant
 * kT. Pipes and temporary files stand in for real logs, so that write boundaries, half-written
 * lines and a growing file can be produced on purpose.
 */
#include "pkg/logfmt/logfmt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "pkg/logfmt/reader.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::logfmt {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kT = 1798593590921953657;  // 2026-12-30T01:19:50.921953657Z

// Stream-buffer iterators copy the bytes as they are; formatted reading would drop the blanks and
// newlines these tests compare.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The temporary stream closes at the end of the statement, so the text is in the file on return.
// Opening it truncates, which lets a path be reused.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(LogFormat, PrefixTrimsTheFractionAndNamesTheStream) {
  struct Case {
    int64_t nanos;
    Stream s;
    bool partial;
    std::string want;
  } cases[] = {
      {kT, Stream::kStdout, false, "2026-12-30T01:19:50.921953657Z stdout F "},
      {kT - 921953657 + 500000000, Stream::kStderr, true, "2026-12-30T01:19:50.5Z stderr P "},
      {0, Stream::kStdout, false, "1970-01-01T00:00:00Z stdout F "},
      {-1, Stream::kStdout, false, "1969-12-31T23:59:59.999999999Z stdout F "},
  };
  for (const auto& c : cases) {
    char buf[kMaxPrefix];
    // The length has to be passed along, because FormatPrefix does not terminate the buffer.
    EXPECT_EQ(std::string(buf, FormatPrefix(buf, c.nanos, c.s, c.partial)), c.want);
  }
  EXPECT_EQ(FormatLine(1714557600000000000, "stderr", true, ""), "2024-05-01T10:00:00Z stderr P ");
}

TEST(LogFormat, ParseReadsTheFormatAndLeavesAnythingElseRaw) {
  struct Case {
    std::string line;
    bool timed;
    Stream s;
    bool partial;
    std::string content;
  } cases[] = {
      {"2026-12-30T01:19:50.921953657Z stdout F hello world", true, Stream::kStdout, false, "hello world"},
      {"2026-12-30T01:19:50.921953657Z stderr P  two spaces", true, Stream::kStderr, true, " two spaces"},
      {"2026-12-30T01:19:50.921953657Z stdout F ", true, Stream::kStdout, false, ""},
      {"2026-12-30T01:19:50.921953657Z stdout F", true, Stream::kStdout, false, ""},
      // Another writer's zone offset.
      {"2026-12-30T02:19:50.921953657+01:00 stdout F x", true, Stream::kStdout, false, "x"},
      // Not the format: the whole line is the content.
      {"hello", false, Stream::kStdout, false, "hello"},
      {"2026-12-30T01:19:50Z stdin F x", false, Stream::kStdout, false, "2026-12-30T01:19:50Z stdin F x"},
      {"2026-12-30T01:19:50Z stdout X x", false, Stream::kStdout, false, "2026-12-30T01:19:50Z stdout X x"},
      {"2026-12-30T01:19:50Z stdout Fx", false, Stream::kStdout, false, "2026-12-30T01:19:50Z stdout Fx"},
      {"2026-13-30T01:19:50Z stdout F x", false, Stream::kStdout, false, "2026-13-30T01:19:50Z stdout F x"},
      {"", false, Stream::kStdout, false, ""},
      {"one\r", false, Stream::kStdout, false, "one\r"},
  };
  for (const auto& c : cases) {
    Entry e = ParseLine(c.line);
    EXPECT_EQ(e.timed, c.timed) << c.line;
    EXPECT_EQ(e.content, c.content) << c.line;
    // A raw line has no time to compare, and its content was already checked above.
    if (!c.timed) continue;
    EXPECT_EQ(e.stream, c.s) << c.line;
    EXPECT_EQ(e.partial, c.partial) << c.line;
    // The timed lines all name the same instant; 02:19:50 at +01:00 is 01:19:50 in UTC.
    EXPECT_EQ(e.UnixNanos(), kT) << c.line;
  }
}

TEST(LogFormat, FileLogURIEscapesThePipe) {
  EXPECT_EQ(FileLogURI("/var/log/a b.log"), "file:///var/log/a%20b.log?format=k8s-file");
  // Left unescaped, the '&' and '=' in this name would read as another query parameter.
  EXPECT_EQ(FileLogURI("/l", "/run/x&y=z/1-stdout"), "file:///l?format=k8s-file&fifo=%2Frun%2Fx%26y%3Dz%2F1-stdout");
}

// Every line of a chunk gets the chunk's time: whole lines F, what follows
// the last newline P; each write holds whole lines, however many a chunk
// has.
TEST(LogFormat, WriteChunkSplitsLinesAndWritesOnlyWholeOnes) {
  testutil::TempDir dir("logfmt");
  const std::string p = "2026-12-30T01:19:50.921953657Z stdout ";
  {
    const std::string path = dir.File("log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Covers a whole line, an empty one, a carriage return that stays in the content, and an end
    // without a newline.
    ASSERT_TRUE(WriteChunk(fd, Stream::kStdout, "one\n\ntwo\r\nunfinished", kT));
    ASSERT_TRUE(WriteChunk(fd, Stream::kStdout, "", kT));
    // The newline that ends "unfinished" arrives alone and becomes an F entry with empty content.
    ASSERT_TRUE(WriteChunk(fd, Stream::kStdout, "\n", kT));
    ::close(fd);
    EXPECT_EQ(readFile(path), p + "F one\n" + p + "F \n" + p + "F two\r\n" + p + "P unfinished\n" + p + "F \n");
  }
  // More lines than one writev takes, into a pipe: every read ends with a
  // whole line (the pipe keeps each write's bytes together).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string chunk, want;
  const std::string q = "2026-12-30T01:19:50.921953657Z stderr ";
  // 197 lines and a tail take four writes: three of 63 lines, then 8 lines with the tail.
  for (int i = 0; i < kBatchLines * 3 + 5; ++i) {
    chunk += std::to_string(i) + "\n";
    want += q + "F " + std::to_string(i) + "\n";
  }
  chunk += "tail";
  want += q + "P tail\n";
  // No reader runs yet, so the output must fit in the pipe; it is under 9 KiB.
  ASSERT_TRUE(WriteChunk(fds[1], Stream::kStderr, chunk, kT));
  ::close(fds[1]);
  std::string got;
  char buf[65536];
  // Ends at 0, which read returns only because the write end has been closed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    std::string piece(buf, static_cast<size_t>(n));
    EXPECT_EQ(piece.back(), '\n');
    got += piece;
  }
  ::close(fds[0]);
  EXPECT_EQ(got, want);
  // A closed reader: the failure is returned.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which would end the test process by
  // default. While it is blocked, the write fails with EPIPE instead.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  EXPECT_FALSE(WriteChunk(fds[1], Stream::kStdout, "x\n", kT));
  // A zero timeout takes the pending SIGPIPE without waiting. Left pending, it would be delivered
  // as soon as the old mask is restored.
  timespec zero{};
  (void)::sigtimedwait(&pipe_set, nullptr, &zero);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[1]);
}

// The last N lines: a run of P entries with the entry that ends it counts
// once, a trailing P as a line, raw lines (an older log) one each.
TEST(LogFormat, TailOffsetCountsWholeLines) {
  testutil::TempDir dir("logfmt");
  const std::string p = "2026-12-30T01:19:50Z stdout ";
  // Five entries but three lines: "a", then "b", "c" and "d" joined by their P tags, then the
  // trailing "e".
  const std::string a = p + "F a\n", b1 = p + "P b", b2 = p + "P c", b3 = p + "F d\n", c = p + "P e\n";
  const std::string formatted = a + b1 + "\n" + b2 + "\n" + b3 + c;
  struct Case {
    std::string text;
    int64_t n;
    std::string want;  // the text from the offset
  } cases[] = {
      {formatted, -1, formatted},
      {formatted, 0, ""},
      {formatted, 1, c},
      {formatted, 2, b1 + "\n" + b2 + "\n" + b3 + c},
      {formatted, 3, formatted},
      {formatted, 9, formatted},
      {"x\ny\nz\n", 2, "y\nz\n"},
      {"x\ny\nz", 1, "z"},
      {"x\n\n", 1, "\n"},
      {"", 3, ""},
      // Lines longer than a read.
      {std::string(20000, 'l') + "\n" + std::string(10000, 'm') + "\n", 1, std::string(10000, 'm') + "\n"},
  };
  for (const auto& cs : cases) {
    const std::string path = dir.File("log");
    writeFile(path, cs.text);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A count of -1 is expected to give offset 0, and a count of 0 the end of the file.
    auto off = TailOffset(fd, cs.n);
    ::close(fd);
    ASSERT_TRUE(off) << off.error().Text();
    // Comparing the remaining text rather than the number shows directly which lines were kept.
    // The message is cut to 200 bytes because of the very long lines.
    EXPECT_EQ(cs.text.substr(static_cast<size_t>(*off)), cs.want) << cs.n << " of " << cs.text.substr(0, 200);
  }
}

// A line a writer has not finished is held back until it is whole; Finish
// gives what is left.
TEST(LogFormat, ReaderHoldsBackAnUnfinishedLine) {
  testutil::TempDir dir("logfmt");
  const std::string path = dir.File("log");
  int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A second open gives the reader a file offset of its own, independent of the writer's.
  int r = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_GE(r, 0);
  std::vector<std::string> got;
  // Copies the content, since an Entry only holds a view. The "T:" or "R:" in front records
  // whether a time was parsed.
  auto fn = [&](const Entry& e) { got.push_back(std::string(e.timed ? "T:" : "R:") + std::string(e.content)); };
  Reader reader(r, 0);
  // 34 bytes of a whole line plus 16 of the next, which breaks off inside its time.
  ASSERT_EQ(::write(w, "2026-12-30T01:19:50Z stdout F one\n2026-12-30T01:19", 50), 50);
  ASSERT_TRUE(reader.Poll(fn));
  EXPECT_EQ(got, std::vector<std::string>{"T:one"});
  // The first four bytes complete the time begun by the previous write, so "two" comes out as a
  // timed entry only if the held bytes were joined to these.
  ASSERT_EQ(::write(w, ":50Z stderr F two\nraw", 21), 21);
  ASSERT_TRUE(reader.Poll(fn));
  EXPECT_EQ(got, (std::vector<std::string>{"T:one", "T:two"}));
  // "raw" never got its newline, so only Finish hands it over, and it is too short for the format.
  ASSERT_TRUE(reader.Finish(fn));
  EXPECT_EQ(got, (std::vector<std::string>{"T:one", "T:two", "R:raw"}));
  ::close(w);
  ::close(r);
}

// Follow from the end: only what is appended after it began, until done;
// a file made later is read from its start.
TEST(LogFormat, FollowReadsWhatIsAppendedUntilDone) {
  testutil::TempDir dir("logfmt");
  // Both rounds expect the same entries: an existing file's "before" is skipped, while a file that
  // appears later loses nothing.
  for (bool exists : {true, false}) {
    const std::string path = dir.File(exists ? "old" : "new");
    if (exists) writeFile(path, "2026-12-30T01:19:50Z stdout F before\n");
    // Atomic, because the writer thread sets it while the done callback reads it.
    std::atomic<bool> done{false};
    std::vector<std::string> got;
    std::thread writer([&] {
      // Gives Follow time to find the end of the old file; an append before that would be skipped
      // as old content.
      std::this_thread::sleep_for(100ms);
      std::ofstream(path, std::ios::app) << "2026-12-30T01:19:51Z stdout F after\n" << std::flush;
      std::this_thread::sleep_for(100ms);
      std::ofstream(path, std::ios::app) << "2026-12-30T01:19:52Z stderr F last\n" << std::flush;
      // Set only after the last line is flushed, so whoever sees it true can already read that
      // line.
      done = true;
    });
    // The deadline only bounds a hang; the done callback is what should end the call.
    auto [ctx, cancel] = Context().WithTimeout(20s);
    auto r = Follow(ctx, path, {.from_end = true, .interval = 10ms, .done = [&] { return done.load(); }},
                    [&](const Entry& e) { got.emplace_back(e.content); });
    cancel();
    // Joined before the assertion, which returns on failure: destroying a thread that is still
    // joinable terminates the program.
    writer.join();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(got, (std::vector<std::string>{"after", "last"})) << exists;
  }
  // Ended by the context.
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  // The file is never created and no done callback is given, so the 50 ms deadline ends the wait,
  // and that is reported as an error.
  auto r = Follow(ctx, dir.File("never"), {}, [](const Entry&) {});
  cancel();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace hullbay::logfmt
