// Memory of the long-running shim beside conmon, podman's per-container
// monitor, measured in the same run: VmRSS, RssAnon, RssFile and Threads from
// /proc/<pid>/status, PSS from /proc/<pid>/smaps_rollup, and the shared
// objects mapped (with their resident kilobytes from /proc/<pid>/smaps),
// first with one busybox `sleep` container, then with ten in one group (the
// increment per container). With --shim-b, a second shim program (another
// build's, say today's main) is measured the same way in the same run, in a
// group of its own. Podman is a peer for this benchmark only: without it the
// conmon column is skipped.
//
// PSS is the fair figure beside conmon: conmon's libraries (libc, glib) are
// mapped by most processes of the host and count in its PSS only by their
// share, while the static shim's pages are its own (shared only with the
// other shims of the same program).
//
//   shim_memory [--shim PATH] [--shim-b PATH] [--hold SECONDS] [--no-peer] [--log]
//     --shim: the program measured (default: the shim built beside it)
//     --shim-b: a second shim measured beside it
//     --log: every container prints a line and sleeps, its output in a log
//            file in the log line format (a "file" URI with
//            "?format=k8s-file"; conmon's "k8s-file" driver beside it)
//     --hold: keep the one-container shim running that long for inspection
//     --no-peer: leave podman out (bench/shim/hot_symbols.sh profiles the
//                shim alone)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/procmem.h"
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/shim/address.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v3/shim.ferrow.pb.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay {
namespace {

namespace fs = std::filesystem;
namespace t3 = hullbay::task::v3;
using namespace std::chrono_literals;

constexpr int kContainers = 10;
const char* const kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

std::string g_root;              // scratch directory
std::string g_shim = SHIM_BINARY;  // the program measured
std::string g_shim_b;              // a second one beside it (none: "")
int g_hold = 0;                    // seconds to keep the first shim for a look
bool g_peer = true;                // measure conmon beside the shim
bool g_log = false;                // containers log to a file (--log)

Result<process::Output> Run(std::vector<std::string> args, const std::string& dir = "") {
  process::Cmd c;
  auto exe = process::LookPath(args[0], "/usr/sbin:/usr/bin:/sbin:/bin");
  if (!exe) return Fail(exe.error());
  c.path = *exe;
  c.args = std::move(args);
  c.env = {kPath, "HOME=" + g_root};
  c.dir = dir;
  return process::Run(Context(), c);
}

using bench::Mem;
using bench::Memory;

// Resident kilobytes by mapping of pid, from /proc/<pid>/smaps: keyed by the
// file name of each shared object, and by permissions ("r-xp", "r--p",
// "rw-p") for the mappings of the program's own file.
struct Mappings {
  std::map<std::string, long> objects;
  std::map<std::string, long> program;
};
Mappings ResidentMappings(int pid) {
  Mappings out;
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  long* current = nullptr;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      current = nullptr;
      std::istringstream ss(line);
      std::string range, perms, offset, dev, inode, path;
      ss >> range >> perms >> offset >> dev >> inode;
      std::getline(ss >> std::ws, path);
      if (!exe.empty() && path == exe) {
        current = &out.program[perms];
      } else if (path.starts_with("/") && path.find(".so") != std::string::npos) {
        current = &out.objects[fs::path(path).filename().string()];
      }
    } else if (current && line.starts_with("Rss:")) {
      std::istringstream ss(line.substr(4));
      long kb = 0;
      ss >> kb;
      *current += kb;
    }
  }
  return out;
}

// A process's figures, or the sum of several processes'.
struct Figures {
  Mem m;
  long pss_kb = 0;
  Figures& operator+=(const Figures& o) {
    m += o.m;
    pss_kb += o.pss_kb;
    return *this;
  }
};
Figures Measure(int pid) { return Figures{Memory(pid), bench::PssKb(pid)}; }

