// The WebAssembly loader and the per-call memory interface against small
// modules written as text and assembled by wat2wasm.
#include "plexa/pkg/api/wasm.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>
#include <mutex>

#include "pkg/process/process.h"
#include "ferrow/errors.h"
#include "plexa/pkg/api/vt.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::plexa::api {
namespace {

namespace v1 = ::plexa::pkg::api::v1alpha1;

const char* const kCallExports[] = {
    "plugin_configure",           "plugin_synchronize",          "plugin_shutdown",
    "plugin_run_pod_sandbox",     "plugin_update_pod_sandbox",   "plugin_post_update_pod_sandbox",
    "plugin_stop_pod_sandbox",    "plugin_remove_pod_sandbox",   "plugin_create_container",
    "plugin_post_create_container", "plugin_start_container",    "plugin_post_start_container",
    "plugin_update_container",    "plugin_post_update_container", "plugin_stop_container",
    "plugin_remove_container",    "plugin_state_change",         "plugin_validate_container_adjustment",
};

// A module whose malloc is a bump allocator from 0x1000 and whose malloc
// and free calls are counted. "plugin_shutdown" reports the counts at
// address 0, as fixed32 fields 1 (mallocs), 2 (frees) and 3 (the last
// address freed) that decode as unknown fields of Empty. Every other call
// export answers 0 unless `overrides` gives it a body (text after the
// signature), and `drop` leaves exports out; `extra` adds fields.
struct Fixture {
  std::map<std::string, std::string> overrides;
  std::vector<std::string> drop;
  std::string version = "(result i32) (i32.const 1)";
  std::string extra;

  std::string Wat() const {
    auto dropped = [&](const std::string& n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); };
    std::string w = "(module\n" + extra + R"(
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 0x1000))
  (global $mallocs (mut i32) (i32.const 0))
  (global $frees (mut i32) (i32.const 0))
  (global $last (mut i32) (i32.const 0))
  (func $malloc (param $n i32) (result i32) (local $p i32)
    (global.set $mallocs (i32.add (global.get $mallocs) (i32.const 1)))
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next)
      (i32.and (i32.add (local.get $n) (i32.const 15)) (i32.const -16))))
    (local.get $p))
  (func $free (param $p i32)
    (global.set $frees (i32.add (global.get $frees) (i32.const 1)))
    (global.set $last (local.get $p)))
  (func $counts (param i32 i32) (result i64)
    (i32.store8 (i32.const 0) (i32.const 0x0d)) (i32.store (i32.const 1) (global.get $mallocs))
    (i32.store8 (i32.const 5) (i32.const 0x15)) (i32.store (i32.const 6) (global.get $frees))
    (i32.store8 (i32.const 10) (i32.const 0x1d)) (i32.store (i32.const 11) (global.get $last))
    (i64.const 15))
)";
    if (!dropped("malloc")) w += "  (export \"malloc\" (func $malloc))\n";
    if (!dropped("free")) w += "  (export \"free\" (func $free))\n";
    if (!dropped("plugin_api_version")) w += "  (func (export \"plugin_api_version\") " + version + ")\n";
    for (const char* e : kCallExports) {
      std::string name = e;
      if (dropped(name)) continue;
      if (auto it = overrides.find(name); it != overrides.end()) {
        w += "  (func (export \"" + name + "\") (param i32 i32) (result i64) " + it->second + ")\n";
      } else if (name == "plugin_shutdown") {
        w += "  (export \"plugin_shutdown\" (func $counts))\n";
      } else {
        w += "  (func (export \"" + name + "\") (param i32 i32) (result i64) (i64.const 0))\n";
      }
    }
    return w + ")\n";
  }
};

