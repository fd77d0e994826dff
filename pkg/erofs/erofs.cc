/*
 * Reads an EROFS image through ReaderAt devices, without mounting it. Image::Open checks the
 * superblock and collects the extra devices. After that a path goes through Resolve, which walks
 * directories by way of CachedDir and CachedInode, while file bytes go through ReadData, which
 * turns an inode's layout into device offsets for ReadExact. The two caches share one mutex and
 * hold shared pointers to const objects, so an entry that was handed out outlives a cache flush.
 */
#include "pkg/erofs/erofs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace hullbay::erofsimage {

using faultset::Wrap;
using faultset::Wrapf;

namespace {

constexpr uint64_t kSuperOffset = 1024;
constexpr uint32_t kMagic = 0xE0F5E1E2;
constexpr uint32_t kSuperSize = 128;
constexpr uint32_t kDeviceSlotSize = 128;
// Block address that marks a hole in a chunk-based file; ReadData fills such a chunk with zeros
// instead of reading a device.
constexpr uint32_t kNullAddr = 0xFFFFFFFF;

// Incompatible features. Zero padding only shapes compressed data; the
// others are read here. Anything else (compression configurations, big
// physical clusters, tail packing, fragments, long xattr prefixes, ...)
// is not implemented.
constexpr uint32_t kIncompatZeroPadding = 0x1;
constexpr uint32_t kIncompatChunkedFile = 0x4;
constexpr uint32_t kIncompatDeviceTable = 0x8;
constexpr uint32_t kIncompatKnown = kIncompatZeroPadding | kIncompatChunkedFile | kIncompatDeviceTable;

enum Layout : uint8_t {
  kFlatPlain = 0,
  kCompressedFull = 1,
  kFlatInline = 2,
  kCompressedCompact = 3,
  kChunkBased = 4,
};

constexpr uint16_t kChunkBlkbitsMask = 0x1F;
constexpr uint16_t kChunkIndexes = 0x20;

// Bounds on what outside bytes may drive.
constexpr int kMaxLinks = 40;
constexpr size_t kMaxPathComponents = 4096;
constexpr uint64_t kMaxLinkSize = 4096;
constexpr uint64_t kMaxDirEntries = 1u << 20;

// The bytes go through uint8_t first, because a signed char of 0x80 or more would be sign-extended
// into the upper bits. Building the value bytewise also makes it independent of alignment and host
// byte order.
uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | (static_cast<uint32_t>(Le16(p + 2)) << 16);
}
uint64_t Le64(const char* p) { return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

template <typename... Args>
Error Corrupt(fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(faultset::ErrInvalidArgument(), "erofs: corrupt image: " + fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error Unsupported(fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(ErrNotImplemented(), fmt::format(f, std::forward<Args>(args)...));
}

// Rounds v up to a multiple of a, which must not be zero: AlignUp(13, 4) is 16 / 4 * 4 = 16, and
// AlignUp(12, 4) stays 12.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Index 0 adds nothing, the two ACL entries are whole names, and null marks an unknown index,
// which ReadInode reports as corruption.
const char* PrefixOf(uint8_t index) {
  switch (index) {
    case 0:
      return "";
    case 1:
      return "user.";
    case 2:
      return "system.posix_acl_access";
    case 3:
      return "system.posix_acl_default";
    case 4:
      return "trusted.";
    case 5:
      return "lustre.";
    case 6:
      return "security.";
    default:
      return nullptr;
  }
}

// Splits a path into its components, dropping empty ones and ".".
Result<std::vector<std::string_view>> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The <= lets a trailing slash or an empty path run one last round with an empty component,
  // which is dropped: "/a//./b/" gives a and b. Then i is size + 1 and the loop ends. ".." is kept
  // for Resolve to handle.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    if (out.size() > kMaxPathComponents) return Fail(Wrap(faultset::ErrInvalidArgument(), "erofs: path too deep"));
    i = j + 1;
  }
  return out;
}

}  // namespace

