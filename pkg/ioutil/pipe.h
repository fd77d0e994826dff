// Pipe: a synchronous in-memory pipe between one writing and one reading
// thread.
//
//   auto [r, w] = ioutil::Pipe();
//   pool.Go([w] { ...; w->CloseWithError(err); });   // null err: clean end
//   ioutil::Copy(dst, *r);
//
// A Write returns once the reader has taken all its bytes (there is no
// buffer), or when the read side is closed (ErrClosedPipe(), or the error
// the reader closed with). A Read returns what the current Write offers;
// after the write side closed it returns ErrEOF() or the error given to
// CloseWithError, once every written byte has been read.
//
// Thread-safety: any thread may call any method; reads and writes are
// each meant for one thread at a time.
#pragma once

#include <memory>
#include <utility>

#include "faultset/error.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::ioutil {

// "io: read/write on closed pipe".
const Error& ErrClosedPipe();

namespace detail {
struct PipeState;
}

class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  IoResult Read(std::span<char> buf) override;
  // Closes the read side; a blocked or later Write fails with `err`
  // (ErrClosedPipe() when null).
  void CloseWithError(Error err);
  void Close() { CloseWithError(Error()); }

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  IoResult Write(std::span<const char> buf) override;
  // Closes the write side: readers get the remaining bytes, then `err`
  // (ErrEOF() when null). Only the first close counts.
  void CloseWithError(Error err);
  void Close() { CloseWithError(Error()); }

 private:
  std::shared_ptr<detail::PipeState> s_;
};

// Both ends share the pipe; dropping an end closes it.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe();

}  // namespace hullbay::ioutil
