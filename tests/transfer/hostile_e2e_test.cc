// The transfer and streaming services of the real daemon under abuse, from
// an independent Python grpcio client (hostile_client.py): two readers of
// one stream, a message over the receive limit, archives whose blobs are
// missing or lie, archives followed by an open stream or more data, eight
// clients importing at once, transfers abandoned by their clients, and
// files over their bounds. Every scenario also checks that the daemon
// still answers.
#include <gtest/gtest.h>

#include <iostream>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

class HostileTransferE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    images_ = new testutil::TempDir("hostile-images");
    auto out = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images_->path()});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  // Runs one scenario of the client against a fresh daemon; with
  // `memory_root`, the daemon's root (its content store and metadata) is a
  // tmpfs of the daemon's own mount namespace, gone with the daemon.
  void Scenario(const std::string& name, bool memory_root = false) {
    ASSERT_NE(images_, nullptr);
    testutil::TempDir dir("hostile-e2e");
    du::DaemonOptions opts;
    if (memory_root) {
      opts.env = {"HOSTILE_ROOT=" + dir.File("root")};
      opts.mount_setup = R"(mkdir -p "$HOSTILE_ROOT" && mount -t tmpfs -o mode=0711,size=1g hostile "$HOSTILE_ROOT")";
    }
    du::Daemon d(dir.path(), opts);
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    auto out = du::RunProgram({"/usr/bin/python3", HOSTILE_CLIENT_PY, "--descriptors", API_DESC, "--socket",
                               d.Socket(), "--images", images_->path(), "--pid", std::to_string(d.Pid()), name});
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(out.out, "ok\n") << out.err;
    if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
  }

  static testutil::TempDir* images_;
};

testutil::TempDir* HostileTransferE2E::images_ = nullptr;

// Two Transfers importing from one stream, and an echo naming one stream
// as both ends: one reader, the other refused naming the stream.
TEST_F(HostileTransferE2E, OneReaderPerStream) { Scenario("readers"); }

// A Data message over the receive limit after a whole tar entry fails the
// import every time, saying the message was too large.
TEST_F(HostileTransferE2E, MessageOverTheLimitFailsTheImport) { Scenario("oversize"); }

// OCI archives whose blobs are missing, links to host files, other bytes,
// of another size or named by invalid digests record no image.
TEST_F(HostileTransferE2E, ArchivesThatLieRecordNothing) { Scenario("lying"); }

// The import returns once the archive is read, whatever follows it.
TEST_F(HostileTransferE2E, ImportStopsAtTheArchivesEnd) { Scenario("tail"); }

// Eight clients importing archives that share paths and layers, 20 s.
TEST_F(HostileTransferE2E, ConcurrentImportsDoNotCollide) { Scenario("load"); }

// Imports and exports whose clients stop give back their threads and
// leases at their deadline.
TEST_F(HostileTransferE2E, AbandonedTransfersReleaseTheirThreads) { Scenario("abandoned"); }

// index.json and manifest.json over 20 MiB, and more blobs than a walk
// may visit. The blob bound is met only once 10,000 blobs are stored, each
// through a whole commit (ingest record, data, rename, metadata): on a
// tmpfs root their syncs cost nothing, and the scenario takes seconds
// instead of minutes. What is counted and refused is the same on a disk.
TEST_F(HostileTransferE2E, FilesOverTheirBounds) { Scenario("bounds", true); }

// The blob bound counts the files that can be blobs of a walk: those under
// "blobs/", and the configs and layers "manifest.json" names, whether the
// list comes before them or after. Tens of thousands of files are stored:
// on a tmpfs root, as above.
TEST_F(HostileTransferE2E, BlobBoundCountsOnlyBlobs) { Scenario("counted", true); }

}  // namespace
}  // namespace hullbay