namespace detail {
struct Inode {
  uint64_t nid = 0;
  uint64_t loc = 0;  // byte offset of the inode in the image
  uint8_t layout = 0;
  uint32_t isize = 0;        // 32 or 64
  uint32_t xattr_isize = 0;  // bytes of the xattr area after the inode
  mode_t mode = 0;
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint32_t u = 0;  // raw block address, device number or chunk format
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  std::map<std::string, std::string> xattrs;
  // Chunk-based layout.
  uint32_t chunkbits = 0;
  bool chunk_indexes = false;

  // First byte after the inode and its xattrs. Inline tail data starts here, and so does the chunk
  // table once rounded up to its entry size.
  uint64_t TailOffset() const { return loc + isize + xattr_isize; }
};
}  // namespace detail

const Error& ErrNotImplemented() {
  static const Error e = Error::New("erofs: not implemented");
  return e;
}

Result<std::shared_ptr<Image>> Image::Open(std::shared_ptr<ioutil::ReaderAt> dev,
                                           std::vector<std::shared_ptr<ioutil::ReaderAt>> extra) {
  std::shared_ptr<Image> img(new Image());
  img->devices_.push_back(Device{std::move(dev), 0, 0});
  char sb[kSuperSize];
  HB_CHECK(img->ReadExact(0, sb, kSuperOffset));
  if (Le32(sb) != kMagic) return Fail(Corrupt("bad magic {:#x}", Le32(sb)));
  img->blkszbits_ = static_cast<uint8_t>(sb[12]);
  // Allows blocks of 512 bytes to 64 KiB. The check must come before blkszbits_ serves as a shift
  // count or sizes a buffer.
  if (img->blkszbits_ < 9 || img->blkszbits_ > 16) return Fail(Corrupt("block size bits {}", img->blkszbits_));
  img->root_nid_ = Le16(sb + 14);
  img->build_time_ = static_cast<int64_t>(Le64(sb + 24));
  img->build_time_nsec_ = Le32(sb + 32);
  img->meta_blkaddr_ = Le32(sb + 40);
  img->xattr_blkaddr_ = Le32(sb + 44);
  img->feature_incompat_ = Le32(sb + 80);
  if (uint32_t unknown = img->feature_incompat_ & ~kIncompatKnown; unknown != 0) {
    return Fail(Unsupported("incompatible features {:#x}", unknown));
  }
  uint16_t extra_devices = Le16(sb + 86);
  uint16_t devt_slotoff = Le16(sb + 88);
  if (sb[90] != 0) return Fail(Unsupported("directory block size bits {}", static_cast<int>(sb[90])));
  // Without the feature bit the count field is ignored, so no slots are read and the caller need
  // not supply extra devices.
  if ((img->feature_incompat_ & kIncompatDeviceTable) == 0) extra_devices = 0;
  img->extra_devices_ = extra_devices;
  if (extra.size() < extra_devices) {
    return Fail(Wrapf(faultset::ErrInvalidArgument(), "erofs: image needs {} extra devices, {} given", extra_devices,
                      extra.size()));
  }
  for (uint16_t i = 0; i < extra_devices; ++i) {
    char slot[kDeviceSlotSize];
    // The slot offset counts in units of 128 bytes: with devt_slotoff 9 and i = 1 the read starts
    // at 9 * 128 + 128 = 1280.
    HB_CHECK(img->ReadExact(0, slot, static_cast<uint64_t>(devt_slotoff) * kDeviceSlotSize + i * kDeviceSlotSize));
    img->devices_.push_back(Device{extra[i], Le32(slot + 68), Le32(slot + 64)});
  }
  return img;
}

