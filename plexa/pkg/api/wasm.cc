/*
 * Loads a WebAssembly module into the process and carries out plug-in operations as calls into its
 * linear memory. PluginPlugin::Load defines the host's log function, instantiates the module,
 * checks its API version and looks up its exports before it hands out a LoadedPlugin. Each
 * operation then goes through LoadedPlugin::Invoke, which encodes the request into guest memory,
 * calls the export and decodes the reply. A guest that logs during a call reaches HostModule,
 * which finds the caller's context in the GuestState it shares with the plug-in. One macro list
 * yields call indexes, export names and methods, so these agree by position.
 */
#include "plexa/pkg/api/wasm.h"

#include <atomic>
#include <span>

#include "ferrow/errors.h"
#include "fmt/format.h"
#include "pkg/sys/fs.h"
#include "plexa/pkg/api/vt.h"

namespace hullbay::plexa::api {

namespace {

// Load tests for equality, so a module that reports a newer version is refused just like one that
// reports an older one.
constexpr uint64_t kHostAPIVersion = 1;

// The exports of the plug-in operations, in service order.
#define HB_PLEXA_WASM_CALLS(X)                                                                       \
  X(Configure, "plugin_configure", ConfigureRequest, ConfigureResponse)                               \
  X(Synchronize, "plugin_synchronize", SynchronizeRequest, SynchronizeResponse)                       \
  X(Shutdown, "plugin_shutdown", Empty, Empty)                                                        \
  X(RunPodSandbox, "plugin_run_pod_sandbox", RunPodSandboxRequest, RunPodSandboxResponse)             \
  X(UpdatePodSandbox, "plugin_update_pod_sandbox", UpdatePodSandboxRequest, UpdatePodSandboxResponse) \
  X(PostUpdatePodSandbox, "plugin_post_update_pod_sandbox", PostUpdatePodSandboxRequest,               \
    PostUpdatePodSandboxResponse)                                                                     \
  X(StopPodSandbox, "plugin_stop_pod_sandbox", StopPodSandboxRequest, StopPodSandboxResponse)         \
  X(RemovePodSandbox, "plugin_remove_pod_sandbox", RemovePodSandboxRequest, RemovePodSandboxResponse) \
  X(CreateContainer, "plugin_create_container", CreateContainerRequest, CreateContainerResponse)      \
  X(PostCreateContainer, "plugin_post_create_container", PostCreateContainerRequest,                   \
    PostCreateContainerResponse)                                                                      \
  X(StartContainer, "plugin_start_container", StartContainerRequest, StartContainerResponse)          \
  X(PostStartContainer, "plugin_post_start_container", PostStartContainerRequest,                      \
    PostStartContainerResponse)                                                                       \
  X(UpdateContainer, "plugin_update_container", UpdateContainerRequest, UpdateContainerResponse)      \
  X(PostUpdateContainer, "plugin_post_update_container", PostUpdateContainerRequest,                   \
    PostUpdateContainerResponse)                                                                      \
  X(StopContainer, "plugin_stop_container", StopContainerRequest, StopContainerResponse)              \
  X(RemoveContainer, "plugin_remove_container", RemoveContainerRequest, RemoveContainerResponse)      \
  X(StateChange, "plugin_state_change", StateChangeEvent, Empty)                                      \
  X(ValidateContainerAdjustment, "plugin_validate_container_adjustment",                               \
    ValidateContainerAdjustmentRequest, ValidateContainerAdjustmentResponse)

// Numbers the operations from 0 in list order, which leaves kNumCalls equal to their count. An
// operation added to the list also becomes an export that Load demands, so modules without it stop
// loading.
enum CallIndex {
#define HB_X(Method, Export, Req, Resp) k##Method,
  HB_PLEXA_WASM_CALLS(HB_X)
#undef HB_X
      kNumCalls
};
// Expanded from the same list as CallIndex: kConfigure is 0 and entry 0 is "plugin_configure".
constexpr const char* kExports[kNumCalls] = {
#define HB_X(Method, Export, Req, Resp) Export,
    HB_PLEXA_WASM_CALLS(HB_X)
#undef HB_X
};

// The control of one guest call: its context's deadline, and a flag that
// the context's end sets from whichever thread ends it.
class CallScope {
 public:
  // Keeps a reference to the context, which must outlive the scope. The control points at this
  // object's own flag, so the scope has to stay where it is until the guest call has returned.
  explicit CallScope(const Context& ctx) : ctx_(ctx) {
    control_.deadline = ctx.Deadline();
    control_.cancelled = &cancelled_;
    // May run on another thread while the guest is executing, which is why the flag is atomic.
    reg_ = ctx.OnDone([this] { cancelled_ = true; });
  }
  const wasmrt::CallControl& control() const { return control_; }

