/*
 * Turns a byte stream into tar entries, each a header followed by its data. Next first skips what
 * is left of the previous entry, then reads 512-byte headers, holding PAX and GNU long-name blocks
 * back until the entry they describe arrives. Read and ReadData then serve that entry's data,
 * through a sparse map if one was installed. Bytes come from one chunk buffer over the source,
 * which header parsing, skipping, data reads and Rest share, so their order of calls is the order
 * of the stream. The count of stored bytes left keeps data reads inside the entry, and a recorded
 * failure is returned by later Next, Read and ReadData calls.
 */
#include "pkg/archive/tar/reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pkg/archive/tar/format.h"

namespace hullbay::tar {

using detail::kBlockSize;
using ioutil::ErrEOF;
using ioutil::ErrUnexpectedEOF;
using ioutil::IoResult;

namespace {

// Both the size of the buffer and the request size from which ReadRaw bypasses it.
constexpr size_t kReadChunk = 32 * 1024;

// Bytes from n up to the next block boundary: the mask takes -n modulo 512, so 700 gives 324, and
// 512 or 0 gives 0. It relies on the block size being a power of two.
int64_t BlockPadding(int64_t n) { return -n & (static_cast<int64_t>(kBlockSize) - 1); }

constexpr std::string_view kGNUSparseMajor = "GNU.sparse.major";
constexpr std::string_view kGNUSparseMinor = "GNU.sparse.minor";
constexpr std::string_view kGNUSparseName = "GNU.sparse.name";
constexpr std::string_view kGNUSparseSize = "GNU.sparse.size";
constexpr std::string_view kGNUSparseRealSize = "GNU.sparse.realsize";
constexpr std::string_view kGNUSparseMap = "GNU.sparse.map";
// The pair of keys of format 0.0. ParsePAX folds them into the map record, so HandleSparse has
// just one textual map form to parse.
constexpr std::string_view kGNUSparseOffset = "GNU.sparse.offset";
constexpr std::string_view kGNUSparseNumBytes = "GNU.sparse.numbytes";

using Records = std::map<std::string, std::string, std::less<>>;

// A value that becomes a path name reaches C calls, where a NUL would end
// it early: "..\0/x" would pass every check on the full text and then name
// "..". No archive may carry one.
Result<void> CheckName(std::string_view what, std::string_view v) {
  if (v.find('\0') == std::string_view::npos) return Ok();
  return Fail(faultset::Wrapf(ErrInvalidArchive(), "tar: {} carries a NUL byte", what));
}

// Every PAX record the reader (or a later sparse step) turns into a name or
// a link name.
bool IsNameRecord(std::string_view k) { return k == kPaxPath || k == kPaxLinkpath || k == kGNUSparseName; }

// Splits an 'x' or 'g' payload into records by key. A repeated key keeps its last value, and one
// malformed record fails the whole payload.
Result<Records> ParsePAX(std::string_view s) {
  Records recs;
  // Format 0.0 repeats offset/numbytes pairs; they are kept as one map
  // record, like format 0.1 writes it.
  std::string sparse_map;
  size_t sparse_n = 0;
  while (!s.empty()) {
    std::string_view k, v, rest;
    if (!detail::ParsePAXRecord(s, &k, &v, &rest)) return Fail(ErrHeader());
    s = rest;
    // The check runs here, while the value still has its full length, and before MergePAX or
    // HandleSparse can copy it into a header.
    if (IsNameRecord(k)) HB_CHECK(CheckName(k, v));
    if (k == kGNUSparseOffset || k == kGNUSparseNumBytes) {
      // Parity of sparse_n enforces the order offset, numbytes, offset, and so on. A comma inside
      // a value is refused because it would add a number to the joined map and shift every later
      // pair.
      if ((sparse_n % 2 == 0 && k != kGNUSparseOffset) || (sparse_n % 2 == 1 && k != kGNUSparseNumBytes) ||
          v.find(',') != std::string_view::npos) {
        return Fail(ErrHeader());
      }
      // Offset 0, length 4, offset 10, length 2 become "0,4,10,2". An offset left without its
      // length makes an odd count, which HandleSparse rejects.
      if (sparse_n++) sparse_map += ',';
      sparse_map += v;
      continue;
    }
    recs.insert_or_assign(std::string(k), std::string(v));
  }
  // Pairs take precedence over a map record given directly in the same payload.
  if (sparse_n) recs.insert_or_assign(std::string(kGNUSparseMap), std::move(sparse_map));
  return recs;
}

// Overrides the header's fields with the records that have a field of their own. Unknown keys are
// no error; they stay reachable through pax_records, as do records with empty values.
Result<void> MergePAX(Header* h, const Records& recs) {
  for (const auto& [k, v] : recs) {
    if (v.empty()) continue;  // an empty record keeps the ustar value
    bool ok = true;
    if (k == kPaxPath) {
      h->name = v;
    } else if (k == kPaxLinkpath) {
      h->linkname = v;
    } else if (k == kPaxUname) {
      h->uname = v;
    } else if (k == kPaxGname) {
      h->gname = v;
    } else if (k == kPaxUid) {
      // ParseDecimal admits negative numbers. For the size, NextImpl checks the sign after the
      // merge.
      ok = detail::ParseDecimal(v, &h->uid);
    } else if (k == kPaxGid) {
      ok = detail::ParseDecimal(v, &h->gid);
    } else if (k == kPaxSize) {
      ok = detail::ParseDecimal(v, &h->size);
    } else if (k == kPaxMtime) {
      ok = detail::ParsePAXTime(v, &h->mtime);
    } else if (k == kPaxAtime) {
      ok = detail::ParsePAXTime(v, &h->atime);
    } else if (k == kPaxCtime) {
      ok = detail::ParsePAXTime(v, &h->ctime);
    }
    if (!ok) return Fail(ErrHeader());
  }
  h->pax_records = recs;
  return Ok();
}

}  // namespace

// The map of the current sparse entry plus the read position in the expanded file. HandleSparse
// guarantees that fragments are in order, do not overlap, lie inside size and add up to the stored
// bytes; zero-length ones may occur. Read and ReadData both advance idx and pos, and depend on
// these guarantees to pair stored bytes with offsets.
struct Reader::Sparse {
  struct Fragment {
    int64_t off;
    int64_t len;
  };
  std::vector<Fragment> frags;
  // First fragment not known to be finished; it moves forward only, as pos does.
  size_t idx = 0;
  int64_t pos = 0;
  int64_t size = 0;
};

// Drains the owner's buffer before touching the source. It works on the owner's own buffer
// position, so bytes handed out here are also consumed for the tar reader.
class Reader::RestReader : public ioutil::Reader {
 public:
  explicit RestReader(tar::Reader* r) : r_(r) {}
  IoResult Read(std::span<char> buf) override {
    if (r_->buf_pos_ < r_->buf_len_) {
      size_t n = std::min(buf.size(), r_->buf_len_ - r_->buf_pos_);
      std::memcpy(buf.data(), r_->buf_.get() + r_->buf_pos_, n);
      r_->buf_pos_ += n;
      return {n, Error()};
    }
    if (r_->src_eof_) return {0, ErrEOF()};
    return r_->src_.Read(buf);
  }

