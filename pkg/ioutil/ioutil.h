// ioutil: the small byte-stream vocabulary shared by blob copies, archives,
// compression and HTTP bodies.
//
// The interfaces follow the classic stream contracts:
//   - Reader::Read fills up to buf.size() bytes and returns how many, with
//     an error that may come together with data. The end of the stream is
//     ErrEOF(); a reader returns ErrEOF() with n >= 0 once nothing is left.
//   - ReaderAt::ReadAt fills buf from a fixed offset; fewer bytes than asked
//     come only together with an error (ErrEOF() at the end of the data).
//   - Writer::Write writes all of buf or reports why not.
//   - Seeker::Seek moves the position and reports where it landed.
// Optional capabilities are separate interfaces discovered with
// dynamic_cast: a source that can stream itself into any Writer (WriterTo),
// a destination that can pull from any Reader (ReaderFrom). Copy uses them
// before falling back to a buffer.
//
// Wrappers (SectionReader, LimitedReader) hold plain pointers to what they
// wrap: the wrapped object must outlive them.
//
// Thread-safety: a stream object is used by one thread at a time, except
// ReadAt, which implementations make safe to call concurrently.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::ioutil {

// "EOF": the regular end of a stream. Never wrapped by readers, so callers
// test for it with faultset::Is.
const Error& ErrEOF();
// "unexpected EOF": the stream ended before a required amount of data.
const Error& ErrUnexpectedEOF();
// "short write": a writer accepted fewer bytes than given without an error.
const Error& ErrShortWrite();
// "invalid argument" texts of seeks: "Seek: invalid whence",
// "Seek: invalid offset".
const Error& ErrWhence();
const Error& ErrOffset();

// Outcome of one read or write: the byte count and, possibly together with
// it, an error (null when none).
struct IoResult {
  size_t n = 0;
  Error err;
};
// Outcome of a copy: bytes moved and the error that ended it (null at the
// regular end of the source).
struct CopyResult {
  int64_t n = 0;
  Error err;
};
// Outcome of a seek: the position landed on and, possibly, an error.
struct SeekResult {
  int64_t pos = 0;
  Error err;
};

enum class Whence : int { kStart = 0, kCurrent = 1, kEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const char> buf) = 0;
  IoResult WriteString(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual IoResult ReadAt(std::span<char> buf, int64_t off) = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual SeekResult Seek(int64_t offset, Whence whence) = 0;
};

// Capability: a source that writes all its remaining data into `w`.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual CopyResult WriteTo(Writer& w) = 0;
};

// Capability: a destination that reads `r` until its end.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual CopyResult ReadFrom(Reader& r) = 0;
};

// ---- Helpers ----

// Reads until buf is full. Fewer bytes give ErrUnexpectedEOF() (ErrEOF()
// when nothing was read at all); other errors are returned with the count.
IoResult ReadFull(Reader& r, std::span<char> buf);
// Reads until the end; ErrEOF() is success.
Result<std::string> ReadAll(Reader& r);
// Writes all of buf, turning a short count without error into
// ErrShortWrite().
IoResult WriteAll(Writer& w, std::span<const char> buf);

// Copies src into dst until src ends: through WriterTo or ReaderFrom when
// either side offers it, else through `buf` (an internal 32 KiB buffer when
// empty). Each read is written out before the next one.
CopyResult Copy(Writer& dst, Reader& src, std::span<char> buf = {});

// Copies src into dst through `buf`, filling the whole buffer before each
// write (so a destination sees writes of exactly buf.size() bytes except the
// last). The capabilities are not consulted: callers that want them check
// first.
CopyResult CopyFullBuffers(Writer& dst, Reader& src, std::span<char> buf);

// ---- Adapters ----

// Reads at most n bytes of r, then reports ErrEOF().
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader* r, int64_t n) : r_(r), n_(n) {}
  IoResult Read(std::span<char> buf) override;
  int64_t Remaining() const { return n_; }

 private:
  Reader* r_;
  int64_t n_;
};

