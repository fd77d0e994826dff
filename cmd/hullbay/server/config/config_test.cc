/*
 * Exercises loading, merging, migration, Decode and MarshalTOML on small TOML files written to a
 * temporary directory. The fixture routes the loader's log into a vector, so a test can check the
 * warnings of a load along with its result. Most tests go through the fixture's Load, which starts
 * from the default record without its default imports; those that need migration hooks or an empty
 * record call LoadConfigWithPlugins themselves. Row and column numbers in the expectations are
 * counted in the literal text handed to Write, so a change to that text means recounting them.
 */
#include "cmd/hullbay/server/config/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/hullbay/server/config/toml_codec.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // The sink is global and holds a raw `this`. TearDown has to remove it, or a later log call
  // would push into a destroyed fixture.
  void SetUp() override { SetLogSink([this](const Context&, const LogEntry& e) { logs_.push_back(e); }); }
  void TearDown() override { SetLogSink(nullptr); }
  // `name` may hold directories ("conf.d/extra.toml"), which are created first. The stream is a
  // temporary, so the file is flushed and closed before the path is returned and can be loaded at
  // once.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }
  // Clearing the imports keeps files that happen to lie under `dir_` out of the load, so only what
  // the test names is read. The null source means that no plug-in migration hook runs.
  Result<Config> Load(const std::string& path) {
    Config c = DefaultConfig(dir_);
    c.imports.clear();
    auto r = LoadConfigWithPlugins(Context(), path, nullptr, &c);
    if (!r) return Fail(r.error());
    return c;
  }
  // rfind with position 0 matches at the start of the message alone, so this counts messages that
  // begin with the prefix, not those that merely contain it.
  int Count(const std::string& msg_prefix) const {
    int n = 0;
    for (const auto& e : logs_) n += e.message.rfind(msg_prefix, 0) == 0;
    return n;
  }
  // Must stay declared before `dir_`, which is a reference obtained from it; members are
  // initialized in declaration order.
  testutil::TempDir tmp_{"hullbay-config"};
  const std::string& dir_ = tmp_.path();
  std::vector<LogEntry> logs_;
};