 private:
  tar::Reader* r_;
};

Reader::Reader(ioutil::Reader& src) : src_(src), buf_(new char[kReadChunk]) {}
Reader::~Reader() = default;

ioutil::Reader& Reader::Rest() {
  // Created on first use; later calls return the same object and continue where the last read
  // stopped.
  if (!rest_) rest_ = std::make_unique<RestReader>(this);
  return *rest_;
}

// Returns up to buf.size() bytes and may return fewer, for instance when the buffer holds just a
// tail. Callers that need an exact count have to loop, as ReadFullRaw does.
IoResult Reader::ReadRaw(std::span<char> buf) {
  if (buf.empty()) return {0, Error()};
  if (buf_pos_ < buf_len_) {
    size_t n = std::min(buf.size(), buf_len_ - buf_pos_);
    std::memcpy(buf.data(), buf_.get() + buf_pos_, n);
    buf_pos_ += n;
    return {n, Error()};
  }
  if (src_eof_) return {0, ErrEOF()};
  // Reached with the buffer drained, so reading straight into the caller's memory cannot overtake
  // buffered bytes.
  if (buf.size() >= kReadChunk) {
    IoResult r = src_.Read(buf);
    if (r.err && faultset::Is(r.err, ErrEOF())) {
      src_eof_ = true;
      // A source may deliver its last bytes together with the end. The bytes are reported as a
      // success, and src_eof_ makes the next call return the end.
      if (r.n > 0) r.err = Error();
    }
    return r;
  }
  IoResult r = src_.Read(std::span<char>(buf_.get(), kReadChunk));
  buf_pos_ = 0;
  buf_len_ = r.n;
  if (r.err) {
    if (!faultset::Is(r.err, ErrEOF())) {
      // Bytes that came with a real error are dropped, so that no later read or Rest serves them.
      buf_len_ = 0;
      return {0, r.err};
    }
    src_eof_ = true;
    if (r.n == 0) return {0, ErrEOF()};
  }
  size_t n = std::min(buf.size(), buf_len_);
  std::memcpy(buf.data(), buf_.get(), n);
  buf_pos_ = n;
  return {n, Error()};
}

// Fills dst completely or fails. ErrEOF means that not one byte was there, which ReadHeader takes
// as a proper end; stopping after 200 of 512 bytes is ErrUnexpectedEOF instead.
Result<void> Reader::ReadFullRaw(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    IoResult r = ReadRaw(std::span<char>(dst + got, n - got));
    got += r.n;
    if (r.err) {
      if (faultset::Is(r.err, ErrEOF())) {
        if (got == n) break;
        return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
      }
      return Fail(r.err);
    }
  }
  return Ok();
}

