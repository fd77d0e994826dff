#include "plugins/runtime/runtime.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/hullbay/server/config/config.h"
#include "log/log.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runtimeplugin {
namespace {

const std::vector<std::string> kTask = {"io.hullbay.runtime.v2.task"};
const std::string kManager = "io.hullbay.shim.v1.manager";

struct Migrated {
  config::Config cfg;
  std::string logs;
};

// Loads `text` as a configuration file with the shim manager's migration.
Migrated Load(const std::string& text) {
  testutil::TempDir dir("shim-migration");
  std::ofstream(dir.File("c.toml")) << text;
  plugin::Registration r;
  r.type = "io.hullbay.shim.v1";
  r.id = "manager";
  r.config_migration = MigrateShimManagerConfig;
  std::vector<plugin::Registration> source = {r};
  auto sink = std::make_shared<log::StringSink>();
  auto logger = log::Logger::New();
  logger->SetOutput(sink);
  Migrated m{config::DefaultConfig(dir.path()), ""};
  m.cfg.imports.clear();
  auto loaded = config::LoadConfigWithPlugins(log::WithLogger(Context(), logger->NewEntry()), dir.File("c.toml"),
                                              &source, &m.cfg);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
  m.logs = sink->Contents();
  return m;
}

TEST(MigrateShimManagerConfig, SchedCore) {
  const std::string task = "[plugins.\"io.hullbay.runtime.v2.task\"]\nplatforms = [\"linux/amd64\"]\n";
  struct Case {
    std::string name, text;
    std::optional<std::vector<std::string>> env;  // the manager's env; nullopt: no manager table
    bool sched_core_left = false;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"true", "version = 3\n" + task + "sched_core = true\n", std::vector<std::string>{"SCHED_CORE=1"}},
      {"false", "version = 3\n" + task + "sched_core = false\n", std::vector<std::string>{}},
      {"absent", "version = 3\n" + task, std::vector<std::string>{}},
      {"not a boolean", "version = 3\n" + task + "sched_core = \"yes\"\n", std::vector<std::string>{}, false,
       "skipping migration for non-boolean 'sched_core' value yes"},
      {"list", "version = 3\n" + task + "sched_core = [1, 2]\n", std::vector<std::string>{}, false,
       "skipping migration for non-boolean 'sched_core' value [1 2]"},
      // The step runs for versions 2 and 3: the entry is added once.
      {"version 2", "version = 2\n" + task + "sched_core = true\n", std::vector<std::string>{"SCHED_CORE=1"}},
      {"existing manager table",
       "version = 3\n" + task + "sched_core = true\n[plugins.\"io.hullbay.shim.v1.manager\"]\nenv = [\"A=1\"]\n",
       std::vector<std::string>{"A=1", "SCHED_CORE=1"}},
      {"version 4", "version = 4\n" + task + "sched_core = true\n", std::nullopt, true},
      {"no task table", "version = 3\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Load(c.text);
    const auto& p = m.cfg.Plugins();
    EXPECT_EQ(p.IsTable({kManager}), c.env.has_value());
    if (c.env) EXPECT_EQ(p.GetStringList({kManager, "env"}).value_or(std::vector<std::string>{}), *c.env);
    std::vector<std::string> sched = kTask;
    sched.push_back("sched_core");
    EXPECT_EQ(p.GetText(sched).has_value(), c.sched_core_left);
    if (p.Has(kTask[0])) EXPECT_EQ(p.GetText({kTask[0], "platforms"}), "[linux/amd64]");
    if (c.warning.empty()) {
      EXPECT_EQ(m.logs.find("skipping migration"), std::string::npos) << m.logs;
    } else {
      EXPECT_NE(m.logs.find(c.warning), std::string::npos) << m.logs;
    }
  }
}

TEST(MigrateShimManagerConfig, KeepsTheManagersSettingsAndANonTableTaskEntry) {
  auto m = Load(
      "version = 3\n[plugins.\"io.hullbay.runtime.v2.task\"]\nsched_core = true\n"
      "[plugins.\"io.hullbay.shim.v1.manager\"]\nsocket_dir = \"/run/x\"\n");
  EXPECT_EQ(m.cfg.Plugins().GetString({kManager, "socket_dir"}), "/run/x");
  EXPECT_EQ(m.cfg.Plugins().GetStringList({kManager, "env"}), std::vector<std::string>{"SCHED_CORE=1"});

  auto odd = Load("version = 3\n[plugins]\n\"io.hullbay.runtime.v2.task\" = 5\n");
  EXPECT_EQ(odd.cfg.Plugins().GetText(kTask), "5");
  EXPECT_FALSE(odd.cfg.Plugins().Has(kManager));
  EXPECT_NE(odd.logs.find("skipping migration of plugin entry \\\"io.hullbay.runtime.v2.task\\\": not a table"),
            std::string::npos)
      << odd.logs;
}

}  // namespace
}  // namespace hullbay::runtimeplugin
