// Plug-in records against real plug-in processes: launched with a socket
// pair, or dialing a socket as external plug-ins do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ferrow/conn.h"
#include "ferrow/errors.h"
#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/channel.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plexa/pkg/adaptation/plugin.h"
#include "plexa/pkg/adaptation/timeouts.h"

namespace hullbay::plexa::adaptation {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const PluginEnv> Env() {
  auto env = std::make_shared<PluginEnv>();
  env->plexa_version = "0.0.0-unknown";
  return env;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a process with this pid still exists (a zombie included).
bool Exists(int pid) { return ::kill(pid, 0) == 0; }

// A plug-in directory with the test plug-in installed under given names.
struct PluginDir {
  testutil::TempDir dir{"plexa-plugins"};
  std::string report = dir.File("report");
  // Installs the plug-in as `name` with these behaviour lines.
  void Install(const std::string& name, std::string behaviour = "") {
    std::filesystem::create_symlink(HB_PLEXA_TESTPLUGIN, dir.File(name));
    std::ofstream(dir.File(name) + ".behave") << behaviour << "report=" << report << "\n";
  }
  std::string Report() { return ReadFile(report); }
};

TEST(LaunchedPlugin, RegistersIsConfiguredAndStops) {
  PluginDir d;
  // The plug-in registers under another name: it keeps its file's.
  d.Install("10-b", "name=other\nidx=99\n");
  auto p = Plugin::NewLaunched(Env(), d.dir.path(), "10", "b", "the config");
  ASSERT_TRUE(p) << p.error().Text();
  int pid = static_cast<int>((*p)->Pid());
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());
  auto r = (*p)->Start("hullbay", "v9");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*p)->Name(), "10-b");
  EXPECT_EQ((*p)->QualifiedName(), "pre-connected:10-b[" + std::to_string(pid) + "]");
  EXPECT_EQ((*p)->Events(), 0x3fff);
  EXPECT_NE(d.Report().find("configure config=the config runtime=hullbay/v9 registration_timeout=5000 "
                            "request_timeout=2000 version=0.0.0-unknown"),
            std::string::npos)
      << d.Report();
  EXPECT_FALSE((*p)->IsClosed());
  (*p)->Close();
  (*p)->Stop();
  EXPECT_FALSE(Exists(pid));
}

TEST(LaunchedPlugin, EventMasks) {
  struct Case {
    const char* events;
    int32_t mask;
    const char* error;
  } cases[] = {
      {"0x3fff", 0x3fff, nullptr},
      {"0x1fff", 0x1fff, nullptr},
      {"0", 0x3fff, nullptr},
      {"0x4001", 0, "invalid plugin events: 0x4000"},
      {"-1", 0, "invalid plugin events: 0xffffc000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    PluginDir d;
    d.Install("10-m", std::string("events=") + c.events + "\n");
    auto p = *Plugin::NewLaunched(Env(), d.dir.path(), "10", "m", "");
    int pid = static_cast<int>(p->Pid());
    auto r = p->Start("rt", "1");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(p->IsClosed());
      EXPECT_FALSE(Exists(pid));  // killed and reaped
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(p->Events(), c.mask);
    }
    p->Stop();
  }
}

