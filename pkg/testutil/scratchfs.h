// Test helpers for code that works on file systems: a scratch file system
// (tmpfs, ramfs, or ext4 on a loop-mounted sparse image) mounted for the
// length of a test, and a walker that describes a tree so two trees can be
// compared.
//
// Mounting needs the test binary to run in a private mount namespace
// (${HULLBAY_MOUNTNS_MAIN} among its sources) and to link pkg_process.
//
// Thread-safety: values owned by one test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::testutil {

// Runs a shell command line; fails the test (and returns "") when it does
// not succeed. The output holds stdout and stderr.
inline std::string Shell(const std::string& script) {
  process::Cmd cmd;
  cmd.args = {"/bin/sh", "-c", script};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.stderr_ = process::Stdio::SameAsStdout();
  auto out = process::Run(Context::Background(), cmd);
  if (!out) {
    const auto* ee = faultset::As<process::ExitError>(out.error());
    ADD_FAILURE() << script << ": " << out.error().Text() << " " << (ee ? ee->stdout_data : "");
    return "";
  }
  return out->stdout_data;
}

// A file system mounted on a fresh directory, unmounted (lazily) and
// removed when the object goes.
class ScratchFS {
 public:
  enum class Type { kTmpfs, kRamfs, kExt4 };

  explicit ScratchFS(Type type, uint64_t size_mb = 256) : dir_("hullbay-scratchfs"), type_(type) {
    mnt_ = dir_.File("mnt");
    ::mkdir(mnt_.c_str(), 0755);
    switch (type) {
      case Type::kTmpfs:
        if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, fmt::format("size={}m", size_mb).c_str()) < 0) {
          ADD_FAILURE() << "mount tmpfs: " << std::strerror(errno);
        }
        break;
      case Type::kRamfs:
        if (::mount("ramfs", mnt_.c_str(), "ramfs", 0, nullptr) < 0) {
          ADD_FAILURE() << "mount ramfs: " << std::strerror(errno);
        }
        break;
      case Type::kExt4: {
        std::string img = dir_.File("fs.img");
        Shell(fmt::format("truncate -s {}M {} && mkfs.ext4 -q -F -b 4096 {} && mount -o loop {} {}", size_mb, img, img, img,
                          mnt_));
        break;
      }
    }
  }
  ~ScratchFS() {
    if (::umount2(mnt_.c_str(), MNT_DETACH) < 0 && errno != EINVAL) {
      ADD_FAILURE() << "umount " << mnt_ << ": " << std::strerror(errno);
    }
  }
  ScratchFS(const ScratchFS&) = delete;
  ScratchFS& operator=(const ScratchFS&) = delete;

  // The mount point.
  const std::string& path() const { return mnt_; }
  std::string File(const std::string& name) const { return mnt_ + "/" + name; }
  Type type() const { return type_; }
  std::string Name() const {
    switch (type_) {
      case Type::kTmpfs: return "tmpfs";
      case Type::kRamfs: return "ramfs";
      default: return "ext4";
    }
  }

 private:
  TempDir dir_;
  Type type_;
  std::string mnt_;
};

// What a tree holds, one line per entry, sorted by path: type, mode,
// owner, times, size, allocated blocks, device number, link target,
// extended attributes and the hard-link group (the first path of the
// inode). Directory modification times are left out for directories that
// have entries (creating entries changes them); access times are left out
// (reading may change them); allocated blocks only for regular files.
inline std::map<std::string, std::string> DescribeTree(const std::string& root, bool with_blocks = true) {
  std::map<std::string, std::string> out;
  std::map<std::pair<dev_t, ino_t>, std::string> groups;
  std::vector<std::string> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  paths.insert(paths.begin(), root);
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) < 0) {
      ADD_FAILURE() << "lstat " << p;
      continue;
    }
    std::string rel = p == root ? "." : p.substr(root.size() + 1);
    std::string line = fmt::format("mode={:o} uid={} gid={}", st.st_mode, st.st_uid, st.st_gid);
    bool empty_dir = S_ISDIR(st.st_mode) && std::filesystem::is_empty(p);
    if (!S_ISDIR(st.st_mode) || empty_dir) line += fmt::format(" mtime={}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      line += fmt::format(" size={}", st.st_size);
      if (with_blocks) line += fmt::format(" blocks={}", st.st_blocks);
      if (st.st_nlink > 1) {
        auto [it, fresh] = groups.try_emplace({st.st_dev, st.st_ino}, rel);
        line += fmt::format(" link={}", it->second);
      }
      int fd = ::open(p.c_str(), O_RDONLY);
      std::string data;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      ::close(fd);
      line += fmt::format(" data={}", std::hash<std::string>()(data));
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) line += fmt::format(" dev={}:{}", major(st.st_rdev), minor(st.st_rdev));
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
      line += " target=" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    char names[8192];
    ssize_t len = ::llistxattr(p.c_str(), names, sizeof names);
    std::vector<std::string> attrs;
    for (ssize_t i = 0; i < len;) {
      std::string name(names + i);
      i += static_cast<ssize_t>(name.size()) + 1;
      if (name.starts_with("security.selinux")) continue;
      char val[4096];
      ssize_t vl = ::lgetxattr(p.c_str(), name.c_str(), val, sizeof val);
      std::string hex;
      for (ssize_t j = 0; j < vl; ++j) hex += fmt::format("{:02x}", static_cast<unsigned char>(val[j]));
      attrs.push_back(name + "=" + hex);
    }
    std::sort(attrs.begin(), attrs.end());
    for (const auto& a : attrs) line += " xattr:" + a;
    out[rel] = line;
  }
  return out;
}