Result<void> Image::ReadExact(size_t device, std::span<char> buf, uint64_t off) const {
  if (device >= devices_.size()) return Fail(Corrupt("device {} out of range", device));
  // Keeps the end of the read within int64_t, as ReadAt takes a signed offset. Subtracting on the
  // right avoids the wrap that off + buf.size() could have.
  if (off > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - buf.size()) {
    return Fail(Corrupt("offset {} out of range", off));
  }
  size_t done = 0;
  while (done < buf.size()) {
    auto r = devices_[device].reader->ReadAt(buf.subspan(done), static_cast<int64_t>(off + done));
    done += r.n;
    if (r.err) {
      // An error that comes along with the last bytes, such as EOF at the exact end of the device,
      // does not matter once the buffer is full.
      if (done == buf.size()) break;
      if (faultset::Is(r.err, ioutil::ErrEOF()) || faultset::Is(r.err, ioutil::ErrUnexpectedEOF())) {
        return Fail(Corrupt("{} bytes at offset {} lie beyond the end of device {}", buf.size(), off, device));
      }
      return Fail(r.err);
    }
    // A reader that gives neither bytes nor an error would otherwise keep this loop running for
    // ever.
    if (r.n == 0) return Fail(Corrupt("short read at offset {} of device {}", off + done, device));
  }
  return Ok();
}

