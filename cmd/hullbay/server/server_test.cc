/*
 * Drives server assembly with small fake plug-ins in private registries, so outcomes don't depend
 * on which plug-ins the binary links. Reg builds registrations whose instances write their starts
 * and closes into a journal owned by the test, and Base gives the configuration that each server
 * test then bends to its case. Server::New turns both into a server, and the tests compare the
 * journal, the plug-in set or the error text with what they expect. Hooks and the log sink are
 * process-wide, so tests install them through scope objects; the double-set checks run in
 * death-test children instead.
 */
#include "cmd/hullbay/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::server {
namespace {

namespace fs = std::filesystem;

// The fixture directory; `path` keeps the tests' spelling short.
struct Tmp {
  // Must stay ahead of path: members are initialised in declaration order, and path is a reference
  // bound to what dir.path() returns.
  testutil::TempDir dir{"hullbay-server"};
  const std::string& path = dir.path();
};

mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
  // directory of mode 040700 compares as 0700.
  return st.st_mode & 07777;
}

// The configuration is completed one field at a time, so each call gets one check further than the
// last and the error text shows which check stopped it.
TEST(CreateTopLevelDirectories, ChecksAndModes) {
  Tmp tmp;
  config::Config c;
  EXPECT_EQ(CreateTopLevelDirectories(c).error().Text(), "root must be specified");
  c.root = tmp.path + "/root";
  EXPECT_EQ(CreateTopLevelDirectories(c).error().Text(), "state must be specified");
  c.state = c.root;
  EXPECT_EQ(CreateTopLevelDirectories(c).error().Text(), "root and state must be different paths");
  // The refused calls must leave nothing on disk: root was already a valid path in the last two of
  // them.
  EXPECT_FALSE(fs::exists(c.root));
  c.state = tmp.path + "/state";
  fs::create_directories(c.root);
  // An explicit chmod, because the mode create_directories gives depends on the umask of whoever
  // runs the tests.
  chmod(c.root.c_str(), 0755);
  fs::create_directories(c.state);
  chmod(c.state.c_str(), 0750);
  ASSERT_TRUE(CreateTopLevelDirectories(c));
  // An existing root is tightened from 0755 to 0700, while an existing state directory keeps the
  // 0750 it had.
  EXPECT_EQ(Mode(c.root), 0700u);
  EXPECT_EQ(Mode(c.state), 0750u);
}

// A plug-in that records its close into a shared journal.
class Recorder : public plugin::Instance, public plugin::Closer, public Starter {
 public:
  // The journal is borrowed, not owned: it must outlive the server, so tests declare it before the
  // server that holds the recorders.
  Recorder(std::string n, std::vector<std::string>* j, bool fail_close) : name_(std::move(n)), j_(j), fail_(fail_close) {}
  Result<void> Close() override {
    // Written before the failure is returned, so a close that fails still shows up in the journal.
    j_->push_back("close " + name_);
    if (fail_) return Fail(Error::New("close failed"));
    return Ok();
  }
  Result<void> Start(const Context&) override {
    j_->push_back("start " + name_);
    return Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* j_;
  bool fail_;
};

struct Cfg : plugin::ConfigRecord {
  int64_t n = 0;
  // Binds the key "n" to an integer, which gives a plug-in a configuration table whose values can
  // have the wrong type.
  void Fields(plugin::ConfigFields& f) override { f.Integer("n", &n); }
};

// Makes a registration whose init yields a Recorder, or fails with err when one is given. The
// empty default Error tests as false, so leaving it out means success.
plugin::Registration Reg(std::string type, std::string id, std::vector<std::string>* journal,
                         Error err = {}, bool fail_close = false) {
  plugin::Registration r;
  r.type = std::move(type);
  // Copied rather than moved, since the init function below still needs id.
  r.id = id;
  // Captures by copy because init runs long after this function's parameters are gone. Only the
  // journal pointer is shared with the test.
  r.init_fn = [=](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    if (err) return Fail(err);
    return std::make_shared<Recorder>(id, journal, fail_close);
  };
  return r;
}

// The smallest configuration the tests start from: root and state are different paths, both inside
// the test's own directory.
config::Config Base(const std::string& dir) {
  config::Config c;
  c.version = 4;
  c.root = dir + "/root";
  c.state = dir + "/state";
  return c;
}

// Covers the whole life of a server with five registrations: three that load, one whose init asks
// to be skipped and one that is disabled.
TEST(Server, LoadStartStop) {
  Tmp tmp;
  std::vector<std::string> journal;
  plugin::Registry reg;
  reg.Register(Reg("io.hullbay.a.v1", "one", &journal, {}, /*fail_close=*/true));
  reg.Register(Reg("io.hullbay.server.v1", "srv1", &journal));
  reg.Register(Reg("io.hullbay.b.v1", "skip", &journal, plugin::SkipPluginError()));
  reg.Register(Reg("io.hullbay.server.v1", "srv2", &journal));
  reg.Register(Reg("io.hullbay.c.v1", "off", &journal));
  auto c = Base(tmp.path);
  c.disabled_plugins = {"io.hullbay.c.v1.off"};
  auto s = Server::New(Context(), c, reg);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Loaded().size(), 3u);
  // The skipped plug-in is in the set but not among the loaded ones, hence 4 against 3; the
  // disabled one is in neither.
  EXPECT_EQ((*s)->Plugins().GetAll().size(), 4u);
  // No plug-in here registers readiness, so the Wait that follows returns at once.
  ASSERT_TRUE((*s)->Start(Context()));
  (*s)->Wait();
  (*s)->Stop();
  // "one" also implements Starter, yet has no start entry: its type is not the server type. Closes
  // run in reverse load order, and the failing close of "one" is still attempted.
  EXPECT_EQ(journal, (std::vector<std::string>{"start srv1", "start srv2", "close srv2", "close srv1", "close one"}));
}