// Discards n bytes by reading through the buffer, so the source needs no seek. Zero is a no-op,
// and a source that ends early is a truncated stream.
Result<void> Reader::SkipRaw(int64_t n) {
  while (n > 0) {
    if (buf_pos_ < buf_len_) {
      size_t k = static_cast<size_t>(std::min<int64_t>(n, buf_len_ - buf_pos_));
      buf_pos_ += k;
      n -= static_cast<int64_t>(k);
      continue;
    }
    if (src_eof_) return Fail(ErrUnexpectedEOF());
    IoResult r = src_.Read(std::span<char>(buf_.get(), kReadChunk));
    buf_pos_ = 0;
    buf_len_ = r.n;
    if (r.err) {
      if (!faultset::Is(r.err, ErrEOF())) {
        buf_len_ = 0;
        return Fail(r.err);
      }
      // No return here: the last chunk may still hold bytes to skip, and the loop tests src_eof_
      // once they are used up.
      src_eof_ = true;
    }
  }
  return Ok();
}

// All entry data passes through here, which keeps remaining_ exact for the skip in NextImpl.
IoResult Reader::ReadStored(std::span<char> buf) {
  if (remaining_ <= 0) return {0, ErrEOF()};
  // Without this limit a large buffer would take in the padding and the next header as data.
  if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
  IoResult r = ReadRaw(buf);
  remaining_ -= static_cast<int64_t>(r.n);
  // remaining_ was above zero, so an end of the source at this point is a truncation and not the
  // end of the entry.
  if (r.err && faultset::Is(r.err, ErrEOF())) r.err = ErrUnexpectedEOF();
  return r;
}

