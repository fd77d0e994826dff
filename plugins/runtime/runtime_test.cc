/*
 * Tests the shim manager's configuration migration and the task manager's answers to runtime
 * information requests. The migration tests write TOML text to a temporary file, load it through
 * the real configuration loader with a single registration, and then check the resulting plug-in
 * tables and the captured log. The information test puts a shell script in place of a shim and
 * sends requests through the introspection proxy, an in-process connection and the introspection
 * service, so that results and errors are checked as a remote caller would see them.
 */
#include "plugins/runtime/runtime.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <google/protobuf/empty.pb.h>

#include "api/grpcstub/inprocess.h"
#include "cmd/hullbay/server/config/config.h"
#include "core/introspection/proxy/proxy.h"
#include "log/log.h"
#include "pkg/testutil/testutil.h"
#include "plugins/services/introspection/introspection.h"

namespace hullbay::runtimeplugin {
namespace {

// A key path with one element: GetText takes it whole, the table test appends "sched_core" to a
// copy, and kTask[0] serves where a plain name is needed.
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
  // The loader is given only this registration, so the migration under test is the only plug-in
  // step that can change the tables.
  plugin::Registration r;
  r.type = "io.hullbay.shim.v1";
  r.id = "manager";
  r.config_migration = MigrateShimManagerConfig;
  std::vector<plugin::Registration> source = {r};
  auto sink = std::make_shared<log::StringSink>();
  auto logger = log::Logger::New();
  // The logger travels in the context passed to the loader, which is how the migration's
  // log::G(ctx) warnings end up in this sink.
  logger->SetOutput(sink);
  Migrated m{config::DefaultConfig(dir.path()), ""};
  // Drops the default import patterns, so that the result depends on `text` alone and not on files
  // of the host.
  m.cfg.imports.clear();
  auto loaded = config::LoadConfigWithPlugins(log::WithLogger(Context(), logger->NewEntry()), dir.File("c.toml"),
                                              &source, &m.cfg);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
  m.logs = sink->Contents();
  return m;
}

TEST(MigrateShimManagerConfig, SchedCore) {
  const std::string task = "[plugins.\"io.hullbay.runtime.v2.task\"]\nplatforms = [\"linux/amd64\"]\n";
  struct Case {
    std::string name, text;
    // An empty list and nullopt mean different things: with "sched_core = false" the manager table
    // is still created but has no env, whereas a version 4 file gets no table at all.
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
    if (c.env) {
      EXPECT_EQ(p.GetStringList({kManager, "env"}).value_or(std::vector<std::string>{}), *c.env);
    }
    // GetText also reads values that are not strings, so it shows whether the key is still there
    // whatever its type.
    std::vector<std::string> sched = kTask;
    sched.push_back("sched_core");
    EXPECT_EQ(p.GetText(sched).has_value(), c.sched_core_left);
    // Removing "sched_core" must leave its neighbours in the task table alone.
    if (p.Has(kTask[0])) {
      EXPECT_EQ(p.GetText({kTask[0], "platforms"}), "[linux/amd64]");
    }
    if (c.warning.empty()) {
      // Looks for the prefix that both of the migration's warnings share, so either of them would
      // fail a case that expects silence.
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

  // Here the task entry is the number 5. It has to survive unchanged, and no manager table may
  // appear, since the migration returns before creating one.
  auto odd = Load("version = 3\n[plugins]\n\"io.hullbay.runtime.v2.task\" = 5\n");
  EXPECT_EQ(odd.cfg.Plugins().GetText(kTask), "5");
  EXPECT_FALSE(odd.cfg.Plugins().Has(kManager));
  // The backslashes are part of the expected text: the message contains quoted names, and the log
  // output escapes those quotes.
  EXPECT_NE(odd.logs.find("skipping migration of plugin entry \\\"io.hullbay.runtime.v2.task\\\": not a table"),
            std::string::npos)
      << odd.logs;
}

// Introspection asks the task plug-in about a runtime: the shim's "-info"
// answer comes back as the plug-in's extra information; a request of any
// other type is not implemented.
TEST(TaskManagerInstance, RuntimeInfoThroughIntrospection) {
  testutil::TempDir dir("rt-info");
  // A shim whose "-info" answers RuntimeInfo{name: "fake-shim"} and checks
  // that the options reached its standard input.
  std::string shim = dir.File("hullbay-shim-fake-v2");
  // The script exits with 3 unless its first argument is -info, and with 4 if standard input is
  // empty. Its answer is a protobuf message written by hand: octal 012 is the tag of field 1 as a
  // length-delimited value, and octal 011 is 9, the length of "fake-shim". The temporary stream is
  // closed at the end of the statement, so the file is complete before it is run.
  std::ofstream(shim) << "#!/bin/sh\n"
                      << "[ \"$1\" = -info ] || exit 3\n"
                      << "n=$(cat | wc -c); [ $n -gt 0 ] || { echo 'no options' >&2; exit 4; }\n"
                      << "printf '\\012\\011fake-shim'\n";
  ASSERT_EQ(::chmod(shim.c_str(), 0755), 0);
  auto shims = std::make_shared<runtime::v2::ShimManager>("", "", std::vector<std::string>{}, dir.File("s"), nullptr,
                                                          nullptr, nullptr);
  auto tm = std::make_shared<runtime::v2::TaskManager>(dir.File("root"), dir.File("state"), shims, nullptr, nullptr);
  // The service keeps a pointer to this set, so the set is declared first and outlives it.
  plugin::Set set;
  plugin::Registration r{"io.hullbay.runtime.v2", "task", nullptr, {}, nullptr, nullptr};
  ASSERT_TRUE(set.Add(std::make_shared<plugin::Plugin>(r, nullptr, plugin::Meta{},
                                                       std::make_shared<TaskManagerInstance>(tm), Error())));
  auto local = std::make_shared<introspectionservice::Local>(&set, dir.File("intro"), nullptr);
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  introspectionservice::RegisterIntrospectionService(conn.get(), local);
  auto remote = introspectionproxy::NewIntrospectionProxy(std::shared_ptr<grpcstub::ClientConn>(conn));

  types::RuntimeRequest req;
  req.set_runtime_path(shim);
  req.mutable_options()->set_type_url("hullbay.runc.v1.Options");
  // The explicit length covers the three bytes 0x0a, 0x01 and 'x'. They only need to be a
  // non-empty options value, so that the script finds something on its standard input.
  req.mutable_options()->set_value(std::string("\x0a\x01x", 3));
  auto got = remote->PluginInfo(Context(), "io.hullbay.runtime.v2", "task", &req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->plugin().id(), "task");
  // The type name is expected bare, without a host prefix.
  EXPECT_EQ(got->extra().type_url(), "hullbay.types.RuntimeInfo");
  types::RuntimeInfo info;
  ASSERT_TRUE(info.ParseFromString(got->extra().value()));
  EXPECT_EQ(info.name(), "fake-shim");

  // The shim's failure, with its standard error.
  req.clear_options();
  // Without options the script reads zero bytes, prints "no options" to standard error and exits
  // with 4. The error text carries that output in quotes, with its newline escaped.
  auto failed = remote->PluginInfo(Context(), "io.hullbay.runtime.v2", "task", &req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("(stderr: \"no options\\n\")"), std::string::npos) << failed.error().Text();

  // An Empty message fails the cast in TaskManagerInstance::PluginInfo. The check by error kind
  // shows that "not implemented" survives the way back through the service and the proxy, not just
  // its wording.
  google::protobuf::Empty other;
  auto ni = remote->PluginInfo(Context(), "io.hullbay.runtime.v2", "task", &other);
  ASSERT_FALSE(ni.has_value());
  EXPECT_TRUE(faultset::IsNotImplemented(ni.error())) << ni.error().Text();
  EXPECT_NE(ni.error().Text().find("unknown request type *google.protobuf.Empty: not implemented"), std::string::npos)
      << ni.error().Text();
}

}  // namespace
}  // namespace hullbay::runtimeplugin