TEST(Server, StartUpFailures) {
  Tmp tmp;
  std::vector<std::string> journal;
  struct Case {
    std::string name;
    std::function<void(plugin::Registry&, config::Config&)> setup;
    std::string want;
  };
  // Each case breaks one thing. A skip is tolerated for an ordinary plug-in but fatal for a
  // required one, and disabling a plug-in beats requiring it. The last case has a timeout of "10",
  // a number without a unit.
  std::vector<Case> cases = {
      {"required skip",
       [&](plugin::Registry& r, config::Config& c) {
         r.Register(Reg("io.hullbay.a.v1", "x", &journal, plugin::SkipPluginError()));
         c.required_plugins = {"io.hullbay.a.v1.x"};
       },
       "load required plugin io.hullbay.a.v1.x: skip plugin"},
      {"required disabled",
       [&](plugin::Registry& r, config::Config& c) {
         r.Register(Reg("io.hullbay.a.v1", "x", &journal));
         c.required_plugins = {"io.hullbay.a.v1.x"};
         c.disabled_plugins = {"io.hullbay.a.v1.x"};
       },
       "required plugin [io.hullbay.a.v1.x] not included"},
      {"readiness then failure",
       [&](plugin::Registry& r, config::Config&) {
         plugin::Registration reg;
         reg.type = "io.hullbay.a.v1";
         reg.id = "late";
         reg.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
           // The returned done function is dropped, so the readiness count could never come down
           // again and Wait would block for good. That is why this failure stops New although the
           // plug-in is not required.
           ic.register_readiness();
           return Fail(Error::New("boom"));
         };
         r.Register(reg);
       },
       "plugin failed after registering readiness io.hullbay.a.v1.late: boom"},
      {"bad timeout",
       [&](plugin::Registry&, config::Config& c) { c.timeouts = {{"io.hullbay.timeout.x", "10"}}; },
       "unable to parse 10 into a time duration"},
  };
  for (auto& tc : cases) {
    // A new registry for each case: two of them register the same type and ID, which one registry
    // would refuse as a duplicate.
    plugin::Registry reg;
    auto c = Base(tmp.path);
    tc.setup(reg, c);
    auto s = Server::New(Context(), c, reg);
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(s.error().Text(), tc.want) << tc.name;
  }
}

TEST(Server, BadPluginTableFails) {
  Tmp tmp;
  plugin::Registry reg;
  plugin::Registration r;
  r.type = "io.hullbay.a.v1";
  r.id = "cfg";
  r.config = std::make_shared<Cfg>();
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<plugin::Instance>();
  };
  reg.Register(r);
  auto c = Base(tmp.path);
  // Text where Cfg expects an integer. The init function itself cannot fail and the plug-in is not
  // required, so the error has to come from reading its table.
  c.Plugins().SetString({"io.hullbay.a.v1.cfg", "n"}, "text");
  EXPECT_FALSE(Server::New(Context(), c, reg));
}

