#include "pkg/ioutil/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace hullbay::ioutil {

const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe"));
  return e;
}

namespace detail {

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // The bytes the current Write offers; guarded by mu.
  const char* data = nullptr;
  size_t len = 0;
  bool writing = false;      // a Write owns data/len; guarded by mu
  bool read_closed = false;  // guarded by mu
  bool write_closed = false;
  Error read_err;   // what writers get once the read side closed
  Error write_err;  // what readers get once the write side closed
};

}  // namespace detail

PipeReader::~PipeReader() { Close(); }

IoResult PipeReader::Read(std::span<char> buf) {
  auto& s = *s_;
  std::unique_lock l(s.mu);
  for (;;) {
    if (s.read_closed) return {0, ErrClosedPipe()};
    if (s.len > 0) {
      size_t n = std::min(buf.size(), s.len);
      std::memcpy(buf.data(), s.data, n);
      s.data += n;
      s.len -= n;
      if (s.len == 0) s.cv.notify_all();
      return {n, Error()};
    }
    if (s.write_closed) return {0, s.write_err ? s.write_err : ErrEOF()};
    if (buf.empty()) return {0, Error()};
    s.cv.wait(l);
  }
}

void PipeReader::CloseWithError(Error err) {
  auto& s = *s_;
  std::lock_guard l(s.mu);
  if (s.read_closed) return;
  s.read_closed = true;
  s.read_err = err ? std::move(err) : ErrClosedPipe();
  s.cv.notify_all();
}

PipeWriter::~PipeWriter() { Close(); }

IoResult PipeWriter::Write(std::span<const char> buf) {
  auto& s = *s_;
  std::unique_lock l(s.mu);
  // One Write at a time owns the offer.
  s.cv.wait(l, [&] { return !s.writing || s.read_closed || s.write_closed; });
  if (s.write_closed) return {0, ErrClosedPipe()};
  if (s.read_closed) return {0, s.read_err};
  s.writing = true;
  s.data = buf.data();
  s.len = buf.size();
  s.cv.notify_all();
  s.cv.wait(l, [&] { return s.len == 0 || s.read_closed; });
  size_t n = buf.size() - s.len;
  s.data = nullptr;
  s.len = 0;
  s.writing = false;
  s.cv.notify_all();
  if (n < buf.size()) return {n, s.read_err};
  return {n, Error()};
}

void PipeWriter::CloseWithError(Error err) {
  auto& s = *s_;
  std::lock_guard l(s.mu);
  if (s.write_closed) return;
  s.write_closed = true;
  s.write_err = std::move(err);
  s.cv.notify_all();
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace hullbay::ioutil