class Logs : public HostFunctions {
 public:
  Result<v1::Empty> Log(const Context&, const v1::LogRequest& req) override {
    std::lock_guard l(mu_);
    entries_.emplace_back(req.level(), req.msg());
    return v1::Empty();
  }
  std::vector<std::pair<int, std::string>> Entries() {
    std::lock_guard l(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> entries_;
};

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

class WasmTest : public ::testing::Test {
 protected:
  // Assembles the text into a module file.
  std::string Module(const std::string& wat, const std::string& name = "m") {
    std::string src = dir_.File(name + ".wat"), out = dir_.File(name + ".wasm");
    WriteFile(src, wat);
    process::Cmd cmd;
    cmd.path = HB_WAT2WASM;
    cmd.args = {HB_WAT2WASM, src, "-o", out};
    auto r = process::Run(Context(), cmd);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << "\n" << wat;
    return out;
  }
  Result<std::unique_ptr<WasmPlugin>> Load(const std::string& wat, bool interruptible = false,
                                           const Context& ctx = Context()) {
    auto loader = NewPluginPlugin(Context(), interruptible ? std::vector<WasmOption>{WasmRuntime(InterruptibleWasmRuntime)}
                                                          : std::vector<WasmOption>{});
    EXPECT_TRUE(loader.has_value());
    return (*loader)->Load(ctx, Module(wat), logs_);
  }
  struct Counts {
    uint32_t mallocs = 0, frees = 0, last = 0;
  };
  // The fixture's malloc and free counts, through plugin_shutdown.
  static Counts CountsOf(WasmPlugin& p) {
    auto r = p.Shutdown(Context(), v1::Empty());
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    std::string b = r->SerializeAsString();
    EXPECT_EQ(b.size(), 15u);
    Counts c;
    if (b.size() == 15) {
      std::memcpy(&c.mallocs, b.data() + 1, 4);
      std::memcpy(&c.frees, b.data() + 6, 4);
      std::memcpy(&c.last, b.data() + 11, 4);
    }
    return c;
  }

  testutil::TempDir dir_{"hullbay-wasm"};
  std::shared_ptr<Logs> logs_ = std::make_shared<Logs>();
};

TEST_F(WasmTest, LoadFailures) {
  const std::string exit_import = R"(  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
)";
  struct Case {
    const char* name;
    Fixture f;
    std::string want;  // empty: loads
  } cases[] = {
      {"no version", {.drop = {"plugin_api_version"}}, "plugin_api_version is not exported"},
      {"version 2", {.version = "(result i32) (i32.const 2)"}, "API version mismatch, host: 1, plugin: 2"},
      {"version 64-bit", {.version = "(result i64) (i64.const -1)"},
       "API version mismatch, host: 1, plugin: 18446744073709551615"},
      {"version without result", {.version = ""}, "invalid plugin_api_version signature"},
      {"first missing export", {.drop = {"free", "plugin_stop_container"}}, "plugin_stop_container is not exported"},
      {"state change missing", {.drop = {"plugin_state_change"}}, "plugin_state_change is not exported"},
      {"malloc missing", {.drop = {"malloc"}}, "malloc is not exported"},
      {"free missing", {.drop = {"free"}}, "free is not exported"},
      {"initialize exits 3",
       {.extra = exit_import + "  (func (export \"_initialize\") (call $exit (i32.const 3)))\n"},
       "unexpected exit_code: 3"},
      {"initialize exits 0", {.extra = exit_import + "  (func (export \"_initialize\") (call $exit (i32.const 0)))\n"},
       ""},
      {"initialize returns", {.extra = "  (func (export \"_initialize\"))\n"}, ""},
      {"other import", {.extra = "  (import \"env\" \"other\" (func (param i32)))\n"}, "unknown import \"env\".\"other\""},
      {"unknown WASI function",
       {.extra = "  (import \"wasi_snapshot_preview1\" \"no_such_call\" (func (param i32)))\n"},
       "unknown import \"wasi_snapshot_preview1\".\"no_such_call\""},
      {"runtime's own import", {.extra = "  (import \"hullbay\" \"check\" (func (result i32)))\n"},
       "unknown import \"hullbay\".\"check\""},
      {"WASI import with the wrong type",
       {.extra = "  (import \"wasi_snapshot_preview1\" \"fd_write\" (func (param i32)))\n"}, "instantiate: "},
  };
  for (auto& c : cases) {
    for (bool interruptible : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interruptible ? " (interruptible)" : ""));
      auto p = Load(c.f.Wat(), interruptible);
      if (c.want.empty()) {
        EXPECT_TRUE(p.has_value()) << p.error().Text();
      } else {
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().Text().substr(0, c.want.size()), c.want) << p.error().Text();
      }
    }
  }
}