IoResult Reader::Read(std::span<char> buf) {
  if (err_) return {0, err_};
  if (!sparse_) {
    IoResult r = ReadStored(buf);
    // The end of an entry is not recorded, since Next must still work after it; other errors
    // stick.
    if (r.err && !faultset::Is(r.err, ErrEOF())) err_ = r.err;
    return r;
  }
  Sparse& sp = *sparse_;
  size_t done = 0;
  // Alternates between stored bytes and zeros until the buffer or the file is full. With fragments
  // {0,4} and {10,2} and size 15, one 15-byte read gives 4 stored bytes, 6 zeros, 2 stored bytes
  // and 3 zeros.
  while (done < buf.size() && sp.pos < sp.size) {
    while (sp.idx < sp.frags.size() && sp.frags[sp.idx].off + sp.frags[sp.idx].len <= sp.pos) ++sp.idx;
    size_t want = buf.size() - done;
    if (sp.idx < sp.frags.size() && sp.pos >= sp.frags[sp.idx].off) {
      int64_t left = sp.frags[sp.idx].off + sp.frags[sp.idx].len - sp.pos;
      size_t n = static_cast<size_t>(std::min<int64_t>(want, left));
      IoResult r = ReadStored(buf.subspan(done, n));
      done += r.n;
      sp.pos += static_cast<int64_t>(r.n);
      if (r.err) {
        // The map promises more data than the stream gave, so the end must not pass for a normal
        // end of file.
        if (faultset::Is(r.err, ErrEOF())) r.err = ErrUnexpectedEOF();
        err_ = r.err;
        return {done, r.err};
      }
    } else {
      // The hole runs to the next fragment, or to the file's size after the last one.
      int64_t next = sp.idx < sp.frags.size() ? sp.frags[sp.idx].off : sp.size;
      size_t n = static_cast<size_t>(std::min<int64_t>(want, next - sp.pos));
      std::memset(buf.data() + done, 0, n);
      done += n;
      sp.pos += static_cast<int64_t>(n);
    }
  }
  if (done == 0 && !buf.empty()) return {0, ErrEOF()};
  return {done, Error()};
}

IoResult Reader::ReadData(std::span<char> buf, int64_t* offset) {
  if (!sparse_) {
    *offset = plain_pos_;
    IoResult r = Read(buf);
    plain_pos_ += static_cast<int64_t>(r.n);
    return r;
  }
  if (err_) return {0, err_};
  Sparse& sp = *sparse_;
  // Empty fragments are passed over as well; stopping at one would yield a zero-byte read that
  // makes no progress. For fragments {0,4} and {10,2}, large enough reads report offset 0, then
  // offset 10, then the end.
  while (sp.idx < sp.frags.size() &&
         (sp.frags[sp.idx].len == 0 || sp.frags[sp.idx].off + sp.frags[sp.idx].len <= sp.pos)) {
    ++sp.idx;
  }
  if (sp.idx == sp.frags.size()) {
    // A trailing hole is not reported, so the caller has to take the final length from the
    // header's size. Moving pos to the end makes a following Read return the end too, rather than
    // zeros.
    sp.pos = sp.size;
    return {0, ErrEOF()};
  }
  if (buf.empty()) return {0, Error()};
  const Sparse::Fragment& f = sp.frags[sp.idx];
  // Holes take no room in the stream, so pos moves while remaining_ stays as it is.
  if (sp.pos < f.off) sp.pos = f.off;  // over the hole
  *offset = sp.pos;
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), f.off + f.len - sp.pos));
  IoResult r = ReadStored(buf.first(n));
  sp.pos += static_cast<int64_t>(r.n);
  if (r.err) {
    if (faultset::Is(r.err, ErrEOF())) r.err = ErrUnexpectedEOF();
    err_ = r.err;
  }
  return r;
}

