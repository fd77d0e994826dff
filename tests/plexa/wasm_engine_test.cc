// WebAssembly plug-ins in the engine: a module built from C for wasm32-wasi
// in the plug-in directory, loaded, configured, called for events, cut off
// when it hangs, and refused without WebAssembly support.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "plexa/pkg/adaptation/adaptation.h"
#include "plexa/pkg/adaptation/timeouts.h"
#include "plexa/pkg/adaptation/wasm.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::plexa::adaptation {
namespace {

using namespace std::chrono_literals;

// The lines of the process's logger, at debug level, while alive.
class EngineLog {
 public:
  // Redirects the process-wide logger, so an instance has to exist before the engine whose lines
  // it should catch, and two should not overlap: the first one destroyed would silence the other.
  EngineLog() {
    log::StandardLogger().SetOutput(sink_);
    log::StandardLogger().SetLevel(log::Level::kDebug);
  }
  // Goes back to fixed settings, no output and info level, not to whatever was set before.
  ~EngineLog() {
    log::StandardLogger().SetOutput(nullptr);
    log::StandardLogger().SetLevel(log::Level::kInfo);
  }
  std::string Text() const { return sink_->Contents(); }
  // The line that holds `text`, or "".
  std::string Line(const std::string& text) const {
    // Scans from the oldest line and gives the first match. Searching the "" of a missing line for
    // a level finds nothing, so the callers' expectations fail then too.
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

 private:
  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();
};

// A temporary plug-in directory with its configuration directory. `dir` has to stay the first
// member, as the two paths are built from it. Tests declare a Dir before the engine, so the files
// outlive it.
struct Dir {
  testutil::TempDir dir{"plexa-wasm"};
  std::string plugins = dir.File("plugins");
  std::string conf = dir.File("conf");
  Dir() {
    std::filesystem::create_directories(plugins);
    std::filesystem::create_directories(conf);
  }
  // The configuration is tied to the module by file name: 10-wasm is configured by
  // conf/10-wasm.conf. copy_file throws if the name is already installed, and the permissions are
  // replaced by 0700, which makes the copy executable.
  void Install(const std::string& name, const std::string& module, const std::string& config) {
    std::filesystem::copy_file(module, plugins + "/" + name);
    std::filesystem::permissions(plugins + "/" + name, std::filesystem::perms::owner_all);
    std::ofstream(conf + "/" + name + ".conf") << config;
  }
  Result<std::unique_ptr<Adaptation>> New() {
    // Stands in for a runtime that has nothing to synchronise; the update callback below likewise
    // reports no containers.
    auto sync = [](const Context& ctx, const SyncCB& cb) -> Result<void> {
      HB_CHECK(cb(ctx, {}, {}));
      return Ok();
    };
    auto update = [](const Context&, const std::vector<v1::ContainerUpdate>&) {
      return Result<std::vector<v1::ContainerUpdate>>(std::vector<v1::ContainerUpdate>());
    };
    return Adaptation::New("hullbay", "test", sync, update,
                           {WithPluginPath(plugins), WithPluginConfigPath(conf), WithDisabledExternalConnections()});
  }
};

// The PATH entry belongs to the request, not to an adjustment, so the tests that count env entries
// in the reply count only what the plug-in added.
v1::CreateContainerRequest CreateRequest() {
  v1::CreateContainerRequest req;
  req.mutable_pod()->set_id("pod");
  req.mutable_container()->set_id("ctr-id");
  req.mutable_container()->set_name("ctr");
  req.mutable_container()->add_env("PATH=/bin");
  return req;
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Plugin>>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p->Name());
  return out;
}

TEST(WasmEngine, LoadsConfiguresAndAdjusts) {
  EngineLog log;
  Dir d;
  // The plug-in drops "env=" and splits the rest at the first '=', giving key WASM_VAR and value
  // "from wasm"; the newline ends the entry, so the space is kept.
  d.Install("10-wasm", HB_PLEXA_WASM_PLUGIN, "env=WASM_VAR=from wasm\n");
  auto a = d.New();
  ASSERT_TRUE(a) << a.error().Text();
  HB_ASSERT_OK((*a)->Start());
  auto plugins = (*a)->Plugins();
  ASSERT_EQ(Names(plugins), std::vector<std::string>{"10-wasm"});
  EXPECT_EQ(plugins[0]->QualifiedName(), "external-wasm:10-wasm");
  EXPECT_NE(log.Text().find("Found WASM plugin: " + d.plugins + "/10-wasm"), std::string::npos);

  auto resp = (*a)->CreateContainer(Context(), CreateRequest());
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->adjust().env_size(), 1);
  EXPECT_EQ(resp->adjust().env(0).key(), "WASM_VAR");
  EXPECT_EQ(resp->adjust().env(0).value(), "from wasm");

