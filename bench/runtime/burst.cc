// Many clients at once: N threads, each with its own gRPC connection to a
// real daemon, loop a container lifecycle for a fixed time:
//
//   snapshot prepare (overlay, over a committed busybox layer), container
//   create, task create, start, wait, task delete, snapshot remove,
//   container delete of `/bin/true`
//
// and, in the content variant, N writers of 1 MiB blobs (write, read back,
// delete). For 1, 8 and 32 clients by default, with as many concurrent
// `podman run --runtime runc --rm` loops when podman is installed, all in
// one run. Prints lifecycles/s, p50/p99 of each step, and the daemon's
// anonymous memory and threads idle, at the peak of the load and after
// the load has settled.
//
//   burst [--clients 1,8,32] [--seconds 20] [--settle 60] [--floor-seconds 10]
//         [--tiny 10000] [--no-content] [--no-lifecycle] [--no-podman]
//         [--daemon PATH]
//
// `--tiny N` (0: left out) adds an import of N tiny blobs by one client,
// one commit each, beside its floor: the same number of tiny files
// written as the store commits a blob. `--daemon` runs another build's
// daemon (its shim beside it), as for a before-and-after comparison.
//
// The daemon's root (its database, snapshots and content) is on the scratch
// directory's file system, as on a usual host; its state directory too.
//
// Beside our figures, in the same run: the floor of the content writes
// (the same number of threads writing 1 MiB files with a sync, a rename
// and a sync of the directory, on the same file system), and the CPU time
// one lifecycle costs the whole machine (daemon, shims, runc, the
// container's init), from which the host's ceiling in lifecycles/s
// follows: cores / CPU per lifecycle. The cores are those the bench may
// run on (its affinity mask, as `taskset` sets it), not all the host's.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "api/grpcstub/client.h"
#include "api/grpcstub/locks.h"
#include "bench/benchutil.h"
#include "bench/procmem.h"
#include "core/content/content.h"
#include "core/content/proxy/proxy.h"
#include "core/mount/mount.h"
#include "core/mount/mount_proto.h"
#include "core/snapshots/proxy/proxy.h"
#include "core/snapshots/snapshots.h"
#include "pkg/digest/digest.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Mem;
using bench::Memory;

std::string g_root;
// The cgroup the containers' own go under (each its id's); empty: the
// bundle's default, one for all.
std::string g_ctr_cgroup;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Step latencies of one road, gathered from every client.
struct Steps {
  std::mutex mu;
  std::map<std::string, std::vector<double>> ms;
  void Add(std::map<std::string, std::vector<double>>& mine) {
    std::lock_guard l(mu);
    for (auto& [k, v] : mine) ms[k].insert(ms[k].end(), v.begin(), v.end());
  }
};

struct Conn {
  std::shared_ptr<grpcstub::ClientConn> conn;
  std::shared_ptr<services::containers::v1::ContainersClient> containers;
  std::shared_ptr<services::tasks::v1::TasksClient> tasks;
  std::shared_ptr<snapshots::Snapshotter> snapshotter;
  std::shared_ptr<content::Store> content;

  explicit Conn(const std::string& socket) {
    conn = grpcstub::Dial("unix://" + socket);
    containers = services::containers::v1::NewContainersClient(conn);
    tasks = services::tasks::v1::NewTasksClient(conn);
    snapshotter = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "overlayfs");
    content = contentproxy::NewContentStore(conn);
  }
};

Context Ns() { return namespaces::WithNamespace(Context(), "bench"); }

// What the bench makes is kept from the garbage collector by a root label
// (a client would hold a lease); every cycle removes its own again.
const std::map<std::string, std::string> kRoot = {{"hullbay.io/gc.root", "bench"}};

// The spec of `/bin/true` on the task's root file system, in a cgroup of
// the container's own.
std::string SpecJSON(const std::string& id) {
  static const oci::Spec base = [] {
    testbundle::Options o;
    o.args = {"/bin/true"};
    auto spec = testbundle::BundleSpec(o);
    if (!spec) bench::Die("runc spec: " + spec.error().Text());
    spec->root->path = "rootfs";
    spec->root->readonly = false;
    return *spec;
  }();
  if (g_ctr_cgroup.empty()) return *oci::Marshal(base);
  oci::Spec spec = base;
  spec.linux->cgroups_path = g_ctr_cgroup + "/" + id;
  return *oci::Marshal(spec);
}

// A committed snapshot "base" holding the busybox root file system.
void BaseLayer(Conn& c, const std::string& rootfs) {
  auto ctx = Ns();
  // Labelled as a root, like everything the bench makes: the collector
  // may run while the layer is copied in.
  auto mounts = c.snapshotter->Prepare(ctx, "base-active", "", {snapshots::WithLabels(kRoot)});
  if (!mounts) bench::Die("prepare base: " + mounts.error().Text());
  std::string target = g_root + "/base-mnt";
  fs::create_directories(target);
  if (auto r = mount::All(*mounts, target); !r) bench::Die("mount base: " + r.error().Text());
  bench::Sh("cp -a " + rootfs + "/. " + target + "/");
  (void)mount::UnmountAll(target, 0);
  if (auto r = c.snapshotter->Commit(ctx, "base", "base-active", {snapshots::WithLabels(kRoot)}); !r) bench::Die("commit base: " + r.error().Text());
}

template <class R>
bool Step(const Result<R>& r, const char* what, Clock::time_point& mark, std::map<std::string, std::vector<double>>& ms,
          std::atomic<int>& errors) {
  auto now = Clock::now();
  ms[what].push_back(Ms(mark, now));
  mark = now;
  if (!r) {
    if (errors.fetch_add(1) < 5) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    return false;
  }
  return true;
}