// Loads a metadata payload into memory. The caller must have set remaining_ to size and ruled out
// a negative size; the limit is tested before the string is allocated.
Result<std::string> Reader::ReadSpecial(int64_t size) {
  if (size > detail::kMaxSpecialFileSize) return Fail(ErrFieldTooLong());
  std::string s(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < s.size()) {
    IoResult r = ReadStored(std::span<char>(s.data() + got, s.size() - got));
    got += r.n;
    if (r.err) return Fail(r.err);
  }
  return s;
}

// Parses one raw header block, with no regard to PAX or long names. Nullopt means the end of the
// archive: two zero blocks, or a source that ends at a block boundary before or after the first of
// them.
Result<std::optional<Header>> Reader::ReadHeader(char* blk, Format* format) {
  if (auto r = ReadFullRaw(blk, kBlockSize); !r) {
    if (faultset::Is(r.error(), ErrEOF())) return std::optional<Header>();
    return Fail(r.error());
  }
  if (detail::IsZeroBlock(blk)) {
    if (auto r = ReadFullRaw(blk, kBlockSize); !r) {
      if (faultset::Is(r.error(), ErrEOF())) return std::optional<Header>();
      return Fail(r.error());
    }
    if (detail::IsZeroBlock(blk)) return std::optional<Header>();
    // A single zero block followed by other content is malformed, not skipped.
    return Fail(ErrHeader());
  }

  bool ok = true;
  int64_t want = detail::ParseOctal(detail::FieldOf(blk, detail::kChksum), &ok);
  auto [sum_u, sum_s] = detail::Checksums(blk);
  // Either sum is accepted. They differ only when the block has bytes of 0x80 and above, such as
  // non-ASCII names.
  if (!ok || (want != sum_u && want != sum_s)) return Fail(ErrHeader());

  std::string_view magic = detail::FieldOf(blk, detail::kMagic);
  std::string_view version = detail::FieldOf(blk, detail::kVersion);
  bool star = false;
  if (magic == std::string_view("ustar\0", 6)) {
    *format = Format::kUSTAR;
    // Star shares the ustar magic and differs in its trailer. The distinction matters because
    // star's prefix is 131 bytes, with times stored where ustar's prefix goes on.
    star = detail::FieldOf(blk, detail::kStarTrailer) == std::string_view("tar\0", 4);
  } else if (magic == "ustar " && version == std::string_view(" \0", 2)) {
    *format = Format::kGNU;
  } else {
    *format = Format::kV7;
  }

  Header h;
  h.typeflag = blk[detail::kTypeflagOff];
  h.name = detail::ParseString(detail::FieldOf(blk, detail::kName));
  h.linkname = detail::ParseString(detail::FieldOf(blk, detail::kLinkname));
  // The field parsers clear ok but do not set it again, so one test after the last field covers
  // them all.
  h.size = detail::ParseNumeric(detail::FieldOf(blk, detail::kSize), &ok);
  h.mode = detail::ParseNumeric(detail::FieldOf(blk, detail::kMode), &ok);
  h.uid = detail::ParseNumeric(detail::FieldOf(blk, detail::kUid), &ok);
  h.gid = detail::ParseNumeric(detail::FieldOf(blk, detail::kGid), &ok);
  h.mtime = Timestamp::FromUnix(detail::ParseNumeric(detail::FieldOf(blk, detail::kMtime), &ok), 0);
  if (*format != Format::kV7) {
    h.uname = detail::ParseString(detail::FieldOf(blk, detail::kUname));
    h.gname = detail::ParseString(detail::FieldOf(blk, detail::kGname));
    h.devmajor = detail::ParseNumeric(detail::FieldOf(blk, detail::kDevmajor), &ok);
    h.devminor = detail::ParseNumeric(detail::FieldOf(blk, detail::kDevminor), &ok);
    std::string prefix;
    if (*format == Format::kUSTAR && !star) {
      prefix = detail::ParseString(detail::FieldOf(blk, detail::kPrefix));
    } else if (star) {
      prefix = detail::ParseString(detail::FieldOf(blk, detail::kStarPrefix));
      h.atime = Timestamp::FromUnix(detail::ParseNumeric(detail::FieldOf(blk, detail::kStarAtime), &ok), 0);
      h.ctime = Timestamp::FromUnix(detail::ParseNumeric(detail::FieldOf(blk, detail::kStarCtime), &ok), 0);
    } else {
      // GNU times are optional and old writers filled them badly: a field
      // that does not parse is dropped rather than failing the entry.
      bool ok2 = true;
      std::string_view a = detail::FieldOf(blk, detail::kGNUAtime);
      std::string_view c = detail::FieldOf(blk, detail::kGNUCtime);
      Timestamp at, ct;
      if (a[0] != '\0') at = Timestamp::FromUnix(detail::ParseNumeric(a, &ok2), 0);
      if (c[0] != '\0') ct = Timestamp::FromUnix(detail::ParseNumeric(c, &ok2), 0);
      // One flag covers both times: if either fails to parse, both stay absent.
      if (ok2) {
        h.atime = at;
        h.ctime = ct;
      }
    }
    // Prefix "a/b" and name "c" give "a/b/c".
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  }
  if (!ok) return Fail(ErrHeader());
  h.format = *format;
  return std::optional<Header>(std::move(h));
}