// A plug-in table or disabled entry whose ID no plug-in has (a typo) is
// warned about once, with the file that named it; known ones are not.
TEST(Server, UnknownPluginIDsWarn) {
  Tmp tmp;
  std::vector<config::LogEntry> logs;
  config::SetLogSink([&](const Context&, const config::LogEntry& e) { logs.push_back(e); });
  // Declared after logs and therefore destroyed before it, so the sink never writes to a vector
  // that is gone, also when an assertion returns early.
  struct ResetSink {
    ~ResetSink() { config::SetLogSink(nullptr); }
  } reset;
  const std::string main = tmp.path + "/config.toml", more = tmp.path + "/more.toml";
  // "cgf" is the typo for "cfg" in the main file, next to a correct table and a correct disabled
  // entry.
  std::ofstream(main) << "version = 4\nimports = [\"more.toml\"]\n"
                         "disabled_plugins = [\"io.hullbay.a.v1.off\"]\n"
                         "[plugins.\"io.hullbay.a.v1.cfg\"]\nn = 1\n[plugins.\"io.hullbay.a.v1.cgf\"]\nn = 2\n";
  // "of" is the typo here. "off" is a real plug-in named by both files, and must not be warned
  // about despite the repetition.
  std::ofstream(more) << "version = 4\ndisabled_plugins = [\"io.hullbay.a.v1.of\", \"io.hullbay.a.v1.off\"]\n";
  plugin::Registry reg;
  std::vector<std::string> journal;
  auto r = Reg("io.hullbay.a.v1", "cfg", &journal);
  r.config = std::make_shared<Cfg>();
  reg.Register(r);
  reg.Register(Reg("io.hullbay.a.v1", "off", &journal));
  auto c = Base(tmp.path);
  ASSERT_TRUE(config::LoadConfigWithPlugins(Context(), main, nullptr, &c));
  // Drops what loading the configuration logged, so that only messages from New are counted.
  logs.clear();
  auto s = Server::New(Context(), c, reg);
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<std::string> warned;
  for (const auto& e : logs) {
    if (e.level != "warning" || e.message.find("unknown plugin") == std::string::npos) continue;
    std::string line = e.message;
    // Fields are joined in the order the entry holds them, so the expected lines depend on id
    // coming before file.
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    warned.push_back(line);
  }
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Ignoring configuration of unknown plugin id=io.hullbay.a.v1.cgf file=" + main,
                        "Ignoring unknown plugin in disabled_plugins id=io.hullbay.a.v1.of file=" + more,
                    }));
  (*s)->Stop();
}

