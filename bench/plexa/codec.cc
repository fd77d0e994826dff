// The generated plexa codec against the stock protobuf runtime, on the same
// messages in the same run: sizing, encoding and decoding of a container
// creation request of about 2 KB and of a container adjustment, and
// decoding of three plug-in messages (a 2 KB CreateContainer reply with a
// full adjustment, a validation request with the field owners of 100
// containers, an UpdateContainer reply with 1,000 updates) into fresh
// records. Prints the ratio ours / stock of each pair at the end (below 1:
// ours is faster).
//
//   build/bench/plexa/plexa_codec [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench/plexa/sample.h"
#include "plexa/pkg/api/adjustment.h"
#include "plexa/pkg/api/vt.h"

namespace {

namespace api = hullbay::plexa::api;
namespace v1 = hullbay::plexa::api::v1alpha1;

// Builds the same request on each call. The pod is filled first because FillContainer reads it
// through r.pod().
v1::CreateContainerRequest MakeRequest() {
  v1::CreateContainerRequest r;
  hullbay::plexa::bench::FillPod(r.mutable_pod());
  auto* c = r.mutable_container();
  hullbay::plexa::bench::FillContainer(r.pod(), c);
  c->set_state(v1::CONTAINER_CREATED);
  c->add_args("nginx");
  c->add_args("-g");
  c->add_args("daemon off;");
  for (int i = 0; i < 20; ++i) c->add_env("ENV_VARIABLE_" + std::to_string(i) + "=some-value-" + std::to_string(i));
  for (int i = 0; i < 5; ++i) {
    auto* m = c->add_mounts();
    m->set_destination("/var/lib/data/volume-" + std::to_string(i));
    m->set_type("bind");
    m->set_source("/var/lib/kubelet/pods/3f2a1b0c/volumes/volume-" + std::to_string(i));
    m->add_options("rbind");
    m->add_options("rprivate");
    m->add_options("rw");
  }
  // 512 << 20 is 536870912 (512 MiB), which still fits a 32-bit int.
  c->mutable_linux()->mutable_resources()->mutable_memory()->mutable_limit()->set_value(512 << 20);
  c->set_created_at(1700000000000000000);
  return r;
}

// Built through the api helpers rather than the raw setters. MakeCreateReply and
// MakeValidateRequest copy the result into their own messages, so a change here alters the size of
// three samples.
v1::ContainerAdjustment MakeAdjustment() {
  v1::ContainerAdjustment a;
  api::AddAnnotation(&a, "example.com/injected", "true");
  api::AddAnnotation(&a, "example.com/owner", "resource-plugin");
  api::AddEnv(&a, "INJECTED", "1");
  api::RemoveEnv(&a, "DEBUG");
  auto m = std::make_unique<v1::Mount>();
  m->set_destination("/run/injected");
  m->set_type("tmpfs");
  m->set_source("tmpfs");
  m->add_options("nosuid");
  // AddMount takes ownership of the mount, so m must not be used after the move.
  api::AddMount(&a, std::move(m));
  api::AddRlimit(&a, "RLIMIT_NOFILE", 4096, 1024);
  api::SetLinuxMemoryLimit(&a, 256 << 20);
  api::SetLinuxCPUShares(&a, 512);
  api::SetLinuxCPUSetCPUs(&a, "0-3");
  api::SetLinuxSysctl(&a, "net.core.somaxconn", "1024");
  return a;
}

// A reply to CreateContainer of about 2 KB that uses every part of an
// adjustment, with a few updates and evictions.
v1::CreateContainerResponse MakeCreateReply() {
  v1::CreateContainerResponse r;
  // a points into r, so each later edit lands in the reply itself. The assignment below replaces
  // the whole adjustment and therefore has to come before the additions.
  v1::ContainerAdjustment* a = r.mutable_adjust();
  *a = MakeAdjustment();
  // The numbered keys differ from each other and from those of MakeAdjustment, so these entries
  // add to the copied ones.
  for (int i = 0; i < 12; ++i) api::AddAnnotation(a, "example.com/extra-" + std::to_string(i), "value");
  for (int i = 0; i < 12; ++i) api::AddEnv(a, "EXTRA_" + std::to_string(i), "some-value-" + std::to_string(i));
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_unique<v1::Mount>();
    m->set_destination("/var/lib/injected/volume-" + std::to_string(i));
    m->set_type("bind");
    m->set_source("/var/lib/plugin-data/volume-" + std::to_string(i));
    m->add_options("rbind");
    m->add_options("ro");
    api::AddMount(a, std::move(m));
  }
  auto* hook = a->mutable_hooks()->add_create_runtime();
  hook->set_path("/usr/local/bin/prepare-network");
  hook->add_args("prepare-network");
  hook->add_args("--mode=bridge");
  hook->add_env("PATH=/usr/bin");
  hook->mutable_timeout()->set_value(5);
  a->add_cdi_devices()->set_name("vendor.com/gpu=0");
  a->add_args("/bin/sh");
  a->add_args("-c");
  a->add_args("exec nginx -g 'daemon off;'");
  // A mutable_ accessor creates its submessage only when it is absent. Values that the copied
  // adjustment already holds under linux stay, and the calls below add to them.
  auto* l = a->mutable_linux();
  for (int i = 0; i < 2; ++i) {
    auto* d = l->add_devices();
    d->set_path("/dev/accel" + std::to_string(i));
    d->set_type("c");
    d->set_major(511);
    d->set_minor(i);
    // The mode is octal: 0660 is 432 in decimal, read and write for owner and group.
    d->mutable_file_mode()->set_value(0660);
    d->mutable_uid()->set_value(0);
  }
  auto* res = l->mutable_resources();
  res->mutable_memory()->mutable_swap()->set_value(512 << 20);
  res->mutable_cpu()->mutable_quota()->set_value(200000);
  res->mutable_cpu()->mutable_period()->set_value(100000);
  res->mutable_cpu()->set_mems("0");
  auto* hp = res->add_hugepage_limits();
  hp->set_page_size("2MB");
  // 64 << 20 is 67108864 bytes, the space of 32 pages of 2 MB.
  hp->set_limit(64 << 20);
  (*res->mutable_unified())["memory.high"] = "400000000";
  res->mutable_pids()->set_limit(1024);
  auto* dev = res->add_devices();
  dev->set_allow(true);
  dev->set_type("c");
  dev->mutable_major()->set_value(511);
  dev->set_access("rwm");
  l->set_cgroups_path("/kubepods/burstable/pod3f2a1b0c/9f8e7d6c");
  l->mutable_oom_score_adj()->set_value(-998);
  l->mutable_io_priority()->set_class_(v1::IOPRIO_CLASS_BE);
  l->mutable_io_priority()->set_priority(4);
  auto* sec = l->mutable_seccomp_policy();
  sec->set_default_action("SCMP_ACT_ERRNO");
  sec->mutable_default_errno()->set_value(1);
  sec->add_architectures("SCMP_ARCH_X86_64");
  for (const char* name : {"read", "write", "openat", "close", "mmap", "futex"}) {
    auto* sc = sec->add_syscalls();
    sc->add_names(name);
    sc->set_action("SCMP_ACT_ALLOW");
  }
  // Index 0 is the "read" entry. It exists only once the loop above has run, as mutable_syscalls
  // needs an index that is in range.
  auto* arg = sec->mutable_syscalls(0)->add_args();
  arg->set_index(0);
  arg->set_value(2);
  arg->set_op("SCMP_CMP_EQ");
  auto* ns = l->add_namespaces();
  ns->set_type("network");
  ns->set_path("/var/run/netns/cni-3f2a1b0c");
  (*l->mutable_net_devices())["eth1"].set_name("net1");
  l->mutable_scheduler()->set_policy(v1::SCHED_BATCH);
  l->mutable_scheduler()->set_nice(5);
  l->mutable_rdt()->mutable_clos_id()->set_value("gold");
  l->mutable_rdt()->mutable_enable_monitoring()->set_value(true);
  l->mutable_memory_policy()->set_mode(v1::MPOL_BIND);
  l->mutable_memory_policy()->set_nodes("0-1");
  for (int i = 0; i < 2; ++i) {
    auto* u = r.add_update();
    // The suffix makes the two ids distinct: a1b2c3d4e5f60 and a1b2c3d4e5f61.
    u->set_container_id("a1b2c3d4e5f6" + std::to_string(i));
    u->mutable_linux()->mutable_resources()->mutable_cpu()->set_cpus("4-7");
  }
  auto* e = r.add_evict();
  e->set_container_id("0f1e2d3c4b5a");
  e->set_reason("out of accelerator memory");
  return r;
}