  // The status of a guest call as an error.
  Error ToError(const wasmrt::Status& s) const {
    switch (s.code) {
      case wasmrt::Status::kOk:
        return Error();
      case wasmrt::Status::kInterrupted:
        // The runtime may see the deadline pass before the context's timer.
        if (Error e = ctx_.Err()) return e;
        return faultset::ErrDeadlineExceeded();
      case wasmrt::Status::kClosed:
        return faultset::Wrap(ferrow::ErrClosed(), "WASM module closed");
      case wasmrt::Status::kExit:
        return faultset::Errorf("module exited with code {}", s.exit_code);
      case wasmrt::Status::kFailed:
        break;
    }
    // The text goes in as an argument, not as the format string, so braces in it are printed as
    // they are.
    return faultset::Errorf("{}", s.text);
  }

 private:
  const Context& ctx_;
  std::atomic<bool> cancelled_{false};
  wasmrt::CallControl control_;
  // Declared last and therefore destroyed first, while the flag that its callback writes still
  // exists.
  context::DoneRegistration reg_;
};

// One call that must give a value: its first result.
Result<uint64_t> CallForValue(wasmrt::Runtime& rt, const CallScope& scope, int fn, std::vector<uint64_t> args,
                              const char* name) {
  std::vector<uint64_t> results;
  wasmrt::Status s = rt.Call(fn, args, &results, scope.control());
  if (!s.ok()) return Fail(scope.ToError(s));
  // Results after the first are ignored, but having none is an error, since the callers need an
  // address or a packed reply.
  if (results.empty()) return Fail(faultset::Errorf("{} returned no value", name));
  return results[0];
}

// The guest's context for the host functions: the context of the guest
// call now running.
struct GuestState {
  // Borrowed and null between calls. Load and Invoke set it before guest code runs, so a log call
  // made from any guest function, malloc included, finds it.
  const Context* current = nullptr;
};

// The host module "env": "log" (offset, size) -> packed reply.
class HostModule {
 public:
  HostModule(std::shared_ptr<HostFunctions> host, std::shared_ptr<GuestState> state)
      : host_(std::move(host)), state_(std::move(state)) {}

  Result<void> Instantiate(const Context&, wasmrt::Runtime& rt) {
    // The callback captures copies of the shared pointers instead of `this`: Load uses a temporary
    // HostModule, which is gone long before the runtime calls back.
    auto host = host_;
    auto state = state_;
    wasmrt::Status s = rt.DefineLog([host, state](wasmrt::Runtime& rt, uint32_t offset, uint32_t size,
                                                  uint64_t* result) -> wasmrt::Status {
      Context bg;
      // Falls back to an empty context when no guest call is marked as running. It is a local of
      // the callback, so the reference lasts for the whole of Log.
      const Context& ctx = state->current != nullptr ? *state->current : bg;
      auto r = Log(ctx, *host, rt, offset, size);
      if (!r) return wasmrt::Status::Failed(r.error().Text());
      *result = *r;
      return wasmrt::Status{};
    });
    if (!s.ok()) return Fail(faultset::Errorf("{}", s.text));
    return Ok();
  }

 private:
  static Result<uint64_t> Log(const Context& ctx, HostFunctions& host, wasmrt::Runtime& rt, uint32_t offset,
                              uint32_t size) {
    uint64_t mem_size = rt.MemorySize();
    // The sum is made in 64 bits. In 32 bits an offset of 0xfffffff0 with size 0x20 would wrap to
    // 0x10 and pass the test.
    if (uint64_t{offset} + size > mem_size) {
      return Fail(faultset::Errorf("Memory.Read({}, {}) out of range", offset, size));
    }
    v1alpha1::LogRequest req;
    HB_CHECK(UnmarshalVT(&req, std::span<const uint8_t>(rt.MemoryData() + offset, size)));
    v1alpha1::Empty reply = HB_TRY(host.Log(ctx, req));
    int malloc_fn = rt.Lookup("malloc");
    if (malloc_fn < 0) return Fail(faultset::Errorf("malloc is not exported"));
    size_t len = SizeVT(&reply);
    // A reply that encodes to no bytes is reported as 0, with no guest memory allocated for it.
    if (len == 0) return uint64_t{0};
    // The nested malloc gets a scope of its own from the same context, so it is bound by the same
    // deadline as the outer call.
    CallScope scope(ctx);
    uint64_t addr = HB_TRY(CallForValue(rt, scope, malloc_fn, {len}, "malloc")) & 0xffffffffu;
    // Asks for the memory size again, because malloc may have grown the memory since the first
    // check.
    if (addr + len > rt.MemorySize()) {
      return Fail(faultset::Errorf("Memory.Write({}, {}) out of range of memory size {}", addr, len,
                                   rt.MemorySize()));
    }
    HB_CHECK(MarshalToVT(&reply, std::span<uint8_t>(rt.MemoryData() + addr, len)));
    // Puts the address above the length: address 0x10000 with length 5 gives 0x0001000000000005.
    // The buffer is left to the guest; the host does not free it.
    return (addr << 32) | len;
  }

