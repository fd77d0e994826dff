// The command line against podman's, measured in the same run:
//   - `hullbayctl run --rm IMAGE true` against `podman run --rm IMAGE true`
//     (the same busybox image, which podman took from the same loopback
//     docker-registry into a root of its own) and the bare `runc run` of a
//     bundle `umoci unpack` made of that image, the floor of any road, also
//     with the seccomp profile both engines apply (the floor of the
//     containers they make);
//   - `hullbayctl pull` of the three-layer image (busybox-static and thirds
//     of a selection of /usr, as bench/pull) against `podman pull`, each
//     from empty: between rounds (off the clock) our image is deleted with
//     a synchronous collection and the bench checks that no blob and no
//     snapshot is left, and podman's root is made anew;
//   - `hullbayctl version` against `podman version` and the floor of a
//     program that makes one bare gRPC Version call (bench/cli/version_call),
//     and the start of a process that does nothing (/bin/true);
//   - `hullbayctl run --rm -p 127.0.0.1:P:80 IMAGE true` on its default
//     bridge network (a bridge, subnet and network directories of the
//     bench's own) against `podman run --rm -p 127.0.0.1:P:80` on podman's
//     default bridge, beside the plug-ins' own time: a namespace made, ADD
//     and DEL of the same configuration list through the CNI library, the
//     namespace removed (the floor of any road to a bridge).
// Rounds alternate their sides (A B C, C B A, ...). Prints medians, each
// side's CPU seconds and the ratios of the rounds' own figures; asserts
// nothing. Run as root from build/ (podman missing: our figures alone).
//
//   bench/cli/cli_bench [--rounds N] [--pull-mb MB] [--unpacks N] [--samples] [work directory, default /var/tmp]
//
// --unpacks N sets the daemon's max_concurrent_unpacks (default 1: layers
// are unpacked one after the other, as the daemon's default configuration
// does; podman unpacks them side by side).
#include <fcntl.h>
#include <sys/mount.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/grpcstub/client.h"
#include "bench/benchutil.h"
#include "client/spec_opts.h"
#include "pkg/cni/cni.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/netns/netns.h"
#include "pkg/netutil/netutil.h"
#include "pkg/oci/spec.h"
#include "services/images/v1/images.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"

using namespace hullbay;