  // The guest's log lines, at their levels and as written.
  struct {
    const char* text;
    const char* level;
  } want[] = {
      {"debug 100%", "level=debug"},        {"info %s %d", "level=info"},
      {"warn 50% done", "level=warning"},   {"error %v", "level=error"},
      {"level seven %%", "level=debug"},    {"adjusting container ctr", "level=info"},
  };
  // The first five lines are logged while the plug-in is configured and the last by
  // CreateContainer, so this has to follow both calls. The guest sends levels 1 to 4 for debug to
  // error; its level 7 is expected as debug.
  for (auto& w : want) {
    std::string line = log.Line(w.text);
    EXPECT_NE(line.find(w.level), std::string::npos) << w.text << ": " << line << "\n" << log.Text();
  }
  (*a)->Stop();
}

TEST(WasmEngine, HungCallIsCutOffAndThePluginDropped) {
  for (bool keep_connected : {false, true}) {
    SCOPED_TRACE(keep_connected ? "keep_connected" : "default policy");
    // Only the request time-out is shortened, so loading and configuring keep their normal time.
    // The scope is the loop body, so each policy gets its own engine and time-outs.
    ScopedTimeouts timeouts(kDefaultRegistrationTimeout, 300ms);
    Dir d;
    // hang=start affects StartContainer alone. CreateContainer would still answer with A=1, which
    // is what gives the check for zero env entries below its meaning.
    d.Install("10-wasm", HB_PLEXA_WASM_PLUGIN,
              std::string("env=A=1\nhang=start\n") + (keep_connected ? "keep_connected=1\n" : ""));
    auto a = d.New();
    ASSERT_TRUE(a) << a.error().Text();
    HB_ASSERT_OK((*a)->Start());
    v1::StartContainerRequest start;
    *start.mutable_pod() = CreateRequest().pod();
    *start.mutable_container() = CreateRequest().container();
    // The event goes on without the plug-in.
    auto begin = std::chrono::steady_clock::now();
    HB_EXPECT_OK((*a)->StartContainer(Context(), start));
    // Shows that the plug-in was really called and waited for; an engine that had skipped it would
    // return sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    if (keep_connected) {
      // Kept after the time-out, but its module is closed: the next call
      // fails as closed, and that drops it.
      EXPECT_EQ(Names((*a)->Plugins()), std::vector<std::string>{"10-wasm"});
      auto resp = (*a)->CreateContainer(Context(), CreateRequest());
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->adjust().env_size(), 0);
    }
    // With the default policy the time-out itself dropped the plug-in; with keep_connected it was
    // the CreateContainer call above, so this check has to come after it.
    EXPECT_TRUE((*a)->Plugins().empty());
    (*a)->Stop();
  }
}

TEST(WasmEngine, StartFunctionThatNeverReturnsIsLeftOut) {
  EngineLog log;
  // The reverse of the previous test: the registration time-out is the short one, since the hang
  // comes while the module loads, before any request.
  ScopedTimeouts timeouts(300ms, kDefaultRequestTimeout);
  Dir d;
  d.Install("05-spin", HB_PLEXA_WASM_HANGING_PLUGIN, "");
  d.Install("10-wasm", HB_PLEXA_WASM_PLUGIN, "env=B=2\n");
  auto a = d.New();
  ASSERT_TRUE(a) << a.error().Text();
  HB_ASSERT_OK((*a)->Start());
  EXPECT_EQ(Names((*a)->Plugins()), std::vector<std::string>{"10-wasm"});
  // Looks the line up by its cause and then checks the level and message on that same line, so two
  // unrelated log lines can't satisfy the test together.
  std::string line = log.Line("load WASM plugin " + d.plugins + "/05-spin: context deadline exceeded");
  EXPECT_NE(line.find("level=warning msg=\"failed to initialize pre-installed PLEXA plugin"), std::string::npos)
      << log.Text();
  // The plug-in that did load still works beside the failed one: B=2 gives exactly one entry.
  auto resp = (*a)->CreateContainer(Context(), CreateRequest());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->adjust().env_size(), 1);
  (*a)->Stop();
}

TEST(WasmEngine, WithoutWasmSupport) {
  EngineLog log;
  // Has to be in place before New, which is where the engine sets up its WASM support.
  ScopedNoWasmServiceForTesting no_wasm;
  Dir d;
  d.Install("10-wasm", HB_PLEXA_WASM_PLUGIN, "");
  auto a = d.New();
  ASSERT_TRUE(a) << a.error().Text();
  // Checked before Start, so the message must come from New, which succeeds all the same.
  EXPECT_NE(log.Line("failed to initialize WASM support: WASM support is disabled (at build time)"), "");
  HB_ASSERT_OK((*a)->Start());
  EXPECT_TRUE((*a)->Plugins().empty());
  // Start succeeds as well: the module is found but left out, with a log line of its own naming
  // its path.
  EXPECT_NE(log.Line("can't load WASM plugin " + d.plugins + "/10-wasm: no WASM support"), "") << log.Text();
  (*a)->Stop();
}

}  // namespace
}  // namespace hullbay::plexa::adaptation