// Recognizes a PAX sparse entry, replaces the header's name and size with the real ones and
// installs the map. It must run after remaining_ is set from the stored size, because it
// overwrites h->size, reads a 1.0 map out of the data and compares the rest with the map. An entry
// with no sparse records passes through unchanged.
Result<void> Reader::HandleSparse(Header* h) {
  const auto& recs = h->pax_records;
  auto get = [&](std::string_view k) -> std::string_view {
    auto it = recs.find(k);
    return it == recs.end() ? std::string_view() : std::string_view(it->second);
  };
  std::string_view major = get(kGNUSparseMajor), minor = get(kGNUSparseMinor);
  bool is1x0 = false;
  if (major == "0" && (minor == "0" || minor == "1")) {
    is1x0 = false;
  } else if (major == "1" && minor == "0") {
    is1x0 = true;
  } else if (!major.empty() || !minor.empty()) {
    return Ok();  // a sparse version we do not know: the entry as stored
  } else if (!get(kGNUSparseMap).empty()) {
    is1x0 = false;  // 0.0 and 0.1 wrote no version records
  } else {
    return Ok();
  }
  if (h->typeflag != kTypeReg) return Fail(ErrHeader());
  if (std::string_view n = get(kGNUSparseName); !n.empty()) h->name = std::string(n);
  std::string_view size = get(kGNUSparseSize);
  if (size.empty()) size = get(kGNUSparseRealSize);
  if (!size.empty() && !detail::ParseDecimal(size, &h->size)) return Fail(ErrHeader());

  std::vector<int64_t> nums;
  if (is1x0) {
    // The map is at the start of the data: decimal numbers, one per line,
    // the count first, padded to whole blocks.
    std::string text;
    // lines counts the newlines in text that token has not consumed, and pos is where the next
    // number starts.
    size_t lines = 0, pos = 0;
    // Reads map blocks until n unconsumed lines are at hand. Whole blocks are taken, so remaining_
    // is left at the first byte of file data. For "1\n0\n4\n" the first block gives 3 lines; the
    // count uses one, and the pair needs no further block.
    auto need = [&](size_t n) -> Result<void> {
      char blk[kBlockSize];
      while (lines < n) {
        if (remaining_ < static_cast<int64_t>(kBlockSize)) return Fail(ErrHeader());
        IoResult r = ReadStored(std::span<char>(blk, kBlockSize));
        if (r.n != kBlockSize) return Fail(r.err ? r.err : ErrUnexpectedEOF());
        text.append(blk, kBlockSize);
        lines += static_cast<size_t>(std::count(blk, blk + kBlockSize, '\n'));
      }
      return Ok();
    };
    // Call need first: a newline must be present, or the search result would not be a usable
    // index.
    auto token = [&](int64_t* v) -> bool {
      size_t nl = text.find('\n', pos);
      std::string_view t(text.data() + pos, nl - pos);
      pos = nl + 1;
      --lines;
      return detail::ParseDecimal(t, v);
    };
    HB_CHECK(need(1));
    int64_t count = 0;
    // The upper bound keeps 2 * count from overflowing.
    if (!token(&count) || count < 0 || count > (INT64_MAX / 2)) return Fail(ErrHeader());
    // Comes before the resize, so a count that the data cannot back fails before memory is
    // reserved for it.
    HB_CHECK(need(static_cast<size_t>(2 * count)));
    nums.resize(static_cast<size_t>(2 * count));
    for (auto& v : nums) {
      if (!token(&v)) return Fail(ErrHeader());
    }
  } else {
    std::string_view m = get(kGNUSparseMap);
    while (!m.empty()) {
      size_t c = m.find(',');
      int64_t v = 0;
      if (!detail::ParseDecimal(m.substr(0, c), &v)) return Fail(ErrHeader());
      nums.push_back(v);
      if (c == std::string_view::npos) break;
      m.remove_prefix(c + 1);
      // A trailing comma, as in "0,4,", is an error and not an empty last number.
      if (m.empty()) return Fail(ErrHeader());
    }
    if (nums.size() % 2) return Fail(ErrHeader());
  }

  // The map must describe a file of the declared real size: fragments in
  // order, not overlapping, inside the size; every stored byte belongs to a
  // fragment and every fragment is stored (else the entry would read
  // shifted data). Anything else is an invalid archive.
  auto bad_map = [&](std::string_view why) {
    return Fail(faultset::Wrapf(ErrInvalidArchive(), "tar: sparse map of {} {}", detail::QuoteCut(h->name), why));
  };
  if (h->size < 0) return bad_map("declares a negative size");
  auto sp = std::make_unique<Sparse>();
  sp->size = h->size;
  int64_t end = 0, stored = 0;
  for (size_t i = 0; i < nums.size(); i += 2) {
    int64_t off = nums[i], len = nums[i + 1];
    if (off < 0 || len < 0) return bad_map("has a negative number");
    // The subtraction form tests for overflow before off + len is computed.
    if (off > INT64_MAX - len || off + len > h->size) return bad_map("does not fit its real size");
    // Touching fragments are allowed: {0,4} may be followed by {4,2}, but not by {3,2}.
    if (off < end) return bad_map("is out of order");
    end = off + len;
    stored += len;
    sp->frags.push_back({off, len});
  }
  // For 1.0 the map blocks are already deducted from remaining_. Fragments of 4 and 2 bytes need
  // exactly 6 stored bytes here.
  if (stored != remaining_) return bad_map("does not match the stored data");
  // Installed after all checks, so Read and ReadData cannot see a map that was refused.
  sparse_ = std::move(sp);
  return Ok();
}

