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
