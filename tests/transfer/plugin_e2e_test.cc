// The transfer plug-in's configuration, as the real daemon reads it: the
// unpack targets that an import with unpack finds (the default list, an
// empty one, platform matching with and without check_platform_supported)
// and the configurations that fail the plug-in.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "api/grpcstub/client.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

constexpr char kTable[] = "[plugins.\"io.hullbay.transfer.v1.local\"]\n";

std::string entry(const std::string& platform, const std::string& snapshotter, const std::string& differ) {
  return std::string("[[plugins.\"io.hullbay.transfer.v1.local\".unpack_config]]\n") + "platform = \"" + platform +
         "\"\nsnapshotter = \"" + snapshotter + "\"\ndiffer = \"" + differ + "\"\n";
}

class PluginE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    images_ = new testutil::TempDir("transfer-plugin-images");
    auto out = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images_->path()});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  static testutil::TempDir* images_;
};

testutil::TempDir* PluginE2E::images_ = nullptr;

// An import of the amd64 docker archive with an unpack for the host
// platform, through a daemon with the given configuration.
Result<void> importWithUnpack(du::Daemon& d, const std::string& archive) {
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  auto f = HB_TRY(ioutil::File::Open(archive, O_RDONLY | O_CLOEXEC));
  transferarchive::ImageImportStream src(&f, "");
  platforms::Platform host = platforms::DefaultSpec();
  transferimage::ImageStore dst("", {},
                                {transferimage::WithNamedPrefix("docker.io/library/busybox", false),
                                 transferimage::WithUnpack(host, "")});
  return t->Transfer(namespaces::WithNamespace(Context(), "e2e"), &src, &dst);
}

TEST_F(PluginE2E, UnpackTargets) {
  ASSERT_NE(images_, nullptr);
  const std::string host = platforms::Format(platforms::DefaultSpec());
  const std::string other = platforms::DefaultSpec().Architecture == "arm64" ? "linux/amd64" : "linux/arm64";
  struct Case {
    const char* name;
    std::string config;
    bool unpacks;  // the import with unpack succeeds
  };
  const std::vector<Case> cases = {
      {"absent list: the default targets (the optional erofs one skipped)", kTable, true},
      {"empty list: no targets", std::string(kTable) + "unpack_config = []\n", false},
      {"differ chosen by platform", entry(host, "overlayfs", ""), true},
      {"another architecture of the same OS, unchecked", entry(other, "overlayfs", "walking"), true},
      {"another architecture, checked", std::string(kTable) + "check_platform_supported = true\n" +
                                            entry(other, "overlayfs", "walking"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("transfer-plugin-e2e");
    du::Daemon d(dir.path(), c.config);
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    // A client process that talked to a daemon killed a moment ago now and
    // then sees its first calls on a new channel end ("Socket closed", or
    // the end of a stream) before the daemon receives them; such a call is
    // made again.
    auto r = importWithUnpack(d, images_->File("amd64.tar"));
    for (int i = 0; i < 3 && !r && (faultset::IsUnavailable(r.error()) || streaming::IsEOF(r.error())); ++i) {
      r = importWithUnpack(d, images_->File("amd64.tar"));
    }
    if (c.unpacks) {
      EXPECT_TRUE(r) << r.error().Text() << "\n" << d.LogText();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("unable to initialize unpacker"), std::string::npos)
          << r.error().Text() << "\n" << d.LogText();
    }
    EXPECT_EQ(d.LogText().find("failed to load plugin"), std::string::npos) << d.LogText();
  }
}

TEST_F(PluginE2E, ConfigurationsThatFailThePlugin) {
  struct Case {
    const char* name;
    std::string config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad platform", entry("linux/x/y/z", "overlayfs", "walking"),
       "io.hullbay.transfer.v1: platform configuration linux/x/y/z invalid"},
      {"unknown snapshotter", entry("linux", "nope", "walking"), "snapshotter \\\"nope\\\" not found: not found"},
      {"unknown differ", entry("linux", "overlayfs", "nope"), "failed to get instance for diff plugin \\\"nope\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("transfer-plugin-e2e");
    du::Daemon d(dir.path(), c.config);
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    std::string log = d.LogText();
    EXPECT_NE(log.find("failed to load plugin"), std::string::npos) << log;
    EXPECT_NE(log.find(c.text), std::string::npos) << c.text << "\n" << log;
  }
}

}  // namespace
}  // namespace hullbay
