// The transfer and streaming services of the real daemon, driven by an
// independent Python grpcio client (transfer_client.py): archive import with
// unpack and a container run from the result, export, echo, tag, the error
// table, stream lifetimes, a client that fails half-way, the temporary
// lease, and Any values that do not decode.
#include <gtest/gtest.h>

#include <iostream>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

class TransferE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    images_ = new testutil::TempDir("transfer-images");
    auto out = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images_->path()});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  // Runs one scenario of the client against a fresh daemon; inside the
  // daemon's mount namespace when `in_ns`.
  void Scenario(const std::string& name, bool in_ns = false) {
    ASSERT_NE(images_, nullptr);
    testutil::TempDir dir("transfer-e2e");
    du::Daemon d(dir.path());
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    std::vector<std::string> argv;
    if (in_ns) argv = {"/usr/bin/nsenter", "-t", std::to_string(d.Pid()), "-m"};
    for (const std::string& a : {std::string("/usr/bin/python3"), std::string(TRANSFER_CLIENT_PY),
                                 std::string("--descriptors"), std::string(API_DESC), std::string("--socket"),
                                 d.Socket(), std::string("--images"), images_->path(), name}) {
      argv.push_back(a);
    }
    auto out = du::RunProgram(argv);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(out.out, "ok\n") << out.err;
    if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
  }

  static testutil::TempDir* images_;
};

testutil::TempDir* TransferE2E::images_ = nullptr;

// Both archives imported with extra references and an unpack for the host
// platform; runc runs busybox from a view of the committed snapshots; the
// export is accepted by skopeo and re-imports to the same digests; echo
// and tag.
TEST_F(TransferE2E, ImportUnpackRunExportEchoTag) { Scenario("main", true); }

TEST_F(TransferE2E, ErrorTable) { Scenario("errors"); }

// Leased streams go with their lease, unleased ones with their call; a
// receiver that withholds window stops the sender.
TEST_F(TransferE2E, StreamLifetimesAndWindows) { Scenario("streams"); }

// A client whose archive read fails half-way (and says so), or that cancels
// its stream, leaves no image.
TEST_F(TransferE2E, ClientFailingHalfWay) { Scenario("deviation"); }

TEST_F(TransferE2E, TemporaryLease) { Scenario("leases"); }

// Any values that do not decode as their type, as a transfer's source or
// destination and as plug-in info options: invalid argument with the
// decoding failure; an unknown type URL and a pair no transferrer takes
// keep their answers.
TEST_F(TransferE2E, MalformedAnyValues) { Scenario("malformed"); }

}  // namespace
}  // namespace hullbay
