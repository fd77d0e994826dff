// Images across the daemon's edge through the client library, against the
// real daemon: push to a docker-registry on a loopback port (checked with
// skopeo), import of archives made by umoci and skopeo, export read back by
// skopeo and umoci, and install of an image's programs into host
// directories, hostile layer entries included.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <filesystem>

#include "client/client.h"
#include "client/import.h"
#include "client/install.h"
#include "client/pull.h"
#include "core/images/archive/archive.h"
#include "core/images/handlers.h"
#include "core/leases/leases.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "tests/client/client_env.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string Slurp(const std::string& path) { return du::ReadFile(path); }

// The archives of make_archives.sh, made once for the whole suite.
class ClientTransport : public clienttest::DaemonTest {
 protected:
  ClientTransport() : DaemonTest("transport") {}
  static void SetUpTestSuite() {
    archives_ = new testutil::TempDir("client-transport-archives");
    auto made = du::RunProgram({"/bin/bash", MAKE_ARCHIVES, MAKE_IMAGES, archives_->path()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  static void TearDownTestSuite() {
    delete archives_;
    archives_ = nullptr;
  }
  static std::string Archive(const std::string& name) { return archives_->path() + "/" + name; }

  void SetUp() override { StartDaemon(); }

  Result<std::vector<images::Image>> Import(const std::string& archive, const std::vector<client::ImportOpt>& opts = {},
                                            const Context* ctx = nullptr) {
    auto f = ioutil::File::Open(Archive(archive), O_RDONLY | O_CLOEXEC);
    if (!f) return Fail(f.error());
    return c_->Import(ctx ? *ctx : ctx_, *f, opts);
  }
  std::vector<std::string> Names(const std::vector<images::Image>& imgs) {
    std::vector<std::string> out;
    for (const auto& i : imgs) out.push_back(i.Name);
    return out;
  }
  std::map<std::string, std::string> BlobLabels(const Context& ctx, const digest::Digest& d) {
    auto cs = c_->ContentStore();
    EXPECT_TRUE(cs);
    auto info = (*cs)->Info(ctx, d);
    EXPECT_TRUE(info) << d.String();
    return info ? info->Labels : std::map<std::string, std::string>{};
  }

  static testutil::TempDir* archives_;
};
testutil::TempDir* ClientTransport::archives_ = nullptr;

// ---- import ----

TEST_F(ClientTransport, ImportNamesRecordsFromTheIndex) {
  auto docker = Import("amd64.tar");
  ASSERT_TRUE(docker) << docker.error().Text();
  ASSERT_EQ(Names(*docker), std::vector<std::string>{"docker.io/library/busybox:amd64"});
  EXPECT_EQ((*docker)[0].Target.MediaType, "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_FALSE((*docker)[0].CreatedAt.IsZero());

  auto oci = Import("multi.tar");
  ASSERT_TRUE(oci) << oci.error().Text();
  ASSERT_EQ(Names(*oci), std::vector<std::string>{"multi"});
  EXPECT_EQ((*oci)[0].Target.MediaType, "application/vnd.oci.image.index.v1+json");
  EXPECT_TRUE(Leases().empty());

  // Nothing named: no record, or only the index's own when asked for.
  auto unnamed = Import("noname.tar");
  ASSERT_TRUE(unnamed) << unnamed.error().Text();
  EXPECT_TRUE(unnamed->empty());
  auto indexed = Import("noname.tar", {client::WithIndexName("example.test/noname:1")});
  ASSERT_TRUE(indexed) << indexed.error().Text();
  ASSERT_EQ(Names(*indexed), std::vector<std::string>{"example.test/noname:1"});
  EXPECT_EQ((*indexed)[0].Target.MediaType, "application/vnd.oci.image.index.v1+json");

  // The manifest blob holds its config and layers alive; with discarded
  // layers (in a namespace of its own, whose blobs carry their own labels)
  // only its config.
  auto labels = BlobLabels(ctx_, (*docker)[0].Target.Digest);
  EXPECT_TRUE(labels.contains(images::kLabelGCRefConfig));
  EXPECT_TRUE(labels.contains(std::string(images::kLabelGCRefLayer) + "0"));
  const Context other = namespaces::WithNamespace(Context(), ns_ + "-discard");
  auto discarded = Import("amd64.tar", {client::WithDiscardUnpackedLayers()}, &other);
  ASSERT_TRUE(discarded) << discarded.error().Text();
  labels = BlobLabels(other, (*discarded)[0].Target.Digest);
  EXPECT_TRUE(labels.contains(images::kLabelGCRefConfig));
  for (const auto& [k, v] : labels) EXPECT_FALSE(k.starts_with(images::kLabelGCRefLayer)) << k;
}

TEST_F(ClientTransport, ImportOptions) {
  auto opts = std::vector<client::ImportOpt>{
      client::WithIndexName("example.test/all:1"),
      client::WithImageRefTranslator([](const std::string& n) { return "example.test/" + n + ":latest"; }),
      client::WithDigestRef([](const digest::Digest& d) { return "example.test/by-digest@" + d.String(); }),
      client::WithImageLabels({{"k", "v"}}),
  };
  auto imgs = Import("multi.tar", opts);
  ASSERT_TRUE(imgs) << imgs.error().Text();
  ASSERT_EQ(imgs->size(), 3u);
  const auto& multi = (*imgs)[1].Target;
  EXPECT_EQ(Names(*imgs), (std::vector<std::string>{"example.test/all:1", "example.test/multi:latest",
                                                    "example.test/by-digest@" + multi.Digest.String()}));
  EXPECT_EQ((*imgs)[0].Target.MediaType, "application/vnd.oci.image.index.v1+json");
  EXPECT_NE((*imgs)[0].Target.Digest, multi.Digest);
  EXPECT_EQ((*imgs)[2].Target.Digest, multi.Digest);
  for (const auto& i : *imgs) EXPECT_EQ(i.Labels, (std::map<std::string, std::string>{{"k", "v"}})) << i.Name;

  // Again, with other labels and the digest-named record suppressed: the
  // records are updated, not created anew.
  auto is = c_->ImageService();
  ASSERT_TRUE(is);
  ASSERT_TRUE((*is)->Update(ctx_, images::Image{.Name = "example.test/multi:latest", .Labels = {{"old", "x"}}},
                            {"labels"}));
  opts[2] = client::WithDigestRef([](const digest::Digest& d) { return "example.test/other@" + d.String(); });
  opts[3] = client::WithImageLabels({{"k", "w"}});
  opts.push_back(client::WithSkipDigestRef([](const std::string& n) { return n == "example.test/multi:latest"; }));
  auto again = Import("multi.tar", opts);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Names(*again), (std::vector<std::string>{"example.test/all:1", "example.test/multi:latest"}));
  EXPECT_EQ((*again)[1].CreatedAt, (*imgs)[1].CreatedAt);
  EXPECT_EQ((*again)[1].Labels, (std::map<std::string, std::string>{{"k", "w"}}));
  auto list = (*is)->List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_TRUE(Leases().empty());
}

// The arm64 image's manifest blob is missing from the archive: a walk of all
// platforms fails on it unless told to skip missing blobs.
TEST_F(ClientTransport, ImportSkipMissing) {
  auto host = Import("missing.tar");
  ASSERT_TRUE(host) << host.error().Text();
  auto all = Import("missing.tar", {client::WithImportAllPlatforms()});
  ASSERT_FALSE(all);
  EXPECT_TRUE(faultset::IsNotFound(all.error())) << all.error().Text();
  auto skipped = Import("missing.tar", {client::WithImportAllPlatforms(), client::WithSkipMissing()});
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(Names(*skipped), std::vector<std::string>{"multi"});
  EXPECT_TRUE(Leases().empty());

  // The only manifest filtered out: the walk found nothing.
  auto none = Import("amd64.tar", {client::WithImportPlatform(platforms::Only(*platforms::Parse("linux/s390x")))});
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::Is(none.error(), images::ErrFilteredOut())) << none.error().Text();
  EXPECT_TRUE(Leases().empty());
}

// ---- export ----

TEST_F(ClientTransport, ExportReadBySkopeoAndUmoci) {
  auto multi = Import("multi.tar", {client::WithImportAllPlatforms()});
  ASSERT_TRUE(multi) << multi.error().Text();
  auto docker = Import("amd64.tar");
  ASSERT_TRUE(docker) << docker.error().Text();

  testutil::TempDir out("client-export");
  const std::string tar = out.path() + "/out.tar";
  {
    auto f = ioutil::File::Open(tar, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(f) << f.error().Text();
    auto r = c_->Export(ctx_, *f, {images::archive::WithImages({(*multi)[0], (*docker)[0]}),
                                   images::archive::WithPlatform(platforms::Only(*platforms::Parse("linux/amd64")))});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(f->Close());
  }
  const std::string layout = out.path() + "/layout", bundle = out.path() + "/bundle";
  fs::create_directories(layout);
  ASSERT_TRUE(registrytest::RunTool({"tar", "-xf", tar, "-C", layout}));
  // "multi" resolved to its amd64 manifest for the docker loaders; the OCI
  // side keeps the index, with the blobs of that manifest only.
  auto inspect = registrytest::RunTool({"skopeo", "inspect", "oci-archive:" + tar + ":multi"});
  ASSERT_TRUE(inspect) << inspect.error().Text() << Slurp(layout + "/index.json");
  EXPECT_EQ(Json::parse(*inspect)["Architecture"], "amd64");
  for (const char* name : {"multi:latest", "busybox:amd64"}) {
    inspect = registrytest::RunTool({"skopeo", "inspect", std::string("docker-archive:") + tar + ":" + name});
    ASSERT_TRUE(inspect) << name << ": " << inspect.error().Text() << Slurp(layout + "/manifest.json");
    EXPECT_EQ(Json::parse(*inspect)["Layers"].size(), 3u) << name;
  }
  // umoci unpacks single manifests: skopeo picks the host's from the index.
  const std::string single = out.path() + "/single";
  auto copied = registrytest::RunTool(
      {"skopeo", "--insecure-policy", "copy", "oci-archive:" + tar + ":multi", "oci:" + single + ":amd64"});
  ASSERT_TRUE(copied) << copied.error().Text();
  auto unpacked = registrytest::RunTool({"umoci", "unpack", "--image", single + ":amd64", bundle});
  ASSERT_TRUE(unpacked) << unpacked.error().Text();
  EXPECT_TRUE(fs::is_regular_file(bundle + "/rootfs/bin/busybox"));
  EXPECT_EQ(Slurp(bundle + "/rootfs/etc/two"), "two\n");
  EXPECT_FALSE(fs::exists(bundle + "/rootfs/etc/gone"));
  EXPECT_EQ(Slurp(bundle + "/rootfs/opq/c"), "c\n");
  EXPECT_FALSE(fs::exists(bundle + "/rootfs/opq/a"));
}

// ---- install ----

class ClientInstall : public ClientTransport {
 protected:
  void SetUp() override {
    ClientTransport::SetUp();
    if (HasFatalFailure()) return;
    auto imgs = Import("tools.tar");
    ASSERT_TRUE(imgs) << imgs.error().Text();
    auto img = c_->GetImage(ctx_, "tools");
    ASSERT_TRUE(img) << img.error().Text();
    img_ = *img;
  }
  Result<void> Install(const std::vector<client::InstallOpts>& opts) { return c_->Install(ctx_, *img_, opts); }

  std::shared_ptr<client::Image> img_;
  testutil::TempDir host_{"client-install"};
};

// Only plain files directly under "bin" land, owned by the installer,
// without set-ID bits, write permission for others or attributes;
// whiteouts remove nothing; names that climb out are left out.
TEST_F(ClientInstall, BinariesOnly) {
  const std::string dir = host_.path() + "/target";
  fs::create_directories(dir + "/bin");
  du::RunProgram({"/bin/sh", "-c", "echo host > " + dir + "/bin/hostfile"});
  auto r = Install({client::WithInstallPath(dir)});
  ASSERT_TRUE(r) << r.error().Text();

  EXPECT_EQ(Slurp(dir + "/bin/hostfile"), "host\n");
  EXPECT_EQ(Slurp(dir + "/bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(Slurp(dir + "/bin/dot"), "dot\n");
  EXPECT_TRUE(fs::is_regular_file(dir + "/bin/busybox"));
  EXPECT_TRUE(fs::is_symlink(dir + "/bin/sh"));
  EXPECT_EQ(fs::read_symlink(dir + "/bin/sh"), "busybox");
  auto out = du::RunProgram({dir + "/bin/sh", "-c", "echo ok"});
  EXPECT_EQ(out.out, "ok\n");

  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/bin/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  char buf[16];
  EXPECT_LT(::lgetxattr((dir + "/bin/suid").c_str(), "user.note", buf, sizeof buf), 0);
  EXPECT_EQ(errno, ENODATA);
  ASSERT_EQ(::lstat((dir + "/bin/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  for (const char* absent : {"/bin/disk", "/bin/fifo", "/bin/.wh.hostfile", "/lib", "/usr", "/etc", "/escape"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + absent))) << absent;
  }
  EXPECT_FALSE(fs::exists(host_.path() + "/escape"));
}

// With libraries, into the directory the daemon's "opt" plug-in exports:
// entries directly under "lib" too, not those below them.
TEST_F(ClientInstall, LibsIntoOpt) {
  const std::string opt = d_->Dir() + "/opt";
  auto r = Install({client::WithInstallLibs()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::is_regular_file(opt + "/bin/busybox"));
  EXPECT_EQ(Slurp(opt + "/lib/libtool.so"), "lib\n");
  EXPECT_EQ(Slurp(opt + "/lib/tool2.so"), "tool2\n");
  // The directory entry "lib/sub" is itself directly under "lib".
  EXPECT_TRUE(fs::is_empty(opt + "/lib/sub"));
}

// An existing file stops the install unless it may be replaced; what was
// written before it stays.
TEST_F(ClientInstall, Replace) {
  const std::string dir = host_.path();
  fs::create_directories(dir + "/bin");
  du::RunProgram({"/bin/sh", "-c", "echo host > " + dir + "/bin/tool"});
  auto r = Install({client::WithInstallPath(dir)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot replace bin/tool in " + dir);
  EXPECT_EQ(Slurp(dir + "/bin/tool"), "host\n");
  EXPECT_TRUE(fs::is_regular_file(dir + "/bin/busybox"));
  EXPECT_TRUE(fs::is_symlink(dir + "/bin/sh"));

  // A link in its place is not followed: it exists.
  fs::remove(dir + "/bin/tool");
  fs::create_symlink("/nonexistent", dir + "/bin/tool");
  fs::remove(dir + "/bin/sh");
  fs::remove(dir + "/bin/busybox");
  r = Install({client::WithInstallPath(dir)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot replace bin/tool in " + dir);

  r = Install({client::WithInstallPath(dir), client::WithInstallReplace()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(fs::is_symlink(dir + "/bin/tool"));
  EXPECT_EQ(Slurp(dir + "/bin/tool"), "#!/bin/sh\necho tool\n");
}

// A link in the target directory is resolved inside it: "bin" pointing at
// an absolute path outside leads to that path below the target.
TEST_F(ClientInstall, LinksResolvedInsideTheTarget) {
  const std::string dir = host_.path() + "/target", outside = host_.path() + "/outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  fs::create_symlink(outside, dir + "/bin");
  auto r = Install({client::WithInstallPath(dir)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(Slurp(dir + outside + "/tool"), "#!/bin/sh\necho tool\n");
}

TEST_F(ClientTransport, InstallWithoutOpt) {
  testutil::TempDir other("client-noopt");
  du::DaemonOptions o;
  o.config_top = "disabled_plugins = [\"io.hullbay.internal.v1.opt\"]\n";
  du::Daemon d(other.path(), o);
  auto c = clienttest::ReadyClient(d, ns_);
  ASSERT_TRUE(c) << c.error().Text();
  auto f = ioutil::File::Open(Archive("tools.tar"), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*c)->Import(ctx_, *f));
  auto img = (*c)->GetImage(ctx_, "tools");
  ASSERT_TRUE(img) << img.error().Text();
  auto r = (*c)->Install(ctx_, **img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "opt service not enabled");
}

// ---- push ----

TEST_F(ClientTransport, PushToRegistry) {
  testutil::TempDir work("client-push-reg");
  auto reg = registrytest::Registry::Start(work.path());
  ASSERT_TRUE(reg) << reg.error().Text();
  auto digest = (*reg)->Push("library/busybox:v1");
  ASSERT_TRUE(digest) << digest.error().Text();
  const std::string addr = (*reg)->Addr();
  auto img = c_->Pull(ctx_, addr + "/library/busybox:v1");
  ASSERT_TRUE(img) << img.error().Text();

  auto r = c_->Push(ctx_, addr + "/library/pushed:v2", (*img)->Target());
  ASSERT_TRUE(r) << r.error().Text();
  auto inspect = registrytest::RunTool({"skopeo", "inspect", "--tls-verify=false", "docker://" + addr + "/library/pushed:v2"});
  ASSERT_TRUE(inspect) << inspect.error().Text();
  EXPECT_EQ(Json::parse(*inspect)["Digest"], *digest);
  auto copied = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "--src-tls-verify=false",
                                       "docker://" + addr + "/library/pushed:v2", "oci:" + work.path() + "/copy:v2"});
  ASSERT_TRUE(copied) << copied.error().Text();

  // A reference with a digest is used as it is.
  const std::string by_digest = addr + "/library/bydigest@" + *digest;
  r = c_->Push(ctx_, by_digest, (*img)->Target());
  ASSERT_TRUE(r) << r.error().Text();
  inspect = registrytest::RunTool({"skopeo", "inspect", "--no-tags", "--tls-verify=false", "docker://" + by_digest});
  ASSERT_TRUE(inspect) << inspect.error().Text();
  EXPECT_EQ(Json::parse(*inspect)["Digest"], *digest);

  // Both platforms of an imported index, with an upload limit.
  auto multi = Import("multi.tar", {client::WithImportAllPlatforms()});
  ASSERT_TRUE(multi) << multi.error().Text();
  r = c_->Push(ctx_, addr + "/library/multi:m", (*multi)[0].Target, {client::WithMaxConcurrentUploadedLayers(1)});
  ASSERT_TRUE(r) << r.error().Text();
  auto raw = registrytest::RunTool({"skopeo", "inspect", "--raw", "--tls-verify=false",
                                    "docker://" + addr + "/library/multi:m"});
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(Json::parse(*raw)["manifests"].size(), 2u);
  copied = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "--all", "--src-tls-verify=false",
                                  "docker://" + addr + "/library/multi:m", "oci:" + work.path() + "/copy:m"});
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_TRUE(Leases().empty());
}

}  // namespace
}  // namespace hullbay
