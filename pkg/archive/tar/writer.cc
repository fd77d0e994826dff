/*
 * Turns headers and data into a tar stream, one entry at a time. WriteHeader pads the previous
 * entry, decides whether the fields fit a plain ustar block or need a PAX header first, and
 * records how many data bytes and padding bytes are due. Write counts the data down, and the next
 * WriteHeader or Close refuses to go on while any is owed. All output passes through one buffer,
 * and a failure of the destination is kept and returned by later calls.
 */
#include "pkg/archive/tar/writer.h"

#include <cstring>
#include <map>
#include <string>

#include <fmt/core.h>

#include "pkg/archive/tar/format.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::tar {

using detail::kBlockSize;
using ioutil::IoResult;

namespace {

// Both the buffer's capacity and the size from which a write bypasses it.
constexpr size_t kWriteChunk = 32 * 1024;
// Source of padding and end blocks. Padding is at most 511 bytes, so one block is enough.
const char kZeroBlock[kBlockSize] = {};

// Best effort for fields that only have to be readable by tools that ignore
// the PAX record carrying the real value.
std::string ToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80 && c != '\0') out += c;
  }
  return out;
}

// Keys that correspond to Header fields. WriteHeader ignores them in pax_records, so the field
// wins over a record of the same name, and atime and ctime records are dropped.
bool IsBasicKey(std::string_view k) {
  return k == kPaxPath || k == kPaxLinkpath || k == kPaxSize || k == kPaxUid || k == kPaxGid ||
         k == kPaxUname || k == kPaxGname || k == kPaxMtime || k == kPaxAtime || k == kPaxCtime;
}

void SetUSTARMagic(char* blk) {
  std::memcpy(blk + detail::kMagic.off, "ustar\0", 6);
  std::memcpy(blk + detail::kVersion.off, "00", 2);
}

}  // namespace

Writer::Writer(ioutil::Writer& dst) : dst_(dst), buf_(new char[kWriteChunk]) {}
Writer::~Writer() = default;

Result<void> Writer::Flush() {
  if (err_) return Fail(err_);
  if (buf_len_ == 0) return Ok();
  IoResult r = ioutil::WriteAll(dst_, std::span<const char>(buf_.get(), buf_len_));
  // Cleared before the error check, so bytes that failed to go out are not sent again; the sticky
  // error stops later calls.
  buf_len_ = 0;
  if (r.err) {
    err_ = r.err;
    return Fail(err_);
  }
  return Ok();
}

// Buffers what fits, and otherwise flushes first so that bytes keep their order. With 32000 bytes
// waiting, another 1000 exceed 32768: the buffer is flushed and the 1000 start a new one.
Result<void> Writer::Put(const char* p, size_t n) {
  if (buf_len_ + n <= kWriteChunk) {
    std::memcpy(buf_.get() + buf_len_, p, n);
    buf_len_ += n;
    return Ok();
  }
  HB_CHECK(Flush());
  if (n >= kWriteChunk) {
    IoResult r = ioutil::WriteAll(dst_, std::span<const char>(p, n));
    if (r.err) {
      err_ = r.err;
      return Fail(err_);
    }
    return Ok();
  }
  std::memcpy(buf_.get(), p, n);
  buf_len_ = n;
  return Ok();
}

Result<void> Writer::WriteBlock(const char* blk) { return Put(blk, kBlockSize); }

// Clearing pad_ makes a repeated call harmless: if WriteHeader rejects a header after this step,
// the next attempt does not pad the same entry twice.
Result<void> Writer::FinishEntry() {
  if (remaining_ > 0) return Fail(faultset::Errorf("tar: missed writing {} bytes", remaining_));
  if (pad_ > 0) HB_CHECK(Put(kZeroBlock, static_cast<size_t>(pad_)));
  pad_ = 0;
  return Ok();
}