Result<std::shared_ptr<const detail::Inode>> Image::ReadInode(uint64_t nid) const {
  // 2^48 inodes of 32 bytes are far beyond any image; the bound keeps the
  // offset arithmetic exact.
  if (nid >= (uint64_t{1} << 48)) return Fail(Corrupt("inode number {} out of range", nid));
  auto ino = std::make_shared<Inode>();
  ino->nid = nid;
  ino->loc = (static_cast<uint64_t>(meta_blkaddr_) << blkszbits_) + nid * 32;
  char raw[64];
  // Only the 32 bytes that both forms have are read first: a compact inode may be the last thing
  // in the image, where a 64-byte read would fail.
  HB_CHECK(ReadExact(0, std::span<char>(raw, 32), ino->loc));
  uint16_t format = Le16(raw);
  bool extended = (format & 1) != 0;
  ino->layout = static_cast<uint8_t>((format >> 1) & 0x7);
  uint16_t xattr_icount = Le16(raw + 2);
  ino->mode = Le16(raw + 4);
  if (extended) {
    HB_CHECK(ReadExact(0, std::span<char>(raw + 32, 32), ino->loc + 32));
    ino->isize = 64;
    ino->size = Le64(raw + 8);
    ino->u = Le32(raw + 16);
    ino->uid = Le32(raw + 24);
    ino->gid = Le32(raw + 28);
    ino->mtime = static_cast<int64_t>(Le64(raw + 32));
    ino->mtime_nsec = Le32(raw + 40);
    ino->nlink = Le32(raw + 44);
  } else {
    // The compact form has 16-bit owner ids and link count, a 32-bit size and no time of its own,
    // so it takes the image's build time.
    ino->isize = 32;
    ino->nlink = Le16(raw + 6);
    ino->size = Le32(raw + 8);
    ino->u = Le32(raw + 16);
    ino->uid = Le16(raw + 24);
    ino->gid = Le16(raw + 26);
    ino->mtime = build_time_;
    ino->mtime_nsec = build_time_nsec_;
  }
  if (ino->size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(Corrupt("inode {} has size {}", nid, ino->size));
  }
  switch (ino->mode & S_IFMT) {
    case S_IFREG:
    case S_IFDIR:
    case S_IFLNK:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
      break;
    default:
      return Fail(Corrupt("inode {} has mode {:o}", nid, ino->mode));
  }
  switch (ino->layout) {
    case kFlatPlain:
    case kFlatInline:
      break;
    case kChunkBased: {
      uint16_t cfmt = static_cast<uint16_t>(ino->u);
      ino->chunk_indexes = (cfmt & kChunkIndexes) != 0;
      // With 12 block size bits and a low field of 3, chunkbits is 15 and a chunk holds 32768
      // bytes.
      ino->chunkbits = blkszbits_ + (cfmt & kChunkBlkbitsMask);
      if (ino->chunkbits > 48) return Fail(Corrupt("inode {} has chunk size bits {}", nid, ino->chunkbits));
      if ((feature_incompat_ & kIncompatChunkedFile) == 0) {
        return Fail(Corrupt("inode {} is chunk-based in an image without chunked files", nid));
      }
      break;
    }
    case kCompressedFull:
    case kCompressedCompact:
      return Fail(Unsupported("compressed inode {}", nid));
    default:
      return Fail(Unsupported("inode {} has data layout {}", nid, ino->layout));
  }
  if (xattr_icount > 0) {
    // A count of 1 stands for the 12-byte header alone, and 3 gives 12 + 2 * 4 = 20 bytes. Zero
    // means there is no area; without the guard, count - 1 would wrap.
    ino->xattr_isize = 12 + (static_cast<uint32_t>(xattr_icount) - 1) * 4;
    std::string area(ino->xattr_isize, '\0');
    HB_CHECK(ReadExact(0, area, ino->loc + ino->isize));
    uint32_t shared = static_cast<uint8_t>(area[4]);
    if (12 + shared * 4 > area.size()) return Fail(Corrupt("inode {} lists {} shared xattrs", nid, shared));
    // Decodes one entry from at most avail bytes and returns its length rounded up to 4, the step
    // to the next inline entry. That length is at least 4, so the inline loop always moves on.
    // When a name turns up twice the later value stays, so an inline entry replaces a shared one.
    auto add = [&](const char* entry, size_t avail, uint64_t where) -> Result<size_t> {
      if (avail < 4) return Fail(Corrupt("xattr entry at {} is cut short", where));
      uint8_t name_len = static_cast<uint8_t>(entry[0]);
      uint8_t index = static_cast<uint8_t>(entry[1]);
      uint16_t value_size = Le16(entry + 2);
      size_t len = AlignUp(4 + static_cast<size_t>(name_len) + value_size, 4);
      // Compared without the padding, since a shared entry is passed in at its exact, unpadded
      // size.
      if (4 + static_cast<size_t>(name_len) + value_size > avail) {
        return Fail(Corrupt("xattr entry at {} is cut short", where));
      }
      if (index & 0x80) return Fail(Unsupported("long xattr name prefix {}", index & 0x7f));
      const char* prefix = PrefixOf(index);
      if (prefix == nullptr) return Fail(Corrupt("xattr entry at {} has name index {}", where, index));
      std::string name = prefix + std::string(entry + 4, name_len);
      ino->xattrs[std::move(name)] = std::string(entry + 4 + name_len, value_size);
      return len;
    };
    for (uint32_t i = 0; i < shared; ++i) {
      uint32_t id = Le32(area.data() + 12 + i * 4);
      uint64_t at = (static_cast<uint64_t>(xattr_blkaddr_) << blkszbits_) + static_cast<uint64_t>(id) * 4;
      char head[4];
      HB_CHECK(ReadExact(0, head, at));
      // The head gives the lengths, then the entry is read again as a whole: a name of 5 and a
      // value of 10 take 4 + 5 + 10 = 19 bytes. The cast keeps a name length above 127 from
      // turning negative.
      std::string entry(4 + static_cast<size_t>(static_cast<uint8_t>(head[0])) + Le16(head + 2), '\0');
      HB_CHECK(ReadExact(0, entry, at));
      HB_CHECK(add(entry.data(), entry.size(), at));
    }
    size_t off = 12 + shared * 4;
    while (off < area.size()) {
      size_t used = HB_TRY(add(area.data() + off, area.size() - off, ino->loc + ino->isize + off));
      off += used;
    }
  }
  if (ino->layout == kFlatInline && ino->size > 0) {
    uint64_t blksz = BlockSize();
    // The tail is 1 to blksz bytes long: with 4096-byte blocks a size of 5000 leaves 904, and a
    // size of 4096 leaves all 4096. Without the - 1 an exact multiple would give 0.
    uint64_t tail = ino->size - (ino->size - 1) / blksz * blksz;
    if ((ino->TailOffset() % blksz) + tail > blksz) {
      return Fail(Corrupt("inline data of inode {} crosses a block boundary", nid));
    }
  }
  // Bounds start plus size by half the uint64_t range, so the sum in ReadData can't wrap. The
  // subtraction can't wrap either, because size was capped above at the int64_t maximum, which
  // equals that half.
  if (ino->layout == kFlatPlain && ino->size > 0 &&
      (static_cast<uint64_t>(ino->u) << blkszbits_) > std::numeric_limits<uint64_t>::max() / 2 - ino->size) {
    return Fail(Corrupt("data of inode {} out of range", nid));
  }
  return std::shared_ptr<const Inode>(std::move(ino));
}