TEST_F(WasmTest, NotAModule) {
  std::string path = dir_.File("junk");
  WriteFile(path, std::string("\0asm\1\0\0\0junk", 12));
  auto loader = NewPluginPlugin(Context());
  auto p = (*loader)->Load(Context(), path, logs_);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Text().find("invalid module"), std::string::npos) << p.error().Text();
  auto missing = (*loader)->Load(Context(), dir_.File("missing"), logs_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos) << missing.error().Text();
}

TEST_F(WasmTest, CallBuffers) {
  Fixture f;
  // "boom!" at 0x1000, answered with the error flag.
  f.extra = "  (data (i32.const 0x1000) \"boom!\")\n";
  f.overrides["plugin_configure"] = "(i64.const 0x0000100080000005)";
  f.overrides["plugin_create_container"] = "(i64.const 0x0002000000000004)";  // 4 bytes at 0x20000: outside
  f.overrides["plugin_update_container"] = "(i64.const 0)";
  f.overrides["plugin_stop_container"] = "(i64.const 0x80000000)";  // error flag, nothing
  auto p = Load(f.Wat());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  WasmPlugin& w = **p;

  // An empty request allocates nothing, and a reply of 0 frees nothing.
  v1::StateChangeEvent empty_event;
  HB_EXPECT_OK(w.StateChange(Context(), empty_event));
  Counts c = CountsOf(w);
  EXPECT_EQ(c.mallocs, 0u);
  EXPECT_EQ(c.frees, 0u);

  // The error flag: the reply's bytes are the text; 0x1000 is freed.
  auto configured = w.Configure(Context(), v1::ConfigureRequest());
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().Text(), "boom!");
  c = CountsOf(w);
  EXPECT_EQ(c.mallocs, 0u);
  EXPECT_EQ(c.frees, 1u);
  EXPECT_EQ(c.last, 0x1000u);

  auto stopped = w.StopContainer(Context(), v1::StopContainerRequest());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "");

  // A reply out of range: both buffers freed, the reply's first.
  v1::CreateContainerRequest create;
  create.mutable_container()->set_id("c1");
  auto created = w.CreateContainer(Context(), create);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), "Memory.Read(131072, 4) out of range of memory size 65536");
  c = CountsOf(w);
  EXPECT_EQ(c.mallocs, 1u);
  EXPECT_EQ(c.frees, 3u);
  EXPECT_EQ(c.last, 0x1000u);  // the request buffer, freed last

  // A packed reply of 0 is an empty reply; only the request is freed.
  v1::UpdateContainerRequest update;
  update.mutable_container()->set_id("c1");
  auto updated = w.UpdateContainer(Context(), update);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->ByteSizeLong(), 0u);
  c = CountsOf(w);
  EXPECT_EQ(c.mallocs, 2u);
  EXPECT_EQ(c.frees, 4u);
  HB_EXPECT_OK(w.Close(Context()));
}