// A validation request that carries the field owners of 100 containers.
v1::ValidateContainerAdjustmentRequest MakeValidateRequest() {
  v1::ValidateContainerAdjustmentRequest r;
  hullbay::plexa::bench::FillPod(r.mutable_pod());
  // Needs the pod filled on the line above, because the container is filled from it.
  hullbay::plexa::bench::FillContainer(r.pod(), r.mutable_container());
  *r.mutable_adjust() = MakeAdjustment();
  for (int p = 0; p < 3; ++p) {
    auto* pi = r.add_plugins();
    pi->set_name("plugin-" + std::to_string(p));
    // The index is a string, here "10", "11" and "12".
    pi->set_index(std::to_string(10 + p));
  }
  // The first mutable_owners gives the message that wraps the table, the second the map inside it,
  // keyed by container.
  auto* owners = r.mutable_owners()->mutable_owners();
  // Each container gets 4 simple owners, 2 annotation owners and 1 environment owner. That makes 7
  // entries, or 700 in the whole request, so decoding this sample is mostly work on nested maps.
  for (int c = 0; c < 100; ++c) {
    // operator[] inserts an empty FieldOwners for a new key. The number in the key keeps the 100
    // containers apart.
    v1::FieldOwners& fo = (*owners)["container-" + std::to_string(c) + "-9f8e7d6c5b4a3928"];
    for (v1::Field f : {v1::MemLimit, v1::CPUShares, v1::CPUSetCPUs, v1::OciHooks}) {
      (*fo.mutable_simple())[f] = "10-resource-plugin";
    }
    auto& annotations = (*fo.mutable_compound())[v1::Annotations];
    // Keys as std::string: converting a literal inside Map::operator[] made
    // GCC 12 warn (-Warray-bounds) on the moved temporary.
    for (const std::string key : {"example.com/injected", "example.com/owner"}) {
      (*annotations.mutable_owners())[key] = "11-annotator";
    }
    (*(*fo.mutable_compound())[v1::Env].mutable_owners())["INJECTED"] = "12-env";
  }
  return r;
}