Result<void> Image::ReadData(const Inode& ino, std::span<char> buf, uint64_t off) const {
  // File::ReadAt clips its request before it calls this. The second test subtracts because off +
  // buf.size() could wrap.
  if (off > ino.size || buf.size() > ino.size - off) return Fail(Corrupt("read beyond inode {}", ino.nid));
  const uint64_t blksz = BlockSize();
  switch (ino.layout) {
    case kFlatPlain:
      return ReadExact(0, buf, (static_cast<uint64_t>(ino.u) << blkszbits_) + off);
    case kFlatInline: {
      const uint64_t tail_start = ino.size == 0 ? 0 : (ino.size - 1) / blksz * blksz;
      // Splits the read at tail_start: whole blocks come from the block address, the rest from
      // behind the inode. For a size of 5000 and 4096-byte blocks, 200 bytes at offset 4000 take
      // 96 from the blocks and 104 from the tail.
      size_t head = off < tail_start ? static_cast<size_t>(std::min<uint64_t>(buf.size(), tail_start - off)) : 0;
      if (head > 0) HB_CHECK(ReadExact(0, buf.first(head), (static_cast<uint64_t>(ino.u) << blkszbits_) + off));
      if (head < buf.size()) HB_CHECK(ReadExact(0, buf.subspan(head), ino.TailOffset() + (off + head - tail_start)));
      return Ok();
    }
    case kChunkBased: {
      const uint64_t chunk = uint64_t{1} << ino.chunkbits;
      const uint64_t unit = ino.chunk_indexes ? 8 : 4;
      const uint64_t table = AlignUp(ino.TailOffset(), unit);
      size_t done = 0;
      while (done < buf.size()) {
        uint64_t pos = off + done;
        uint64_t c = pos >> ino.chunkbits;
        uint64_t in_chunk = pos & (chunk - 1);
        // Stops at the end of the chunk, because the next one may lie anywhere, even on another
        // device.
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - done, chunk - in_chunk));
        char idx[8];
        HB_CHECK(ReadExact(0, std::span<char>(idx, unit), table + c * unit));
        // An 8-byte entry holds a device number at byte 2 and the address at byte 4; a 4-byte
        // entry is the address alone.
        uint32_t blkaddr = ino.chunk_indexes ? Le32(idx + 4) : Le32(idx);
        size_t device = ino.chunk_indexes ? Le16(idx + 2) : 0;
        auto part = buf.subspan(done, n);
        if (blkaddr == kNullAddr) {
          std::fill(part.begin(), part.end(), 0);
        } else {
          uint64_t addr = blkaddr;
          // If no range matches, the address stays as it is and is read from device 0. A device
          // with a mapped_blkaddr of 0 takes no part in this search.
          if (device == 0) {
            // A unified address space: the extra device whose mapped range
            // holds the address.
            for (size_t d = 1; d < devices_.size(); ++d) {
              const Device& dev = devices_[d];
              if (dev.mapped_blkaddr != 0 && addr >= dev.mapped_blkaddr && addr - dev.mapped_blkaddr < dev.blocks) {
                device = d;
                addr -= dev.mapped_blkaddr;
                break;
              }
            }
          } else if (device >= devices_.size()) {
            return Fail(Corrupt("inode {} names device {} of {}", ino.nid, device, devices_.size() - 1));
          }
          HB_CHECK(ReadExact(device, part, (addr << blkszbits_) + in_chunk));
        }
        done += n;
      }
      return Ok();
    }
    default:
      return Fail(Unsupported("data layout {}", ino.layout));
  }
}