// Short names of a version 1 file become full URIs. The type depends on the name: "images-service"
// becomes a service, "scheduler" a gc plug-in, while "cri" and "bar" end up under grpc. Exactly
// one "Ambiguous" message is expected for the whole file.
TEST_F(ConfigTest, Version1Names) {
  auto c = Load(Write("c.toml", "version = 1\ndisabled_plugins = [\"cri\", \"images-service\", \"bar\"]\n"
                                "[plugins.scheduler]\npause_threshold = 0.02\n"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->disabled_plugins, (std::vector<std::string>{"io.hullbay.grpc.v1.cri",
                                                           "io.hullbay.service.v1.images-service",
                                                           "io.hullbay.grpc.v1.bar"}));
  EXPECT_TRUE(c->Plugins().Has("io.hullbay.gc.v1.scheduler"));
  EXPECT_EQ(Count("Ambiguous"), 1);
  EXPECT_EQ(Count("Configuration migrated from version 1"), 1);
  EXPECT_EQ(c->version, 4);
}

TEST_F(ConfigTest, MigrationHooksMoveTheirTables) {
  std::vector<int> versions;
  plugin::Registration r;
  r.type = "io.hullbay.monitor.task.v1";
  r.id = "cgroups";
  // The v1 name maps to a URI that is no longer the plug-in's own.
  r.config_migration = [&](const Context&, int version, plugin::PluginsTable& t) -> Result<void> {
    // The hook is called once for each step with the version being left, so a version 1 file gives
    // 1, 2, 3. The move at step 1 finds the long v1 URI although the file says only
    // [plugins.cgroups], so the loader's own renaming has to come before the hooks.
    versions.push_back(version);
    if (version < 2) t.Move("io.hullbay.monitor.v1.cgroups", "io.hullbay.monitor.task.v1.cgroups");
    return Ok();
  };
  std::vector<plugin::Registration> source = {r};
  Config c = DefaultConfig(dir_);
  c.imports.clear();
  ASSERT_TRUE(LoadConfigWithPlugins(Context(), Write("m.toml", "version = 1\n[plugins.cgroups]\nno_prometheus = true\n"),
                                    &source, &c));
  EXPECT_EQ(versions, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c.Plugins().GetBool({"io.hullbay.monitor.task.v1.cgroups", "no_prometheus"}), true);
  EXPECT_FALSE(c.Plugins().Has("io.hullbay.monitor.v1.cgroups"));
  // The filter compares the full URI, type and id together: the same type with the id "other" no
  // longer matches. `source` holds its own copy of `r`, so changing the id here does not reach it.
  auto filter = V2DisabledFilter({"io.hullbay.monitor.task.v1.cgroups"});
  EXPECT_TRUE(filter(r));
  r.id = "other";
  EXPECT_FALSE(filter(r));
}

// The shared move of a renamed plug-in's table: files older than the
// given version move it, newer ones keep what they say.
TEST_F(ConfigTest, MoveConfigEntryBeforeVersion) {
  plugin::Registration r;
  r.type = "io.hullbay.monitor.task.v1";
  r.id = "cgroups";
  r.config_migration =
      plugin::MoveConfigEntry(3, "io.hullbay.monitor.v1.cgroups", "io.hullbay.monitor.task.v1.cgroups");
  std::vector<plugin::Registration> source = {r};
  // Both files hold the old table (true) and the new one (false). For version 2 the old table is
  // moved over the new one, so the old key is gone and the value is true. For version 3 nothing
  // moves: both tables stay and the value is still false.
  for (int version : {2, 3}) {
    Config c = DefaultConfig(dir_);
    c.imports.clear();
    ASSERT_TRUE(LoadConfigWithPlugins(
        Context(),
        Write("v" + std::to_string(version) + ".toml",
              "version = " + std::to_string(version) +
                  "\n[plugins.\"io.hullbay.monitor.v1.cgroups\"]\nno_prometheus = true\n"
                  "[plugins.\"io.hullbay.monitor.task.v1.cgroups\"]\nno_prometheus = false\n"),
        &source, &c));
    EXPECT_EQ(c.Plugins().Has("io.hullbay.monitor.v1.cgroups"), version == 3) << version;
    EXPECT_EQ(c.Plugins().GetBool({"io.hullbay.monitor.task.v1.cgroups", "no_prometheus"}), version == 2) << version;
  }
}

// A file without a version counts as version 0 and gets the same expansion of short names as
// version 1; here it is checked on `required_plugins`.
TEST_F(ConfigTest, NoVersionIsZero) {
  auto c = Load(Write("c.toml", "required_plugins = [\"cri\"]\n"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->required_plugins, std::vector<std::string>{"io.hullbay.grpc.v1.cri"});
  EXPECT_EQ(Count("Configuration migrated from version 0"), 1);
}

TEST_F(ConfigTest, Version3Servers) {
  auto c = Load(Write("c.toml", "version = 3\n[grpc]\naddress = \"/x.sock\"\n"));
  ASSERT_TRUE(c) << c.error().Text();
  // The default grpc table came first and wins; load on an empty record.
  Config e;
  // A bare Config has no plug-in tables, so nothing hides the tables built from [grpc]. The file
  // is the one written for the load above.
  e.version = 4;
  ASSERT_TRUE(LoadConfigWithPlugins(Context(), dir_ + "/c.toml", nullptr, &e));
  EXPECT_EQ(e.ReadString({"io.hullbay.server.v1.grpc", "address"}), "/x.sock");
  // GetInt gives nullopt for an absent key, so comparing with 0 also proves that `uid` was written
  // out although the file does not set it. The ferrow address is the grpc one with ".ferrow"
  // appended.
  EXPECT_EQ(e.Plugins().GetInt({"io.hullbay.server.v1.grpc", "uid"}), 0);
  EXPECT_EQ(e.ReadString({"io.hullbay.server.v1.ferrow", "address"}), "/x.sock.ferrow");
  EXPECT_EQ(e.Plugins().GetInt({"io.hullbay.server.v1.ferrow", "gid"}), 0);
  EXPECT_TRUE(e.grpc.IsZero());

  // A plug-in table already in the file wins as a whole over [grpc]: the address stays
  // "/kept.sock" and `uid = 5` is not merged in, so the optional is empty. The old section is
  // cleared even then.
  Config k;
  k.version = 4;
  ASSERT_TRUE(LoadConfigWithPlugins(
      Context(),
      Write("k.toml", "version = 3\n[grpc]\naddress = \"/y.sock\"\nuid = 5\n"
                      "[plugins.\"io.hullbay.server.v1.grpc\"]\naddress = \"/kept.sock\"\n"),
      nullptr, &k));
  EXPECT_EQ(k.ReadString({"io.hullbay.server.v1.grpc", "address"}), "/kept.sock");
  EXPECT_FALSE(k.Plugins().GetInt({"io.hullbay.server.v1.grpc", "uid"}));
  EXPECT_TRUE(k.grpc.IsZero());
}

// The import is merged after the file that names it. Its non-empty root wins, but its zero values
// (`oom_score = 0`, `log_trace_id = false`) do not override earlier ones. `disabled_plugins` is a
// union without duplicates: a.b plus c.d, a.b gives a.b, c.d. Plug-in tables merge key by key,
// whereas an array inside them is replaced, so [1, 2] becomes [3]. A glob without a match is no
// error.
TEST_F(ConfigTest, MergeRules) {
  Write("imp.toml",
        "version = 4\nroot = \"/b\"\noom_score = 0\ndisabled_plugins = [\"c.d\", \"a.b\"]\n"
        "[debug]\nlog_trace_id = false\n"
        "[plugins.\"x.y\"]\naddress = \"/b.sock\"\nlist = [3]\n");
  auto c = Load(Write("main.toml",
                      "version = 4\nroot = \"/a\"\noom_score = -500\ndisabled_plugins = [\"a.b\"]\n"
                      "imports = [\"imp.toml\", \"none-*.toml\"]\n"
                      "[debug]\nlog_trace_id = true\n"
                      "[plugins.\"x.y\"]\naddress = \"/a.sock\"\nmax_recv_message_size = 100\nlist = [1, 2]\n"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->oom_score, -500);
  EXPECT_EQ(c->root, "/b");
  EXPECT_TRUE(c->debug.log_trace_id);
  EXPECT_EQ(c->disabled_plugins, (std::vector<std::string>{"a.b", "c.d"}));
  EXPECT_EQ(c->ReadString({"x.y", "address"}), "/b.sock");
  EXPECT_EQ(c->Plugins().GetInt({"x.y", "max_recv_message_size"}), 100);
  auto& raw = c->PluginsRaw().table;
  ASSERT_TRUE(raw["x.y"]["list"].as_array());
  EXPECT_EQ(raw["x.y"]["list"].as_array()->size(), 1u);
}

// The two files import each other. The load has to end with b's value, 2; merging a.toml a second
// time would bring back 1. An import without wildcards that does not exist fails with ENOENT,
// unlike an unmatched glob.
TEST_F(ConfigTest, ImportsCycleAndMissing) {
  Write("a.toml", "version = 4\nimports = [\"b.toml\"]\noom_score = 1\n");
  Write("b.toml", "version = 4\nimports = [\"a.toml\"]\noom_score = 2\n");
  auto c = Load(dir_ + "/a.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->oom_score, 2);
  auto m = Load(Write("m.toml", "version = 4\nimports = [\"missing.toml\"]\n"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(faultset::IsErrno(m.error(), ENOENT));
  // An import that matches a directory is an error, not an empty file.
  fs::create_directories(dir_ + "/conf.d/dir.toml");
  auto d = Load(Write("d.toml", "version = 4\nimports = [\"conf.d/*.toml\"]\n"));
  ASSERT_FALSE(d);
  EXPECT_TRUE(faultset::IsErrno(d.error(), EISDIR)) << d.error().Text();
  // The directory made above is now given as the main file itself, which has to fail in the same
  // way.
  auto top = Load(dir_ + "/conf.d");
  ASSERT_FALSE(top);
  EXPECT_TRUE(faultset::IsErrno(top.error(), EISDIR)) << top.error().Text();
}

// A version 4 file is not migrated, so the short name "cri" that older files may use is rejected
// here instead of expanded. A version above the current one fails as well.
TEST_F(ConfigTest, Validation) {
  auto p = Write("d.toml", "version = 4\ndisabled_plugins = [\"cri\"]\n");
  auto c = Load(p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "failed to load TOML from " + p + ": invalid disabled plugin URI \"cri\" expect io.hullbay.x.vx");
  auto v = Load(Write("v.toml", "version = 5\n"));
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("expected hullbay config version equal to or less than `4`, got `5`"),
            std::string::npos);
}

TEST_F(ConfigTest, UnknownAndBadKeys) {
  auto c = Load(Write("u.toml", "version = 4\n\nbogus = 1\nroot = \"/r\"\n"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->root, "/r");
  ASSERT_EQ(Count("Ignoring unknown key in TOML"), 1);
  for (const auto& e : logs_) {
    if (e.message != "Ignoring unknown key in TOML") continue;
    // The blank second line puts `bogus` on row 3. The position is that of the key, hence column
    // 1; the type error below points at the value instead, which in `root = 7` starts at column 8.
    EXPECT_EQ(e.fields[1], (std::pair<std::string, std::string>{"row", "3"}));
    EXPECT_EQ(e.fields[2], (std::pair<std::string, std::string>{"column", "1"}));
    EXPECT_EQ(e.fields[3], (std::pair<std::string, std::string>{"key", "bogus"}));
  }
  auto t = Load(Write("t.toml", "version = 4\nroot = 7\n"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().rfind("failed to unmarshal TOML at row 2 column 8", 0), 0u) << t.error().Text();
  auto s = Load(Write("s.toml", "version = 4\nroot = \n"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("failed to unmarshal TOML at row 2", 0), 0u) << s.error().Text();
}

// The defaults of `address` and `size` are not zero values, so a test can tell a field that was
// left alone from one that was cleared.
struct PluginCfg : plugin::ConfigRecord {
  std::string address = "/def";
  int64_t size = 7;
  int64_t delay = 0;
  void Fields(plugin::ConfigFields& f) override {
    f.String("address", &address);
    f.Integer("size", &size);
    f.Duration("delay", &delay);
  }
};

TEST_F(ConfigTest, DecodePluginTable) {
  auto c = Load(Write("p.toml", "version = 4\n[plugins.\"io.hullbay.x.v1.y\"]\naddress = \"/a\"\n"
                                "delay = \"1m30s\"\nextra = true\n[plugins.\"io.hullbay.x.v1.bad\"]\nsize = \"x\"\n"));
  // The load succeeds although the `bad` table holds a string for an integer; the mismatch shows
  // only when that table is decoded.
  ASSERT_TRUE(c) << c.error().Text();
  auto rec = std::make_shared<PluginCfg>();
  auto r = c->Decode(Context(), "io.hullbay.x.v1.y", rec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(rec->address, "/a");
  // The table has no `size`, so the default stays. "1m30s" is 90 seconds, stored as 90'000'000'000
  // nanoseconds.
  EXPECT_EQ(rec->size, 7);
  EXPECT_EQ(rec->delay, 90'000'000'000);
  EXPECT_EQ(Count("Ignoring unknown key in TOML for plugin"), 1);
  // A value of the wrong type names the file, the plug-in and the row.
  auto bad = c->Decode(Context(), "io.hullbay.x.v1.bad", std::make_shared<PluginCfg>());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(faultset::IsInvalidArgument(bad.error()));
  EXPECT_EQ(bad.error().Text(), "invalid configuration of plugin io.hullbay.x.v1.bad at " + dir_ +
                                    "/p.toml row 7 column 8: toml: incompatible types: TOML value of key \"size\" "
                                    "has type string; destination has type integer");
  // Imported files keep their own positions; a plug-in entry that is not a
  // table names its place too.
  Write("more.toml", "version = 4\n\n[plugins]\n\"io.hullbay.x.v1.scalar\" = 3\n"
                     "[plugins.\"io.hullbay.x.v1.imp\"]\ndelay = \"soon\"\n");
  auto m = Load(Write("m.toml", "version = 4\nimports = [\"more.toml\"]\n"));
  ASSERT_TRUE(m) << m.error().Text();
  auto scalar = m->Decode(Context(), "io.hullbay.x.v1.scalar", std::make_shared<PluginCfg>());
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().Text(), "toml: incompatible types: TOML value of plugin io.hullbay.x.v1.scalar is not a "
                                   "table at " + dir_ + "/more.toml row 4 column 28");
  auto imp = m->Decode(Context(), "io.hullbay.x.v1.imp", std::make_shared<PluginCfg>());
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().Text().rfind("invalid configuration of plugin io.hullbay.x.v1.imp at " + dir_ +
                                         "/more.toml row 6 column 9: time: invalid duration \"soon\"", 0),
            0u)
      << imp.error().Text();
  // A URI without a table is a success that leaves the record as it was, not an error.
  auto untouched = std::make_shared<PluginCfg>();
  ASSERT_TRUE(c->Decode(Context(), "io.hullbay.x.v1.none", untouched));
  EXPECT_EQ(untouched->address, "/def");
}

// An unknown key of a plug-in's table names the file it was read from: the
// importing file's own, or the import's, whichever file the key is in.
TEST_F(ConfigTest, UnknownPluginKeyNamesItsFile) {
  Write("conf.d/extra.toml", "version = 4\n[plugins.\"io.hullbay.x.v1.y\"]\n  typo = 2\n"
                             "[plugins.\"io.hullbay.x.v1.z\"]\n\n  other = 3\n");
  auto c = Load(Write("main.toml", "version = 4\nimports = [\"conf.d/*.toml\"]\n[plugins.\"io.hullbay.x.v1.y\"]\n"
                                   "address = \"/a\"\nmisspelt = 1\n"));
  ASSERT_TRUE(c) << c.error().Text();
  for (const char* id : {"io.hullbay.x.v1.y", "io.hullbay.x.v1.z"}) {
    ASSERT_TRUE(c->Decode(Context(), id, std::make_shared<PluginCfg>()));
  }
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::map<std::string, Fields> got;
  for (const auto& e : logs_) {
    if (e.message != "Ignoring unknown key in TOML for plugin") continue;
    for (const auto& [k, v] : e.fields) {
      if (k == "key") got[v] = e.fields;
    }
  }
  const std::string strict = "strict mode: fields in the document are missing in the target struct";
  const std::string main = dir_ + "/main.toml", extra = dir_ + "/conf.d/extra.toml";
  EXPECT_EQ(got["misspelt"], (Fields{{"plugin", "io.hullbay.x.v1.y"}, {"file", main}, {"row", "5"}, {"column", "1"},
                                     {"key", "misspelt"}, {"error", strict}}));
  EXPECT_EQ(got["typo"], (Fields{{"plugin", "io.hullbay.x.v1.y"}, {"file", extra}, {"row", "3"}, {"column", "3"},
                                 {"key", "typo"}, {"error", strict}}));
  EXPECT_EQ(got["other"], (Fields{{"plugin", "io.hullbay.x.v1.z"}, {"file", extra}, {"row", "6"}, {"column", "3"},
                                  {"key", "other"}, {"error", strict}}));
  // Looking up a missing key in `got` would insert it, but the comparison above would then fail.
  // The size check catches the opposite case, warnings about further keys.
  EXPECT_EQ(got.size(), 3u);
}

// Each table level adds two spaces, so the keys of a plug-in's table are indented by four. The
// decoded record is written even though the config has no raw table of that name. The empty
// version 3 section is left out; the search for "[grpc]" cannot match the plug-in's heading, where
// a dot and not a bracket comes before "grpc".
TEST_F(ConfigTest, Marshal) {
  Config c = DefaultConfig("/etc/hullbay");
  auto rec = std::make_shared<PluginCfg>();
  rec->delay = 90'000'000'000;
  std::string out = MarshalTOML(c, {{"io.hullbay.x.v1.y", rec}});
  EXPECT_NE(out.find("version = 4\nroot = \"/var/lib/hullbay\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[plugins]\n\n  [plugins.\"io.hullbay.server.v1.grpc\"]\n"
                     "    address = \"/run/hullbay/hullbay.sock\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  [plugins.\"io.hullbay.x.v1.y\"]\n    address = \"/def\"\n    size = 7\n    delay = \"1m30s\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[grpc]"), std::string::npos) << out;
}

// Floats are written in the shortest form that reads back as the same
// value, from a plug-in's record and from a table kept as the file had it.
TEST_F(ConfigTest, MarshalFloats) {
  struct FloatCfg : plugin::ConfigRecord {
    double v = 0;
    void Fields(plugin::ConfigFields& f) override { f.Float("v", &v); }
  };
  const std::vector<std::pair<double, std::string>> cases = {
      {0.3, "0.3"}, {0.02, "0.02"}, {2, "2.0"}, {-1.5, "-1.5"}, {1e300, "1e+300"},
      {0.1 + 0.2, "0.30000000000000004"}, {5e-324, "5e-324"}, {123456789012.5, "123456789012.5"}};
  // Each value takes both ways out: the record goes through the encoder's Float, the raw table
  // through the encoding of parsed TOML. The newline after `text` makes sure that no further
  // digits follow.
  for (const auto& [v, text] : cases) {
    auto c = Load(Write("f.toml", "version = 4\n[plugins.\"io.hullbay.x.v1.raw\"]\nv = " + text + "\n"));
    ASSERT_TRUE(c) << text << ": " << c.error().Text();
    auto rec = std::make_shared<FloatCfg>();
    rec->v = v;
    std::string out = MarshalTOML(*c, {{"io.hullbay.x.v1.rec", rec}});
    EXPECT_NE(out.find("[plugins.\"io.hullbay.x.v1.rec\"]\n    v = " + text + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[plugins.\"io.hullbay.x.v1.raw\"]\n    v = " + text + "\n"), std::string::npos) << out;
    auto back = toml::parse(out);
    // value_exact<double> is empty for an integer node, so this would also fail if 2.0 were
    // written as 2.
    EXPECT_EQ(back["plugins"]["io.hullbay.x.v1.rec"]["v"].value_exact<double>(), v) << text;
    EXPECT_EQ(back["plugins"]["io.hullbay.x.v1.raw"]["v"].value_exact<double>(), v) << text;
  }
}

}  // namespace
}  // namespace hullbay::config