void PrintHeader() {
  std::printf("%-28s %8s %8s %8s %8s %8s\n", "", "VmRSS", "RssAnon", "RssFile", "PSS", "Threads");
}
void PrintRow(const std::string& name, const Figures& f) {
  std::printf("%-28s %8ld %8ld %8ld %8ld %8ld\n", name.c_str(), f.m.rss_kb, f.m.anon_kb, f.m.file_kb, f.pss_kb,
              f.m.threads);
}
void PrintRatio(const std::string& name, const Figures& a, const Figures& b) {
  auto r = [](long x, long y) { return y > 0 ? static_cast<double>(x) / static_cast<double>(y) : 0.0; };
  std::printf("%-28s %8.2f %8.2f %8.2f %8.2f %8.2f\n", name.c_str(), r(a.m.rss_kb, b.m.rss_kb),
              r(a.m.anon_kb, b.m.anon_kb), r(a.m.file_kb, b.m.file_kb), r(a.pss_kb, b.pss_kb),
              r(a.m.threads, b.m.threads));
}
// Whether the shim is at most conmon in VmRSS, PSS and RssAnon.
void PrintGoals(const char* who, const Figures& shim, const Figures& conmon) {
  auto mark = [](long x, long y) { return x <= y ? "met" : "missed"; };
  std::printf("%s at most conmon's: VmRSS %s, PSS %s, RssAnon %s\n", who, mark(shim.m.rss_kb, conmon.m.rss_kb),
              mark(shim.pss_kb, conmon.pss_kb), mark(shim.m.anon_kb, conmon.m.anon_kb));
}
void PrintThreads(const char* who, int pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names[name]++;
  }
  std::printf("%s threads:", who);
  for (const auto& [name, n] : names) std::printf(" %s x%d", name.c_str(), n);
  std::printf("\n");
}
void PrintObjects(const char* who, int pid) {
  Mappings m = ResidentMappings(pid);
  std::printf("%s program file (resident kB):", who);
  for (const auto& [perms, kb] : m.program) std::printf(" %s=%ld", perms.c_str(), kb);
  std::printf("\n%s shared objects (resident kB):", who);
  for (const auto& [name, kb] : m.objects) std::printf(" %s=%ld", name.c_str(), kb);
  std::printf("\n");
}

// A bundle of the busybox root file system running sleep, in the shim's
// group.
std::string Bundle(const std::string& id, const std::string& group) {
  std::string dir = g_root + "/state/bench/" + id;
  fs::create_directories(dir);
  testbundle::Options o;
  o.args = {"sleep", "1000"};
  if (g_log) o.args = {"sh", "-c", "echo started; exec sleep 1000"};
  auto spec = testbundle::BundleSpec(o);
  spec->root->path = g_root + "/rootfs";
  spec->root->readonly = true;
  spec->annotations["io.hullbay.runc.v2.group"] = group;
  std::ofstream(dir + "/config.json") << *oci::Marshal(*spec);
  ::mkfifo((dir + "/log").c_str(), 0700);
  return dir;
}

// The daemon's side of the shim: the events service and the log FIFOs held
// open for reading and writing.
struct Events : services::events::ferrow::v1::FERROWEventsService {
  Result<google::protobuf::Empty> Forward(const Context&, const services::events::ferrow::v1::ForwardRequest&) override {
    return google::protobuf::Empty();
  }
};

struct ShimSide {
  std::string program;  // the shim's path
  std::string group;    // the group all its containers are in
  std::vector<int> log_fds;
  std::string address;
  std::shared_ptr<ferrow::Client> client;
  std::unique_ptr<t3::FERROWTaskService> task;
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  int pid = 0;

