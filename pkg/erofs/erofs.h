// erofs: an in-process reader of EROFS images, without mounting them.
//
//   auto img = HB_TRY(erofsimage::Image::Open(file, {blob_device}));
//   auto f = HB_TRY(img->Open("etc/passwd"));
//   std::string data = HB_TRY(ioutil::ReadAll(*f));
//
// What it reads: the superblock, compact and extended inodes, the
// flat-plain, flat-inline and chunk-based data layouts (chunks may live on
// the extra devices of the device table), directories, inline and shared
// extended attributes with their name prefixes, symbolic links and device
// numbers. Compressed layouts and incompatible features it does not know
// answer ErrNotImplemented(). Every offset and length read from the image is
// checked against what it points into; a corrupt image answers an error of
// the invalid-argument kind, never a crash. All reads are positional, so
// one Image serves many threads and files at once.
//
// Paths are slash-separated and relative to the root ("", "." and "/" are
// the root). Open follows symbolic links, confined to the image's root and
// bounded in number; Lstat and ReadLink do not follow the last component.
//
// The namespace is erofsimage, not erofs: the snapshotter owns that one.
//
// Thread-safety: Image and File::ReadAt are safe for concurrent use; a
// File's stream position belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::erofsimage {

// "erofs: not implemented": an image feature this reader does not support
// (compressed data, an unknown incompatible feature). Test with faultset::Is.
const Error& ErrNotImplemented();

// The reader's own record of an inode, the system-specific part of a
// FileInfo.
struct InodeInfo {
  uint64_t nid = 0;
  uint32_t rdev = 0;  // the device number of a device node, as the kernel encodes it
  uint32_t nlink = 0;
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  std::map<std::string, std::string> xattrs;
};

struct FileInfo {
  std::string name;  // last path component ("/" for the root)
  mode_t mode = 0;   // type and permission bits as in st_mode
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  InodeInfo sys;
};

struct DirEntry {
  std::string name;
  uint64_t nid = 0;
  uint8_t file_type = 0;  // EROFS_FT_*: 1 file, 2 dir, 3 chr, 4 blk, 5 fifo, 6 sock, 7 symlink
};

class Image;
namespace detail {
struct Inode;  // a decoded on-disk inode
}

// An open inode: a stream over its data (regular files; a symbolic link's
// data is its target) and a directory listing.
class File : public ioutil::Reader, public ioutil::ReaderAt {
 public:
  ioutil::IoResult Read(std::span<char> buf) override;
  ioutil::IoResult ReadAt(std::span<char> buf, int64_t off) override;
  const FileInfo& Stat() const { return info_; }
  // The entries of a directory without "." and "..", in the image's order
  // (sorted by name).
  Result<std::vector<DirEntry>> ReadDir() const;

 private:
  friend class Image;
  File(std::shared_ptr<const Image> img, std::shared_ptr<const detail::Inode> ino, FileInfo info)
      : img_(std::move(img)), ino_(std::move(ino)), info_(std::move(info)) {}

  std::shared_ptr<const Image> img_;
  std::shared_ptr<const detail::Inode> ino_;
  FileInfo info_;
  int64_t pos_ = 0;
};

class Image : public std::enable_shared_from_this<Image> {
 public:
  // Reads the superblock of `dev` and, when the image has a device table,
  // checks that `extra` names one reader per extra device. The readers must
  // outlive the image.
  static Result<std::shared_ptr<Image>> Open(std::shared_ptr<ioutil::ReaderAt> dev,
                                             std::vector<std::shared_ptr<ioutil::ReaderAt>> extra = {});

  Result<std::unique_ptr<File>> Open(std::string_view path) const;
  Result<FileInfo> Stat(std::string_view path) const;
  Result<FileInfo> Lstat(std::string_view path) const;
  Result<std::string> ReadLink(std::string_view path) const;

  uint32_t BlockSize() const { return 1u << blkszbits_; }
  uint16_t ExtraDevices() const { return extra_devices_; }

 private:
  friend class File;
  Image() = default;

  struct Device {
    std::shared_ptr<ioutil::ReaderAt> reader;
    uint32_t mapped_blkaddr = 0;  // first block of the device in the unified address space (0: none)
    uint32_t blocks = 0;
  };
  Result<void> ReadExact(size_t device, std::span<char> buf, uint64_t off) const;
  using Inode = detail::Inode;
  Result<std::shared_ptr<const Inode>> ReadInode(uint64_t nid) const;
  // ReadInode through the cache.
  Result<std::shared_ptr<const Inode>> CachedInode(uint64_t nid) const;
  // Reads file bytes [off, off+buf.size()) of `ino`, which must lie inside
  // its size.
  Result<void> ReadData(const Inode& ino, std::span<char> buf, uint64_t off) const;
  Result<std::vector<DirEntry>> ReadDirEntries(const Inode& ino) const;
  // ReadDirEntries through a small cache, for path lookups.
  Result<std::shared_ptr<const std::vector<DirEntry>>> CachedDir(const Inode& ino) const;
  Result<std::shared_ptr<const Inode>> Resolve(std::string_view path, bool follow_last, std::string* name) const;
  Result<std::string> LinkTarget(const Inode& ino) const;
  FileInfo InfoOf(const Inode& ino, std::string name) const;

  // Constant after Open. The representation: block size 1 << blkszbits_;
  // inodes at meta_blkaddr_ * block size + nid * 32; shared xattrs at
  // xattr_blkaddr_ * block size + id * 4; devices_[0] is the image itself,
  // devices_[i] the extra device i of the device table.
  std::vector<Device> devices_;
  uint8_t blkszbits_ = 12;
  uint64_t root_nid_ = 0;
  uint32_t meta_blkaddr_ = 0;
  uint32_t xattr_blkaddr_ = 0;
  uint32_t feature_incompat_ = 0;
  uint16_t extra_devices_ = 0;
  int64_t build_time_ = 0;
  uint32_t build_time_nsec_ = 0;

  // Directory listings and decoded inodes by inode number, for path
  // lookups; each emptied when it reaches its bound.
  mutable std::mutex cache_mu_;
  mutable std::map<uint64_t, std::shared_ptr<const std::vector<DirEntry>>> dirs_;  // guarded by cache_mu_
  mutable std::map<uint64_t, std::shared_ptr<const Inode>> inodes_;                // guarded by cache_mu_
};

}  // namespace hullbay::erofsimage
