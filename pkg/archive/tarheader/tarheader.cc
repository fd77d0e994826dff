/*
 * Turns the stat record of one walked file into a tar header, choosing the entry type from the
 * file-type bits first and then filling in the owner IDs and, for devices, the device numbers.
 */
#include "pkg/archive/tarheader/tarheader.h"

#include <sys/stat.h>

#include "fsweave/devices/devices.h"

namespace hullbay::tarheader {

Result<tar::Header> FileInfoHeaderNoLookups(const fsweave::fs::FileInfo& fi, const std::string& link) {
  const struct stat& st = fi.st;
  tar::Header h;
  h.name = fi.name;
  h.mtime = fi.ModTime();
  // Keeps the low twelve bits: the permissions plus setuid, setgid and sticky. A regular file with
  // st_mode 0100644 yields 0644, since its type goes into typeflag instead.
  h.mode = st.st_mode & 07777;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      h.typeflag = tar::kTypeReg;
      h.size = st.st_size;
      break;
    case S_IFDIR:
      h.typeflag = tar::kTypeDir;
      h.name += "/";
      break;
    case S_IFLNK:
      h.typeflag = tar::kTypeSymlink;
      h.linkname = link;
      break;
    case S_IFCHR:
      h.typeflag = tar::kTypeChar;
      break;
    case S_IFBLK:
      h.typeflag = tar::kTypeBlock;
      break;
    case S_IFIFO:
      h.typeflag = tar::kTypeFifo;
      break;
    case S_IFSOCK:
      return Fail(Error::New("tar: sockets not supported"));
    default:
      return Fail(faultset::Errorf("tar: unknown file mode {:o}", st.st_mode));
  }
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  if (h.typeflag == tar::kTypeChar || h.typeflag == tar::kTypeBlock) {
    auto [major, minor] = fsweave::devices::DeviceInfo(st);
    h.devmajor = static_cast<int64_t>(major);
    h.devminor = static_cast<int64_t>(minor);
  }
  return h;
}

}  // namespace hullbay::tarheader
