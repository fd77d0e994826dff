// tar: the tar codec of the layer code — headers, a streaming Reader and a
// streaming Writer.
//
// The reader accepts what image layers and the archives around them are made
// of: v7, ustar, PAX ('x' records merged into the entry, every record also
// kept raw by key), GNU long names ('L', 'K'), base-256 numbers, and the PAX
// sparse forms 0.0, 0.1 and 1.0 (read back as a regular file whose holes
// read as zeros). It keeps what the layer applier must judge itself: the raw
// type byte (a '7' or 'V' entry comes back as such), global PAX headers as
// entries of type 'g' with their size, names as raw bytes, and the records
// keyed exactly as the archive wrote them.
//
// The writer writes one canonical form so that a tree always gives the same
// bytes (layer digests are stable across runs and hosts): a plain ustar
// header whenever every field fits (names as raw bytes: a name that is not
// UTF-8 stays in the ustar field, where readers take it as it is), else a PAX 'x' header holding only the
// records that are needed, sorted by key; zero-padded octal numbers ending in
// NUL; no access or change times; two zero blocks at the end and no record
// padding.
//
// Thread-safety: Header is a value; a Reader or Writer is used by one thread
// at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "faultset/error.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::tar {

// Type flags.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';  // old regular file; read back as '0' (or '5' with a trailing "/")
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeCont = '7';
inline constexpr char kTypeXHeader = 'x';
inline constexpr char kTypeXGlobalHeader = 'g';
inline constexpr char kTypeGNUSparse = 'S';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';

// Mode bits as tar stores them (the low twelve are the permission bits with
// set-user-ID, set-group-ID and sticky).
inline constexpr int64_t kISUID = 04000;
inline constexpr int64_t kISGID = 02000;
inline constexpr int64_t kISVTX = 01000;

// PAX record keys the codec knows.
inline constexpr std::string_view kPaxPath = "path";
inline constexpr std::string_view kPaxLinkpath = "linkpath";
inline constexpr std::string_view kPaxSize = "size";
inline constexpr std::string_view kPaxUid = "uid";
inline constexpr std::string_view kPaxGid = "gid";
inline constexpr std::string_view kPaxUname = "uname";
inline constexpr std::string_view kPaxGname = "gname";
inline constexpr std::string_view kPaxMtime = "mtime";
inline constexpr std::string_view kPaxAtime = "atime";
inline constexpr std::string_view kPaxCtime = "ctime";
inline constexpr std::string_view kPaxSchilyXattr = "SCHILY.xattr.";

// The header form an entry was read in, or the form a writer is asked for.
// kPAX on a header to be written allows ustar when everything fits (the
// writer never prefers PAX for its own sake).
enum class Format : uint8_t { kUnknown, kV7, kUSTAR, kPAX, kGNU };

struct Header {
  char typeflag = kTypeReg;
  std::string name;      // raw bytes, "/"-separated
  std::string linkname;  // hard-link or symbolic-link target
  int64_t size = 0;      // logical size (for sparse entries the real size)
  int64_t mode = 0;      // permission and special bits (file type bits ignored)
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  // Zero times (Timestamp()) are absent. The writer writes only mtime.
  Timestamp mtime;
  Timestamp atime;
  Timestamp ctime;
  int64_t devmajor = 0;
  int64_t devminor = 0;
  // PAX records: when reading, every record of the entry's 'x' header (and
  // of a 'g' entry) by key, values as raw bytes; when writing, extra records
  // to write (e.g. "SCHILY.xattr.security.capability").
  std::map<std::string, std::string, std::less<>> pax_records;
  Format format = Format::kUnknown;

  // The file-type bits of the type flag combined with the mode (S_IFREG|0644
  // and so on), as a stat record would show it.
  uint32_t FileMode() const;
};

// Types that never carry data in the stream, whatever their size field says.
inline bool IsHeaderOnlyType(char t) { return t >= kTypeLink && t <= kTypeFifo; }

// "tar: invalid tar header": a header that fails its checksum or a field
// that does not parse.
const Error& ErrHeader();
// "tar: write too long": more entry data than the header's size.
const Error& ErrWriteTooLong();
// "tar: header field too long": a value no header form can hold.
const Error& ErrFieldTooLong();
// "tar: write after close".
const Error& ErrWriteAfterClose();
// "invalid archive": a header the codec can read but whose content no
// archive may carry (a NUL inside a name or link name). The layer applier
// reports its own refusals with the same value.
const Error& ErrInvalidArchive();

}  // namespace hullbay::tar
