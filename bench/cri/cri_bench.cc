// Pods per second through the runtime interface: a daemon of its own, a
// loopback docker-registry holding busybox (made by umoci), and
// cri_bench.py driving RuntimeService from 1 and 16 clients. One cycle is
// RunPodSandbox, one container's create, start, stop and remove, and the
// pod's stop and remove; its time is set against `hullbayctl run --rm` of
// the same image in the same run. Prints figures; asserts nothing. Run as
// root from build/:
//
//   bench/cri/cri_bench [--cycles N] [work directory, default /var/tmp]
#include <fmt/core.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"
#include "tests/runc/bundle.h"

using namespace hullbay;
namespace du = daemonutil;

int main(int argc, char** argv) {
  std::string work = "/var/tmp";
  std::string cycles = "40";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cycles" && i + 1 < argc) {
      cycles = argv[++i];
    } else {
      work = a;
    }
  }
  std::string tmpl = work + "/cri-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp {} failed\n", tmpl);
    return 1;
  }
  std::string dir = tmpl;
  du::RemoveWhenGone(dir);
  auto gen = du::GeneratePython(dir + "/py");
  if (gen.status != 0) {
    fmt::print(stderr, "python modules: {}\n", gen.err);
    return 1;
  }
  auto reg = registrytest::Registry::Start(dir + "/registry");
  if (!reg) {
    fmt::print(stderr, "registry: {}\n", reg.error().Text());
    return 1;
  }
  if (auto p = (*reg)->Push("library/busybox:v1"); !p) {
    fmt::print(stderr, "push: {}\n", p.error().Text());
    return 1;
  }
  std::string ns = testbundle::UniqueID("cribench");
  du::DaemonOptions o;
  o.log_level = "warn";
  o.config_extra = "[plugins.\"io.hullbay.grpc.v1.cri\"]\n  namespace = \"" + ns + "\"\n  pod_log_root = \"" + dir +
                   "/pods\"\n";
  du::Daemon d(dir + "/d", o);
  if (!d.WaitReady()) {
    fmt::print(stderr, "daemon did not start:\n{}\n", d.LogText());
    return 1;
  }
  auto out = du::RunProgram({"/usr/bin/python3", CRI_BENCH_PY, dir + "/py", d.Socket(), (*reg)->Addr(),
                             HULLBAYCTL_BINARY, ns, cycles});
  fmt::print("{}", out.out);
  if (out.status != 0) fmt::print(stderr, "{}\n", out.err);
  d.Terminate();
  testbundle::RemoveEmptyCgroup("/" + ns);
  testbundle::RemoveEmptyCgroup("/" + ns + "-ctl");
  return out.status;
}
