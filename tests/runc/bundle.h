// Test fixture: an OCI bundle whose root file system is busybox-static
// with its applets, and whose config.json comes from `runc spec` (terminal
// off unless asked, every rlimit at most 1024, a cgroup path of its own).
//
// Thread-safety: plain functions; each bundle belongs to one test.
#pragma once

#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/oci/spec.h"

namespace hullbay::testbundle {

struct Options {
  std::vector<std::string> args = {"sleep", "1000"};
  bool terminal = false;
  // linux.cgroupsPath; empty: a path of the bundle's own, so that tests
  // running at once never share a cgroup (runc's default is the id).
  std::string cgroups_path;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Writes "rootfs" and "config.json" into the existing directory `dir`.
Result<void> WriteBusyboxBundle(const std::string& dir, const Options& o);

// The spec `runc spec` writes, adjusted by `o` (what WriteBusyboxBundle
// stores).
Result<oci::Spec> BundleSpec(const Options& o);

// A name unique in this machine's lifetime of tests: prefix, pid, counter.
std::string UniqueID(const std::string& prefix);

// Removes the cgroup `path` ("/a/b", as a spec's cgroupsPath gives it) from
// every cgroup hierarchy mounted here, where it is empty: a group that
// still holds a process or a group of its own stays. For the parent group
// of a test's containers (runc removes the containers' own groups, not
// the parents it made for them).
void RemoveEmptyCgroup(const std::string& path);

}  // namespace hullbay::testbundle
