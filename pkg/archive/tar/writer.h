// tar::Writer: writes a tar stream in one canonical form.
//
//   tar::Writer tw(dst);
//   HB_CHECK(tw.WriteHeader(h));
//   ioutil::Copy(tw, file);               // exactly h.size bytes
//   HB_CHECK(tw.Close());                 // end blocks; dst stays open
//
// Each header is a plain ustar block when every field fits (a long name is
// split into prefix and name at a "/"); otherwise a PAX 'x' header named
// "<dir>/PaxHeaders.0/<base>" comes first, holding only the records the
// ustar block cannot hold plus the header's own pax_records, sorted by key.
// Numbers are zero-padded octal ending in NUL, the checksum six octal
// digits, NUL and a space, the magic "ustar\0" with version "00". Access and
// change times are never written; mtime keeps its nanoseconds only through a
// PAX record. Types '1' to '6' are written with size 0. The stream ends with
// exactly two zero blocks and no record padding. The same headers and data
// always give the same bytes.
//
// Small writes are gathered in a 32 KiB buffer; large data writes go
// straight to the destination after it. Close (or Flush) must be called for
// the buffered bytes to reach it.
//
// Thread-safety: one thread at a time. The destination must outlive the
// writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "faultset/error.h"
#include "pkg/archive/tar/tar.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::tar {

class Writer : public ioutil::Writer {
 public:
  explicit Writer(ioutil::Writer& dst);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Ends the previous entry (which must have received all its data:
  // "tar: missed writing N bytes" otherwise) and writes the header.
  Result<void> WriteHeader(const Header& h);
  // Entry data; more than the header's size fails with ErrWriteTooLong().
  ioutil::IoResult Write(std::span<const char> buf) override;
  // Pushes buffered bytes to the destination.
  Result<void> Flush();
  // Ends the last entry, writes the two zero blocks and flushes. Later
  // calls fail with ErrWriteAfterClose(); the destination is not closed.
  Result<void> Close();

 private:
  Result<void> Put(const char* p, size_t n);
  Result<void> FinishEntry();
  Result<void> WriteBlock(const char* blk);

  ioutil::Writer& dst_;
  std::unique_ptr<char[]> buf_;
  size_t buf_len_ = 0;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  bool closed_ = false;
  Error err_;  // sticky failure
};

}  // namespace hullbay::tar
