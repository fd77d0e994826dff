// A CreateContainer call to a plug-in as a WebAssembly module in the daemon
// (the test plug-in of tests/plexa/wasm, under the engine's runtime) against
// the same answer from a plug-in process over its socket, and the module's
// own handler compiled natively and called in-process (a floor, with the
// same encoding and decoding on our side), all in the same run. node's V8
// runs the same .wasm for reference when node is installed. Also prints the
// time to load the module and to pass a 4 MB Synchronize.
//
//   build/bench/plexa/plexa_wasm [calls] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bench/plexa/sample.h"
#include "pkg/process/process.h"
#include "plexa/pkg/adaptation/plugin.h"
#include "plexa/pkg/api/vt.h"
#include "plexa/pkg/api/wasm.h"

extern "C" {
// The module's handlers, built natively (tests/plexa/wasm/plugin.c).
struct kit_buf_native {
  uint8_t* p;
  size_t len, cap;
};
kit_buf_native configure_reply(const uint8_t* req, uint32_t len);
kit_buf_native create_container_reply(const uint8_t* req, uint32_t len);
}

namespace {

using namespace hullbay;
namespace api = hullbay::plexa::api;
namespace adaptation = hullbay::plexa::adaptation;
namespace v1 = ::plexa::pkg::api::v1alpha1;
using Clock = std::chrono::steady_clock;

constexpr const char* kConfig = "env=BENCH=1\nquiet=1\n";

v1::CreateContainerRequest MakeRequest() {
  v1::CreateContainerRequest r;
  hullbay::plexa::bench::FillPod(r.mutable_pod());
  hullbay::plexa::bench::FillContainer(r.pod(), r.mutable_container());
  hullbay::plexa::bench::AddEnv(r.mutable_container());
  return r;
}

class NoLog : public api::HostFunctions {
 public:
  Result<v1::Empty> Log(const Context&, const v1::LogRequest&) override { return v1::Empty(); }
};

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

// Microseconds per call of `calls` calls, each under its own deadline as
// the engine makes them.
template <typename F>
double Measure(int calls, F call) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(2));
    call(ctx);
  }
  std::chrono::duration<double, std::micro> d = Clock::now() - start;
  return d.count() / calls;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// node's V8 on the same module: microseconds per CreateContainer call,
