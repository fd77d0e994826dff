// Images moved between real daemons on separate roots through their
// transfer services, from an independent Python grpcio client
// (two_daemons_client.py): one daemon's export of a multi-platform image
// imported by another for the host platform and run with runc; blobs that
// are missing, links, other bytes or of another size refused exactly when
// the destination's platform choice reaches them; and an image recorded on
// an index that names an index, exported and re-imported.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

class TwoDaemonsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    images_ = new testutil::TempDir("two-daemons-images");
    auto out = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images_->path()});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  // Runs one scenario of the client against `n` fresh daemons; inside the
  // mount namespace of the one at `ns` when it is not negative.
  void Scenario(const std::string& name, int n, int ns = -1) {
    ASSERT_NE(images_, nullptr);
    testutil::TempDir dir("two-daemons-e2e");
    std::vector<std::unique_ptr<du::Daemon>> ds;
    for (int i = 0; i < n; i++) {
      ds.push_back(std::make_unique<du::Daemon>(dir.File("d" + std::to_string(i))));
      ASSERT_TRUE(ds.back()->WaitReady()) << ds.back()->LogText();
    }
    std::vector<std::string> argv;
    if (ns >= 0) argv = {"/usr/bin/nsenter", "-t", std::to_string(ds[ns]->Pid()), "-m"};
    for (const char* a : {"/usr/bin/python3", TWO_DAEMONS_CLIENT_PY, "--descriptors", API_DESC}) argv.push_back(a);
    for (const auto& d : ds) {
      argv.push_back("--socket");
      argv.push_back(d->Socket());
    }
    for (const std::string& a : {std::string("--images"), images_->path(), name}) argv.push_back(a);
    auto out = du::RunProgram(argv);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(out.out, "ok\n") << out.err;
    if (::testing::Test::HasFailure()) {
      for (size_t i = 0; i < ds.size(); i++) std::cerr << "daemon " << i << " log:\n" << ds[i]->LogText() << "\n";
    }
  }

  static testutil::TempDir* images_;
};

testutil::TempDir* TwoDaemonsE2E::images_ = nullptr;

// A's default export of a two-platform image holds the host platform only;
// B imports it for the host platform, unpacks it, and runc runs it. skopeo's
// oci-archive without the other platform's manifest imports into a fresh
// daemon for the host platform.
TEST_F(TwoDaemonsE2E, OnePlatformOfAMultiPlatformImageMovesAndRuns) { Scenario("exported", 3, 1); }

// Each fault below a platform's manifest refuses the import, recording
// nothing, exactly when the destination's platform choice reaches it.
TEST_F(TwoDaemonsE2E, FaultsRefuseTheImportWhereThePlatformChoiceReachesThem) { Scenario("faults", 1); }

// An image recorded on an archive's index, which names the image's index,
// exports with every platform choice, skopeo reads the archives, and a
// fresh daemon re-imports them to the same manifest.
TEST_F(TwoDaemonsE2E, AnIndexNamingAnIndexExportsAndReimports) { Scenario("nested", 2); }

}  // namespace
}  // namespace hullbay