Result<std::vector<DirEntry>> Image::ReadDirEntries(const Inode& ino) const {
  if (!S_ISDIR(ino.mode)) return Fail(Error::PathError("readdir", fmt::format("nid {}", ino.nid), ENOTDIR));
  const uint64_t blksz = BlockSize();
  std::vector<DirEntry> out;
  std::string block(blksz, '\0');
  for (uint64_t start = 0; start < ino.size; start += blksz) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(blksz, ino.size - start));
    std::span<char> b(block.data(), len);
    HB_CHECK(ReadData(ino, b, start));
    if (len < 12) return Fail(Corrupt("directory {} has a block of {} bytes", ino.nid, len));
    // The first record's name offset also gives the record count, since names start right after
    // the 12-byte records: 36 means 36 / 12 = 3 entries.
    uint16_t first = Le16(b.data() + 8);
    if (first < 12 || first % 12 != 0 || first > len) {
      return Fail(Corrupt("directory {} has name offset {}", ino.nid, first));
    }
    size_t n = first / 12;
    if (out.size() + n > kMaxDirEntries) return Fail(Corrupt("directory {} is too large", ino.nid));
    for (size_t i = 0; i < n; ++i) {
      const char* d = b.data() + i * 12;
      size_t name_off = Le16(d + 8);
      // No name length is stored: a name ends where the next one starts, and the last runs to the
      // end of the block, so its zero padding is cut off at the first NUL.
      size_t name_end = i + 1 < n ? Le16(d + 12 + 8) : len;
      if (name_off < first || name_end > len || name_off >= name_end) {
        return Fail(Corrupt("directory {} has a bad entry {}", ino.nid, i));
      }
      std::string_view name(b.data() + name_off, name_end - name_off);
      if (i + 1 == n) name = name.substr(0, name.find('\0'));
      if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
        return Fail(Corrupt("directory {} has a bad name in entry {}", ino.nid, i));
      }
      if (name == "." || name == "..") continue;
      out.push_back(DirEntry{std::string(name), Le64(d), static_cast<uint8_t>(d[10])});
    }
  }
  return out;
}

// The mutex covers lookup and store but not the directory read, so a slow device does not hold up
// other lookups. Two threads may therefore read the same directory at once, and the later store
// wins.
Result<std::shared_ptr<const std::vector<DirEntry>>> Image::CachedDir(const Inode& ino) const {
  constexpr size_t kMaxCachedDirs = 1024;
  constexpr size_t kMaxCachedEntries = 1u << 16;
  {
    std::lock_guard<std::mutex> lk(cache_mu_);
    if (auto it = dirs_.find(ino.nid); it != dirs_.end()) return it->second;
  }
  auto entries = std::make_shared<const std::vector<DirEntry>>(HB_TRY(ReadDirEntries(ino)));
  if (entries->size() > kMaxCachedEntries) return entries;
  std::lock_guard<std::mutex> lk(cache_mu_);
  // A full cache is emptied as a whole; listings still in use live on through their shared
  // pointers.
  if (dirs_.size() >= kMaxCachedDirs) dirs_.clear();
  dirs_[ino.nid] = entries;
  return entries;
}

