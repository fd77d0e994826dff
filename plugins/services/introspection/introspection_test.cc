/*
 * Exercises Local directly and through the remote proxy. The first test follows the UUID file
 * through creation, reuse, bad content and an empty file, the second checks listing, filters and
 * error kinds over a hand-built plug-in set, and the third repeats the main calls over an
 * in-process connection to show that results and error kinds survive the trip. Tests that need the
 * UUID file work in a temporary directory and remove it at the end.
 */
#include "plugins/services/introspection/introspection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "api/grpcstub/inprocess.h"
#include "core/introspection/proxy/proxy.h"

namespace hullbay::introspectionservice {
namespace {

namespace fs = std::filesystem;

TEST(Introspection, UUIDFile) {
  // Must be a writable array, as mkdtemp replaces the X characters in place.
  char t[] = "/tmp/hullbay-intro-XXXXXX";
  std::string dir = mkdtemp(t);
  plugin::Set set;
  warning::Local w;
  // Neither "a" nor "a/b" exists yet, so the first Server call has to create both levels.
  Local l(&set, dir + "/a/b", &w);
  auto s1 = l.Server(Context());
  ASSERT_TRUE(s1) << s1.error().Text();
  EXPECT_EQ(s1->uuid().size(), 36u);
  EXPECT_EQ(s1->pid(), static_cast<uint64_t>(getpid()));
  struct stat st {};
  stat((dir + "/a/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call reads the file back instead of making a new UUID.
  EXPECT_EQ(l.Server(Context())->uuid(), s1->uuid());
  // The added newline makes 37 characters, and the text is not trimmed before parsing.
  std::ofstream(dir + "/a/b/uuid", std::ios::trunc) << s1->uuid() << "\n";
  auto bad = l.Server(Context());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid UUID length: 37");
  // An empty file counts as missing, so the call succeeds with a fresh UUID.
  std::ofstream(dir + "/a/b/uuid", std::ios::trunc) << "";
  EXPECT_TRUE(l.Server(Context()));
  // Upper-case digits are accepted and come back exactly as stored.
  std::ofstream(dir + "/a/b/uuid", std::ios::trunc) << "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  EXPECT_EQ(l.Server(Context())->uuid(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  fs::remove_all(dir);
}

TEST(Introspection, PluginsAndInfo) {
  plugin::Set set;
  plugin::Registration a{"io.hullbay.a.v1", "one", nullptr, {"io.hullbay.b.v1"}, nullptr, nullptr};
  plugin::Registration b{"io.hullbay.b.v1", "skipped", nullptr, {}, nullptr, nullptr};
  plugin::Meta m;
  m.exports["path"] = "/srv/opt";
  ASSERT_TRUE(set.Add(std::make_shared<plugin::Plugin>(a, nullptr, m, std::make_shared<plugin::Instance>(), Error())));
  // Stands for a plug-in that was skipped: it has no instance and carries an error. That error
  // holds no status of its own kind, so the listing shows code 2 with the full text.
  ASSERT_TRUE(set.Add(std::make_shared<plugin::Plugin>(b, nullptr, plugin::Meta{}, nullptr,
                                                       faultset::Wrap(plugin::SkipPluginError(), "no endpoint"))));
  // The unusable root and null warning service do no harm because this test never calls Server.
  Local l(&set, "/nonexistent", nullptr);
  auto all = l.Plugins(Context(), {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->plugins_size(), 2);
  EXPECT_EQ(all->plugins(0).exports().at("path"), "/srv/opt");
  EXPECT_FALSE(all->plugins(0).has_init_err());
  EXPECT_EQ(all->plugins(1).init_err().code(), 2);
  EXPECT_EQ(all->plugins(1).init_err().message(), "no endpoint: skip plugin");
  auto typed = l.Plugins(Context(), {"type==io.hullbay.b.v1"});
  ASSERT_EQ(typed->plugins_size(), 1);
  // A filter with an operator but no value fails to parse, before the plug-in list is read.
  EXPECT_TRUE(faultset::IsInvalidArgument(l.Plugins(Context(), {"type=="}).error()));

  EXPECT_TRUE(faultset::IsNotFound(l.PluginInfo(Context(), "io.hullbay.x.v1", "y", nullptr).error()));
  // Without options a failed plug-in can still be described; the same request with options is
  // refused below.
  EXPECT_TRUE(l.PluginInfo(Context(), "io.hullbay.b.v1", "skipped", nullptr));
  google::protobuf::Empty opts;
  EXPECT_TRUE(faultset::IsFailedPrecondition(l.PluginInfo(Context(), "io.hullbay.b.v1", "skipped", &opts).error()));
  // This plug-in loaded, but a plain Instance is no PluginInfoProvider.
  auto ni = l.PluginInfo(Context(), "io.hullbay.a.v1", "one", &opts);
  EXPECT_TRUE(faultset::IsNotImplemented(ni.error()));
  EXPECT_EQ(ni.error().Text(), "plugin does not provided extra information: not implemented");
}

TEST(Introspection, RemoteProxy) {
  plugin::Set set;
  plugin::Registration a{"io.hullbay.a.v1", "one", nullptr, {}, nullptr, nullptr};
  ASSERT_TRUE(set.Add(std::make_shared<plugin::Plugin>(a, nullptr, plugin::Meta{}, std::make_shared<plugin::Instance>(),
                                                       Error())));
  char t[] = "/tmp/hullbay-intro-XXXXXX";
  std::string dir = mkdtemp(t);
  auto local = std::make_shared<Local>(&set, dir, nullptr);
  // The same object is the registrar for the service and the client connection for the proxy.
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  RegisterIntrospectionService(conn.get(), local);
  auto remote = introspectionproxy::NewIntrospectionProxy(std::shared_ptr<grpcstub::ClientConn>(conn));
  auto plugins = remote->Plugins(Context(), {"id==one"});
  ASSERT_TRUE(plugins) << plugins.error().Text();
  ASSERT_EQ(plugins->plugins_size(), 1);
  EXPECT_EQ(plugins->plugins(0).type(), "io.hullbay.a.v1");
  auto srv = remote->Server(Context());
  ASSERT_TRUE(srv);
  // The Server call above has written the file, so the direct call reads the same UUID.
  EXPECT_EQ(srv->uuid(), *local->UUID());
  auto missing = remote->PluginInfo(Context(), "io.hullbay.x.v1", "y", nullptr);
  ASSERT_FALSE(missing);
  // The kind must be recognised on the client side, after conversion to a gRPC status and back.
  EXPECT_TRUE(faultset::IsNotFound(missing.error())) << missing.error().Text();
  google::protobuf::Empty opts;
  auto ni = remote->PluginInfo(Context(), "io.hullbay.a.v1", "one", &opts);
  EXPECT_TRUE(faultset::IsNotImplemented(ni.error())) << ni.error().Text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hullbay::introspectionservice