TEST_F(WasmTest, RequestAndReplyThroughMemory) {
  // Echoes the request's bytes back as the reply: a ConfigureRequest
  // whose fields 2 and 3 are strings reads as a ConfigureResponse with
  // those as unknown fields, and the call frees both buffers.
  Fixture f;
  f.overrides["plugin_synchronize"] =
      "(local $copy i32) (local.set $copy (call $malloc (local.get 1)))"
      " (memory.copy (local.get $copy) (local.get 0) (local.get 1))"
      " (i64.or (i64.shl (i64.extend_i32_u (local.get $copy)) (i64.const 32)) (i64.extend_i32_u (local.get 1)))";
  auto p = Load(f.Wat(), true);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  v1::SynchronizeRequest req;
  req.set_more(true);
  req.add_pods()->set_id("pod-1");
  auto resp = (*p)->Synchronize(Context(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  // The pod's ID reads as the update's container ID, and the request's
  // field 3 (more) is kept as an unknown field of the response.
  ASSERT_EQ(resp->update_size(), 1);
  EXPECT_EQ(resp->update(0).container_id(), "pod-1");
  EXPECT_FALSE(resp->more());
  EXPECT_EQ(resp->SerializeAsString(), req.SerializeAsString());
  Counts c = CountsOf(**p);
  EXPECT_EQ(c.mallocs, 2u);
  EXPECT_EQ(c.frees, 2u);
}

TEST_F(WasmTest, LogReachesHostFunctions) {
  // A LogRequest {msg: "100% %s done", level: 7} at 0x800.
  Fixture f;
  f.extra = R"(  (import "env" "log" (func $log (param i32 i32) (result i64)))
  (data (i32.const 0x800) "\0a\0c100% %s done\10\07")
  (func (export "_initialize") (drop (call $log (i32.const 0x800) (i32.const 16))))
)";
  f.overrides["plugin_remove_container"] = "(drop (call $log (i32.const 0xfff0) (i32.const 0x100))) (i64.const 0)";
  auto p = Load(f.Wat(), true);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto entries = logs_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 7);
  EXPECT_EQ(entries[0].second, "100% %s done");
  // A log range outside memory fails the running export.
  auto r = (*p)->RemoveContainer(Context(), v1::RemoveContainerRequest());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("Memory.Read(65520, 256) out of range"), std::string::npos) << r.error().Text();
}

TEST_F(WasmTest, SpinningCallIsCutOffAndCloses) {
  Fixture f;
  f.overrides["plugin_start_container"] = "(loop $spin (br $spin)) (i64.const 0)";
  f.overrides["plugin_post_start_container"] = "(call $spin) (i64.const 0)";
  f.extra = "  (func $spin (loop $l (br $l)))\n";
  // A loop in the export past its deadline; a loop in a function it
  // calls, cancelled from another thread.
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancelled");
    auto p = Load(f.Wat(), true);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    Error err;
    if (deadline) {
      auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(200));
      err = (*p)->StartContainer(ctx, v1::StartContainerRequest()).error();
      EXPECT_TRUE(faultset::Is(err, faultset::ErrDeadlineExceeded())) << err.Text();
    } else {
      auto [ctx, cancel] = Context().WithCancel();
      std::jthread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      });
      err = (*p)->PostStartContainer(ctx, v1::PostStartContainerRequest()).error();
      EXPECT_TRUE(faultset::Is(err, faultset::ErrCanceled())) << err.Text();
    }
    // The module is closed: the next call fails as closed.
    auto next = (*p)->Shutdown(Context(), v1::Empty());
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(faultset::Is(next.error(), ferrow::ErrClosed())) << next.error().Text();
  }
  // Recursion without end traps on its own.
  f.overrides["plugin_start_container"] = "(call $deep) (i64.const 0)";
  f.overrides.erase("plugin_post_start_container");
  f.extra = "  (func $deep (call $deep))\n";
  auto p = Load(f.Wat(), true);
  ASSERT_TRUE(p.has_value());
  auto deep = (*p)->StartContainer(Context(), v1::StartContainerRequest());
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Text().find("call stack exhausted"), std::string::npos) << deep.error().Text();
}

// Host functions whose reply is not empty: the host calls the module's
// malloc from inside "log".
class BusyLogs : public HostFunctions {
 public:
  Result<v1::Empty> Log(const Context&, const v1::LogRequest&) override {
    v1::Empty reply;
    const uint8_t unknown[] = {0x28, 0x01};  // field 5 = 1
    HB_CHECK(UnmarshalVT(&reply, std::span<const uint8_t>(unknown, sizeof unknown)));
    return reply;
  }
};