// the request copied into the module's memory and both buffers freed as
// the daemon does; negative when node is missing or fails.
double NodeMicros(const std::string& dir, const std::string& request, int calls) {
  std::string node = "/usr/bin/node";
  if (::access(node.c_str(), X_OK) != 0) return -1;
  std::ofstream(dir + "/req.bin", std::ios::binary) << request;
  std::ofstream(dir + "/bench.js") << R"JS(
const fs = require('fs');
const [wasmPath, reqPath, callsArg] = process.argv.slice(2);
const req = fs.readFileSync(reqPath);
const calls = Number(callsArg);
let inst;
const mem = () => new Uint8Array(inst.exports.memory.buffer);
const wasi = new Proxy({}, { get: (_, name) => {
  if (name === 'proc_exit') return (c) => { throw new Error('exit ' + c); };
  if (name === 'fd_write') return (fd, iovs, n, out) => { new DataView(inst.exports.memory.buffer).setUint32(out, 0, true); return 0; };
  return () => 52;
}});
const m = new WebAssembly.Module(fs.readFileSync(wasmPath));
inst = new WebAssembly.Instance(m, { wasi_snapshot_preview1: wasi, env: { log: () => 0n } });
if (inst.exports._initialize) inst.exports._initialize();
const e = inst.exports;
function call(fn, bytes) {
  const p = e.malloc(bytes.length);
  mem().set(bytes, p);
  const r = fn(p, bytes.length);
  const a = Number(r >> 32n);
  if (a !== 0) e.free(a);
  e.free(p);
}
// ConfigureRequest {config = "env=BENCH=1\nquiet=1\n"}
const conf = Buffer.from('env=BENCH=1\nquiet=1\n');
call(e.plugin_configure, Buffer.concat([Buffer.from([0x0a, conf.length]), conf]));
for (let i = 0; i < calls / 10; i++) call(e.plugin_create_container, req);
const t = process.hrtime.bigint();
for (let i = 0; i < calls; i++) call(e.plugin_create_container, req);
console.log(Number(process.hrtime.bigint() - t) / 1000 / calls);
)JS";
  process::Cmd cmd;
  cmd.path = node;
  cmd.args = {node, dir + "/bench.js", HB_PLEXA_WASM_PLUGIN, dir + "/req.bin", std::to_string(calls)};
  auto out = process::Run(Context(), cmd);
  if (!out) return -1;
  return std::atof(out->stdout_data.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto req = MakeRequest();
  std::printf("request: %zu bytes\n", req.ByteSizeLong());
  std::string dir = std::filesystem::temp_directory_path() / ("plexa-wasm-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Loading, as the engine does it.
  auto loader = api::NewPluginPlugin(Context(), {api::WasmRuntime(api::InterruptibleWasmRuntime)});
  auto host = std::make_shared<NoLog>();
  std::vector<double> load_ms;
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    auto w = (*loader)->Load(Context(), HB_PLEXA_WASM_PLUGIN, host);
    load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    Check(w.has_value(), "load failed");
  }
  auto wasm = (*loader)->Load(Context(), HB_PLEXA_WASM_PLUGIN, host);
  Check(wasm.has_value(), "load failed");
  v1::ConfigureRequest conf;
  conf.set_config(kConfig);
  Check((*wasm)->Configure(Context(), conf).has_value(), "configure failed");

  // The peer: the test plug-in process, launched and configured by the
  // engine's plug-in record, answering the same adjustment.
  std::filesystem::create_symlink(HB_PLEXA_TESTPLUGIN, dir + "/10-bench");
  std::ofstream(dir + "/10-bench.behave") << "reply.CreateContainer=adjust { env { key: \"BENCH\" value: \"1\" } }\n";
  auto env = std::make_shared<adaptation::PluginEnv>();
  env->plexa_version = "0.0.0-unknown";
  auto proc = adaptation::Plugin::NewLaunched(env, dir, "10", "bench", "");
  Check(proc && (*proc)->Start("bench", "1").has_value(), "plug-in process did not start");

  // The floor: the module's handler compiled natively, with our encoding
  // and decoding around it.
  std::string conf_bytes = *api::MarshalVT(&conf);
  free(configure_reply(reinterpret_cast<const uint8_t*>(conf_bytes.data()), conf_bytes.size()).p);

  auto call_wasm = [&](const Context& ctx) {
    auto r = (*wasm)->CreateContainer(ctx, req);
    Check(r && r->adjust().env_size() == 1, "wasm call failed");
  };
  auto call_proc = [&](const Context& ctx) {
    auto r = (*proc)->Impl()->CreateContainer(ctx, req);
    Check(r && r->adjust().env_size() == 1, "process call failed");
  };
  auto call_native = [&](const Context&) {
    std::string bytes(api::SizeVT(&req), '\0');
    (void)api::MarshalToVT(&req, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    kit_buf_native b = create_container_reply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    v1::CreateContainerResponse resp;
    Check(api::UnmarshalVT(&resp, std::span<const uint8_t>(b.p, b.len)).has_value() &&
              resp.adjust().env_size() == 1,
          "native call failed");
    free(b.p);
  };
  Measure(calls / 10, call_wasm);
  Measure(calls / 10, call_proc);
  Measure(calls / 10, call_native);
  std::vector<double> wasm_us, proc_us, native_us;
  for (int r = 0; r < rounds; ++r) {
    wasm_us.push_back(Measure(calls, call_wasm));
    proc_us.push_back(Measure(calls, call_proc));
    native_us.push_back(Measure(calls, call_native));
  }
  double w = Median(wasm_us), p = Median(proc_us), n = Median(native_us);
  std::printf("CreateContainer, median of %d rounds of %d calls:\n", rounds, calls);
  std::printf("  WebAssembly module (wabt interpreter): %8.2f us per call\n", w);
  std::printf("  plug-in process over its socket:       %8.2f us per call\n", p);
  std::printf("  native handler in-process (floor):     %8.2f us per call\n", n);
  double v8 = NodeMicros(dir, req.SerializeAsString(), calls);
  if (v8 > 0) std::printf("  node's V8, same module (reference):    %8.2f us per call\n", v8);
  std::printf("ratio WebAssembly / process: %.2f (goal at most 6)\n", w / p);
  std::printf("ratio WebAssembly / native:  %.1f\n", w / n);
  std::printf("load of the module (%ju bytes): %.2f ms median of 10 (goal at most 25 ms)\n",
              static_cast<uintmax_t>(std::filesystem::file_size(HB_PLEXA_WASM_PLUGIN)), Median(load_ms));

  // A Synchronize of about 4 MB, which the module walks once.
  v1::SynchronizeRequest sync;
  for (size_t size = 0; size < 4 * 1024 * 1024;) {
    auto* pod = sync.add_pods();
    hullbay::plexa::bench::FillPod(pod);
    auto* ctr = sync.add_containers();
    hullbay::plexa::bench::FillContainer(*pod, ctr);
    hullbay::plexa::bench::AddEnv(ctr);
    size += pod->ByteSizeLong() + ctr->ByteSizeLong() + 8;
  }
  double mb = static_cast<double>(sync.ByteSizeLong()) / (1024 * 1024);
  // Under the engine's request time-out (2 s), which closes the module
  // when it passes: a fresh module for each round.
  std::vector<double> sync_ms;
  int cut_off = 0;
  for (int i = 0; i < 5; ++i) {
    auto module = (*loader)->Load(Context(), HB_PLEXA_WASM_PLUGIN, host);
    Check(module.has_value(), "load failed");
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(2));
    auto start = Clock::now();
    auto r = (*module)->Synchronize(ctx, sync);
    sync_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r) ++cut_off;
  }
  double s = Median(sync_ms);
  std::printf("Synchronize of %.2f MB: %.1f ms median of 5, %.1f ms per MB (goal within 1000 ms)", mb, s, s / mb);
  std::printf(cut_off ? ", %d of 5 cut off at the 2 s time-out\n" : "\n", cut_off);

  (*proc)->Close();
  (*proc)->Stop();
  (void)(*wasm)->Close(Context());
  std::filesystem::remove_all(dir);
  return 0;
}