// A reply to UpdateContainer with 1,000 container updates.
v1::UpdateContainerResponse MakeUpdateReply() {
  v1::UpdateContainerResponse r;
  for (int i = 0; i < 1000; ++i) {
    auto* u = r.add_update();
    // The prefix has 16 characters, so ids run from 17 characters (i = 0) to 19 (i = 999).
    u->set_container_id("9f8e7d6c5b4a3928" + std::to_string(i));
    auto* res = u->mutable_linux()->mutable_resources();
    res->mutable_memory()->mutable_limit()->set_value(int64_t{256} << 20);
    res->mutable_cpu()->mutable_shares()->set_value(512);
    res->mutable_cpu()->set_cpus("0-3");
    // True for even i, so 500 of the 1,000 updates carry a set flag.
    u->set_ignore_failure(i % 2 == 0);
  }
  return r;
}

// Declared without a general definition: a message type works in the benchmarks only if
// PLEXA_SAMPLE gives it a specialization.
template <typename M>
const M& Msg();
// The sample is built on the first call and shared by every later one. It is held by a pointer
// that is never deleted, so no destructor runs at exit and the reference stays valid for the whole
// process.
#define PLEXA_SAMPLE(M, make)            \
  template <>                            \
  const M& Msg() {                       \
    static const auto* m = new M(make()); \
    return *m;                           \
  }
// These specializations have to stand before the first use of Msg with the same type, since C++
// does not allow a specialization after an implicit instantiation.
PLEXA_SAMPLE(v1::CreateContainerRequest, MakeRequest)
PLEXA_SAMPLE(v1::ContainerAdjustment, MakeAdjustment)
PLEXA_SAMPLE(v1::CreateContainerResponse, MakeCreateReply)
PLEXA_SAMPLE(v1::ValidateContainerAdjustmentRequest, MakeValidateRequest)
PLEXA_SAMPLE(v1::UpdateContainerResponse, MakeUpdateReply)
#undef PLEXA_SAMPLE

template <typename M>
void SizeVT(benchmark::State& st) {
  // Fetched before the loop, so building the sample is not timed. The other benchmarks do the
  // same.
  const M& m = Msg<M>();
  for (auto _ : st) benchmark::DoNotOptimize(api::SizeVT(&m));
  // Iterations times message size lets the library print bytes per second, for sizing too,
  // although no bytes are written there.
  st.SetBytesProcessed(st.iterations() * api::SizeVT(&m));
}
template <typename M>
void ByteSizeLong(benchmark::State& st) {
  const M& m = Msg<M>();
  for (auto _ : st) benchmark::DoNotOptimize(m.ByteSizeLong());
  st.SetBytesProcessed(st.iterations() * m.ByteSizeLong());
}
template <typename M>
void MarshalVT(benchmark::State& st) {
  const M& m = Msg<M>();
  // The returned temporary is destroyed within the iteration, so its release is timed, as is that
  // of the string in SerializeToString.
  for (auto _ : st) benchmark::DoNotOptimize(api::MarshalVT(&m));
  st.SetBytesProcessed(st.iterations() * api::SizeVT(&m));
}
template <typename M>
void SerializeToString(benchmark::State& st) {
  const M& m = Msg<M>();
  for (auto _ : st) {
    // Declared inside the loop on purpose: a reused string would keep its capacity and hide the
    // cost of allocating.
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * m.ByteSizeLong());
}
template <typename M>
void UnmarshalVT(benchmark::State& st) {
  // The stock runtime writes the input for both decoders, so UnmarshalVT is also checked against
  // bytes it did not produce.
  std::string in = Msg<M>().SerializeAsString();
  // The span only borrows the bytes, so in must outlive the loop and stay unchanged.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  for (auto _ : st) {
    // A fresh message per iteration puts construction, allocation and destruction into the timing.
    // A reused one could keep memory from the previous round.
    M m;
    if (!api::UnmarshalVT(&m, bytes)) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}