// One lifecycle of container `id` through the tasks API.
bool Lifecycle(Conn& c, const std::string& id, std::map<std::string, std::vector<double>>& ms, std::atomic<int>& errors) {
  auto ctx = Ns();
  auto start = Clock::now();
  auto mark = start;
  auto mounts = c.snapshotter->Prepare(ctx, id, "base", {snapshots::WithLabels(kRoot)});
  if (!Step(mounts, "snapshot prepare", mark, ms, errors)) return false;

  services::containers::v1::CreateContainerRequest cr;
  auto* ct = cr.mutable_container();
  ct->set_id(id);
  ct->set_snapshotter("overlayfs");
  ct->set_snapshot_key(id);
  ct->mutable_runtime()->set_name("io.hullbay.runc.v2");
  ct->mutable_spec()->set_type_url("types.hullbay.io/opencontainers/runtime-spec/1/Spec");
  ct->mutable_spec()->set_value(SpecJSON(id));
  bool ok = Step(c.containers->Create(ctx, cr), "container create", mark, ms, errors);
  if (ok) {
    services::tasks::v1::CreateTaskRequest tr;
    tr.set_container_id(id);
    for (auto& m : mount::ToProto(*mounts)) *tr.add_rootfs() = m;
    ok = Step(c.tasks->Create(ctx, tr), "task create", mark, ms, errors);
    if (ok) {
      services::tasks::v1::StartRequest sr;
      sr.set_container_id(id);
      ok = Step(c.tasks->Start(ctx, sr), "task start", mark, ms, errors);
      services::tasks::v1::WaitRequest wr;
      wr.set_container_id(id);
      if (ok) ok = Step(c.tasks->Wait(ctx, wr), "task wait", mark, ms, errors);
      services::tasks::v1::DeleteTaskRequest dt;
      dt.set_container_id(id);
      ok = Step(c.tasks->Delete(ctx, dt), "task delete", mark, ms, errors) && ok;
    }
  }
  ok = Step(c.snapshotter->Remove(ctx, id), "snapshot remove", mark, ms, errors) && ok;
  services::containers::v1::DeleteContainerRequest dc;
  dc.set_id(id);
  ok = Step(c.containers->Delete(ctx, dc), "container delete", mark, ms, errors) && ok;
  ms["whole lifecycle"].push_back(Ms(start, Clock::now()));
  return ok;
}

// Write, read back and delete one 1 MiB blob.
bool ContentCycle(Conn& c, const std::string& ref, const std::string& blob, std::map<std::string, std::vector<double>>& ms,
                  std::atomic<int>& errors) {
  auto ctx = Ns();
  // The writer knows the digest it expects (as from a manifest): hashing
  // it here is no part of the write, which the floor does not hash either.
  auto dg = digest::FromString(blob);
  auto start = Clock::now();
  auto mark = start;
  auto w = c.content->Writer(ctx, {content::WithRef(ref)});
  if (!Step(w, "  writer opened", mark, ms, errors)) return false;
  auto wr = (*w)->WriteString(blob);
  Result<void> sent = wr.err ? Result<void>(Fail(wr.err)) : Ok();
  if (!Step(sent, "  data sent", mark, ms, errors)) return false;
  Result<void> written = (*w)->Commit(ctx, static_cast<int64_t>(blob.size()), dg, {content::WithLabels(kRoot)});
  (void)(*w)->Close();
  ms["1 MiB write"].push_back(Ms(start, Clock::now()));
  if (!Step(written, "  commit", mark, ms, errors)) return false;
  oci::Descriptor d;
  d.MediaType = "application/octet-stream";
  d.Digest = dg;
  d.Size = static_cast<int64_t>(blob.size());
  auto ra = c.content->ReaderAt(ctx, d);
  bool ok = Step(ra, "content open", mark, ms, errors);
  if (ok) {
    std::string back(blob.size(), '\0');
    size_t got = 0;
    while (got < back.size()) {
      auto r = (*ra)->ReadAt(std::span<char>(back.data() + got, back.size() - got), static_cast<int64_t>(got));
      got += r.n;
      if (r.err || r.n == 0) break;
    }
    (void)(*ra)->Close();
    ok = got == blob.size() && back == blob;
    ms["1 MiB read"].push_back(Ms(mark, Clock::now()));
    mark = Clock::now();
    if (!ok && errors.fetch_add(1) < 5) std::fprintf(stderr, "content read: %zu bytes, mismatch\n", got);
  }
  ok = Step(c.content->Delete(ctx, dg), "content delete", mark, ms, errors) && ok;
  ms["whole content cycle"].push_back(Ms(start, Clock::now()));
  return ok;
}

// The daemon's series whose names begin with `prefix`, from its metrics
// endpoint: name{labels} -> value.
std::map<std::string, double> Series(int port, const std::string& prefix) {
  std::map<std::string, double> out;
  if (port <= 0) return out;
  FILE* f = ::popen(fmt::format("curl -s --max-time 5 http://127.0.0.1:{}/v1/metrics", port).c_str(), "r");
  if (f == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (l.rfind(prefix, 0) != 0) continue;
    auto sp = l.rfind(' ');
    if (sp == std::string::npos) continue;
    out[l.substr(0, sp)] = std::atof(l.c_str() + sp + 1);
  }
  ::pclose(f);
  return out;
}

// The keeldb series (per database file: commits, sync rounds, syncs, their
// time, the write lock's wait and hold): name{db="x"} -> value.
std::map<std::string, double> KeelSeries(int port) { return Series(port, "keeldb_"); }