// The bytes [off, off+n) of a ReaderAt as a stream that can also seek and
// read positionally within the section. Reads past the section's end give
// ErrEOF().
class SectionReader : public Reader, public ReaderAt, public Seeker {
 public:
  SectionReader(ReaderAt* r, int64_t off, int64_t n);
  IoResult Read(std::span<char> buf) override;
  IoResult ReadAt(std::span<char> buf, int64_t off) override;
  SeekResult Seek(int64_t offset, Whence whence) override;
  int64_t Size() const { return limit_ - base_; }

 private:
  ReaderAt* r_;
  int64_t base_;
  int64_t off_;
  int64_t limit_;
};

// A string in memory as a stream (read, positional read, seek, WriterTo).
class StringReader : public Reader, public ReaderAt, public Seeker, public WriterTo {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  IoResult Read(std::span<char> buf) override;
  IoResult ReadAt(std::span<char> buf, int64_t off) override;
  SeekResult Seek(int64_t offset, Whence whence) override;
  CopyResult WriteTo(Writer& w) override;
  int64_t Size() const { return static_cast<int64_t>(s_.size()); }
  // Bytes not yet read.
  int64_t Len() const;

 private:
  std::string s_;
  int64_t pos_ = 0;
};

// A Writer that appends to a string.
class StringWriter : public Writer {
 public:
  IoResult Write(std::span<const char> buf) override;
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

// A Writer that accepts and drops everything (also a ReaderFrom that
// drains its source).
class DiscardWriter : public Writer, public ReaderFrom {
 public:
  IoResult Write(std::span<const char> buf) override { return {buf.size(), Error()}; }
  CopyResult ReadFrom(Reader& r) override;
};
DiscardWriter& Discard();

// A file descriptor as a stream. Owns the descriptor. Errors are path
// errors naming the operation ("read", "write", "seek") and the name given
// at construction. Interrupted calls are retried.
class File : public Reader, public Writer, public ReaderAt, public Seeker {
 public:
  File() = default;
  File(sys::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  // open(2) with the flags and mode; the error is "open <path>: <errno>".
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  IoResult Read(std::span<char> buf) override;
  IoResult Write(std::span<const char> buf) override;
  IoResult ReadAt(std::span<char> buf, int64_t off) override;
  SeekResult Seek(int64_t offset, Whence whence) override;
  Result<void> Sync();
  // fstat size.
  Result<int64_t> Size() const;
  // Closes the descriptor; the error of close(2) as "close <name>: ...".
  Result<void> Close();

  int Fd() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  const std::string& Name() const { return name_; }

 private:
  sys::UniqueFd fd_;
  std::string name_;
};

// A process-wide pool of equal-sized buffers. Get hands out a buffer that
// goes back to the pool when its handle dies. The pool keeps at most
// `max_idle` idle buffers; the rest are freed. ReleaseIdle frees the idle
// ones (for a program to call when a burst of work has ended).
class BufferPool {
 public:
  class Buffer {
   public:
    Buffer() = default;
    Buffer(BufferPool* pool, std::unique_ptr<char[]> data) : pool_(pool), data_(std::move(data)) {}
    Buffer(Buffer&&) noexcept = default;
    Buffer& operator=(Buffer&& o) noexcept;
    ~Buffer();
    std::span<char> span() const { return {data_.get(), pool_ ? pool_->size_ : 0}; }

   private:
    BufferPool* pool_ = nullptr;
    std::unique_ptr<char[]> data_;
  };

  explicit BufferPool(size_t size, size_t max_idle = 16) : size_(size), max_idle_(max_idle) {}
  Buffer Get();
  size_t BufferSize() const { return size_; }
  // Frees the idle buffers; the bytes freed.
  size_t ReleaseIdle();

 private:
  void Put(std::unique_ptr<char[]> data);
  const size_t size_;      // constant after construction
  const size_t max_idle_;  // constant after construction
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;  // guarded by mu_
};

}  // namespace hullbay::ioutil