TEST_F(WasmTest, CallBackIntoAModuleThatHangs) {
  // The module's malloc spins once "plugin_remove_container" has set the
  // flag and logged: the host's malloc inside "log" runs past the deadline.
  Fixture f;
  f.extra = R"(  (import "env" "log" (func $log (param i32 i32) (result i64)))
  (global $hang (mut i32) (i32.const 0))
  (data (i32.const 0x800) "\0a\02hi")
)";
  f.overrides["plugin_remove_container"] =
      "(global.set $hang (i32.const 1)) (drop (call $log (i32.const 0x800) (i32.const 4))) (i64.const 0)";
  f.overrides["plugin_stop_pod_sandbox"] = "(drop (call $log (i32.const 0x800) (i32.const 4))) (i64.const 0)";
  std::string wat = f.Wat();
  std::string malloc_start = "(local $p i32)\n";
  wat.replace(wat.find(malloc_start), malloc_start.size(),
              malloc_start + "    (if (global.get $hang) (then (loop $l (br $l))))\n");
  auto loader = NewPluginPlugin(Context(), {WasmRuntime(InterruptibleWasmRuntime)});
  auto p = (*loader)->Load(Context(), Module(wat), std::make_shared<BusyLogs>());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // A log with a reply: the host's malloc and its write into the module.
  HB_EXPECT_OK((*p)->StopPodSandbox(Context(), v1::StopPodSandboxRequest()));
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(200));
  auto r = (*p)->RemoveContainer(ctx, v1::RemoveContainerRequest());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::Is(r.error(), faultset::ErrDeadlineExceeded())) << r.error().Text();
  auto next = (*p)->Shutdown(Context(), v1::Empty());
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(faultset::Is(next.error(), ferrow::ErrClosed())) << next.error().Text();
}

TEST_F(WasmTest, InitializeThatSpinsIsCutOff) {
  Fixture f;
  f.extra = "  (func (export \"_initialize\") (loop $l (br $l)))\n";
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(100));
  auto p = Load(f.Wat(), true, ctx);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(faultset::Is(p.error(), faultset::ErrDeadlineExceeded())) << p.error().Text();
}

TEST_F(WasmTest, MemoryIsCappedAt128MiB) {
  // Grows by 16 pages until memory.grow answers -1 (at 2033 pages), then
  // by 15 to the cap, then once more; reports the pages it ended with and
  // the last answer as fixed32 fields 8 and 9 (unknown to the reply).
  Fixture f;
  f.overrides["plugin_configure"] = R"((local $r i32)
    (block $done (loop $grow
      (local.set $r (memory.grow (i32.const 16)))
      (br_if $done (i32.eq (local.get $r) (i32.const -1)))
      (br $grow)))
    (drop (memory.grow (i32.const 15)))
    (local.set $r (memory.grow (i32.const 1)))
    (i32.store8 (i32.const 0) (i32.const 0x45)) (i32.store (i32.const 1) (memory.size))
    (i32.store8 (i32.const 5) (i32.const 0x4d)) (i32.store (i32.const 6) (local.get $r))
    (i64.const 10))";
  auto p = Load(f.Wat(), true);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto r = (*p)->Configure(Context(), v1::ConfigureRequest());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string b = r->SerializeAsString();
  ASSERT_EQ(b.size(), 10u);
  uint32_t pages, last;
  std::memcpy(&pages, b.data() + 1, 4);
  std::memcpy(&last, b.data() + 6, 4);
  EXPECT_EQ(pages, 2048u);
  EXPECT_EQ(last, 0xffffffffu);
  HB_EXPECT_OK((*p)->Close(Context()));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own memory counts too
  rusage ru{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &ru), 0);
  EXPECT_LT(ru.ru_maxrss, 300 * 1024) << "peak RSS in KiB";
#endif

  // A module asking for more than the cap to begin with is refused.
  Fixture big;
  std::string wat = big.Wat();
  wat.replace(wat.find("(memory (export \"memory\") 1)"), 28, "(memory (export \"memory\") 4096)");
  auto refused = Load(wat, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "memory of 4096 pages exceeds the limit of 2048");
}