// The daemon's turns of task operations (shim start with task create, task
// start, task delete) during one load: how many, their mean wait, and the
// turns that ran out before their operation ended.
void PrintAdmission(const std::map<std::string, double>& a, const std::map<std::string, double>& b, long cycles) {
  auto delta = [&](const char* k) {
    auto ib = b.find(k), ia = a.find(k);
    return (ib == b.end() ? 0 : ib->second) - (ia == a.end() ? 0 : ia->second);
  };
  double turns = delta("hullbay_task_admissions_total");
  if (turns <= 0 || cycles <= 0) return;
  std::printf("  task turns: %.2f per cycle, mean wait %.1f ms, %.0f ran out\n", turns / static_cast<double>(cycles),
              delta("hullbay_task_admission_wait_seconds_total") * 1000 / turns,
              delta("hullbay_task_admission_expired_total"));
}

// Where the time of the database files went during one load: per file,
// commits and sync rounds per cycle, syncs, the mean sync, and the write
// lock's wait and hold per commit.
void PrintKeel(const std::map<std::string, double>& a, const std::map<std::string, double>& b, long cycles) {
  std::map<std::string, std::map<std::string, double>> per_db;
  for (const auto& [k, v] : b) {
    auto lb = k.find("{db=\"");
    if (lb == std::string::npos) continue;
    std::string name = k.substr(0, lb), db = k.substr(lb + 5, k.find('"', lb + 5) - lb - 5);
    auto it = a.find(k);
    per_db[db][name] = v - (it == a.end() ? 0 : it->second);
  }
  if (per_db.empty()) return;
  std::printf("  %-24s %8s %8s %8s %9s %10s %10s %10s\n", "database file", "commits", "rounds", "syncs", "sync ms",
              "lock wait", "lock held", "durable");
  for (auto& [db, m] : per_db) {
    double commits = m["keeldb_commits_total"], rounds = m["keeldb_sync_rounds_total"], syncs = m["keeldb_syncs_total"];
    double per = cycles > 0 ? 1.0 / static_cast<double>(cycles) : 0;
    auto per_commit_ms = [&](const char* n) { return commits > 0 ? m[n] * 1000 / commits : 0; };
    std::printf("  %-24s %8.2f %8.2f %8.2f %9.2f %8.2fms %8.2fms %8.2fms  (per cycle; ms per sync/commit)\n",
                db.c_str(), commits * per, rounds * per, syncs * per,
                syncs > 0 ? m["keeldb_sync_seconds_total"] * 1000 / syncs : 0,
                per_commit_ms("keeldb_write_lock_wait_seconds_total"), per_commit_ms("keeldb_write_lock_held_seconds_total"),
                per_commit_ms("keeldb_durable_wait_seconds_total"));
  }
}

// The CPU time of everything a lifecycle makes run, whatever the load:
// the daemon goes into a group of its own ("d") that every shim and runc
// it starts inherits, and the containers (runc init, then /bin/true) into
// groups of their own under a sibling ("ctr") through the spec's
// cgroupsPath. A group's usage is charged to its parents as it is used,
// so the parent keeps the time of processes and groups that are gone.
class CpuGroups {
 public:
  explicit CpuGroups(std::string name) : name_(std::move(name)) {
    if (::access("/sys/fs/cgroup/cpuacct/cpuacct.usage", R_OK) == 0) {
      base_ = "/sys/fs/cgroup/cpuacct/" + name_;
      v1_ = true;
    } else if (::access("/sys/fs/cgroup/cgroup.controllers", R_OK) == 0) {
      base_ = "/sys/fs/cgroup/" + name_;
    } else {
      return;
    }
    for (const char* sub : {"", "/d", "/ctr"}) {
      if (::mkdir((base_ + sub).c_str(), 0755) != 0) {
        base_.clear();
        return;
      }
    }
  }
  ~CpuGroups() {
    if (base_.empty()) return;
    // runc made the containers' group in every hierarchy; they are empty by now.
    DIR* d = ::opendir("/sys/fs/cgroup");
    std::vector<std::string> roots = {"/sys/fs/cgroup"};
    for (struct dirent* e; d != nullptr && (e = ::readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.') roots.push_back(std::string("/sys/fs/cgroup/") + e->d_name);
    }
    if (d != nullptr) ::closedir(d);
    for (const auto& r : roots) {
      // A container whose delete failed leaves its own.
      std::string ctr = r + "/" + name_ + "/ctr";
      if (DIR* c = ::opendir(ctr.c_str())) {
        for (struct dirent* e; (e = ::readdir(c)) != nullptr;) {
          if (e->d_type == DT_DIR && e->d_name[0] != '.') (void)::rmdir((ctr + "/" + e->d_name).c_str());
        }
        ::closedir(c);
      }
      for (const char* sub : {"/ctr", "/d", ""}) (void)::rmdir((r + "/" + name_ + sub).c_str());
    }
  }
  bool Ok() const { return !base_.empty(); }
  // The containers' cgroupsPath.
  std::string ContainerPath() const { return "/" + name_ + "/ctr"; }
  bool Adopt(int pid) {
    if (!Ok()) return false;
    FILE* f = std::fopen((base_ + "/d/cgroup.procs").c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fprintf(f, "%d\n", pid) > 0;
    return std::fclose(f) == 0 && ok;
  }
  // CPU ms used so far under the group ("" the whole, "d" or "ctr").
  double UsageMs(const std::string& sub = "") const {
    if (!Ok()) return 0;
    std::string dir = sub.empty() ? base_ : base_ + "/" + sub;
    if (v1_) {
      auto text = bench::Slurp(dir + "/cpuacct.usage");
      return text.empty() ? 0 : std::atof(text.c_str()) / 1e6;
    }
    std::istringstream in(bench::Slurp(dir + "/cpu.stat"));
    std::string k;
    double v = 0;
    while (in >> k >> v) {
      if (k == "usage_usec") return v / 1e3;
    }
    return 0;
  }

 private:
  std::string name_;
  std::string base_;
  bool v1_ = false;
};

// The daemon's own CPU time and that of its children it has reaped (the
// shims' start processes), in ms, from /proc.
std::pair<double, double> DaemonCpuMs(int pid) {
  std::istringstream in(bench::Slurp(fmt::format("/proc/{}/stat", pid)));
  std::string s = in.str();
  auto close = s.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream f(s.substr(close + 2));
  std::string field;
  double own = 0, children = 0;
  // Fields 3..17: state ... utime (14) stime (15) cutime (16) cstime (17).
  for (int i = 3; i <= 17 && f >> field; i++) {
    if (i == 14 || i == 15) own += std::stod(field);
    if (i == 16 || i == 17) children += std::stod(field);
  }
  double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {own * tick, children * tick};
}

// The CPU time so far of the cores the bench may run on (its affinity
// mask), in ms: all of it and the busy part (all but idle and iowait), from
// the per-CPU lines of /proc/stat. Beside the groups' usage it tells how
// much of those cores the load had: on a shared host the ceiling is that of
// the cores left to us, not of all of them.
std::pair<double, double> HostCpuMs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  bool masked = ::sched_getaffinity(0, sizeof set, &set) == 0;
  std::istringstream in(bench::Slurp("/proc/stat"));
  std::string line;
  double total = 0, idle = 0;
  while (std::getline(in, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0) continue;
    if (masked && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))) continue;
    std::istringstream f(line.substr(line.find(' ')));
    double v = 0;
    for (int i = 0; i < 8 && f >> v; ++i) {
      total += v;
      if (i == 3 || i == 4) idle += v;
    }
  }
  double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {total * tick, (total - idle) * tick};
}