Result<void> Writer::WriteHeader(const Header& h) {
  if (closed_) return Fail(ErrWriteAfterClose());
  if (err_) return Fail(err_);
  HB_CHECK(FinishEntry());

  // These types describe the entry that follows them. The writer creates 'x' headers itself, and a
  // long name goes into a PAX record instead of 'L' or 'K'.
  if (h.typeflag == kTypeXHeader || h.typeflag == kTypeGNULongName || h.typeflag == kTypeGNULongLink) {
    return Fail(faultset::Errorf("tar: cannot write a header of type {} by hand", static_cast<int>(h.typeflag)));
  }
  if (h.name.find('\0') != std::string::npos || h.linkname.find('\0') != std::string::npos ||
      h.uname.find('\0') != std::string::npos || h.gname.find('\0') != std::string::npos) {
    return Fail(ErrFieldTooLong());
  }
  int64_t size = IsHeaderOnlyType(h.typeflag) ? 0 : h.size;
  if (size < 0) return Fail(faultset::Errorf("tar: negative size {}", size));
  // Mode and device numbers have no PAX record to fall back on here, so a value that does not fit
  // is an error.
  if (!detail::FitsOctal(detail::kMode.len, h.mode)) return Fail(ErrFieldTooLong());
  bool device = h.typeflag == kTypeChar || h.typeflag == kTypeBlock;
  int64_t major = device ? h.devmajor : 0, minor = device ? h.devminor : 0;
  if (!detail::FitsOctal(detail::kDevmajor.len, major) || !detail::FitsOctal(detail::kDevminor.len, minor)) {
    return Fail(ErrFieldTooLong());
  }

  std::map<std::string, std::string> recs;
  // Stays true until some field needs a record; from then on the entry gets a PAX header in front.
  bool ustar = true;
  std::string_view prefix, short_name = h.name;
  // Raw bytes fit a ustar field: readers take ustar names as bytes, while a
  // PAX record is meant to be UTF-8 and readers warn when it is not.
  if (h.name.size() > detail::kNameSize) {
    // The record is prepared even if the split succeeds. A later field may still force a PAX
    // header, and then the prefix is not used and the full name must come from the record.
    recs[std::string(kPaxPath)] = h.name;
    if (!detail::SplitUSTARPath(h.name, &prefix, &short_name)) ustar = false;
  }
  auto text = [&](const std::string& v, size_t len, std::string_view key) {
    if (v.size() > len) {
      recs[std::string(key)] = v;
      ustar = false;
    }
  };
  text(h.linkname, detail::kLinkname.len, kPaxLinkpath);
  text(h.uname, detail::kUname.len, kPaxUname);
  text(h.gname, detail::kGname.len, kPaxGname);
  // Seven digits reach 2097151, so uid 3000000 becomes a record and the block itself gets 0.
  auto number = [&](int64_t v, size_t len, std::string_view key) {
    if (!detail::FitsOctal(len, v)) {
      recs[std::string(key)] = std::to_string(v);
      ustar = false;
    }
  };
  number(h.uid, detail::kUid.len, kPaxUid);
  number(h.gid, detail::kGid.len, kPaxGid);
  number(size, detail::kSize.len, kPaxSize);
  int64_t mtime = 0;
  if (!h.mtime.IsZero()) {
    mtime = h.mtime.Unix();
    if (h.mtime.Nanos() != 0 || !detail::FitsOctal(detail::kMtime.len, mtime)) {
      recs[std::string(kPaxMtime)] = detail::FormatPAXTime(h.mtime);
      ustar = false;
    }
  }
  for (const auto& [k, v] : h.pax_records) {
    if (IsBasicKey(k)) continue;
    // A record has the form "length key=value", so an "=" inside the key would move the start of
    // the value.
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
      return Fail(faultset::Errorf("tar: invalid PAX record key {}", gofmt::Quote(k)));
    }
    recs[k] = v;
    ustar = false;
  }

  char blk[kBlockSize];
  if (!ustar) {
    std::string data;
    // The map iterates in key order, which keeps the output independent of the order in which
    // records were added.
    for (const auto& [k, v] : recs) data += detail::FormatPAXRecord(k, v);
    auto [dir, file] = pathutil::Split(h.name);
    // "bin/ping" gives "bin/PaxHeaders.0/ping".
    std::string xname = ToASCII(pathutil::JoinAll(dir, "PaxHeaders.0", file));
    if (xname.size() > detail::kNameSize) xname.resize(detail::kNameSize);
    while (!xname.empty() && xname.back() == '/') xname.pop_back();
    std::memset(blk, 0, kBlockSize);
    detail::FormatString(blk, detail::kName, xname);
    detail::FormatOctal(blk, detail::kMode, 0);
    detail::FormatOctal(blk, detail::kUid, 0);
    detail::FormatOctal(blk, detail::kGid, 0);
    detail::FormatOctal(blk, detail::kSize, static_cast<int64_t>(data.size()));
    detail::FormatOctal(blk, detail::kMtime, 0);
    blk[detail::kTypeflagOff] = kTypeXHeader;
    SetUSTARMagic(blk);
    detail::SetChecksum(blk);
    HB_CHECK(WriteBlock(blk));
    HB_CHECK(Put(data.data(), data.size()));
    // The distance to the next multiple of 512: 131 bytes of records need 381 of padding, and 512
    // need none.
    int64_t pad = -static_cast<int64_t>(data.size()) & (kBlockSize - 1);
    HB_CHECK(Put(kZeroBlock, static_cast<size_t>(pad)));
  }

  auto octal_or_zero = [&](detail::Field f, int64_t v) {
    detail::FormatOctal(blk, f, detail::FitsOctal(f.len, v) ? v : 0);
  };
  // The block may still hold the PAX header written above, so it is cleared before reuse.
  std::memset(blk, 0, kBlockSize);
  if (ustar) {
    detail::FormatString(blk, detail::kName, short_name);
    if (!prefix.empty()) detail::FormatString(blk, detail::kPrefix, prefix);
  } else {
    detail::FormatString(blk, detail::kName, ToASCII(h.name));
  }
  detail::FormatOctal(blk, detail::kMode, h.mode);
  octal_or_zero(detail::kUid, h.uid);
  octal_or_zero(detail::kGid, h.gid);
  octal_or_zero(detail::kSize, size);
  octal_or_zero(detail::kMtime, mtime);
  blk[detail::kTypeflagOff] = h.typeflag;
  detail::FormatString(blk, detail::kLinkname, ustar ? h.linkname : ToASCII(h.linkname));
  SetUSTARMagic(blk);
  detail::FormatString(blk, detail::kUname, ustar ? h.uname : ToASCII(h.uname));
  detail::FormatString(blk, detail::kGname, ustar ? h.gname : ToASCII(h.gname));
  detail::FormatOctal(blk, detail::kDevmajor, major);
  detail::FormatOctal(blk, detail::kDevminor, minor);
  detail::SetChecksum(blk);
  HB_CHECK(WriteBlock(blk));
  // Set only once the header has been accepted, so a failed call does not leave the writer
  // expecting data.
  remaining_ = size;
  pad_ = -size & (kBlockSize - 1);
  return Ok();
}

// Takes as much as the entry still has room for and reports the excess. With 2 bytes left, a
// 3-byte write returns 2 and ErrWriteTooLong, and the writer remains usable.
IoResult Writer::Write(std::span<const char> buf) {
  if (closed_) return {0, ErrWriteAfterClose()};
  if (err_) return {0, err_};
  bool too_long = false;
  if (static_cast<int64_t>(buf.size()) > remaining_) {
    buf = buf.first(static_cast<size_t>(remaining_));
    too_long = true;
  }
  if (!buf.empty()) {
    if (auto r = Put(buf.data(), buf.size()); !r) return {0, r.error()};
    remaining_ -= static_cast<int64_t>(buf.size());
  }
  return {buf.size(), too_long ? ErrWriteTooLong() : Error()};
}

Result<void> Writer::Close() {
  if (closed_) return Ok();
  if (err_) return Fail(err_);
  HB_CHECK(FinishEntry());
  HB_CHECK(WriteBlock(kZeroBlock));
  HB_CHECK(WriteBlock(kZeroBlock));
  HB_CHECK(Flush());
  // Set last, so a Close that failed over missing data can be repeated once the data has been
  // written. After success, another Close does nothing.
  closed_ = true;
  return Ok();
}

}  // namespace hullbay::tar
