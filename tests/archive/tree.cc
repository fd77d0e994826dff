#include "tests/archive/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "fsweave/sysx/xattr.h"
#include "pkg/digest/digest.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::testtree {

namespace {

struct Walker {
  Tree tree;
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> inodes;

  Result<void> Walk(const std::string& full, const std::string& rel) {
    DIR* d = ::opendir(full.c_str());
    if (!d) return Fail(Error::PathError("opendir", full, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string p = full + "/" + n;
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::lstat(p.c_str(), &st) < 0) return Fail(Error::PathError("lstat", p, errno));
      Entry e;
      switch (st.st_mode & S_IFMT) {
        case S_IFREG: e.type = 'f'; break;
        case S_IFDIR: e.type = 'd'; break;
        case S_IFLNK: e.type = 'l'; break;
        case S_IFCHR: e.type = 'c'; break;
        case S_IFBLK: e.type = 'b'; break;
        case S_IFIFO: e.type = 'p'; break;
        case S_IFSOCK: e.type = 's'; break;
      }
      e.mode = st.st_mode & 07777;
      e.uid = st.st_uid;
      e.gid = st.st_gid;
      e.mtime_sec = st.st_mtim.tv_sec;
      e.mtime_nsec = st.st_mtim.tv_nsec;
      if (e.type == 'f') {
        e.size = st.st_size;
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail(Error::PathError("open", p, errno));
        digest::Digester dg(digest::kSHA256);
        char buf[65536];
        ssize_t k;
        while ((k = ::read(fd, buf, sizeof buf)) > 0) dg.Write(std::string_view(buf, static_cast<size_t>(k)));
        ::close(fd);
        e.content = dg.Digest().String();
      }
      if (e.type == 'l') {
        char buf[4096];
        ssize_t k = ::readlink(p.c_str(), buf, sizeof buf);
        if (k < 0) return Fail(Error::PathError("readlink", p, errno));
        e.link.assign(buf, static_cast<size_t>(k));
        e.size = static_cast<int64_t>(e.link.size());
      }
      if (e.type == 'c' || e.type == 'b') {
        e.rdev_major = major(st.st_rdev);
        e.rdev_minor = minor(st.st_rdev);
      }
      auto names = fsweave::sysx::LListxattrAll(p);
      if (names) {
        for (const auto& x : *names) {
          auto v = fsweave::sysx::LGetxattrAll(p, x);
          if (v) e.xattrs[x] = *v;
        }
      }
      if (e.type != 'd' && st.st_nlink > 1) inodes[{st.st_dev, st.st_ino}].push_back(r);
      tree[r] = e;
      if (e.type == 'd') HB_CHECK(Walk(p, r));
    }
    return Ok();
  }
};

}  // namespace

std::string Entry::String() const {
  std::string x;
  for (const auto& [k, v] : xattrs) x += k + "=" + gofmt::Quote(v) + " ";
  return fmt::format("{} {:o} {}:{} size={} {} link={} mtime={}.{:09d} xattrs=[{}] dev={}:{} group={}", type, mode,
                     uid, gid, size, content, gofmt::Quote(link), mtime_sec, mtime_nsec, x, rdev_major, rdev_minor,
                     link_group);
}

Result<Tree> Snapshot(const std::string& root) {
  Walker w;
  HB_CHECK(w.Walk(root, ""));
  for (auto& [ino, paths] : w.inodes) {
    if (paths.size() < 2) continue;
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) w.tree[p].link_group = paths.front();
  }
  return std::move(w.tree);
}

std::vector<std::string> Compare(const Tree& a, const Tree& b) {
  std::vector<std::string> out;
  for (const auto& [p, e] : a) {
    auto it = b.find(p);
    if (it == b.end()) {
      out.push_back(gofmt::Quote(p) + ": only in a");
      continue;
    }
    std::string sa = e.String(), sb = it->second.String();
    if (sa != sb) out.push_back(gofmt::Quote(p) + ":\n  a: " + sa + "\n  b: " + sb);
  }
  for (const auto& [p, e] : b) {
    if (!a.contains(p)) out.push_back(gofmt::Quote(p) + ": only in b");
  }
  return out;
}

void Transform(Tree& t, const std::function<void(const std::string&, Entry&)>& fn) {
  for (auto& [p, e] : t) fn(p, e);
}

}  // namespace hullbay::testtree