TEST(LaunchedPlugin, FailuresBeforeJoining) {
  // The registration limit leaves room for the plug-in's start-up plus a
  // whole request limit: a configure that hangs must run out the latter.
  ScopedTimeouts short_ones(testutil::Scaled(1500ms), testutil::Scaled(300ms));
  struct Case {
    const char* behaviour;
    std::string error_prefix;
  } cases[] = {
      {"silent=1\n", "plugin registration timed out"},
      {"exit_in=Configure\n", "failed to configure plugin: "},
      {"hang_in=Configure\n", "failed to configure plugin: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    PluginDir d;
    d.Install("20-x", c.behaviour);
    auto p = *Plugin::NewLaunched(Env(), d.dir.path(), "20", "x", "");
    int pid = static_cast<int>(p->Pid());
    auto r = p->Start("rt", "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().substr(0, c.error_prefix.size()), c.error_prefix) << r.error().Text();
    EXPECT_TRUE(p->IsClosed());
    EXPECT_FALSE(Exists(pid));  // no zombie either
  }
}

TEST(LaunchedPlugin, WasmModuleAndConfigFiles) {
  testutil::TempDir d;
  std::ofstream(d.File("00-w"), std::ios::binary) << std::string("\0asm\x01", 5);
  ::chmod(d.File("00-w").c_str(), 0755);
  EXPECT_TRUE(IsWasm(d.File("00-w")));
  std::ofstream(d.File("empty"));
  EXPECT_FALSE(IsWasm(d.File("empty")));
  auto p = Plugin::NewLaunched(Env(), d.path(), "00", "w", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "can't load WASM plugin " + d.File("00-w") + ": no WASM support");

  EXPECT_EQ(*GetPluginConfig(d.path(), "10", "foo"), "");
  std::ofstream(d.File("foo.conf")) << "plain";
  EXPECT_EQ(*GetPluginConfig(d.path(), "10", "foo"), "plain");
  std::ofstream(d.File("10-foo.conf")) << "indexed";
  EXPECT_EQ(*GetPluginConfig(d.path(), "10", "foo"), "indexed");
}

// An external plug-in process dialing a socket that the test listens on.
struct External {
  testutil::TempDir dir{"plexa-external"};
  std::string report = dir.File("report");
  std::unique_ptr<ferrow::Listener> l;
  std::unique_ptr<process::Process> proc;
  std::shared_ptr<Plugin> plugin;

  Result<void> Run(const std::string& behaviour) {
    l = HB_TRY(ferrow::ListenUnix(dir.File("plexa.sock")));
    std::ofstream(dir.File("behave")) << behaviour << "report=" << report << "\n";
    process::Cmd cmd;
    cmd.path = HB_PLEXA_TESTPLUGIN;
    cmd.args = {cmd.path, dir.File("plexa.sock"), dir.File("behave")};
    proc = HB_TRY(process::Process::Start(cmd));
    auto conn = HB_TRY(l->Accept());
    plugin = HB_TRY(Plugin::NewExternal(Env(), std::move(conn)));
    return plugin->Start("rt", "1");
  }
  ~External() {
    if (plugin) plugin->Stop();
    if (proc) {
      (void)proc->Signal(SIGKILL);
      (void)proc->WaitStatus(Context());
    }
  }
};

TEST(ExternalPlugin, RegistersUnderItsOwnName) {
  External e;
  auto r = e.Run("name=tuner\nidx=20\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(e.plugin->Name(), "20-tuner");
  EXPECT_EQ(e.plugin->QualifiedName(), "external:20-tuner[" + std::to_string(e.proc->Pid()) + "]");
  // Closing the plug-in ends its connection: the process sees end of stream.
  e.plugin->Close();
  e.plugin->Stop();
  auto st = e.proc->WaitStatus(Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_NE(ReadFile(e.report).find("closed"), std::string::npos);
  e.proc.reset();
}

TEST(ExternalPlugin, InvalidIndexIsRefusedAndClosed) {
  External e;
  auto r = e.Run("name=x\nidx=1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to register plugin: plugin \"x\" registered with an invalid index: ", 0),
            0u)
      << r.error().Text();
  auto st = e.proc->WaitStatus(Context());
  ASSERT_TRUE(st);
  e.proc.reset();
  std::string rep = ReadFile(e.report);
  EXPECT_NE(rep.find("desc = invalid plugin index: invalid plugin index \"1\""), std::string::npos) << rep;
  EXPECT_NE(rep.find("closed"), std::string::npos) << rep;
}

v1::PodSandbox Pod(size_t i, size_t bytes) {
  v1::PodSandbox p;
  p.set_id("pod" + std::to_string(i));
  (*p.mutable_annotations())["fill"] = std::string(bytes, 'a');
  return p;
}

TEST(LaunchedPlugin, SynchronizeSplitsOversizedMessages) {
  struct Case {
    const char* behaviour;
    size_t pods;
    size_t pod_bytes;
    size_t containers;
    const char* error;
  } cases[] = {
      {"", 40, 200'000, 3, nullptr},
      {"split_updates=1\n", 40, 200'000, 3, "plugin does not handle split sync requests"},
      // Eight objects that are still too large.
      {"", 4, 1'200'000, 4, "failed to synchronize plugin with split messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    PluginDir d;
    d.Install("30-s", c.behaviour);
    auto p = *Plugin::NewLaunched(Env(), d.dir.path(), "30", "s", "");
    ASSERT_TRUE(p->Start("rt", "1"));
    std::vector<v1::PodSandbox> pods;
    for (size_t i = 0; i < c.pods; ++i) pods.push_back(Pod(i, c.pod_bytes));
    std::vector<v1::Container> ctrs(c.containers);
    auto r = p->Synchronize(Context(), pods, ctrs);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(p->IsClosed());
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].container_id(), "updated");
      // Every chunk under the limit, more on all but the last, all pods sent.
      std::istringstream rep(d.Report());
      std::string line;
      size_t pods_seen = 0, chunks = 0, last_more = 1;
      while (std::getline(rep, line)) {
        if (line.rfind("sync ", 0) != 0) continue;
        ++chunks;
        size_t n = 0, m = 0, more = 0, bytes = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "sync pods=%zu containers=%zu more=%zu bytes=%zu", &n, &m, &more, &bytes), 4);
        EXPECT_LT(bytes, 4u * 1024 * 1024);
        EXPECT_EQ(last_more, 1u);
        last_more = more;
        pods_seen += n;
      }
      EXPECT_GT(chunks, 1u);
      EXPECT_EQ(last_more, 0u);
      EXPECT_EQ(pods_seen, c.pods);
    }
    p->Stop();
  }
}

TEST(Synchronize, RecalcObjsPerSyncMsg) {
  auto oversized = [](uint64_t n) { return ferrow::OversizedMessageErr(n); };
  struct Case {
    size_t n, m;
    Error err;
    size_t want_n, want_m;
    const char* error;
  } cases[] = {
      {100, 900, oversized(8'388'608), 50, 450, nullptr},
      {100, 900, oversized(4'194'305), 90, 810, nullptr},
      {5, 5, oversized(100'000'000), 4, 4, nullptr},
      {3, 5, oversized(8'388'608), 0, 0, "failed to synchronize plugin with split messages"},
      {100, 900, errgrpc::StatusError(errgrpc::kResourceExhausted, "no length"), 0, 0,
       "failed to synchronize plugin with split messages"},
      {100, 900, errgrpc::StatusError(errgrpc::kUnavailable, "other"), 0, 0,
       "rpc error: code = Unavailable desc = other"},
  };
  for (const Case& c : cases) {
    auto r = RecalcObjsPerSyncMsg(c.n, c.m, c.err);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->first, c.want_n);
      EXPECT_EQ(r->second, c.want_m);
    }
  }
}

}  // namespace
}  // namespace hullbay::plexa::adaptation

