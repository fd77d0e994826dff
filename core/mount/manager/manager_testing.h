// Shared pieces of the mount manager's tests.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mount/manager/manager.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::mount::manager::testing {

inline Context NS(const std::string& ns = "test") { return namespaces::WithNamespace(Context::Background(), ns); }

inline bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline bool IsMountPoint(const std::string& p) {
  struct stat a {}, b {};
  if (::stat(p.c_str(), &a) != 0 || ::stat((p + "/..").c_str(), &b) != 0) return false;
  if (a.st_dev != b.st_dev) return true;
  auto e = mount::Lookup(p);
  return e && e->Mountpoint == p;
}

// A handler for type "testbind": bind-mounts the record's source at the
// mount point it makes, and records every unmount in order.
class BindHandler : public Handler {
 public:
  Result<ActiveMount> Mount(const Context&, const mount::Mount& m, const std::string& mp,
                            const std::vector<ActiveMount>&) override {
    if (::mkdir(mp.c_str(), 0700) != 0) return Fail(Error::PathError("mkdir", mp, errno));
    if (::mount(m.Source.c_str(), mp.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return Fail(Error::PathError("mount", mp, errno));
    }
    mount::Mount stored = m;
    stored.Type = "testbind";
    return ActiveMount{stored, Timestamp::Now(), mp, {{"by", "test"}}};
  }
  Result<void> Unmount(const Context&, const std::string& mp) override {
    {
      std::lock_guard<std::mutex> l(mu);
      unmounted.push_back(mp);
    }
    if (::umount2(mp.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
      return Fail(Error::PathError("umount", mp, errno));
    }
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> unmounted;
};

// A manager over a fresh database in dir.
inline std::unique_ptr<MountManager> OpenManager(const std::string& dir, std::vector<Opt> opts = {}) {
  auto db = keeldb::Open(dir + "/mounts.db", 0600, nullptr);
  if (!db) {
    ADD_FAILURE() << db.error().Text();
    return nullptr;
  }
  auto m = NewManager(std::move(*db), dir + "/t", opts);
  if (!m) {
    ADD_FAILURE() << m.error().Text();
    return nullptr;
  }
  return std::move(*m);
}

}  // namespace hullbay::mount::manager::testing

namespace hullbay::mount::manager::testing {

// A temporary directory whose mounts are undone before it is removed,
// whatever the test left behind.
class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir() { (void)mount::UnmountRecursive(dir_.path(), MNT_DETACH); }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& n) const { return dir_.File(n); }

 private:
  testutil::TempDir dir_{"hullbay-mountmgr"};
};

}  // namespace hullbay::mount::manager::testing