  // Two State calls of container id, one after the other: the first after
  // the shim's quiet time (when it gave its pages back) maps the code again.
  // Their times in ms.
  std::pair<double, double> StateCalls(const std::string& id) {
    auto once = [&] {
      t3::StateRequest r;
      r.set_id(id);
      auto t0 = std::chrono::steady_clock::now();
      (void)task->State(ctx, r);
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    double first = once();
    return {first, once()};
  }

  // The start action as the daemon runs it, then Create and Start.
  bool Add(const std::string& id) {
    std::string bundle = Bundle(id, group);
    log_fds.push_back(::open((bundle + "/log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    runtime::bootstrap::v1::BootstrapParams p;
    p.set_instance_id(id);
    p.set_namespace_("bench");
    p.set_hullbay_grpc_address(g_root + "/grpc.sock");
    p.set_socket_dir(g_root + "/s");
    process::Cmd c;
    c.path = program;
    c.args = {program, "-namespace", "bench", "-id", id, "-address", g_root + "/grpc.sock", "start"};
    c.env = {kPath, "FERROW_ADDRESS=" + g_root + "/events.sock"};
    c.dir = bundle;
    c.stdin_ = process::Stdio::Data(p.SerializeAsString());
    auto out = process::Run(Context(), c);
    if (!out) {
      std::fprintf(stderr, "start: %s\n", out.error().Text().c_str());
      return false;
    }
    runtime::bootstrap::v1::BootstrapResult br;
    br.ParseFromString(out->stdout_data);
    if (!client) {
      address = br.address();
      auto fd = shim::AnonDialer(address, 5s);
      if (!fd) return false;
      client = ferrow::Client::New(std::make_unique<ferrow::FdConn>(fd->Release()));
      task = t3::NewFERROWTaskClient(client);
      pid = static_cast<int>(task->Connect(ctx, t3::ConnectRequest())->shim_pid());
    } else if (br.address() != address) {
      std::fprintf(stderr, "start: the group's shim was not reused\n");
      return false;
    }
    t3::CreateTaskRequest cr;
    cr.set_id(id);
    cr.set_bundle(bundle);
    if (g_log) {
      const std::string uri = "file://" + bundle + "/ctr.log?format=k8s-file";
      cr.set_stdout(uri);
      cr.set_stderr(uri);
    }
    hullbay::runc::v1::Options opts;
    opts.set_root(g_root + "/runc");
    cr.mutable_options()->set_type_url("hullbay.runc.v1.Options");
    cr.mutable_options()->set_value(opts.SerializeAsString());
    auto r = task->Create(ctx, cr);
    if (!r) {
      std::fprintf(stderr, "create: %s\n", r.error().Text().c_str());
      return false;
    }
    t3::StartRequest sr;
    sr.set_id(id);
    return task->Start(ctx, sr).has_value();
  }
};

// Podman, when installed: one container and its conmon per Add, in a
// private storage root under the scratch directory.
struct Podman {
  std::vector<std::string> names;
  std::vector<int> conmons;
  std::vector<std::string> Global() {
    return {"podman",          "--root", g_root + "/podman/root", "--runroot", g_root + "/podman/run",
            "--storage-driver", "vfs",   "--cgroup-manager",      "cgroupfs",  "--events-backend",
            "file"};
  }
  Result<process::Output> P(std::vector<std::string> args) {
    auto a = Global();
    a.insert(a.end(), args.begin(), args.end());
    return Run(a);
  }
  bool Import() {
    if (auto t = Run({"tar", "-C", g_root + "/rootfs", "-cf", g_root + "/rootfs.tar", "."}); !t) return false;
    auto r = P({"import", g_root + "/rootfs.tar", "localhost/hb-busybox:latest"});
    if (!r) std::fprintf(stderr, "podman import: %s\n", r.error().Text().c_str());
    return r.has_value();
  }
  bool Add(const std::string& name) {
    std::vector<std::string> args{"run", "--runtime", "runc", "-d", "--name", name, "--network", "none", "--ulimit",
                                  "nofile=1024:1024", "--ulimit", "nproc=1024:1024"};
    if (g_log) {
      for (const char* a : {"--log-driver", "k8s-file", "localhost/hb-busybox:latest", "sh", "-c",
                            "echo started; exec sleep 1000"}) {
        args.push_back(a);
      }
    } else {
      for (const char* a : {"localhost/hb-busybox:latest", "sleep", "1000"}) args.push_back(a);
    }
    auto r = P(args);
    if (!r) {
      std::fprintf(stderr, "podman run: %s\n", r.error().Text().c_str());
      return false;
    }
    names.push_back(name);
    auto pid = P({"inspect", "--format", "{{.State.ConmonPid}}", name});
    if (!pid) return false;
    conmons.push_back(std::atoi(pid->stdout_data.c_str()));
    return conmons.back() > 0;
  }
  Figures Total() {
    Figures f;
    for (int pid : conmons) f += Measure(pid);
    return f;
  }
  ~Podman() {
    for (const auto& n : names) (void)P({"rm", "-f", "-t", "0", n});
    (void)P({"rmi", "-f", "localhost/hb-busybox:latest"});
  }
};

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-peer") g_peer = false;
    if (arg == "--log") g_log = true;
    if (i + 1 == argc) continue;
    if (arg == "--shim") g_shim = argv[i + 1];
    if (arg == "--shim-b") g_shim_b = argv[i + 1];
    if (arg == "--hold") g_hold = std::atoi(argv[i + 1]);
  }
  // The shim the start action leaves behind becomes our child, so its pid
  // stays ours until we reap it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/tmp/hb-shim-memory-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  {
    std::string b = g_root + "/seed";
    fs::create_directories(b);
    if (!testbundle::WriteBusyboxBundle(b, {})) return 1;
    fs::rename(b + "/rootfs", g_root + "/rootfs");
  }
  auto srv = *ferrow::Server::New();
  services::events::ferrow::v1::RegisterFERROWEventsService(*srv, std::make_shared<Events>());
  auto listener = ferrow::ListenUnix(g_root + "/events.sock");
  std::thread events([srv, l = std::move(*listener)]() mutable { (void)srv->Serve(Context(), std::move(l)); });

  int rc = 0;
  {
    ShimSide shim{g_shim, "bench-group"};
    std::optional<ShimSide> shim_b;
    if (!g_shim_b.empty()) shim_b.emplace(ShimSide{g_shim_b, "bench-group-b"});
    std::optional<Podman> podman;
    if (!g_peer) {
      // profiling the shim alone
    } else if (process::LookPath("podman", "/usr/sbin:/usr/bin:/sbin:/bin")) {
      podman.emplace();
      if (!podman->Import()) podman.reset();
    } else {
      std::printf("podman is not installed (apt-get install podman): the conmon column is skipped\n");
    }
    auto add = [&](int i) {
      std::string n = std::to_string(i);
      return shim.Add("m" + n) && (!shim_b || shim_b->Add("b" + n)) && (!podman || podman->Add("hb-mem-" + n));
    };

    // Each one a second after its last call.
    if (!add(0)) rc = 1;
    std::this_thread::sleep_for(1s);
    Figures one = Measure(shim.pid);
    Figures one_b = shim_b ? Measure(shim_b->pid) : Figures{};
    Figures conmon_one = podman ? podman->Total() : Figures{};
    std::printf("memory with one sleeping container (kB)\n");
    PrintHeader();
    PrintRow("hullbay shim", one);
    if (shim_b) PrintRow("hullbay shim B (--shim-b)", one_b);
    if (podman) PrintRow("conmon", conmon_one);
    if (podman) PrintRatio("ratio shim / conmon", one, conmon_one);
    if (podman && shim_b) PrintRatio("ratio shim B / conmon", one_b, conmon_one);
    if (shim_b) PrintRatio("ratio shim / shim B", one, one_b);
    if (podman) PrintGoals("shim", one, conmon_one);
    PrintObjects("shim", shim.pid);
    PrintThreads("shim", shim.pid);
    if (shim_b) {
      PrintObjects("shim B", shim_b->pid);
      PrintThreads("shim B", shim_b->pid);
    }
    // After the figures: the calls map code again.
    auto [first, next] = shim.StateCalls("m0");
    std::printf("a State call a second after the last one: shim %.3f ms, the next %.3f ms", first, next);
    if (shim_b) {
      auto [first_b, next_b] = shim_b->StateCalls("b0");
      std::printf("; shim B %.3f ms, the next %.3f ms", first_b, next_b);
    }
    std::printf("\n");
    if (g_hold > 0) {
      std::printf("holding shim %d for %d s\n", shim.pid, g_hold);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(g_hold));
    }
    if (podman && !podman->conmons.empty()) PrintObjects("conmon", podman->conmons[0]);

    for (int i = 1; i < kContainers && rc == 0; ++i) {
      if (!add(i)) rc = 1;
    }
    std::this_thread::sleep_for(1s);
    Figures ten = Measure(shim.pid);
    Figures ten_b = shim_b ? Measure(shim_b->pid) : Figures{};
    Figures conmon_ten = podman ? podman->Total() : Figures{};
    std::printf("\nmemory with %d sleeping containers in one group (kB)\n", kContainers);
    PrintHeader();
    PrintRow("hullbay shim (one process)", ten);
    if (shim_b) PrintRow("hullbay shim B (one process)", ten_b);
    if (podman) PrintRow("conmon (sum of processes)", conmon_ten);
    if (podman) PrintRatio("ratio shim / conmon", ten, conmon_ten);
    if (podman && shim_b) PrintRatio("ratio shim B / conmon", ten_b, conmon_ten);
    if (shim_b) PrintRatio("ratio shim / shim B", ten, ten_b);
    auto per = [](long ten_kb, long one_kb) { return static_cast<double>(ten_kb - one_kb) / (kContainers - 1); };
    std::printf("per extra container: shim %.0f kB RSS, %.0f kB anon, %.0f kB PSS", per(ten.m.rss_kb, one.m.rss_kb),
                per(ten.m.anon_kb, one.m.anon_kb), per(ten.pss_kb, one.pss_kb));
    if (shim_b) {
      std::printf("; shim B %.0f kB RSS, %.0f kB anon, %.0f kB PSS", per(ten_b.m.rss_kb, one_b.m.rss_kb),
                  per(ten_b.m.anon_kb, one_b.m.anon_kb), per(ten_b.pss_kb, one_b.pss_kb));
    }
    if (podman) {
      std::printf("; conmon %.0f kB RSS, %.0f kB anon, %.0f kB PSS", per(conmon_ten.m.rss_kb, conmon_one.m.rss_kb),
                  per(conmon_ten.m.anon_kb, conmon_one.m.anon_kb), per(conmon_ten.pss_kb, conmon_one.pss_kb));
    }
    std::printf("\n");

    for (ShimSide* side : {&shim, shim_b ? &*shim_b : nullptr}) {
      if (!side) continue;
      if (side->pid > 0) {
        ::kill(side->pid, SIGKILL);
        ::waitpid(side->pid, nullptr, 0);
      }
      for (int fd : side->log_fds) ::close(fd);
    }
  }
  // The shim keeps each namespace's containers under a root of their own.
  std::string runc_root = g_root + "/runc/bench";
  (void)Run({"sh", "-c",
             "for c in $(runc --root " + runc_root + " list -q); do runc --root " + runc_root +
                 " delete --force $c; done"});
  (void)srv->Close();
  events.join();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return rc;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Main(argc, argv); }