namespace hullbay::plexa::adaptation {
namespace {

size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
  return n;
}

TEST(Dispatch, OlderPluginsGetStateChange) {
  PluginDir d;
  d.Install("10-old", "code12=StartContainer,RunPodSandbox\n");
  auto p = *Plugin::NewLaunched(Env(), d.dir.path(), "10", "old", "");
  ASSERT_TRUE(p->Start("rt", "1"));
  v1::StartContainerRequest start;
  start.mutable_pod()->set_id("p1");
  start.mutable_container()->set_id("c1");
  std::vector<std::string> warnings;
  DeprecationRecorder rec = [&](const Context&, int kind, const std::string& name, const std::string& msg) {
    warnings.push_back(DeprecationText(kind) + "|" + name + "|" + msg);
  };
  for (int i = 0; i < 2; ++i) {
    auto r = p->Impl()->StartContainer(Context(), start);
    ASSERT_TRUE(r) << r.error().Text();
    p->Impl()->WarnDeprecatedEvent(Context(), v1::START_CONTAINER, p->Name(), rec);
  }
  EXPECT_TRUE(p->Impl()->UsesStateChange());
  v1::RunPodSandboxRequest run;
  run.mutable_pod()->set_id("p2");
  ASSERT_TRUE(p->Impl()->RunPodSandbox(Context(), run));
  // A plug-in that implements an event still gets StateChange for it.
  v1::PostStartContainerRequest post;
  post.mutable_pod()->set_id("p3");
  post.mutable_container()->set_id("c3");
  ASSERT_TRUE(p->Impl()->PostStartContainer(Context(), post));
  // Calls that have no fallback go to the plug-in as they are.
  v1::CreateContainerRequest create;
  ASSERT_TRUE(p->Impl()->CreateContainer(Context(), create));

  std::string rep = d.Report();
  EXPECT_EQ(Count(rep, "StartContainer pod"), 1u) << rep;  // tried once only
  EXPECT_EQ(Count(rep, "StateChange event=6 pod=p1 container=c1\n"), 2u) << rep;
  EXPECT_EQ(Count(rep, "RunPodSandbox pod"), 0u) << rep;  // already switched over
  EXPECT_EQ(Count(rep, "StateChange event=1 pod=p2 container=\n"), 1u) << rep;
  EXPECT_EQ(Count(rep, "StateChange event=7 pod=p3 container=c3\n"), 1u) << rep;
  EXPECT_EQ(Count(rep, "CreateContainer \n"), 1u) << rep;
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "deprecated StateChange|10-old|does not implement a dedicated StartContainer RPC call"}));
  p->Stop();
}

TEST(Dispatch, FatalErrorsAndDrops) {
  v1::FailurePolicy keep;
  keep.set_keep_connected(true);
  Error deadline = faultset::Wrap(faultset::ErrDeadlineExceeded(), "call");
  struct Case {
    const char* name;
    Error err;
    const v1::FailurePolicy* policy;
    bool fatal, drops;
  } cases[] = {
      {"closed", faultset::Wrap(ferrow::ErrClosed(), "x"), nullptr, true, true},
      {"server closed", ferrow::ErrServerClosed(), nullptr, true, true},
      {"protocol", faultset::Wrap(ferrow::ErrProtocol(), "bad frame"), &keep, true, true},
      {"deadline", deadline, nullptr, true, true},
      {"deadline, kept connected", deadline, &keep, true, false},
      {"status", errgrpc::StatusError(errgrpc::kInternal, "boom"), nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFatalError(c.err), c.fatal);
    EXPECT_EQ(DropsPlugin(c.err, c.policy), c.drops);
  }
  EXPECT_EQ(DeprecationText(1), "deprecated StateChange");
  EXPECT_EQ(DeprecationText(7), "unknown deprecation (7)");
}

}  // namespace
}  // namespace hullbay::plexa::adaptation