Result<std::shared_ptr<const detail::Inode>> Image::CachedInode(uint64_t nid) const {
  constexpr size_t kMaxCachedInodes = 1u << 14;
  {
    std::lock_guard<std::mutex> lk(cache_mu_);
    if (auto it = inodes_.find(nid); it != inodes_.end()) return it->second;
  }
  auto ino = HB_TRY(ReadInode(nid));
  // Inodes with large attributes are not kept: the bound is on count.
  size_t attr_bytes = 0;
  for (const auto& [k, v] : ino->xattrs) attr_bytes += k.size() + v.size();
  if (attr_bytes > 4096) return ino;
  std::lock_guard<std::mutex> lk(cache_mu_);
  if (inodes_.size() >= kMaxCachedInodes) inodes_.clear();
  inodes_[nid] = ino;
  return ino;
}

// Refusing an empty target lets Resolve look at target[0], and the upper limit is checked before
// the string is allocated.
Result<std::string> Image::LinkTarget(const Inode& ino) const {
  if (!S_ISLNK(ino.mode)) return Fail(Error::PathError("readlink", fmt::format("nid {}", ino.nid), EINVAL));
  if (ino.size == 0 || ino.size > kMaxLinkSize) return Fail(Corrupt("symlink {} has size {}", ino.nid, ino.size));
  std::string target(ino.size, '\0');
  HB_CHECK(ReadData(ino, target, 0));
  if (target.find('\0') != std::string::npos) return Fail(Corrupt("symlink {} holds a NUL", ino.nid));
  return target;
}

// follow_last only decides about a link in the last place; a link with components after it is
// always followed. The name starts as "/" and changes as the walk steps into an entry or up by
// "..", so a followed link's own name is not recorded.
Result<std::shared_ptr<const detail::Inode>> Image::Resolve(std::string_view path, bool follow_last,
                                                             std::string* name) const {
  // The walk keeps the stack of directories above the current one, so ".."
  // never leaves the root, and pending components in reverse order, so a
  // link's target is spliced in front of what is left.
  auto root = HB_TRY(CachedInode(root_nid_));
  std::vector<std::shared_ptr<const Inode>> stack = {root};
  std::vector<std::string> pending;
  for (auto c : HB_TRY(SplitPath(path))) pending.emplace(pending.begin(), c);
  int links = 0;
  std::string last = "/";
  while (!pending.empty()) {
    std::string comp = std::move(pending.back());
    pending.pop_back();
    const auto& dir = stack.back();
    if (comp == "..") {
      if (stack.size() > 1) stack.pop_back();
      last = "..";
      continue;
    }
    if (!S_ISDIR(dir->mode)) return Fail(Error::PathError("open", std::string(path), ENOTDIR));
    auto listing = HB_TRY(CachedDir(*dir));
    const auto& entries = *listing;
    // Entries are sorted by name; an image that breaks the order is still
    // searched in full.
    auto it = std::lower_bound(entries.begin(), entries.end(), comp,
                               [](const DirEntry& e, const std::string& n) { return e.name < n; });
    if (it == entries.end() || it->name != comp) {
      it = std::find_if(entries.begin(), entries.end(), [&](const DirEntry& e) { return e.name == comp; });
      if (it == entries.end()) return Fail(Error::PathError("open", std::string(path), ENOENT));
    }
    auto child = HB_TRY(CachedInode(it->nid));
    if (S_ISLNK(child->mode) && (!pending.empty() || follow_last)) {
      // The count runs over the whole walk, so a link that points to itself ends in ELOOP at the
      // 41st step.
      if (++links > kMaxLinks) return Fail(Error::PathError("open", std::string(path), ELOOP));
      std::string target = HB_TRY(LinkTarget(*child));
      // An absolute target restarts at the image root. A relative one goes on from the directory
      // that holds the link, as the link itself was not pushed.
      if (target[0] == '/') stack.resize(1);
      auto parts = HB_TRY(SplitPath(target));
      // Added back to front, so the target's first part is taken next. With "c" pending and a link
      // to "a/b", pending becomes c, b, a.
      for (auto p = parts.rbegin(); p != parts.rend(); ++p) pending.emplace_back(*p);
      if (pending.size() > kMaxPathComponents) return Fail(Error::PathError("open", std::string(path), ENAMETOOLONG));
      continue;
    }
    stack.push_back(std::move(child));
    last = comp;
  }
  if (name != nullptr) *name = last;
  return stack.back();
}

