// Helpers of the mount engine's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/mount/mount.h"
#include "pkg/mountinfo/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::mount::testing {

// Detaches everything at or below a path when it goes, so that a failed
// assertion leaves no mount behind for the temp-dir removal to trip over.
class ScopedUnmount {
 public:
  explicit ScopedUnmount(std::string path) : path_(std::move(path)) {}
  ~ScopedUnmount() {
    auto mounts = mountinfo::GetMounts(mountinfo::PrefixFilter(path_));
    if (!mounts) return;
    for (auto it = mounts->rbegin(); it != mounts->rend(); ++it) ::umount2(it->Mountpoint.c_str(), MNT_DETACH);
  }

 private:
  std::string path_;
};

inline void MkdirAll(const std::string& path) {
  auto r = sys::MkdirAll(path, 0755);
  if (!r) ADD_FAILURE() << r.error().Text();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  MkdirAll(pathutil::Dir(path));
  std::ofstream(path) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command line; fails the test when it does not succeed.
inline std::string Sh(const std::string& script) {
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

inline bool IsMountPoint(const std::string& path) {
  auto m = mountinfo::GetMounts(mountinfo::SingleEntryFilter(path));
  return m && !m->empty();
}

inline std::vector<mountinfo::Info> MountsAt(const std::string& path) {
  auto m = mountinfo::GetMounts([&](const mountinfo::Info& i) { return mountinfo::Verdict{i.Mountpoint != path, false}; });
  return m ? *m : std::vector<mountinfo::Info>{};
}

}  // namespace hullbay::mount::testing
