// The generated plexa codec against the stock protobuf runtime, on the same
// messages in the same run: sizing, encoding and decoding of a container
// creation request of about 2 KB and of a container adjustment. Prints the
// ratio ours / stock of each pair at the end (below 1: ours is faster).
//
//   build/bench/plexa/plexa_codec [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "plexa/pkg/api/adjustment.h"
#include "plexa/pkg/api/vt.h"

namespace {

namespace api = hullbay::plexa::api;
namespace v1 = hullbay::plexa::api::v1alpha1;

v1::CreateContainerRequest MakeRequest() {
  v1::CreateContainerRequest r;
  auto* pod = r.mutable_pod();
  pod->set_id("2c5d3b0c9a8e4f6d8e7b1a2c3d4e5f60718293a4b5c6d7e8f9012345678901ab");
  pod->set_name("web-frontend-7d9f8c6b5-x2k4p");
  pod->set_uid("3f2a1b0c-9d8e-4f7a-b6c5-d4e3f2a1b0c9");
  pod->set_namespace_("production");
  for (int i = 0; i < 10; ++i) {
    (*pod->mutable_labels())["app.kubernetes.io/label-" + std::to_string(i)] = "value-" + std::to_string(i);
  }
  auto* c = r.mutable_container();
  c->set_id("9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0");
  c->set_pod_sandbox_id(pod->id());
  c->set_name("nginx");
  c->set_state(v1::CONTAINER_CREATED);
  for (int i = 0; i < 10; ++i) {
    (*c->mutable_labels())["io.kubernetes.container.label-" + std::to_string(i)] = "v" + std::to_string(i);
  }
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
  c->mutable_linux()->mutable_resources()->mutable_memory()->mutable_limit()->set_value(512 << 20);
  c->set_created_at(1700000000000000000);
  return r;
}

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
  api::AddMount(&a, std::move(m));
  api::AddRlimit(&a, "RLIMIT_NOFILE", 4096, 1024);
  api::SetLinuxMemoryLimit(&a, 256 << 20);
  api::SetLinuxCPUShares(&a, 512);
  api::SetLinuxCPUSetCPUs(&a, "0-3");
  api::SetLinuxSysctl(&a, "net.core.somaxconn", "1024");
  return a;
}

template <typename M>
const M& Msg();
template <>
const v1::CreateContainerRequest& Msg() {
  static const auto* m = new v1::CreateContainerRequest(MakeRequest());
  return *m;
}
template <>
const v1::ContainerAdjustment& Msg() {
  static const auto* m = new v1::ContainerAdjustment(MakeAdjustment());
  return *m;
}

template <typename M>
void SizeVT(benchmark::State& st) {
  const M& m = Msg<M>();
  for (auto _ : st) benchmark::DoNotOptimize(api::SizeVT(&m));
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
  for (auto _ : st) benchmark::DoNotOptimize(api::MarshalVT(&m));
  st.SetBytesProcessed(st.iterations() * api::SizeVT(&m));
}
template <typename M>
void SerializeToString(benchmark::State& st) {
  const M& m = Msg<M>();
  for (auto _ : st) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * m.ByteSizeLong());
}
template <typename M>
void UnmarshalVT(benchmark::State& st) {
  std::string in = Msg<M>().SerializeAsString();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  for (auto _ : st) {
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

BENCHMARK(SizeVT<v1::CreateContainerRequest>);
BENCHMARK(ByteSizeLong<v1::CreateContainerRequest>);
BENCHMARK(MarshalVT<v1::CreateContainerRequest>);
BENCHMARK(SerializeToString<v1::CreateContainerRequest>);
BENCHMARK(UnmarshalVT<v1::CreateContainerRequest>);
BENCHMARK(ParseFromString<v1::CreateContainerRequest>);
BENCHMARK(SizeVT<v1::ContainerAdjustment>);
BENCHMARK(ByteSizeLong<v1::ContainerAdjustment>);
BENCHMARK(MarshalVT<v1::ContainerAdjustment>);
BENCHMARK(SerializeToString<v1::ContainerAdjustment>);
BENCHMARK(UnmarshalVT<v1::ContainerAdjustment>);
BENCHMARK(ParseFromString<v1::ContainerAdjustment>);

// Keeps each run's time per iteration, to print the ratios at the end.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // One run each, or the median of repetitions.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      ns_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    std::printf("\nours / stock (time per operation; below 1: ours is faster)\n");
    for (const char* msg : {"v1::CreateContainerRequest", "v1::ContainerAdjustment"}) {
      std::printf("%s: %zu bytes\n", msg,
                  std::string(msg).find("Request") != std::string::npos
                      ? Msg<v1::CreateContainerRequest>().ByteSizeLong()
                      : Msg<v1::ContainerAdjustment>().ByteSizeLong());
      for (auto [ours, stock] : {std::pair{"SizeVT", "ByteSizeLong"}, {"MarshalVT", "SerializeToString"},
                                 {"UnmarshalVT", "ParseFromString"}}) {
        auto o = ns_.find(std::string(ours) + "<" + msg + ">");
        auto s = ns_.find(std::string(stock) + "<" + msg + ">");
        if (o == ns_.end() || s == ns_.end() || s->second == 0) continue;
        std::printf("  %-12s %8.1f ns   %-18s %8.1f ns   ratio %.2fx\n", ours, o->second, stock, s->second,
                    o->second / s->second);
      }
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