// The floor of one content cycle: what the host's file system takes for
// the same bytes without us. Write 1 MiB to a new file beside the others,
// sync it, rename it into place, sync the directory (as the local store
// commits a blob); read it back; remove it.
// The floor's write: the bytes to a new file in dir/ingest, synced,
// renamed to dir/blobs, the directory synced.
bool FloorWrite(const std::string& dir, const std::string& name, const std::string& blob) {
  std::string tmp = dir + "/ingest/" + name, target = dir + "/blobs/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  int dfd = ::open((dir + "/blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  return ok;
}

// The floor of the store's own durable steps: the file-system calls one
// committed blob takes in the daemon, made straight on plain files with no
// RPC, no bookkeeping and nothing else of ours, beside the hash the store
// must compute. Opening: a database commit (its pages, a data sync, the
// meta page, a second sync), the ingest directory with its "ref" file and
// two timestamp files written with synchronous writes and renamed into
// place. The data: written while SHA-256 hashes the same bytes on another
// thread (the best schedule there is), its writeback started. Commit: the
// data synced, renamed into place, the directory synced, the ingest
// directory removed, a second database commit. What ours takes above this
// is ours to cut; what this takes above the plain floor is the price of
// the store's durability and of hashing.
struct DurableFloor {
  std::string dir;
  int db = -1;
  mutable std::mutex mu;  // one database writer at a time, as in the daemon
  explicit DurableFloor(std::string d) : dir(std::move(d)) {
    for (const char* sub : {"/ingest", "/blobs"}) fs::create_directories(dir + sub);
    db = ::open((dir + "/meta.db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Written through once, as a database file in use is: its pages have
    // their blocks, and a commit changes no file-system metadata.
    std::string zeros(2 << 20, '\0');
    if (db < 0 || ::write(db, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size()) || ::fsync(db) != 0) {
      bench::Die("durable floor: database file");
    }
  }
  ~DurableFloor() {
    if (db >= 0) ::close(db);
  }
  // A database commit: `pages` changed pages written apart, synced, then
  // the meta page, synced.
  bool Commit(int pages, uint64_t seq) const {
    std::lock_guard l(mu);
    char page[4096];
    std::memset(page, static_cast<int>(seq), sizeof page);
    bool ok = true;
    for (int i = 0; i < pages; ++i) {
      off_t at = static_cast<off_t>(((seq * 7 + static_cast<uint64_t>(i) * 13) % 500) + 2) * 4096;
      ok = ::pwrite(db, page, sizeof page, at) == static_cast<ssize_t>(sizeof page) && ok;
    }
    ok = ::fdatasync(db) == 0 && ok;
    ok = ::pwrite(db, page, sizeof page, static_cast<off_t>(seq % 2) * 4096) == static_cast<ssize_t>(sizeof page) && ok;
    return ::fdatasync(db) == 0 && ok;
  }
  static bool SyncedFile(const std::string& path, const std::string& text) {
    int fd = ::open((path + ".tmp").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ::rename((path + ".tmp").c_str(), path.c_str()) == 0 && ok;
  }
  bool Write(const std::string& name, const std::string& blob, uint64_t seq) const {
    std::string in = dir + "/ingest/" + name, target = dir + "/blobs/" + name;
    bool ok = Commit(5, seq * 2) && ::mkdir(in.c_str(), 0755) == 0;
    {
      int fd = ::open((in + "/ref").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      ok = fd >= 0 && ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size()) && ok;
      if (fd >= 0) ::close(fd);
    }
    const std::string now = "2026-12-19T18:57:12.761426359Z";
    ok = SyncedFile(in + "/startedat", now) && SyncedFile(in + "/updatedat", now) && ok;
    int fd = ::open((in + "/data").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    digest::Digest dg;
    std::thread hash([&] { dg = digest::FromString(blob); });
    ok = ::write(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size()) && ok;
    (void)::sync_file_range(fd, 0, static_cast<off_t>(blob.size()), SYNC_FILE_RANGE_WRITE);
    hash.join();
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    ok = ::rename((in + "/data").c_str(), target.c_str()) == 0 && ok;
    int dfd = ::open((dir + "/blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && ::fsync(dfd) == 0 && ok;
    if (dfd >= 0) ::close(dfd);
    for (const char* f : {"/ref", "/startedat", "/updatedat"}) ok = ::unlink((in + f).c_str()) == 0 && ok;
    ok = ::rmdir(in.c_str()) == 0 && ok;
    return Commit(7, seq * 2 + 1) && ok && !dg.empty();
  }
};

bool FloorCycle(const std::string& dir, const std::string& name, const std::string& blob,
                std::map<std::string, std::vector<double>>& ms) {
  auto start = Clock::now();
  std::string target = dir + "/blobs/" + name;
  bool ok = FloorWrite(dir, name, blob);
  ms["1 MiB write"].push_back(Ms(start, Clock::now()));
  if (!ok) return false;
  auto mark = Clock::now();
  std::string back(blob.size(), '\0');
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ok = fd >= 0 && ::read(fd, back.data(), back.size()) == static_cast<ssize_t>(back.size());
  if (fd >= 0) ::close(fd);
  ms["1 MiB read"].push_back(Ms(mark, Clock::now()));
  ok = ::unlink(target.c_str()) == 0 && ok;
  return ok;
}

// An import of n tiny blobs by one client: each written and committed on
// its own, as an image import stores its small configs, indexes and
// layers; then the floor, n files of the same sizes written as the store
// commits a blob (FloorWrite). Per blob, ours, the floor's and the
// difference. The blobs stay until the daemon's root goes.
void TinyImport(Conn& c, int n, const std::string& floor_dir) {
  auto ctx = Ns();
  std::vector<std::string> blobs;
  blobs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) blobs.push_back(fmt::format("{{\"tiny\":{},\"pad\":\"{:0>{}}\"}}", i, "", 64 + i % 200));
  std::atomic<int> errors{0};
  std::map<std::string, std::vector<double>> ms;
  for (const char* sub : {"/ingest", "/blobs"}) fs::create_directories(floor_dir + sub);
  DurableFloor durable(floor_dir + "-durable");
  // The three take turns in rounds of a few hundred blobs, so that what
  // the shared disk does meanwhile falls on each alike.
  constexpr int kRound = 250;
  double ours = 0, floor = 0, durable_ms = 0;
  long done = 0, floor_done = 0, durable_done = 0;
  for (int from = 0; from < n; from += kRound) {
    const int to = std::min(n, from + kRound);
    auto start = Clock::now();
    for (int i = from; i < to; ++i) {
      auto mark = Clock::now();
      auto dg = digest::FromString(blobs[static_cast<size_t>(i)]);
      auto w = c.content->Writer(ctx, {content::WithRef(fmt::format("tiny-{}", i)), content::WithDescriptor([&] {
                                         oci::Descriptor d;
                                         d.Digest = dg;
                                         d.Size = static_cast<int64_t>(blobs[static_cast<size_t>(i)].size());
                                         return d;
                                       }())});
      if (!Step(w, "tiny writer", mark, ms, errors)) continue;
      auto wr = (*w)->WriteString(blobs[static_cast<size_t>(i)]);
      Result<void> committed =
          wr.err ? Result<void>(Fail(wr.err))
                 : (*w)->Commit(ctx, static_cast<int64_t>(blobs[static_cast<size_t>(i)].size()), dg, {content::WithLabels(kRoot)});
      (void)(*w)->Close();
      if (Step(committed, "tiny write and commit", mark, ms, errors)) done++;
    }
    ours += Ms(start, Clock::now());
    start = Clock::now();
    for (int i = from; i < to; ++i) {
      floor_done += FloorWrite(floor_dir, fmt::format("t{}", i), blobs[static_cast<size_t>(i)]) ? 1 : 0;
    }
    floor += Ms(start, Clock::now());
    start = Clock::now();
    for (int i = from; i < to; ++i) {
      durable_done += durable.Write(fmt::format("t{}", i), blobs[static_cast<size_t>(i)], static_cast<uint64_t>(i)) ? 1 : 0;
    }
    durable_ms += Ms(start, Clock::now());
  }
  double per = ours / std::max(1, n), floor_per = floor / std::max(1, n), durable_per = durable_ms / std::max(1, n);
  std::printf("\ntiny-blob import, one client: %ld of %d blobs (%d errors) in %.1f s = %.3f ms a blob (writer %.3f,"
              " write and commit %.3f ms p50)\n",
              done, n, errors.load(), ours / 1000, per, Pct(ms["tiny writer"], 0.5), Pct(ms["tiny write and commit"], 0.5));
  std::printf("  floor, plain files (write, fsync, rename, directory fsync): %ld in %.1f s = %.3f ms a file;"
              " ours - floor: %.3f ms a blob (%.2fx)\n",
              floor_done, floor / 1000, floor_per, per - floor_per, per / std::max(floor_per, 1e-9));
  std::printf("  floor of the store's durable steps (two database commits, the ingest's synced files, the data's"
              " sync, rename and directory sync; no RPC): %ld in %.1f s = %.3f ms a blob, %.3f ms above the plain floor;"
              " ours - this floor: %.3f ms a blob (%.2fx)\n",
              durable_done, durable_ms / 1000, durable_per, durable_per - floor_per, per - durable_per,
              per / std::max(durable_per, 1e-9));
}

struct Outcome {
  long cycles = 0;
  int errors = 0;
  double seconds = 0;
  Mem peak;
};

// Runs `body(client, iteration)` on n threads for `seconds`, sampling the
// daemon's memory meanwhile.
template <class Body>
Outcome Load(int n, double seconds, int daemon_pid, Body body) {
  std::atomic<long> cycles{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; !stop.load(); ++k) {
        if (body(i, k)) cycles.fetch_add(1);
      }
    });
  }
  Outcome o;
  while (Ms(t0, Clock::now()) < seconds * 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (daemon_pid > 0) {
      Mem m = Memory(daemon_pid);
      o.peak.anon_kb = std::max(o.peak.anon_kb, m.anon_kb);
      o.peak.threads = std::max(o.peak.threads, m.threads);
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  o.seconds = Ms(t0, Clock::now()) / 1000;
  o.cycles = cycles.load();
  return o;
}

void PrintSteps(const char* title, Steps& s, const std::vector<std::string>& order) {
  std::printf("  %-22s %9s %9s %9s\n", title, "p50 ms", "p99 ms", "count");
  for (const auto& k : order) {
    auto it = s.ms.find(k);
    if (it == s.ms.end()) continue;
    std::printf("  %-22s %9.1f %9.1f %9zu\n", k.c_str(), Pct(it->second, 0.5), Pct(it->second, 0.99), it->second.size());
  }
}

bool RunQuiet(std::vector<std::string> args) {
  process::Cmd c;
  c.path = args[0];
  c.args = std::move(args);
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.stdout_ = process::Stdio::Null();
  c.stderr_ = process::Stdio::Null();
  auto r = process::Run(Context(), c);
  return r.has_value();
}

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> v;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ',')) v.push_back(std::atoi(part.c_str()));
  return v;
}

int Main(int argc, char** argv) {
  grpcstub::UseReleaseLocking();
  std::vector<int> clients = {1, 8, 32};
  double seconds = 20, settle = 60, floor_seconds = 10;
  int tiny = 0;
  std::string daemon_binary;
  bool lifecycle = true, content_variant = true, podman = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc) clients = ParseList(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--settle" && i + 1 < argc) settle = std::atof(argv[++i]);
    else if (a == "--floor-seconds" && i + 1 < argc) floor_seconds = std::atof(argv[++i]);
    else if (a == "--tiny" && i + 1 < argc) tiny = std::atoi(argv[++i]);
    else if (a == "--daemon" && i + 1 < argc) daemon_binary = argv[++i];
    else if (a == "--no-content") content_variant = false;
    else if (a == "--no-lifecycle") lifecycle = false;
    else if (a == "--no-podman") podman = false;
    else bench::Die("unknown argument " + a);
  }
  // Our own mount namespace: the base layer's mount goes with us.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    bench::Die(std::string("private mount namespace: ") + std::strerror(errno));
  }
  char tmpl[] = "/var/tmp/hb-burst-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  {
    std::string b = g_root + "/seed";
    fs::create_directories(b);
    if (!testbundle::WriteBusyboxBundle(b, {})) bench::Die("busybox bundle");
  }
  // On an early exit the handler below removes them.
  auto groups = std::make_unique<CpuGroups>(fmt::format("hb-burst-{}", ::getpid()));
  if (groups->Ok()) g_ctr_cgroup = groups->ContainerPath();
  for (const char* sub : {"/ingest", "/blobs"}) fs::create_directories(g_root + "/floor" + sub);
  auto d = std::make_unique<daemonutil::Daemon>(g_root + "/daemon", daemonutil::DaemonOptions{.log_level = "warn", .binary = daemon_binary});
  // A bench that stops early (bench::Die exits) takes its daemon along: left
  // running, it would also keep whatever the bench inherited, such as the
  // lock that runs of this bench take turns on. Its groups and scratch
  // directory go too.
  static daemonutil::Daemon* g_daemon = nullptr;
  static CpuGroups* g_groups = nullptr;
  g_daemon = d.get();
  g_groups = groups.get();
  std::atexit([] {
    if (g_daemon == nullptr) return;  // a finished run cleaned up itself
    g_daemon->Kill();
    delete g_groups;  // only now: the daemon and its children are gone
    (void)mount::UnmountAll(g_root + "/base-mnt", MNT_DETACH);
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  if (!d->WaitReady()) bench::Die("daemon not ready:\n" + d->LogText());
  const int pid = d->Pid();
  if (!groups->Adopt(pid)) std::printf("no cpuacct group: the CPU of a whole lifecycle is not measured\n");
  const long cores = bench::AllowedCpus();
  {
    Conn c(d->Socket());
    BaseLayer(c, g_root + "/seed/rootfs");
  }
  bool have_podman = podman && ::access("/usr/bin/podman", X_OK) == 0 &&
                     std::system(("tar -C " + g_root + "/seed/rootfs -cf " + g_root +
                                  "/rootfs.tar . && podman import -q " + g_root +
                                  "/rootfs.tar localhost/hb-burst:latest >/dev/null")
                                     .c_str()) == 0;
  // Let the start-up settle before the idle figure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Mem idle = Memory(pid);
  std::printf("daemon idle: RssAnon %ld KiB, %ld threads\n", idle.anon_kb, idle.threads);
  if (tiny > 0) {
    Conn c(d->Socket());
    TinyImport(c, tiny, g_root + "/floor-tiny");
  }
  std::string blob(1 << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= blob.size(); i += 8) {
    uint64_t x = rng();
    std::memcpy(blob.data() + i, &x, 8);
  }
  const std::vector<std::string> lifecycle_order = {"snapshot prepare", "container create", "task create",
                                                    "task start",       "task wait",        "task delete",
                                                    "snapshot remove",  "container delete", "whole lifecycle"};
  const std::vector<std::string> content_order = {"1 MiB write", "  writer opened", "  data sent", "  commit", "1 MiB read", "content delete", "whole content cycle"};
  std::map<int, double> rate, podman_rate, write_p50, floor_p50, cpu_per_lifecycle;
  long max_anon = idle.anon_kb, max_threads = idle.threads;
  for (int n : clients) {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<Conn>(d->Socket()));
    if (lifecycle) {
      Steps steps;
      std::atomic<int> errors{0};
      auto keel0 = KeelSeries(d->MetricsPort());
      auto turns0 = Series(d->MetricsPort(), "hullbay_task_admission");
      double all0 = groups->UsageMs(), ctr0 = groups->UsageMs("ctr");
      auto [own0, reaped0] = DaemonCpuMs(pid);
      auto [host_all0, host_busy0] = HostCpuMs();
      auto o = Load(n, seconds, pid, [&](int i, int k) {
        std::map<std::string, std::vector<double>> mine;
        bool ok = Lifecycle(*conns[i], fmt::format("c{}-{}-{}", n, i, k), mine, errors);
        steps.Add(mine);
        return ok;
      });
      rate[n] = static_cast<double>(o.cycles) / o.seconds;
      max_anon = std::max(max_anon, o.peak.anon_kb);
      max_threads = std::max(max_threads, o.peak.threads);
      std::printf("\n%d client(s), lifecycle: %ld in %.1f s = %.1f/s, %d errors; daemon peak RssAnon %ld KiB, %ld threads\n",
                  n, o.cycles, o.seconds, rate[n], errors.load(), o.peak.anon_kb, o.peak.threads);
      PrintSteps("step", steps, lifecycle_order);
      if (o.cycles > 0) {
        // Per lifecycle: the daemon's own CPU; with the groups, that of
        // every process, split into the daemon, the shims' start processes
        // (the daemon's reaped children), the containers, and the rest
        // (the serving shims and runc).
        double per = 1.0 / static_cast<double>(o.cycles);
        auto [own1, reaped1] = DaemonCpuMs(pid);
        double own = (own1 - own0) * per, reaped = (reaped1 - reaped0) * per;
        if (!groups->Ok()) {
          std::printf("  daemon CPU per lifecycle: %.1f ms\n", own);
        } else {
          double all = (groups->UsageMs() - all0) * per, ctr = (groups->UsageMs("ctr") - ctr0) * per;
          cpu_per_lifecycle[n] = all;
          std::printf("  CPU per lifecycle, every process: %.1f ms = daemon %.1f + shims' start %.1f + shims and runc %.1f"
                      " + containers (runc init, /bin/true) %.1f; ceiling on %ld cores: %.1f lifecycles/s\n",
                      all, own, reaped, all - own - reaped - ctr, ctr, cores,
                      all > 0 ? 1000.0 * static_cast<double>(cores) / all : 0);
          // How much of the machine the load had: the host's busy share,
          // and ours of it (the rest is other work on a shared host).
          auto [host_all1, host_busy1] = HostCpuMs();
          double host_all = host_all1 - host_all0, host_busy = host_busy1 - host_busy0;
          double ours = all * static_cast<double>(o.cycles);
          if (host_all > 0) {
            std::printf("  CPU of the allowed cores during the load: %.0f%% busy, of it this load %.0f%% (%.1f of %ld cores) and other"
                        " work %.0f%%; ceiling on the cores other work left: %.1f lifecycles/s\n",
                        100 * host_busy / host_all, host_busy > 0 ? 100 * ours / host_busy : 0,
                        static_cast<double>(cores) * ours / host_all, cores,
                        host_busy > 0 ? 100 * (host_busy - ours) / host_busy : 0,
                        all > 0 ? 1000.0 * static_cast<double>(cores) * (host_all - (host_busy - ours)) / host_all / all : 0);
          }
        }
      }
      PrintKeel(keel0, KeelSeries(d->MetricsPort()), o.cycles);
      PrintAdmission(turns0, Series(d->MetricsPort(), "hullbay_task_admission"), o.cycles);
    }
    if (content_variant) {
      Steps steps;
      std::atomic<int> errors{0};
      auto keel0 = KeelSeries(d->MetricsPort());
      auto o = Load(n, seconds, pid, [&](int i, int k) {
        std::map<std::string, std::vector<double>> mine;
        // Each writer's blob differs, or the writers would meet on one digest.
        std::string mine_blob = blob;
        std::memcpy(mine_blob.data(), &i, sizeof i);
        std::memcpy(mine_blob.data() + sizeof i, &k, sizeof k);
        bool ok = ContentCycle(*conns[i], fmt::format("w{}-{}-{}", n, i, k), mine_blob, mine, errors);
        steps.Add(mine);
        return ok;
      });
      max_anon = std::max(max_anon, o.peak.anon_kb);
      max_threads = std::max(max_threads, o.peak.threads);
      write_p50[n] = Pct(steps.ms["1 MiB write"], 0.5);
      std::printf("\n%d client(s), content: %ld in %.1f s = %.1f/s, %d errors; daemon peak RssAnon %ld KiB, %ld threads\n",
                  n, o.cycles, o.seconds, static_cast<double>(o.cycles) / o.seconds, errors.load(), o.peak.anon_kb,
                  o.peak.threads);
      PrintSteps("step", steps, content_order);
      PrintKeel(keel0, KeelSeries(d->MetricsPort()), o.cycles);
      if (floor_seconds > 0) {
        Steps floor;
        auto f = Load(n, floor_seconds, -1, [&](int i, int k) {
          std::map<std::string, std::vector<double>> mine;
          bool ok = FloorCycle(g_root + "/floor", fmt::format("{}-{}", i, k), blob, mine);
          floor.Add(mine);
          return ok;
        });
        floor_p50[n] = Pct(floor.ms["1 MiB write"], 0.5);
        std::printf("  floor, plain files (write, fsync, rename, directory fsync): %ld in %.1f s; 1 MiB write p50 %.1f ms,"
                    " p99 %.1f ms; read p50 %.1f ms; ours/floor p50 %.2fx\n",
                    f.cycles, f.seconds, floor_p50[n], Pct(floor.ms["1 MiB write"], 0.99), Pct(floor.ms["1 MiB read"], 0.5),
                    write_p50[n] / std::max(floor_p50[n], 1e-9));
        Steps durable_steps;
        DurableFloor durable(fmt::format("{}/floor-durable-{}", g_root, n));
        std::atomic<uint64_t> seq{0};
        auto df = Load(n, floor_seconds, -1, [&](int i, int k) {
          auto start = Clock::now();
          bool ok = durable.Write(fmt::format("{}-{}", i, k), blob, seq++);
          std::map<std::string, std::vector<double>> mine{{"1 MiB write", {Ms(start, Clock::now())}}};
          durable_steps.Add(mine);
          return ok;
        });
        double durable_p50 = Pct(durable_steps.ms["1 MiB write"], 0.5);
        std::printf("  floor of the store's durable steps and its hash (no RPC): %ld in %.1f s; 1 MiB write p50 %.1f ms"
                    " (%.2fx the plain floor); ours/this floor p50 %.2fx\n",
                    df.cycles, df.seconds, durable_p50, durable_p50 / std::max(floor_p50[n], 1e-9),
                    write_p50[n] / std::max(durable_p50, 1e-9));
      }
    }
    if (have_podman && lifecycle) {
      auto o = Load(n, seconds, -1, [&](int, int) {
        // Limits a container may set without privileges beyond ours (as
        // the lifecycle bench does): podman's own defaults are refused here.
        return RunQuiet({"/usr/bin/podman", "run", "--runtime", "runc", "--rm", "--network", "none", "--ulimit",
                         "nofile=1024:1024", "--ulimit", "nproc=1024:1024", "localhost/hb-burst:latest", "/bin/true"});
      });
      podman_rate[n] = static_cast<double>(o.cycles) / o.seconds;
      std::printf("%d client(s), podman run --rm: %ld in %.1f s = %.2f/s\n", n, o.cycles, o.seconds, podman_rate[n]);
    }
  }
  std::printf("\ndaemon after the load: RssAnon %ld KiB, %ld threads (peak %ld KiB, %ld threads)\n",
              Memory(pid).anon_kb, Memory(pid).threads, max_anon, max_threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(settle * 1000)));
  Mem after = Memory(pid);
  std::printf("daemon %.0f s after the load: RssAnon %ld KiB (%.2fx idle), %ld threads\n", settle, after.anon_kb,
              static_cast<double>(after.anon_kb) / static_cast<double>(std::max(1L, idle.anon_kb)), after.threads);
  if (!rate.empty()) {
    int lo = clients.front(), hi = clients.back();
    std::printf("lifecycles/s at %d clients: %.2fx the figure at %d", hi, rate[hi] / std::max(rate[lo], 1e-9), lo);
    if (podman_rate.count(hi) && podman_rate[hi] > 0) std::printf(", %.2fx podman's at %d", rate[hi] / podman_rate[hi], hi);
    std::printf("\n");
    if (cpu_per_lifecycle.count(hi) && cpu_per_lifecycle[hi] > 0) {
      // What the host could do at most at this CPU cost, against what the
      // goals ask for.
      double ceiling = 1000.0 * static_cast<double>(cores) / cpu_per_lifecycle[hi];
      std::printf("host ceiling at %d clients' CPU per lifecycle (%.1f ms on %ld cores): %.1f/s = %.2fx the figure at %d",
                  hi, cpu_per_lifecycle[hi], cores, ceiling, ceiling / std::max(rate[lo], 1e-9), lo);
      if (podman_rate.count(hi) && podman_rate[hi] > 0) std::printf(", %.2fx podman's at %d", ceiling / podman_rate[hi], hi);
      std::printf(" (measured: %.1f/s, %.0f%% of it)\n", rate[hi], 100.0 * rate[hi] / ceiling);
    }
  }
  if (!write_p50.empty()) {
    int lo = clients.front(), hi = clients.back();
    std::printf("1 MiB write p50 at %d clients: %.2fx the figure at %d\n", hi, write_p50[hi] / std::max(write_p50[lo], 1e-9),
                lo);
    if (floor_p50.count(hi) && floor_p50.count(lo) && floor_p50[lo] > 0) {
      double fr = floor_p50[hi] / floor_p50[lo];
      std::printf("floor (plain files) 1 MiB write p50 at %d clients: %.2fx the figure at %d; ours over the floor: %.2fx at %d,"
                  " %.2fx at %d\n",
                  hi, fr, lo, write_p50[lo] / floor_p50[lo], lo, write_p50[hi] / std::max(floor_p50[hi], 1e-9), hi);
      if (fr > 4) std::printf("the floor's own ratio is above 4x: this host's file system bounds the write goal\n");
    }
  }
  if (have_podman) (void)RunQuiet({"/usr/bin/podman", "rmi", "-f", "localhost/hb-burst:latest"});
  (void)d->Terminate();
  g_daemon = nullptr;
  d.reset();
  groups.reset();
  (void)mount::UnmountAll(g_root + "/base-mnt", MNT_DETACH);
  fs::remove_all(g_root);
  return 0;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Main(argc, argv); }
