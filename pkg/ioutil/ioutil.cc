/*
 * Moves bytes between readers and writers, and supplies in-memory, file, length-limited and
 * discarding streams along with a pool of reusable buffers. A read can deliver bytes and an error
 * together, so the loops here account for the bytes before they look at the error. End of input is
 * itself an error value, ErrEOF, which the copying and draining helpers turn into success. Writers
 * report how much they accepted, and accepting less than offered without an error becomes
 * ErrShortWrite.
 */
#include "pkg/ioutil/ioutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace hullbay::ioutil {

// Built on first use, so it is ready even for code that runs during static initialisation, and
// each call returns the same object. The other error values below work alike.
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}
const Error& ErrWhence() {
  static const Error e = Error::New("Seek: invalid whence");
  return e;
}
const Error& ErrOffset() {
  static const Error e = Error::New("Seek: invalid offset");
  return e;
}

// Succeeds only with a full buffer, even if the end of input arrives with the last bytes. No bytes
// at all give ErrEOF and a partial fill gives ErrUnexpectedEOF: 5 bytes for a buffer of 8 return 5
// with the latter. An empty buffer succeeds without a read.
IoResult ReadFull(Reader& r, std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    IoResult rr = r.Read(buf.subspan(n));
    n += rr.n;
    if (rr.err) {
      if (faultset::Is(rr.err, ErrEOF())) {
        if (n == buf.size()) return {n, Error()};
        return {n, n == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      }
      return {n, rr.err};
    }
  }
  return {n, Error()};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t cap = 512;
  for (;;) {
    size_t len = out.size();
    // Keeps at least 512 bytes free for each read: after a first read of 100 bytes only 412 are
    // left, so the size doubles to 1024.
    if (cap - len < 512) cap *= 2;
    out.resize(cap);
    IoResult rr = r.Read(std::span<char>(out.data() + len, cap - len));
    // Cuts off the unused tail, so that out holds nothing but bytes really read when it is
    // returned or extended.
    out.resize(len + rr.n);
    if (rr.err) {
      if (faultset::Is(rr.err, ErrEOF())) return out;
      return Fail(rr.err);
    }
  }
}

// Makes a single Write call and does not retry; a short count without an error is turned into one.
IoResult WriteAll(Writer& w, std::span<const char> buf) {
  IoResult wr = w.Write(buf);
  if (!wr.err && wr.n != buf.size()) wr.err = ErrShortWrite();
  return wr;
}

CopyResult Copy(Writer& dst, Reader& src, std::span<char> buf) {
  // A source that can write itself out comes first, then a destination that can read for itself.
  // Both ways leave buf unused.
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) return wt->WriteTo(dst);
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) return rf->ReadFrom(src);
  std::unique_ptr<char[]> own;
  if (buf.empty()) {
    own = std::make_unique<char[]>(32 * 1024);
    buf = std::span<char>(own.get(), 32 * 1024);
  }
  CopyResult res;
  for (;;) {
    IoResult rr = src.Read(buf);
    // The bytes are written before the error is examined, because the final ones may come together
    // with ErrEOF. The total counts what dst accepted, not what was read.
    if (rr.n > 0) {
      IoResult wr = dst.Write(std::span<const char>(buf.data(), rr.n));
      res.n += static_cast<int64_t>(wr.n);
      if (wr.err) return {res.n, wr.err};
      if (wr.n != rr.n) return {res.n, ErrShortWrite()};
    }
    if (rr.err) {
      if (faultset::Is(rr.err, ErrEOF())) return res;
      return {res.n, rr.err};
    }
  }
}

// Unlike Copy, takes no shortcut through the streams' own methods, so each write but the last has
// exactly the size of buf: 10 bytes through a buffer of 4 are written as 4, 4 and 2. The buffer
// must hold at least one byte, since the fill loop reads nothing into an empty one.
CopyResult CopyFullBuffers(Writer& dst, Reader& src, std::span<char> buf) {
  CopyResult res;
  for (;;) {
    // Fill the whole buffer unless the source ends or fails first.
    size_t filled = 0;
    Error rerr;
    while (filled < buf.size()) {
      IoResult rr = src.Read(buf.subspan(filled));
      filled += rr.n;
      if (rr.err) {
        rerr = rr.err;
        break;
      }
    }
    // What was gathered before a failure still reaches dst; the read error is reported afterwards.
    if (filled > 0) {
      IoResult wr = dst.Write(std::span<const char>(buf.data(), filled));
      res.n += static_cast<int64_t>(wr.n);
      if (wr.err) return {res.n, wr.err};
      if (wr.n != filled) return {res.n, ErrShortWrite()};
    }
    if (rerr) {
      if (faultset::Is(rerr, ErrEOF())) return res;
      return {res.n, rerr};
    }
  }
}