  std::shared_ptr<HostFunctions> host_;
  std::shared_ptr<GuestState> state_;
};

// Owns the runtime and keeps the function indexes that Load looked up in it; they mean nothing in
// another runtime.
class LoadedPlugin : public WasmPlugin {
 public:
  LoadedPlugin(std::unique_ptr<wasmrt::Runtime> rt, std::shared_ptr<GuestState> state, int malloc_fn, int free_fn,
               std::array<int, kNumCalls> calls)
      : rt_(std::move(rt)), state_(std::move(state)), malloc_(malloc_fn), free_(free_fn), calls_(calls) {}

// Each operation only picks its index and reply type; everything else is shared in Invoke.
#define HB_X(Method, Export, Req, Resp)                                                     \
  Result<v1alpha1::Resp> Method(const Context& ctx, const v1alpha1::Req& req) override { \
    return Invoke<v1alpha1::Resp>(ctx, k##Method, req);                                   \
  }
  HB_PLEXA_WASM_CALLS(HB_X)
#undef HB_X

  Result<void> Close(const Context&) override {
    rt_->Close();
    return Ok();
  }

 private:
  // Request into the guest's memory, the call, the reply decoded where it
  // lies; the reply buffer, then the request buffer, freed on every path.
  template <typename Resp, typename Req>
  Result<Resp> Invoke(const Context& ctx, CallIndex call, const Req& req) {
    // Declared before `frees` and so destroyed after it, because the destructor below still makes
    // guest calls under this control.
    CallScope scope(ctx);
    state_->current = &ctx;
    uint64_t req_addr = 0, reply_addr = 0;
    bool free_req = false;
    // Holds references, so it sees the addresses assigned later and releases whatever exists at
    // the moment of return, including the early returns inside HB_TRY and HB_CHECK.
    struct Frees {
      LoadedPlugin* p;
      const CallScope& scope;
      uint64_t& reply;
      uint64_t& request;
      bool& free_request;
      ~Frees() {
        std::vector<uint64_t> ignored;
        // Failures of free are ignored, as the result of the operation is already settled by then.
        if (reply != 0) (void)p->rt_->Call(p->free_, {reply}, &ignored, scope.control());
        if (free_request) (void)p->rt_->Call(p->free_, {request}, &ignored, scope.control());
        // Cleared only after both frees, so that a log call made by free still has the context. It
        // goes back to null and not to an earlier value, so calls on one plug-in must not overlap
        // or nest.
        p->state_->current = nullptr;
      }
    } frees{this, scope, reply_addr, req_addr, free_req};

    size_t len = SizeVT(&req);
    // An empty request needs no buffer; the export is then called with (0, 0).
    if (len > 0) {
      req_addr = HB_TRY(CallForValue(*rt_, scope, malloc_, {len}, "malloc")) & 0xffffffffu;
      if (req_addr == 0) return Fail(faultset::Errorf("malloc returned 0 for {} bytes", len));
      // Set after the test for 0 but before the range check: a null address is never freed, while
      // a buffer that fails the range check still is.
      free_req = true;
      if (req_addr + len > rt_->MemorySize()) {
        return Fail(faultset::Errorf("Memory.Write({}, {}) out of range of memory size {}", req_addr, len,
                                     rt_->MemorySize()));
      }
      // The data pointer is fetched only now, since malloc may have moved the memory.
      HB_CHECK(MarshalToVT(&req, std::span<uint8_t>(rt_->MemoryData() + req_addr, len)));
    }
    uint64_t packed = HB_TRY(CallForValue(*rt_, scope, calls_[call], {req_addr, len}, kExports[call]));
    // For example 0x0002000080000005 is address 0x20000, the error flag and length 5. The address
    // is stored before any check, so the buffer is freed even when the reply is rejected.
    reply_addr = packed >> 32;
    bool is_error = (packed & 0x80000000u) != 0;
    uint64_t n = packed & 0x7fffffffu;
    // The memory may have grown (and moved) during the call.
    uint64_t mem_size = rt_->MemorySize();
    if (reply_addr + n > mem_size) {
      return Fail(faultset::Errorf("Memory.Read({}, {}) out of range of memory size {}", reply_addr, n, mem_size));
    }
    // With length 0 the pointer stays null and the span is empty, so a packed reply of 0 decodes
    // as a message with no fields set.
    const uint8_t* bytes = n == 0 ? nullptr : rt_->MemoryData() + reply_addr;
    // The text is formatted into the error before the destructor of `frees` gives the buffer back
    // to the guest.
    if (is_error) return Fail(faultset::Errorf("{}", std::string_view(reinterpret_cast<const char*>(bytes), n)));
    Resp resp;
    HB_CHECK(UnmarshalVT(&resp, std::span<const uint8_t>(bytes, n)));
    return resp;
  }

  std::unique_ptr<wasmrt::Runtime> rt_;
  std::shared_ptr<GuestState> state_;
  const int malloc_;
  const int free_;
  const std::array<int, kNumCalls> calls_;
};

Result<std::unique_ptr<wasmrt::Runtime>> NewRuntime(bool interruptible) {
  auto rt = wasmrt::Runtime::New({.interruptible = interruptible});
  if (!rt) return Fail(faultset::Errorf("failed to create WASM runtime"));
  return rt;
}

}  // namespace

Result<std::unique_ptr<wasmrt::Runtime>> DefaultWasmRuntime(const Context&) { return NewRuntime(false); }

Result<std::unique_ptr<wasmrt::Runtime>> InterruptibleWasmRuntime(const Context&) { return NewRuntime(true); }

WasmOption WasmRuntime(WasmRuntimeFactory factory) {
  // Copies the factory on each use, so one option can be applied to several configurations.
  return [factory = std::move(factory)](WasmConfig& c) { c.new_runtime = factory; };
}

Result<std::shared_ptr<PluginPlugin>> NewPluginPlugin(const Context&, std::vector<WasmOption> opts) {
  WasmConfig cfg;
  // Applied in order, so the later of two options that set the same member wins; without options
  // the defaults of WasmConfig remain.
  for (auto& o : opts) o(cfg);
  return std::make_shared<PluginPlugin>(std::move(cfg));
}

Result<std::unique_ptr<WasmPlugin>> PluginPlugin::Load(const Context& ctx, const std::string& path,
                                                       std::shared_ptr<HostFunctions> host) const {
  std::string bytes = HB_TRY(sys::ReadFile(path));
  std::unique_ptr<wasmrt::Runtime> rt = HB_TRY(cfg_.new_runtime(ctx));
  auto state = std::make_shared<GuestState>();
  // Start functions and plugin_api_version may already log, so the context is set before the
  // module runs.
  state->current = &ctx;
  // Must come before instantiation, which fails for a module whose imports are not defined.
  HB_CHECK(HostModule(std::move(host), state).Instantiate(ctx, *rt));
  {
    CallScope scope(ctx);
    wasmrt::Status s = rt->Instantiate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       cfg_.start_functions, scope.control());
    // An exit at this stage is refused whatever its code, 0 included.
    if (s.code == wasmrt::Status::kExit) return Fail(faultset::Errorf("unexpected exit_code: {}", s.exit_code));
    if (!s.ok()) return Fail(scope.ToError(s));

    int version_fn = rt->Lookup("plugin_api_version");
    if (version_fn < 0) return Fail(faultset::Errorf("plugin_api_version is not exported"));
    std::vector<uint64_t> results;
    s = rt->Call(version_fn, {}, &results, scope.control());
    if (!s.ok()) return Fail(scope.ToError(s));
    // Exactly one result is required, and reading results[0] below relies on it.
    if (results.size() != 1) return Fail(faultset::Errorf("invalid plugin_api_version signature"));
    if (results[0] != kHostAPIVersion) {
      return Fail(faultset::Errorf("API version mismatch, host: {}, plugin: {}", kHostAPIVersion, results[0]));
    }
  }
  // The context belongs to the caller of Load and may be gone by the next call, so the pointer
  // must not be kept.
  state->current = nullptr;
  std::array<int, kNumCalls> calls;
  for (int i = 0; i < kNumCalls; ++i) {
    calls[i] = rt->Lookup(kExports[i]);
    // A missing export fails the load, even for an operation the plug-in has no use for. Invoke
    // can therefore use the indexes without checking them.
    if (calls[i] < 0) return Fail(faultset::Errorf("{} is not exported", kExports[i]));
  }
  int malloc_fn = rt->Lookup("malloc");
  if (malloc_fn < 0) return Fail(faultset::Errorf("malloc is not exported"));
  int free_fn = rt->Lookup("free");
  if (free_fn < 0) return Fail(faultset::Errorf("free is not exported"));
  return std::unique_ptr<WasmPlugin>(
      std::make_unique<LoadedPlugin>(std::move(rt), std::move(state), malloc_fn, free_fn, calls));
}

}  // namespace hullbay::plexa::api