// Records a failure, because after one the stream position may lie in the middle of a block.
// Errors from earlier data reads also end up here.
Result<std::optional<Header>> Reader::Next() {
  if (err_) return Fail(err_);
  auto r = NextImpl();
  if (!r) err_ = r.error();
  return r;
}

Result<std::optional<Header>> Reader::NextImpl() {
  sparse_.reset();
  plain_pos_ = 0;
  // remaining_ has shrunk with each data read, so this skips just the unread part and the padding,
  // and lands on the next header.
  HB_CHECK(SkipRaw(remaining_ + pad_));
  remaining_ = pad_ = 0;

  Records pax;
  bool have_pax = false;
  std::string long_name, long_link;
  bool have_long_name = false, have_long_link = false;
  char blk[kBlockSize];
  // Goes round once per header block; metadata blocks fill the locals above and continue, and the
  // first ordinary header ends the loop.
  for (;;) {
    Format format = Format::kUnknown;
    auto hr = ReadHeader(blk, &format);
    if (!hr) {
      if (faultset::Is(hr.error(), ErrEOF())) return std::optional<Header>();
      return Fail(hr.error());
    }
    if (!*hr) {
      // End of archive; a dangling 'x', 'L' or 'K' with nothing after it
      // describes no entry.
      if (have_pax || have_long_name || have_long_link) return Fail(ErrHeader());
      return std::optional<Header>();
    }
    Header h = std::move(**hr);
    if (h.size < 0) return Fail(ErrHeader());

    switch (h.typeflag) {
      case kTypeXHeader:
      case kTypeXGlobalHeader: {
        // ReadSpecial draws on remaining_, so it has to be set first. The padding is skipped right
        // away, as the next header is read within this same call.
        remaining_ = h.size;
        pad_ = BlockPadding(h.size);
        std::string data = HB_TRY(ReadSpecial(h.size));
        HB_CHECK(SkipRaw(pad_));
        pad_ = 0;
        Records recs = HB_TRY(ParsePAX(data));
        if (h.typeflag == kTypeXGlobalHeader) {
          // Returned as an entry of its own, with its size, so that callers
          // can count it; its records do not reach other entries.
          Header g;
          g.typeflag = kTypeXGlobalHeader;
          g.name = h.name;
          g.size = h.size;
          g.mtime = h.mtime;
          g.format = Format::kPAX;
          HB_CHECK(MergePAX(&g, recs));
          // Set again because a "size" record among the global records may have changed it.
          g.size = h.size;
          return std::optional<Header>(std::move(g));
        }
        // A second 'x' header before the entry replaces the first; the two are not merged.
        pax = std::move(recs);
        have_pax = true;
        continue;
      }
      case kTypeGNULongName:
      case kTypeGNULongLink: {
        remaining_ = h.size;
        pad_ = BlockPadding(h.size);
        std::string data = HB_TRY(ReadSpecial(h.size));
        HB_CHECK(SkipRaw(pad_));
        pad_ = 0;
        // The name ends at its first NUL; anything but NUL padding after
        // it is a name with a NUL inside.
        std::string v = detail::ParseString(data);
        // "a/b\0\0" passes as "a/b", while "..\0x" is refused. The full payload goes to CheckName,
        // since v has already lost its NUL.
        if (data.find_first_not_of('\0', v.size()) != std::string::npos) {
          HB_CHECK(CheckName(h.typeflag == kTypeGNULongName ? "GNU long name" : "GNU long link name", data));
        }
        if (h.typeflag == kTypeGNULongName) {
          long_name = std::move(v);
          have_long_name = true;
        } else {
          long_link = std::move(v);
          have_long_link = true;
        }
        continue;
      }
      default:
        break;
    }

    // Precedence of names: the header block, then the PAX path, then a GNU long name, and last the
    // sparse name set by HandleSparse.
    if (have_pax) {
      HB_CHECK(MergePAX(&h, pax));
      h.format = Format::kPAX;
    }
    if (have_long_name) h.name = std::move(long_name);
    if (have_long_link) h.linkname = std::move(long_link);
    // Waits for the final name, because a name cut to fit the header block may lack its trailing
    // slash.
    if (h.typeflag == kTypeRegA) h.typeflag = (!h.name.empty() && h.name.back() == '/') ? kTypeDir : kTypeReg;
    // The merge may have brought in a negative size from a PAX record.
    if (h.size < 0) return Fail(ErrHeader());

    // Links, devices, directories and fifos have no data to skip even with a size in the header;
    // h.size itself is left as read.
    int64_t stored = IsHeaderOnlyType(h.typeflag) ? 0 : h.size;
    remaining_ = stored;
    pad_ = BlockPadding(stored);
    if (have_pax) HB_CHECK(HandleSparse(&h));
    return std::optional<Header>(std::move(h));
  }
}

}  // namespace hullbay::tar