FileInfo Image::InfoOf(const Inode& ino, std::string name) const {
  FileInfo fi;
  fi.name = std::move(name);
  fi.mode = ino.mode;
  fi.uid = ino.uid;
  fi.gid = ino.gid;
  fi.size = static_cast<int64_t>(ino.size);
  fi.sys.nid = ino.nid;
  fi.sys.nlink = ino.nlink;
  fi.sys.mtime = ino.mtime;
  fi.sys.mtime_nsec = ino.mtime_nsec;
  // Only for device nodes does this field hold a device number; for a regular file it is a block
  // address or chunk format.
  if (S_ISCHR(ino.mode) || S_ISBLK(ino.mode)) fi.sys.rdev = ino.u;
  fi.sys.xattrs = ino.xattrs;
  return fi;
}

Result<std::unique_ptr<File>> Image::Open(std::string_view path) const {
  std::string name;
  auto ino = HB_TRY(Resolve(path, true, &name));
  // The info must be built before ino is moved into the File. The File also gets shared_from_this,
  // which keeps the image alive while the file is open.
  FileInfo info = InfoOf(*ino, std::move(name));
  return std::unique_ptr<File>(new File(shared_from_this(), std::move(ino), std::move(info)));
}

Result<FileInfo> Image::Stat(std::string_view path) const {
  std::string name;
  auto ino = HB_TRY(Resolve(path, true, &name));
  return InfoOf(*ino, std::move(name));
}

Result<FileInfo> Image::Lstat(std::string_view path) const {
  std::string name;
  auto ino = HB_TRY(Resolve(path, false, &name));
  return InfoOf(*ino, std::move(name));
}

Result<std::string> Image::ReadLink(std::string_view path) const {
  auto ino = HB_TRY(Resolve(path, false, nullptr));
  return LinkTarget(*ino);
}

// A read cut short by the end of the file returns its bytes together with EOF: for a size of 10,
// asking 8 bytes at offset 6 gives 4 and EOF. A read that ends exactly at the end gives no error.
// When ReadData fails, 0 bytes are reported although the buffer may be partly filled.
ioutil::IoResult File::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return {0, Error::PathError("read", info_.name, EINVAL)};
  if (S_ISDIR(ino_->mode)) return {0, Error::PathError("read", info_.name, EISDIR)};
  uint64_t size = ino_->size;
  if (static_cast<uint64_t>(off) >= size) return {0, ioutil::ErrEOF()};
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
  if (auto r = img_->ReadData(*ino_, buf.first(n), static_cast<uint64_t>(off)); !r) return {0, r.error()};
  if (n < buf.size()) return {n, ioutil::ErrEOF()};
  return {n, Error()};
}

// Holds back an EOF that comes with data; the next call starts at the end and gets 0 bytes with
// EOF. pos_ moves without a lock, so calls on one File must not overlap.
ioutil::IoResult File::Read(std::span<char> buf) {
  if (buf.empty()) return {0, Error()};
  auto r = ReadAt(buf, pos_);
  pos_ += static_cast<int64_t>(r.n);
  if (r.n > 0 && faultset::Is(r.err, ioutil::ErrEOF())) return {r.n, Error()};
  return r;
}

// Reads the directory afresh, without the cache; anything but a directory gives ENOTDIR.
Result<std::vector<DirEntry>> File::ReadDir() const { return img_->ReadDirEntries(*ino_); }

}  // namespace hullbay::erofsimage