TEST_F(WasmTest, WasiAnswers) {
  // Each answer goes to address 5*i as fixed32 field 8+i (unknown to the
  // reply): descriptors 0 to 2 only, writes accepted and dropped, reads at
  // end of file, no preopened directories, ENOSYS for the rest.
  Fixture f;
  f.extra = R"(  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "random_get" (func $random_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_get" (func $prestat (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args (param i32 i32) (result i32)))
  (data (i32.const 0x100) "\00\02\00\00\05\00\00\00\00\02\00\00\03\00\00\00\00\02\00\00\04\00\00\00")
  (data (i32.const 0x308) "\ff\ff\ff\ff\ff\ff\ff\ff")
  (func $put (param $i i32) (param $v i32)
    (i32.store8 (i32.mul (local.get $i) (i32.const 5)) (i32.add (i32.const 0x45) (i32.shl (local.get $i) (i32.const 3))))
    (i32.store (i32.add (i32.mul (local.get $i) (i32.const 5)) (i32.const 1)) (local.get $v)))
)";
  f.overrides["plugin_configure"] = R"(
    (call $put (i32.const 0) (call $fd_write (i32.const 1) (i32.const 0x100) (i32.const 2) (i32.const 0x300)))
    (call $put (i32.const 1) (call $fd_write (i32.const 7) (i32.const 0x100) (i32.const 2) (i32.const 0x300)))
    (call $put (i32.const 2) (call $fd_read (i32.const 0) (i32.const 0x110) (i32.const 1) (i32.const 0x304)))
    (call $put (i32.const 3) (call $random_get (i32.const 0x400) (i32.const 16)))
    (call $put (i32.const 4) (call $clock (i32.const 0) (i64.const 0) (i32.const 0x500)))
    (call $put (i32.const 5) (call $prestat (i32.const 3) (i32.const 0x600)))
    (call $put (i32.const 6) (call $poll (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0x700)))
    (call $put (i32.const 7) (call $args (i32.const 0x308) (i32.const 0x30c)))
    (i64.const 40))";
  f.overrides["plugin_update_container"] = R"(
    (call $put (i32.const 0) (i32.load (i32.const 0x300)))
    (call $put (i32.const 1) (i32.load (i32.const 0x304)))
    (call $put (i32.const 2) (i32.wrap_i64 (i64.div_u (i64.load (i32.const 0x500)) (i64.const 1000000000))))
    (call $put (i32.const 3) (i32.or (i32.load (i32.const 0x308)) (i32.load (i32.const 0x30c))))
    (i64.const 20))";
  auto p = Load(f.Wat());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto fields = [](const std::string& b) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 5 <= b.size(); i += 5) {
      uint32_t v;
      std::memcpy(&v, b.data() + i + 1, 4);
      out.push_back(v);
    }
    return out;
  };
  auto errnos = (*p)->Configure(Context(), v1::ConfigureRequest());
  ASSERT_TRUE(errnos.has_value()) << errnos.error().Text();
  //                                  write  EBADF  read  random  clock  EBADF  ENOSYS  args
  EXPECT_EQ(fields(errnos->SerializeAsString()), (std::vector<uint32_t>{0, 8, 0, 0, 0, 8, 52, 0}));
  auto values = (*p)->UpdateContainer(Context(), v1::UpdateContainerRequest());
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  auto v = fields(values->SerializeAsString());
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 8u);  // bytes written
  EXPECT_EQ(v[1], 0u);  // bytes read
  EXPECT_NEAR(v[2], static_cast<double>(::time(nullptr)), 5.0);  // the real clock, in seconds
  EXPECT_EQ(v[3], 0u);  // no arguments
}

TEST_F(WasmTest, TwoModulesDoNotShareARuntime) {
  // Both modules keep their counts in globals of the same names.
  auto loader = NewPluginPlugin(Context(), {WasmRuntime(InterruptibleWasmRuntime)});
  ASSERT_TRUE(loader.has_value());
  Fixture f;
  auto a = (*loader)->Load(Context(), Module(f.Wat(), "a"), logs_);
  auto b = (*loader)->Load(Context(), Module(f.Wat(), "b"), logs_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  v1::UpdateContainerRequest req;
  req.mutable_container()->set_id("x");
  ASSERT_TRUE((*a)->UpdateContainer(Context(), req).has_value());
  EXPECT_EQ(CountsOf(**a).mallocs, 1u);
  EXPECT_EQ(CountsOf(**b).mallocs, 0u);
}

}  // namespace
}  // namespace hullbay::plexa::api