// ---- LimitedReader ----

IoResult LimitedReader::Read(std::span<char> buf) {
  // A spent budget reads as end of input, without touching the source, even if that has more.
  if (n_ <= 0) return {0, ErrEOF()};
  // Both sides are widened to 64 bits unsigned; n_ is positive here, so the cast keeps its value.
  if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(n_)) buf = buf.first(static_cast<size_t>(n_));
  IoResult rr = r_->Read(buf);
  n_ -= static_cast<int64_t>(rr.n);
  return rr;
}

// ---- SectionReader ----

SectionReader::SectionReader(ReaderAt* r, int64_t off, int64_t n) : r_(r), base_(off), off_(off) {
  // A length that would run past the int64 range means "to the end".
  if (off <= std::numeric_limits<int64_t>::max() - n) {
    // An absolute offset in the underlying reader, exclusive: offset 100 and length 50 give 150.
    limit_ = off + n;
  } else {
    limit_ = std::numeric_limits<int64_t>::max();
  }
}

IoResult SectionReader::Read(std::span<char> buf) {
  if (off_ >= limit_) return {0, ErrEOF()};
  int64_t max = limit_ - off_;
  if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(max)) buf = buf.first(static_cast<size_t>(max));
  IoResult rr = r_->ReadAt(buf, off_);
  off_ += static_cast<int64_t>(rr.n);
  return rr;
}

// Takes an offset relative to the section and leaves the position used by Read alone. In a section
// from 100 to 150, offset 40 with a 20-byte buffer reads 10 bytes at 140 and returns ErrEOF with
// them.
IoResult SectionReader::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0 || off >= limit_ - base_) return {0, ErrEOF()};
  off += base_;
  int64_t max = limit_ - off;
  if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(max)) {
    IoResult rr = r_->ReadAt(buf.first(static_cast<size_t>(max)), off);
    // The shortened read was complete, but the caller asked for more than the section holds.
    if (!rr.err) rr.err = ErrEOF();
    return rr;
  }
  return r_->ReadAt(buf, off);
}

SeekResult SectionReader::Seek(int64_t offset, Whence whence) {
  switch (whence) {
    case Whence::kStart:
      offset += base_;
      break;
    case Whence::kCurrent:
      offset += off_;
      break;
    case Whence::kEnd:
      offset += limit_;
      break;
    default:
      return {0, ErrWhence()};
  }
  // Only positions before the section are refused, and they leave off_ unchanged. Past the end is
  // allowed and makes the next Read return ErrEOF. The result is relative: in a section from 100
  // to 150, -10 from the end moves to 140 and returns 40.
  if (offset < base_) return {0, ErrOffset()};
  off_ = offset;
  return {offset - base_, Error()};
}

// ---- StringReader ----

int64_t StringReader::Len() const {
  // Seek may leave the position beyond the end, where the difference would be negative.
  return pos_ >= Size() ? 0 : Size() - pos_;
}

IoResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= Size()) return {0, ErrEOF()};
  size_t n = std::min(buf.size(), static_cast<size_t>(Size() - pos_));
  std::memcpy(buf.data(), s_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return {n, Error()};
}

IoResult StringReader::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return {0, Error::New("StringReader.ReadAt: negative offset")};
  if (off >= Size()) return {0, ErrEOF()};
  size_t n = std::min(buf.size(), static_cast<size_t>(Size() - off));
  std::memcpy(buf.data(), s_.data() + off, n);
  // Short data comes with ErrEOF, while a read that ends exactly at the last byte reports no
  // error.
  return {n, n < buf.size() ? ErrEOF() : Error()};
}

SeekResult StringReader::Seek(int64_t offset, Whence whence) {
  int64_t abs;
  switch (whence) {
    case Whence::kStart:
      abs = offset;
      break;
    case Whence::kCurrent:
      abs = pos_ + offset;
      break;
    case Whence::kEnd:
      abs = Size() + offset;
      break;
    default:
      return {0, Error::New("StringReader.Seek: invalid whence")};
  }
  if (abs < 0) return {0, Error::New("StringReader.Seek: negative position")};
  pos_ = abs;
  return {abs, Error()};
}

// Hands over the rest in one write, without a buffer in between. The position advances only by
// what was accepted, so a later call continues from there.
CopyResult StringReader::WriteTo(Writer& w) {
  if (pos_ >= Size()) return {};
  std::span<const char> rest(s_.data() + pos_, static_cast<size_t>(Size() - pos_));
  IoResult wr = w.Write(rest);
  pos_ += static_cast<int64_t>(wr.n);
  if (!wr.err && wr.n != rest.size()) wr.err = ErrShortWrite();
  return {static_cast<int64_t>(wr.n), wr.err};
}