template <typename M>
void ParseFromString(benchmark::State& st) {
  std::string in = Msg<M>().SerializeAsString();
  for (auto _ : st) {
    M m;
    if (!m.ParseFromString(in)) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}

// Every codec operation against the stock one.
#define PLEXA_ALL_ROWS(M)             \
  BENCHMARK(SizeVT<M>);               \
  BENCHMARK(ByteSizeLong<M>);         \
  BENCHMARK(MarshalVT<M>);            \
  BENCHMARK(SerializeToString<M>);    \
  BENCHMARK(UnmarshalVT<M>);          \
  BENCHMARK(ParseFromString<M>)
// The macro argument becomes part of the benchmark's name, as in
// "SizeVT<v1::CreateContainerRequest>". Ratios::Print looks rows up by that exact text, so the
// type must be spelled the same way in both places.
PLEXA_ALL_ROWS(v1::CreateContainerRequest);
PLEXA_ALL_ROWS(v1::ContainerAdjustment);
// The replies of plug-ins are only decoded.
BENCHMARK(UnmarshalVT<v1::CreateContainerResponse>);
// Register both halves of a pair: Print leaves out a ratio when either one is missing.
BENCHMARK(ParseFromString<v1::CreateContainerResponse>);
BENCHMARK(UnmarshalVT<v1::ValidateContainerAdjustmentRequest>);
BENCHMARK(ParseFromString<v1::ValidateContainerAdjustmentRequest>);
BENCHMARK(UnmarshalVT<v1::UpdateContainerResponse>);
BENCHMARK(ParseFromString<v1::UpdateContainerResponse>);
#undef PLEXA_ALL_ROWS

// Keeps each run's time per iteration, to print the ratios at the end.
class Ratios : public benchmark::ConsoleReporter {
 public:
  // Called by the library as results come in. It records the times, then hands the runs to the
  // base class so that the usual console table still appears.
  void ReportRuns(const std::vector<Run>& runs) override {
    // One run each, or the median of repetitions.
    for (const auto& r : runs) {
      // With --benchmark_repetitions=5 the single runs write the entry first and the median,
      // reported after them, overwrites it. Mean, deviation and other aggregates are skipped.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // run_name carries no aggregate suffix, so the median lands under the same key as the single
      // runs. The time is CPU time per iteration, in nanoseconds by default, as no row sets
      // another unit.
      ns_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    std::printf("\nours / stock (CPU time per operation; below 1: ours is faster)\n");
    // msg serves as both the heading and the text between the angle brackets of the lookup key.
    auto row = [&](const char* msg, size_t bytes) {
      std::printf("%s: %zu bytes\n", msg, bytes);
      for (auto [ours, stock] : {std::pair{"SizeVT", "ByteSizeLong"}, {"MarshalVT", "SerializeToString"},
                                 {"UnmarshalVT", "ParseFromString"}}) {
        auto o = ns_.find(std::string(ours) + "<" + msg + ">");
        auto s = ns_.find(std::string(stock) + "<" + msg + ">");
        // Skips pairs that did not run, such as sizing and encoding of the plug-in replies or rows
        // left out by a benchmark filter. It also avoids a division by zero.
        if (o == ns_.end() || s == ns_.end() || s->second == 0) continue;
        // For example, 600 ns for ours and 1000 ns for stock print as 0.60x.
        std::printf("  %-12s %10.1f ns   %-18s %10.1f ns   ratio %.2fx\n", ours, o->second, stock, s->second,
                    o->second / s->second);
      }
    };
    // Msg builds the sample here if no benchmark of that type ran, so the byte count is printed
    // even then.
    row("v1::CreateContainerRequest", Msg<v1::CreateContainerRequest>().ByteSizeLong());
    row("v1::ContainerAdjustment", Msg<v1::ContainerAdjustment>().ByteSizeLong());
    row("v1::CreateContainerResponse", Msg<v1::CreateContainerResponse>().ByteSizeLong());
    row("v1::ValidateContainerAdjustmentRequest", Msg<v1::ValidateContainerAdjustmentRequest>().ByteSizeLong());
    row("v1::UpdateContainerResponse", Msg<v1::UpdateContainerResponse>().ByteSizeLong());
  }

 private:
  // Time per operation, keyed by full benchmark name; a later report for the same name replaces
  // the earlier one.
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the --benchmark_ flags out of argv and has to run before the benchmarks do.
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Only after the run, because ReportRuns fills the table while the benchmarks execute.
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