// Writes data at an offset of a file, creating it.
inline void WriteAt(const std::string& path, off_t off, const std::string& data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, mode);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

inline void Truncate(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

inline void Times(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec - 100, 7}, {sec, nsec}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree with everything a layer may hold: sparse files (holes at the
// start, middle and end, all hole), hard links across directories, absolute
// and dangling links, a FIFO, character devices, a socket, set-ID and
// sticky modes, a file capability and user attributes, owners and
// nanosecond times.
inline void MakeRichTree(const std::string& root) {
  constexpr off_t kMiB = 1 << 20;
  const std::string page(4096, 'd');
  EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
  for (const char* d : {"a", "a/b", "c", "empty", "sticky"}) EXPECT_EQ(::mkdir((root + "/" + d).c_str(), 0755), 0);
  EXPECT_EQ(::chmod((root + "/sticky").c_str(), 01777), 0);
  EXPECT_EQ(::chmod((root + "/a").c_str(), 02750), 0);
  EXPECT_EQ(::chown((root + "/a").c_str(), 1000, 1001), 0);

  WriteAt(root + "/plain", 0, "hello\n");
  WriteAt(root + "/hole-start", kMiB, page);           // hole, data
  Truncate(root + "/hole-end", 3 * kMiB);              // data, hole
  WriteAt(root + "/hole-end", 0, page);
  WriteAt(root + "/hole-mid", 0, page);                // data, hole, data
  WriteAt(root + "/hole-mid", 2 * kMiB, page + "tail");
  Truncate(root + "/all-hole", 5 * kMiB);
  WriteAt(root + "/big", 0, std::string(3 * kMiB + 17, 'b'));

  WriteAt(root + "/a/h1", 0, "linked");
  EXPECT_EQ(::link((root + "/a/h1").c_str(), (root + "/c/h2").c_str()), 0);
  EXPECT_EQ(::link((root + "/a/h1").c_str(), (root + "/a/b/h3").c_str()), 0);
  EXPECT_EQ(::chown((root + "/a/h1").c_str(), 33, 44), 0);

  EXPECT_EQ(::symlink("/etc/passwd", (root + "/abs").c_str()), 0);
  EXPECT_EQ(::symlink("nope/missing", (root + "/a/dangling").c_str()), 0);
  EXPECT_EQ(::lchown((root + "/abs").c_str(), 7, 8), 0);

  EXPECT_EQ(::mknod((root + "/fifo").c_str(), S_IFIFO | 0640, 0), 0);
  EXPECT_EQ(::mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(::mknod((root + "/whiteout").c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
  EXPECT_EQ(::mknod((root + "/sock").c_str(), S_IFSOCK | 0755, 0), 0);

  WriteAt(root + "/suid", 0, "#!/bin/sh\n");
  EXPECT_EQ(::chmod((root + "/suid").c_str(), 04755), 0);
  WriteAt(root + "/sgid", 0, "x");
  EXPECT_EQ(::chmod((root + "/sgid").c_str(), 02711), 0);

  // A file capability (revision 2, effective, cap_net_bind_service), and
  // user attributes on a file and a directory.
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  WriteAt(root + "/cap", 0, "bin");
  EXPECT_EQ(::lsetxattr((root + "/cap").c_str(), "security.capability", cap, sizeof cap, 0), 0) << std::strerror(errno);
  EXPECT_EQ(::lsetxattr((root + "/plain").c_str(), "user.one", "1", 1, 0), 0) << std::strerror(errno);
  EXPECT_EQ(::lsetxattr((root + "/a").c_str(), "user.dir", std::string(300, 'v').data(), 300, 0), 0);

  // Times last, leaves first.
  for (const char* p : {"plain", "hole-start", "hole-end", "hole-mid", "all-hole", "big", "a/h1", "abs", "a/dangling",
                        "fifo", "null", "whiteout", "sock", "suid", "sgid", "cap", "empty", "a/b", "a", "c", "sticky"}) {
    Times(root + "/" + p, 1000000000 + static_cast<time_t>(std::strlen(p)), 123456789);
  }
}

// Compares two descriptions entry by entry, reporting each difference.
inline void ExpectSameTree(const std::map<std::string, std::string>& want,
                           const std::map<std::string, std::string>& got) {
  for (const auto& [path, line] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << path;
    } else {
      EXPECT_EQ(it->second, line) << path;
    }
  }
  for (const auto& [path, line] : got) {
    if (!want.contains(path)) ADD_FAILURE() << "extra " << path << ": " << line;
  }
}

}  // namespace hullbay::testutil