// ---- StringWriter / Discard ----

IoResult StringWriter::Write(std::span<const char> buf) {
  s_.append(buf.data(), buf.size());
  return {buf.size(), Error()};
}

CopyResult DiscardWriter::ReadFrom(Reader& r) {
  // The contents are never looked at, so one buffer per thread saves an allocation on each call.
  static thread_local char buf[8192];
  CopyResult res;
  for (;;) {
    IoResult rr = r.Read(buf);
    res.n += static_cast<int64_t>(rr.n);
    if (rr.err) {
      if (faultset::Is(rr.err, ErrEOF())) return res;
      res.err = rr.err;
      return res;
    }
  }
}

DiscardWriter& Discard() {
  static DiscardWriter d;
  return d;
}

// ---- File ----

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // Close-on-exec keeps the descriptor from leaking into programs that the process starts.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return File(sys::UniqueFd(fd), path);
}

IoResult File::Read(std::span<char> buf) {
  // A zero-length read(2) returns 0, which would be mistaken for end of file below.
  if (buf.empty()) return {};
  ssize_t n;
  do {
    n = ::read(fd_.Get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, Error::PathError("read", name_, errno)};
  if (n == 0) return {0, ErrEOF()};
  return {static_cast<size_t>(n), Error()};
}

IoResult File::Write(std::span<const char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_.Get(), buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::PathError("write", name_, errno)};
    }
    // Without this exit a write that makes no progress would loop for ever.
    if (n == 0) return {done, ErrShortWrite()};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

IoResult File::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return {0, Error::PathError("readat", name_, EINVAL)};
  size_t done = 0;
  while (done < buf.size()) {
    // The offset is passed explicitly, so the file position that Read and Seek use does not move.
    // The loop goes on after short reads, and ErrEOF is returned only if the buffer could not be
    // filled.
    ssize_t n = ::pread(fd_.Get(), buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::PathError("read", name_, errno)};
    }
    if (n == 0) return {done, ErrEOF()};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

SeekResult File::Seek(int64_t offset, Whence whence) {
  // The Whence values go to lseek(2) as they are, so they must equal SEEK_SET, SEEK_CUR and
  // SEEK_END.
  off_t r = ::lseek(fd_.Get(), offset, static_cast<int>(whence));
  if (r < 0) return {0, Error::PathError("seek", name_, errno)};
  return {static_cast<int64_t>(r), Error()};
}

Result<void> File::Sync() {
  if (::fsync(fd_.Get()) < 0) return Fail(Error::PathError("sync", name_, errno));
  return Ok();
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) < 0) return Fail(Error::PathError("stat", name_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<void> File::Close() {
  // Ownership is given up before the close, so the descriptor is not closed a second time through
  // fd_.
  int fd = fd_.Release();
  if (fd < 0) return Fail(Error::PathError("close", name_, EBADF));
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd) < 0 && errno != EINTR) return Fail(Error::PathError("close", name_, errno));
  return Ok();
}

// ---- BufferPool ----

BufferPool::Buffer& BufferPool::Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The buffer held so far goes back to its own pool first, which may differ from the other's.
    if (pool_ && data_) pool_->Put(std::move(data_));
    pool_ = o.pool_;
    data_ = std::move(o.data_);
  }
  return *this;
}

// A moved-from buffer holds no data and returns nothing, so each block goes back once. The pool
// must outlive its buffers.
BufferPool::Buffer::~Buffer() {
  if (pool_ && data_) pool_->Put(std::move(data_));
}

// Reuses the block returned last, or allocates one outside the lock. Either way the contents are
// indeterminate: old bytes are not cleared and new blocks are not zeroed.
BufferPool::Buffer BufferPool::Get() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_.empty()) {
      auto d = std::move(idle_.back());
      idle_.pop_back();
      return Buffer(this, std::move(d));
    }
  }
  return Buffer(this, std::unique_ptr<char[]>(new char[size_]));
}

size_t BufferPool::ReleaseIdle() {
  std::vector<std::unique_ptr<char[]>> idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only the swap needs the lock; the blocks are freed on return, after it is released. Buffers
    // in use are neither freed nor counted.
    idle.swap(idle_);
  }
  return idle.size() * size_;
}

void BufferPool::Put(std::unique_ptr<char[]> data) {
  std::lock_guard<std::mutex> l(mu_);
  // Above the idle limit the block is not stored and is freed when data goes out of scope.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(data));
}

}  // namespace hullbay::ioutil
