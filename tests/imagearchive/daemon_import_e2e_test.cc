// Archives imported into the real daemon: the import runs here as a client
// of the daemon's content service (under a lease), and Python grpcio names
// the images from the index annotations through the images service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "api/grpcstub/client.h"
#include "core/content/helpers.h"
#include "core/content/proxy/proxy.h"
#include "core/images/archive/archive.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/image.h"
#include "pkg/testutil/testutil.h"
#include "services/leases/v1/leases.service.pb.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay::images::archive {
namespace {

namespace du = daemonutil;
using Json = nlohmann::json;

// Imports two archives into a running daemon over its Unix socket and checks that the images
// service ends up with records pointing at content the daemon holds. The same ImportIndex call as
// for a local store is used, only with a proxy store that sends each operation over gRPC. The
// resulting index descriptors are handed as JSON to a Python client, which creates the image
// records and prints them for comparison. Daemon, lease and import have to come in this order, and
// all steps share one namespace.
TEST(DaemonImportE2E, ImagesNamedFromTheIndexThroughTheImagesService) {
  testutil::TempDir dir("archive-daemon-e2e");
  testutil::TempDir py("archive-daemon-e2e-py");
  auto made = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  auto gen = du::GeneratePython(py.path());
  ASSERT_EQ(gen.status, 0) << gen.err;
  du::Daemon d(dir.File("daemon"));
  ASSERT_TRUE(d.WaitReady()) << d.LogText();

  auto conn = grpcstub::NewChannelConn(grpc::CreateChannel("unix:" + d.Socket(), grpc::InsecureChannelCredentials()));
  // The context carries the namespace and the lease ID into the calls below. The namespace has to
  // match the "import" argument given to the Python client, or the client would not see the
  // imported content.
  Context ctx = leases::WithLease(namespaces::WithNamespace(Context(), "import"), "import-lease");
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  // Putting an ID in the context does not create a lease, so this has to succeed before the first
  // blob is written.
  HB_ASSERT_OK(lm->Create(ctx, {leases::WithID("import-lease")}));
  auto store = contentproxy::NewContentStore(conn);

  Json descs = Json::array();
  for (auto [file, opts] : {std::pair<std::string, std::vector<ImportOpt>>{"multi.tar", {}},
                            {"amd64.tar", {WithImportCompression()}}}) {
    auto f = ioutil::File::Open(dir.File(file), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(f.has_value());
    auto idx = ImportIndex(ctx, *store, *f, opts);
    ASSERT_TRUE(idx.has_value()) << file << ": " << idx.error().Text();
    descs.push_back({{"mediaType", idx->MediaType}, {"digest", idx->Digest.String()}, {"size", idx->Size}});
  }

  // The last argument is the repository for entries annotated with only a tag, which is how
  // "multi" becomes "docker.io/library/multi:multi". The busybox entry has its full name in an
  // annotation.
  auto out = du::RunProgram(
      {"/usr/bin/python3", INDEX_CLIENT_PY, py.path(), d.Socket(), "import", "docker.io/library/multi"}, descs.dump());
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  Json images = Json::parse(out.out);
  ASSERT_EQ(images.size(), 2u) << out.out;
  // busybox is expected first although its archive was imported second, so the order of the list
  // is not the import order.
  EXPECT_EQ(images[0]["name"], "docker.io/library/busybox:amd64");
  EXPECT_EQ(images[0]["mediaType"], "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ(images[1]["name"], "docker.io/library/multi:multi");
  EXPECT_EQ(images[1]["mediaType"], "application/vnd.oci.image.index.v1+json");

  // The daemon holds what the records point at.
  oci::Descriptor target;
  target.Digest = digest::Digest(images[0]["digest"].get<std::string>());
  target.Size = images[0]["size"];
  auto manifest = content::ReadBlob(ctx, *store, target);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  auto m = oci::UnmarshalManifest(*manifest);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Layers.size(), 3u);
  for (const auto& l : m->Layers) {
    // The gzip type shows that the compression asked for on amd64.tar also works when the layers
    // are written through the proxy.
    EXPECT_EQ(l.MediaType, "application/vnd.docker.image.rootfs.diff.tar.gzip");
    auto info = store->Info(ctx, l.Digest);
    EXPECT_TRUE(info.has_value()) << l.Digest.String();
  }
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay::images::archive