TEST(Server, ReadinessAndProperties) {
  Tmp tmp;
  plugin::Registry reg;
  std::function<void()> done;
  std::map<std::string, std::string> props;
  plugin::Registration r;
  r.type = "io.hullbay.a.v1";
  r.id = "bg";
  r.init_fn = [&](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Keeps the done function beyond init, as a plug-in that finishes its work in the background
    // would.
    done = ic.register_readiness();
    props = ic.properties;
    return std::make_shared<plugin::Instance>();
  };
  reg.Register(r);
  auto c = Base(tmp.path);
  // No grpc plug-in is registered, yet its address must still reach the other plug-ins'
  // properties. The ferrow address is left unset and falls back to the default.
  c.Plugins().SetString({"io.hullbay.server.v1.grpc", "address"}, "/x.sock");
  auto s = Server::New(Context(), c, reg);
  ASSERT_TRUE(s);
  EXPECT_EQ(props[plugin::kPropertyRootDir], c.root + "/io.hullbay.a.v1.bg");
  EXPECT_EQ(props[plugin::kPropertyGRPCAddress], "/x.sock");
  EXPECT_EQ(props[plugin::kPropertyFERROWAddress], "/run/hullbay/hullbay.sock.ferrow");
  std::atomic<bool> returned{false};
  // Wait would block this thread until done() is called, so it gets its own. The jthread is
  // declared after the server and the flag, so it is joined before either is destroyed.
  std::jthread w([&] {
    (*s)->Wait();
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  done();
  done();  // a second call changes nothing
  // Assigning an empty jthread joins the old one first, so the flag is read only after Wait has
  // returned.
  w = std::jthread();
  EXPECT_TRUE(returned.load());
}

TEST(Server, ProxyPlugins) {
  Tmp tmp;
  std::vector<std::shared_ptr<grpc::Channel>> conns;
  // Installed for the snapshot type only. It records the channel of each build, in load order, for
  // the comparisons below.
  ScopedProxyBuilder builder(
      plugin::kSnapshotPlugin,
      [&](const std::shared_ptr<grpc::Channel>& ch, const std::string&) -> Result<std::shared_ptr<plugin::Instance>> {
        conns.push_back(ch);
        return std::make_shared<plugin::Instance>();
      });
  plugin::Registry reg;
  auto c = Base(tmp.path);
  auto add = [&](std::string name, std::string type, std::string address, std::string platform) {
    auto p = std::make_shared<config::ProxyPlugin>();
    p->type = type;
    p->address = address;
    p->platform = platform;
    c.proxy_plugins[name] = p;
  };
  // "snapshot" and the full type name reach the same builder. The four entries vary one thing
  // each: a shared address, a platform that does not parse, and an unknown type.
  add("a", "snapshot", "/run/x.sock", "");
  add("b", "io.hullbay.snapshotter.v1", "/run/x.sock", "linux/arm64/v8");
  add("c", "snapshot", "/run/y.sock", "bad platform!");
  add("d", "weird", "/run/z.sock", "");
  auto s = Server::New(Context(), c, reg);
  ASSERT_TRUE(s) << s.error().Text();
  // Built for a, b and c; d has an unknown type and is left out without failing start-up.
  ASSERT_EQ(conns.size(), 3u);
  // Proxies with the same address share one channel: a and b both use /run/x.sock, c has its own.
  EXPECT_EQ(conns[0], conns[1]);
  EXPECT_NE(conns[0], conns[2]);
  const auto& set = (*s)->Plugins();
  auto a = set.Get("io.hullbay.snapshotter.v1", "a");
  ASSERT_TRUE(a);
  // An empty platform setting yields one default platform, whereas the unparsable one of c yields
  // none and the plug-in still loads.
  ASSERT_EQ(a->meta.platforms.size(), 1u);
  EXPECT_EQ(a->meta.platforms[0].os, "linux");
  EXPECT_EQ(a->meta.exports.at("address"), "/run/x.sock");
  EXPECT_EQ(set.Get("io.hullbay.snapshotter.v1", "b")->meta.platforms[0].variant, "v8");
  EXPECT_TRUE(set.Get("io.hullbay.snapshotter.v1", "c")->meta.platforms.empty());
  EXPECT_EQ(set.GetAll().size(), 3u);
}

// A proxy may stand in for a built-in plug-in of its name that the
// configuration disables; named like one that is not disabled, it stops
// start-up with an error (the name comes from the configuration: no abort).
TEST(Server, ProxyNamedLikeABuiltIn) {
  Tmp tmp;
  std::vector<std::string> journal;
  ScopedProxyBuilder builder(plugin::kSnapshotPlugin,
                             [&](const std::shared_ptr<grpc::Channel>&, const std::string& id)
                                 -> Result<std::shared_ptr<plugin::Instance>> {
                               // The "proxy " prefix tells this instance from the built-in of the
                               // same ID in the journal.
                               return std::make_shared<Recorder>("proxy " + id, &journal, false);
                             });
  auto proxy = std::make_shared<config::ProxyPlugin>();
  proxy->type = "snapshot";
  proxy->address = "/run/x.sock";
  const std::string uri = std::string(plugin::kSnapshotPlugin) + ".overlayfs";
  // Each block needs its own registry, because New registers the proxies in the one it is given.
  auto registry = [&] {
    auto reg = std::make_unique<plugin::Registry>();
    reg->Register(Reg(plugin::kSnapshotPlugin, "native", &journal));
    reg->Register(Reg(plugin::kSnapshotPlugin, "overlayfs", &journal));
    reg->Register(Reg("io.hullbay.metadata.v1", "keel", &journal));
    return reg;
  };
  {
    auto c = Base(tmp.path);
    c.proxy_plugins["overlayfs"] = proxy;
    c.disabled_plugins = {uri, std::string(plugin::kSnapshotPlugin) + ".native"};
    auto reg = registry();
    auto s = Server::New(Context(), c, *reg);
    ASSERT_TRUE(s) << s.error().Text();
    auto p = (*s)->Plugins().Get(plugin::kSnapshotPlugin, "overlayfs");
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->Err()) << p->Err().Text();
    // Only the proxy exports this address, so the plug-in found under the name is not the
    // built-in.
    EXPECT_EQ(p->meta.exports.at("address"), "/run/x.sock");
    // The disabled list still disables the other built-in.
    EXPECT_FALSE((*s)->Plugins().Get(plugin::kSnapshotPlugin, "native"));
    (*s)->Stop();
    // keel closes first and so was loaded after the proxy, although it was registered before New
    // added the proxy.
    EXPECT_EQ(journal, (std::vector<std::string>{"close keel", "close proxy overlayfs"}));
  }
  {
    auto c = Base(tmp.path);
    c.proxy_plugins["overlayfs"] = proxy;
    auto reg = registry();
    auto s = Server::New(Context(), c, *reg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "proxy plugin \"overlayfs\" has the name of a plugin that is not disabled: " + uri +
                                    ": plugin: id already registered");
    // The registry's error stays in the chain under the longer text, so callers can match its kind
    // instead of the message.
    EXPECT_TRUE(faultset::Is(s.error(), plugin::DuplicateIDError()));
  }
}

TEST(Hooks, ScopedFormsRestoreThePreviousHook) {
  // Makes a hook that fails with its own name, so calling whatever is installed reveals which one
  // it is.
  auto text = [](const char* s) {
    return [s](const std::string&) -> Result<void> { return Fail(Error::New(s)); };
  };
  // Relies on earlier tests in the process having put back any hooks they installed.
  EXPECT_FALSE(GetTempMountHooks().set_location);
  {
    ScopedTempMountHooks outer({text("outer"), nullptr});
    {
      ScopedTempMountHooks inner({text("inner"), nullptr});
      EXPECT_EQ(GetTempMountHooks().set_location("x").error().Text(), "inner");
    }
    EXPECT_EQ(GetTempMountHooks().set_location("x").error().Text(), "outer");
  }
  EXPECT_FALSE(GetTempMountHooks().set_location);

  // A scoped proxy builder leaves no builder behind: the proxy is refused
  // again once the scope is gone.
  Tmp tmp;
  auto c = Base(tmp.path);
  auto p = std::make_shared<config::ProxyPlugin>();
  p->type = "snapshot";
  p->address = "/run/x.sock";
  c.proxy_plugins["a"] = p;
  {
    ScopedProxyBuilder b(plugin::kSnapshotPlugin, [](const std::shared_ptr<grpc::Channel>&, const std::string&)
                                                      -> Result<std::shared_ptr<plugin::Instance>> {
      return std::make_shared<plugin::Instance>();
    });
    plugin::Registry reg;
    auto s = Server::New(Context(), c, reg);
    HB_ASSERT_OK(s);
    auto a = (*s)->Plugins().Get(plugin::kSnapshotPlugin, "a");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->Err());
  }
  // A second registry, since the first already holds proxy "a" and would refuse it as a duplicate.
  plugin::Registry reg;
  auto s = Server::New(Context(), c, reg);
  // A proxy without a builder does not stop start-up: New succeeds and the plug-in carries the
  // not-implemented error itself.
  HB_ASSERT_OK(s);
  auto a = (*s)->Plugins().Get(plugin::kSnapshotPlugin, "a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(faultset::IsNotImplemented(a->Err()));
}

TEST(HooksDeathTest, SecondProductionRegistrationAborts) {
  // The threadsafe style runs the test binary again for each death test. The hooks are set only in
  // that child, so they don't leak into other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Setting nullptr counts as setting: the second call aborts although no usable hook was
  // installed by the first.
  EXPECT_DEATH(
      {
        SetCgroupApplier(nullptr);
        SetCgroupApplier(nullptr);
      },
      "panic: cgroup applier set twice");
  EXPECT_DEATH(
      {
        SetStreamProcessorRegistrar(nullptr);
        SetStreamProcessorRegistrar(nullptr);
      },
      "panic: stream processor registrar set twice");
  // Proxy builders are counted per type, so the diff builder in between is accepted and the
  // message names the type that was repeated.
  EXPECT_DEATH(
      {
        SetProxyBuilder(plugin::kContentPlugin, nullptr);
        SetProxyBuilder(plugin::kDiffPlugin, nullptr);  // another type is fine
        SetProxyBuilder(plugin::kContentPlugin, nullptr);
      },
      "panic: proxy builder for io.hullbay.content.v1 set twice");
  // An empty set of hooks counts as set too.
  EXPECT_DEATH(
      {
        SetTempMountHooks({});
        SetTempMountHooks({});
      },
      "panic: temporary mount hooks set twice");
}

}  // namespace
}  // namespace hullbay::server