namespace {

using bench::Die;
using bench::Sample;
using bench::Sh;

using Argv = std::vector<std::string>;

// Runs argv directly (no shell in the measured time), standard input and
// output on /dev/null; a failure ends the run.
void run(const Argv& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) Die(argv[0] + ": " + std::strerror(err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    Die(fmt::format("{} failed with status {}", cmd, status));
  }
}

// One timed run: wall and CPU seconds (the command's children included).
Sample timed(const Argv& argv) {
  return bench::Timed([&] { run(argv); });
}

// The median of `n` runs, in seconds.
Sample medianOf(const Argv& argv, int n) {
  std::vector<Sample> v;
  for (int i = 0; i < n; ++i) v.push_back(timed(argv));
  return {bench::MedianOf(v, &Sample::wall), bench::MedianOf(v, &Sample::cpu)};
}

// Removes what a podman root holds (its mounts among it); errors ignored.
void resetPodman(const std::vector<std::string>& pm) {
  std::string cmd;
  for (const auto& a : pm) cmd += a + " ";
  (void)std::system((cmd + "system reset -f >/dev/null 2>&1").c_str());
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// What the run started, ended on every way out, Die's exit included
// (exit runs the destructors of these and the handler below): the
// registry, the daemon (with its mount namespace), podman's roots.
std::unique_ptr<registrytest::Registry> g_registry;
std::unique_ptr<daemonutil::Daemon> g_daemon;
std::vector<Argv> g_podman_roots;
std::string g_work;
std::string g_bridge;  // the bench's default network's bridge

void cleanUp() {
  if (!g_work.empty()) {
    // The namespace files' directory is a mount point of its own; the
    // bridge stays after its last container.
    (void)::umount2((g_work + "/net/ns").c_str(), MNT_DETACH);
    if (!g_bridge.empty() && std::filesystem::exists("/sys/class/net/" + g_bridge)) {
      (void)std::system(("ip link del " + g_bridge + " >/dev/null 2>&1").c_str());
    }
  }
  for (const auto& pm : g_podman_roots) resetPodman(pm);
  g_podman_roots.clear();
  if (!g_work.empty()) {
    // Anything podman left mounted.
    (void)std::system(("umount -R " + g_work + "/podman " + g_work + "/podman-pull >/dev/null 2>&1").c_str());
  }
  // The shims' runc state directory of the namespace and the namespace's
  // parent cgroups, empty by now.
  (void)::rmdir("/run/hullbay/runc/clibench");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) {
    (void)::rmdir((e.path().string() + "/clibench").c_str());
  }
  (void)::rmdir("/sys/fs/cgroup/clibench");
}

Argv operator+(Argv a, const Argv& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void row(const std::string& what, const Sample& s) {
  std::printf("%-50s %8.2f ms (cpu %6.2f ms)\n", what.c_str(), s.wall * 1e3, s.cpu * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  int64_t pull_mb = 315;  // at least: whole directories of /usr are taken
  int unpacks = 0;        // 0: the daemon's default
  std::string base = "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--pull-mb" && i + 1 < argc) {
      pull_mb = std::atoll(argv[++i]);
    } else if (a == "--unpacks" && i + 1 < argc) {
      unpacks = std::atoi(argv[++i]);
    } else if (a == "--samples") {
      bench::PrintSamples() = true;
    } else {
      base = a;
    }
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  const std::string build = std::filesystem::path(self).parent_path().parent_path().string();
  const std::string ctl = build + "/cmd/hullbayctl/hullbayctl";
  const std::string version_call = self + "/version_call";
  if (!std::filesystem::exists(ctl)) Die(ctl + " is not built");
  // A command this build of hullbayctl lacks is left out of the run.
  auto has = [&](const std::string& cmd) {
    return std::system((q(ctl) + " --help 2>/dev/null | grep -qE '^  " + cmd + "[ ,]'").c_str()) == 0;
  };
  const bool have_run = has("run"), have_pull = has("pull"), have_version = has("version");
  for (auto [name, on] : {std::pair{"run", have_run}, {"pull", have_pull}, {"version", have_version}}) {
    if (!on) std::printf("hullbayctl has no %s command: its rows are left out\n", name);
  }
  if (!have_pull) Die("hullbayctl has no pull command");
  const bool podman = std::system("command -v podman >/dev/null 2>&1") == 0;
  if (!podman) std::printf("podman is not installed (apt-get install podman): our figures alone\n");

  const std::string work = base + "/hullbay-cli-bench";
  bench::FreshDir(work);
  g_work = work;
  std::atexit(cleanUp);
  // hullbayctl's networks: directories, a bridge and a subnet of the
  // bench's own (never the host's default network). Set before any thread
  // exists; the children inherit it.
  {
    auto subnet = netutil::FirstFreeSubnet(*netutil::ParseSubnet("10.240.0.0/24"),
                                           *netutil::ParseSubnet("10.250.255.0/24"), 24, netutil::HostRoutes());
    if (!subnet) Die(subnet.error().Text());
    g_bridge = "hbbench0";
    for (auto [k, v] : {std::pair<const char*, std::string>{"HULLBAYCTL_NETWORK_DIR", work + "/net/conf"},
                        {"HULLBAYCTL_NETWORK_STATE_DIR", work + "/net/state"},
                        {"HULLBAYCTL_NETNS_DIR", work + "/net/ns"},
                        {"HULLBAYCTL_DEFAULT_BRIDGE", g_bridge},
                        {"HULLBAYCTL_DEFAULT_SUBNET", subnet->String()}}) {
      ::setenv(k, v.c_str(), 1);
    }
    // A shared mount before the daemon's mount namespace is made, so that
    // the daemon sees the namespaces bound in it (tests/cli/cli_env.cc).
    Sh(fmt::format("mkdir -p {0}/net/ns && mount --bind {0}/net/ns {0}/net/ns && mount --make-shared {0}/net/ns", work));
  }
  std::printf("load average at start: %s\n", bench::LoadAverage().c_str());

  // The registry, busybox and the three-layer image.
  auto reg = registrytest::Registry::Start(work);
  if (!reg) Die(reg.error().Text());
  g_registry = std::move(*reg);
  const std::string addr = g_registry->Addr();
  if (auto d = g_registry->Push("library/busybox:v1"); !d) Die(d.error().Text());
  int64_t bytes = 0;
  bench::MakeThreeLayerLayout(work, work + "/layout", "bench", pull_mb << 20, &bytes);
  Sh(fmt::format("skopeo --insecure-policy copy -q --dest-tls-verify=false oci:{}/layout:bench docker://{}/bench/three:v1",
                 work, addr));
  Sh("rm -rf " + work + "/layout");
  std::printf("three-layer image: %.0f MB of files\n", static_cast<double>(bytes) / 1e6);
  const std::string busybox = addr + "/library/busybox:v1", three = addr + "/bench/three:v1";

  // The runc floor: a bundle of the same image, `true` as its process.
  auto layout = registrytest::ImageLayout();
  if (!layout) Die(layout.error().Text());
  Sh(fmt::format("umoci unpack --image {}:v1 {}/bundle >/dev/null", *layout, work));
  {
    oci::Spec spec;
    if (auto r = oci::Unmarshal(bench::Slurp(work + "/bundle/config.json"), &spec); !r) Die(r.error().Text());
    spec.process->args = {"/bin/busybox", "true"};
    spec.process->terminal = false;
    spec.linux->cgroups_path = "/hullbay-cli-bench-runc";
    auto write = [&](const std::string& dir, const oci::Spec& sp) {
      auto text = oci::Marshal(sp);
      if (!text) Die(text.error().Text());
      std::filesystem::create_directories(dir);
      std::FILE* f = std::fopen((dir + "/config.json").c_str(), "w");
      if (f == nullptr) Die("write " + dir + "/config.json");
      std::fputs(text->c_str(), f);
      std::fclose(f);
    };
    write(work + "/bundle", spec);
    // The same with the seccomp profile our containers (and podman's) get.
    if (std::filesystem::exists(client::kDefaultSeccompProfile)) {
      std::vector<std::string> caps = {"CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID",
                                       "CAP_KILL",   "CAP_SETGID",       "CAP_SETUID", "CAP_SETPCAP",
                                       "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_SETFCAP"};
      auto sc = client::ConvertSeccompProfile(bench::Slurp(client::kDefaultSeccompProfile), caps, client::HostArch());
      if (!sc) Die(sc.error().Text());
      oci::Spec with = spec;
      with.linux->seccomp = *sc;
      with.root->path = work + "/bundle/rootfs";
      write(work + "/bundle-seccomp", with);
    }
  }
  const bool have_seccomp = std::filesystem::exists(work + "/bundle-seccomp/config.json");

  // The daemon (its own root, state and sockets, in its own mount namespace).
  std::string daemon_config;
  if (unpacks > 0) {
    daemon_config = fmt::format("[plugins.\"io.hullbay.transfer.v1.local\"]\n  max_concurrent_unpacks = {}\n", unpacks);
    std::printf("the daemon unpacks up to %d layers at once\n", unpacks);
  }
  g_daemon = std::make_unique<daemonutil::Daemon>(
      work + "/daemon", daemonutil::DaemonOptions{.config_extra = daemon_config, .propagation = "slave"});
  daemonutil::Daemon& daemon = *g_daemon;
  if (!daemon.WaitReady()) Die("the daemon did not get ready:\n" + daemon.LogText());
  const std::string ns = "clibench";
  const Argv ours_ctl = {ctl, "--address", daemon.Socket(), "-n", ns};
  const Argv pm_run = {"podman", "--root", work + "/podman/root", "--runroot", work + "/podman/run",
                       "--storage-driver", "overlay"};
  const Argv pm_pull = {"podman", "--root", work + "/podman-pull/root", "--runroot", work + "/podman-pull/run",
                        "--storage-driver", "overlay"};
  const std::string runc_root = work + "/runc";
  if (podman) g_podman_roots = {pm_run, pm_pull};

  // Images in place for the run rows (off the clock), and one warm-up of each.
  run(ours_ctl + Argv{"pull", "-q", busybox});
  if (podman) run(pm_run + Argv{"pull", "-q", "--tls-verify=false", busybox});
  if (have_run) {
    // No network but loopback, as podman's row below.
    const Argv ours_run = ours_ctl + Argv{"run", "--rm", "--network", "none", busybox, "true"};
    // podman as it runs a container like ours: runc, no network but loopback,
    // file and process limits this host lets root set.
    const Argv podman_run =
        pm_run + Argv{"run", "--rm", "--runtime", "runc", "--network", "none", "--ulimit", "nofile=1024:1024",
                     "--ulimit", "nproc=1024:1024", busybox, "true"};
    int runc_n = 0;
    auto runc_run = [&](const std::string& bundle) {
      return Argv{"runc", "--root", runc_root, "run", "--bundle", work + "/" + bundle, fmt::format("clibench-{}", runc_n++)};
    };
    run(ours_run);
    if (podman) run(podman_run);
    run(runc_run("bundle"));

    std::vector<bench::Side> run_sides = {
        {[&] { return timed(ours_run); }},
        {[&] { return timed(runc_run("bundle")); }},
        {[&] { return podman ? timed(podman_run) : Sample{-1, -1}; }},
        {[&] { return have_seccomp ? timed(runc_run("bundle-seccomp")) : Sample{-1, -1}; }},
    };
    auto run_samples = bench::Interleave(run_sides, rounds);
    std::printf("\n-- run --rm IMAGE true (%d rounds)\n", rounds);
    if (podman) bench::ReportRounds("hullbayctl run --rm", "podman run --rm", run_samples[0], run_samples[2]);
    bench::ReportRounds("hullbayctl run --rm", "runc run (floor)", run_samples[0], run_samples[1]);
    if (podman) bench::ReportRounds("podman run --rm", "runc run (floor)", run_samples[2], run_samples[1]);
    if (have_seccomp) {
      bench::ReportRounds("hullbayctl run --rm", "runc run, seccomp", run_samples[0], run_samples[3]);
      if (podman) bench::ReportRounds("runc run, seccomp (floor)", "podman run --rm", run_samples[3], run_samples[2]);
    }
    if (podman) {
      std::printf("goal: hullbayctl/podman at most 0.35x: %s\n",
                  bench::Ratio(run_samples[0], run_samples[2]).ratio <= 0.35 ? "met" : "missed");
    }

    // On a bridge with a published port: ours on its default network,
    // podman's on its own, and the plug-ins alone on ours.
    auto free_port = [] {
      auto p = netutil::FreePort("127.0.0.1", "tcp");
      if (!p) Die(p.error().Text());
      return std::to_string(*p);
    };
    const std::string our_port = free_port(), their_port = free_port();
    const Argv ours_bridge = ours_ctl + Argv{"run", "--rm", "-p", "127.0.0.1:" + our_port + ":80", busybox, "true"};
    const Argv podman_bridge = pm_run + Argv{"run", "--rm", "--runtime", "runc", "-p", "127.0.0.1:" + their_port + ":80",
                                             "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024", busybox, "true"};
    run(ours_bridge);  // writes the default network's list
    if (podman) run(podman_bridge);
    auto lists = cni::LoadConfigDir(work + "/net/conf");
    if (!lists || lists->empty()) Die("no configuration list for the bare plug-ins' row");
    const cni::NetworkConfigList net = lists->front();
    cni::Options copts;
    copts.cache_dir = work + "/net/bare-cache";
    cni::Runner runner(copts);
    int bare_n = 0;
    auto bare = [&] {
      return bench::Timed([&] {
        const std::string id = fmt::format("bench-bare-{}", bare_n++);
        auto path = netns::Create(work + "/net/ns", id);
        if (!path) Die(path.error().Text());
        cni::RuntimeConf rt;
        rt.container_id = id;
        rt.netns_path = *path;
        rt.port_mappings = {{std::atoi(our_port.c_str()), 80, "tcp", "127.0.0.1"}};
        if (auto r = runner.Add(Context(), net, rt); !r) Die(r.error().Text());
        if (auto r = runner.Del(Context(), net, rt); !r) Die(r.error().Text());
        if (auto r = netns::Remove(*path); !r) Die(r.error().Text());
      });
    };
    bare();
    std::vector<bench::Side> bridge_sides = {
        {[&] { return timed(ours_bridge); }},
        {bare},
        {[&] { return podman ? timed(podman_bridge) : Sample{-1, -1}; }},
        {[&] { return timed(ours_run); }},
    };
    auto bs = bench::Interleave(bridge_sides, rounds);
    std::printf("\n-- run --rm -p 127.0.0.1:P:80 IMAGE true on a bridge (%d rounds)\n", rounds);
    if (podman) bench::ReportRounds("hullbayctl run --rm -p (bridge)", "podman run --rm -p", bs[0], bs[2]);
    bench::ReportRounds("hullbayctl run --rm -p (bridge)", "plug-ins ADD+DEL", bs[0], bs[1]);
    bench::ReportRounds("hullbayctl run --rm -p (bridge)", "ours, --network none", bs[0], bs[3]);
    if (podman) bench::ReportRounds("podman run --rm -p", "plug-ins ADD+DEL", bs[2], bs[1]);
    const double net_part = bench::MedianOf(bs[0], &Sample::wall) - bench::MedianOf(bs[3], &Sample::wall);
    std::printf("ours: the network costs %.0f ms, of which the plug-ins %.0f ms\n", net_part * 1e3,
                bench::MedianOf(bs[1], &Sample::wall) * 1e3);
    if (podman) {
      std::printf("goal: hullbayctl/podman on a bridge at most 0.5x: %s\n",
                  bench::Ratio(bs[0], bs[2]).ratio <= 0.5 ? "met" : "missed");
    }
  }

  // Pulls from empty.
  auto images = services::images::v1::NewImagesClient(grpcstub::Dial("unix://" + daemon.Socket()));
  Context nctx = namespaces::WithNamespace(Context(), ns);
  auto left = [&](const std::string& sub) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(daemon.Root() + "/" + sub, ec);
    if (ec) Die(fmt::format("{}: {}", sub, ec.message()));
    return std::distance(it, std::filesystem::directory_iterator());
  };
  // The run rows' image goes too, so that every blob is fetched anew.
  auto deleteImage = [&](const std::string& ref) {
    services::images::v1::DeleteImageRequest del;
    del.set_name(ref);
    del.set_sync(true);
    if (auto r = images->Delete(nctx, del); !r) Die(r.error().Text());
  };
  deleteImage(busybox);
  auto ours_pull = [&] {
    Sh("sync");
    Sample s = timed(ours_ctl + Argv{"pull", "-q", three});
    deleteImage(three);
    auto blobs = left("io.hullbay.content.v1.content/blobs/sha256");
    auto snapshots = left("io.hullbay.snapshotter.v1.overlayfs/snapshots");
    if (blobs != 0 || snapshots != 0) {
      Die(fmt::format("the deleted image left {} blobs and {} snapshots", blobs, snapshots));
    }
    return s;
  };
  auto podman_pull = [&] {
    resetPodman(pm_pull);
    Sh(fmt::format("rm -rf {0}/podman-pull && mkdir -p {0}/podman-pull && sync", work));
    return timed(pm_pull + Argv{"pull", "-q", "--tls-verify=false", three});
  };
  const int pull_rounds = std::max(3, rounds / 2);
  std::vector<bench::Side> pull_sides = {{ours_pull}};
  if (podman) pull_sides.push_back({podman_pull});
  auto pull_samples = bench::Interleave(pull_sides, pull_rounds);
  std::printf("\n-- pull of the three-layer image, from empty (%d rounds)\n", pull_rounds);
  if (podman) {
    bench::ReportRounds("hullbayctl pull", "podman pull", pull_samples[0], pull_samples[1]);
    std::printf("goal: hullbayctl/podman at most 0.5x: %s\n",
                bench::Ratio(pull_samples[0], pull_samples[1]).ratio <= 0.5 ? "met" : "missed");
  } else {
    row("hullbayctl pull", {bench::MedianOf(pull_samples[0], &Sample::wall), bench::MedianOf(pull_samples[0], &Sample::cpu)});
  }

  if (have_version) {
    // version: many short runs each, medians.
    const int vn = 31;
    std::printf("\n-- version (median of %d runs each)\n", vn);
    Sample ours_v = medianOf(ours_ctl + Argv{"version"}, vn);
    row("hullbayctl version", ours_v);
    row("version_call (one bare gRPC call, the floor)", medianOf({version_call, daemon.Socket()}, vn));
    row("/bin/true (a process start)", medianOf({"/bin/true"}, vn));
    if (podman) row("podman version", medianOf(pm_run + Argv{"version"}, vn));
    std::printf("goal: hullbayctl version under 10 ms: %s\n", ours_v.wall < 0.010 ? "met" : "missed");
  }

  std::printf("\nload average at end: %s\n", bench::LoadAverage().c_str());
  cleanUp();
  daemon.Terminate();
  g_daemon.reset();
  g_registry.reset();
  Sh("rm -rf " + work);
  return 0;
}
