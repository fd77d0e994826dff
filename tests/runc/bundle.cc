/*
 * Builds OCI bundles for tests from the host's /bin/busybox and the output of `runc spec`.
 * BundleSpec runs runc in a throwaway directory, parses the config.json left there and overrides
 * the fields that Options carries. WriteBusyboxBundle lays out the root file system first and then
 * stores such a spec beside it, so runc must be installed for either call. UniqueID supplies the
 * cgroup path when the caller gives none.
 */
#include "tests/runc/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/mountinfo/mountinfo.h"
#include "pkg/process/process.h"

namespace hullbay::testbundle {

namespace {
// Each name becomes a symlink to the one busybox binary, which picks its applet from the name it
// is called by; a test command outside this list is not found in the container.
constexpr const char* kApplets[] = {"sh", "true", "false", "sleep", "cat", "echo", "id", "ls", "ps", "stty", "kill"};
}  // namespace

std::string UniqueID(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

void RemoveEmptyCgroup(const std::string& path) {
  // The path is appended to each mount point below, so it must start with a slash and must not
  // climb out with "..".
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return;
  auto hierarchies = mountinfo::GetMounts(mountinfo::FSTypeFilter({"cgroup", "cgroup2"}));
  if (!hierarchies) return;
  for (const auto& m : *hierarchies) (void)::rmdir((m.Mountpoint + path).c_str());
}

Result<oci::Spec> BundleSpec(const Options& o) {
  const char* base = ::getenv("TMPDIR");
  std::string tmp = std::string(base && *base ? base : "/tmp") + "/hullbay-spec-XXXXXX";
  if (::mkdtemp(tmp.data()) == nullptr) return Fail(Error::PathError("mkdtemp", tmp, errno));
  // Declared right after mkdtemp so that each later return, failures included, removes the
  // directory.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{tmp};
  process::Cmd cmd;
  cmd.args = {"runc", "spec", "--bundle", tmp};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  HB_CHECK(process::Run(Context(), cmd));
  std::ifstream in(tmp + "/config.json");
  std::stringstream ss;
  ss << in.rdbuf();
  oci::Spec spec;
  HB_CHECK(oci::Unmarshal(ss.str(), &spec));
  spec.process->terminal = o.terminal;
  spec.process->args = o.args;
  spec.process->user.uid = o.uid;
  spec.process->user.gid = o.gid;
  for (auto& rl : spec.process->rlimits) {
    if (rl.hard > 1024) rl.hard = 1024;
    if (rl.soft > 1024) rl.soft = 1024;
  }
  spec.root->readonly = false;
  // runc's default is "/<container id>": tests that pick the same id in
  // other test binaries or checkouts running at the same time would share
  // one cgroup (and see each other's processes).
  spec.linux->cgroups_path = o.cgroups_path.empty() ? "/" + UniqueID("hullbay-test") : o.cgroups_path;
  return spec;
}

Result<void> WriteBusyboxBundle(const std::string& dir, const Options& o) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir + "/rootfs/bin", ec);
  for (const char* d : {"proc", "dev", "sys", "tmp", "etc"}) fs::create_directories(dir + "/rootfs/" + d, ec);
  fs::copy_file("/bin/busybox", dir + "/rootfs/bin/busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(Error::New("copy busybox: " + ec.message()));
  for (const char* a : kApplets) {
    // The result is not checked: on a second write into the same directory the links exist already
    // and stay as they are.
    fs::create_symlink("busybox", dir + "/rootfs/bin/" + a, ec);
  }
  oci::Spec spec = HB_TRY(BundleSpec(o));
  std::string json = HB_TRY(oci::Marshal(spec));
  std::ofstream(dir + "/config.json") << json;
  return Ok();
}

}  // namespace hullbay::testbundle
