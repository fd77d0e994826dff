// tar::Reader: reads the entries of a tar stream one by one.
//
//   tar::Reader tr(src);
//   for (;;) {
//     Result<std::optional<tar::Header>> h = tr.Next();
//     if (!h) return Fail(h.error());
//     if (!*h) break;                       // end of the archive
//     ioutil::Copy(dst, tr);                // the entry's data
//   }
//
// Next skips whatever is left of the previous entry. Read returns the
// current entry's data and ErrEOF() at its end; for PAX sparse entries the
// holes read as zeros. The reader fetches the source in chunks of up to
// 32 KiB (larger data reads go straight into the caller's buffer), and never
// reads past the end-of-archive blocks beyond that chunk: Rest() hands the
// fetched but unconsumed bytes back, followed by the rest of the source, so
// a caller that hashes the whole stream can drain it.
//
// Thread-safety: one thread at a time. The source must outlive the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "faultset/error.h"
#include "pkg/archive/tar/tar.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::tar {

class Reader : public ioutil::Reader {
 public:
  explicit Reader(ioutil::Reader& src);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry, or nullopt at the end of the archive (two zero blocks,
  // or the end of the source at a header boundary). Errors: ErrHeader() for
  // malformed headers, ErrUnexpectedEOF() for a truncated stream, the
  // source's own errors. After an error the reader stays failed.
  Result<std::optional<Header>> Next();

  // The current entry's data; ErrEOF() at its end (and before the first
  // Next).
  ioutil::IoResult Read(std::span<char> buf) override;

  // Whether the current entry is sparse (its holes are not stored).
  bool IsSparse() const { return sparse_ != nullptr; }

  // The current entry's stored data with its offset in the file: for a
  // sparse entry the holes are skipped (a writer seeks past them and sets
  // the size at the end, so they stay holes); for any other entry this is
  // Read with offsets from 0. ErrEOF() at the end. Read and ReadData share
  // one position.
  ioutil::IoResult ReadData(std::span<char> buf, int64_t* offset);

  // What is left of the stream after the archive: bytes fetched but not
  // consumed, then the source. Valid until the reader goes.
  ioutil::Reader& Rest();

 private:
  struct Sparse;
  class RestReader;

  // Physical reads from the buffered source.
  ioutil::IoResult ReadRaw(std::span<char> buf);
  Result<void> ReadFullRaw(char* dst, size_t n);
  Result<void> SkipRaw(int64_t n);
  // Reads the current entry's stored bytes (not the logical view).
  ioutil::IoResult ReadStored(std::span<char> buf);
  Result<std::string> ReadSpecial(int64_t size);
  Result<std::optional<Header>> ReadHeader(char* blk, Format* format);
  Result<void> HandleSparse(Header* h);
  Result<std::optional<Header>> NextImpl();

  ioutil::Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  bool src_eof_ = false;
  int64_t remaining_ = 0;  // stored bytes of the current entry not yet read
  int64_t pad_ = 0;        // block padding after the current entry
  std::unique_ptr<Sparse> sparse_;
  int64_t plain_pos_ = 0;  // ReadData's offset in a non-sparse entry
  Error err_;  // sticky failure
  std::unique_ptr<RestReader> rest_;
};

}  // namespace hullbay::tar
