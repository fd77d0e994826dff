// The EROFS snapshotter, differ and mount handler in the real daemon. An
// image of three layers (a file deleted by a whiteout, a directory made
// opaque) is imported with an unpack target {host platform, "erofs", D}:
// - D "walking": every committed layer is an EROFS image that fsck.erofs
//   accepts, runc runs busybox on a snapshot prepared on top (its writes
//   land in the upper directory), and the commit converts that directory.
//   The EROFS differ is skipped: mkfs.erofs here has no tar mode.
// - D "erofs", with a mkfs.erofs that has tar mode first on the daemon's
//   PATH (the stand-in of the differ's tests): every layer tar is converted,
//   also formatted for dm-verity when configured, and ready EROFS layers
//   pulled from a registry are copied or decompressed.
// In both, the top snapshot mounted through the daemon's mounts service
// equals the tree `umoci unpack` makes of the same image.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/grpcstub/client.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "core/mount/proxy/proxy.h"
#include "core/snapshots/proxy/proxy.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "core/transfer/registry/registry.h"
#include "internal/dmverity/dmverity.h"
#include "pkg/digest/digest.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "plugins/mount/erofs/erofs.h"
#include "plugins/snapshots/erofs/activation_testing.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/archive/tree.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"
#include "tests/snapshots/runc.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;

constexpr char kDmverityDiffer[] = "[plugins.\"io.hullbay.differ.v1.erofs\"]\nenable_dmverity = true\n";

// Shell commands that give the daemon's mount namespace /sys/module as it
// is plus an entry "dm_verity": the kernel here has no verity target, and
// the daemon's support check looks for that module's directory. `scratch`
// is an empty directory of the test.
std::string FakeVerityModule(const std::string& scratch) {
  return fmt::format(
      "mount --bind /sys/module {0} && mount -t tmpfs -o mode=0755 hb-modules /sys/module && "
      "for m in $(ls {0}); do mkdir /sys/module/$m && mount --bind {0}/$m /sys/module/$m || exit 1; done && "
      "mkdir /sys/module/dm_verity",
      scratch);
}

class ErofsDaemonE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    d_.reset();
  }

  // Starts the daemon with the unpack target {host platform, "erofs",
  // `differ`} (none when empty), `extra` configuration, and the tar-mode
  // stand-in of mkfs.erofs first on its PATH when `stand_in`.
  void Start(const std::string& differ, bool stand_in, const std::string& extra = "", std::string mount_setup = "") {
    du::DaemonOptions o;
    if (!differ.empty()) {
      o.config_extra = fmt::format(
          "[[plugins.\"io.hullbay.transfer.v1.local\".unpack_config]]\n"
          "platform = \"{}\"\nsnapshotter = \"erofs\"\ndiffer = \"{}\"\n",
          platforms::Format(host_), differ);
    }
    o.config_extra += extra;
    if (stand_in) {
      fs::create_directories(dir_.File("bin"));
      fs::copy_file(HB_MKFS_WRAPPER, dir_.File("bin/mkfs.erofs"));
      o.env = {"PATH=" + dir_.File("bin") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    }
    o.mount_setup = std::move(mount_setup);
    d_ = std::make_unique<du::Daemon>(dir_.path(), o);
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    conn_ = grpcstub::Dial("unix://" + d_->Socket());
  }

  std::string ConversionArgs() const { return du::ReadFile(dir_.File("bin/args")); }

  // Runs a transfer, again while a fresh channel meets a daemon that is
  // still settling.
  Result<void> Transfer(transfer::Object* src, transfer::Object* dst) {
    auto t = transferproxy::NewTransferrer(conn_, streamproxy::NewStreamCreator(conn_));
    auto r = t->Transfer(ctx_, src, dst);
    for (int i = 0; i < 3 && !r && faultset::IsUnavailable(r.error()); ++i) r = t->Transfer(ctx_, src, dst);
    return r;
  }

  // Imports the oci-archive `tar` under the name prefix `name`, unpacked
  // for the host into the EROFS snapshotter.
  void Import(const std::string& tar, const std::string& name) {
    auto f = ioutil::File::Open(tar, O_RDONLY | O_CLOEXEC);
    HB_ASSERT_OK(f);
    transferarchive::ImageImportStream src(&*f, "");
    transferimage::ImageStore dst(
        "", {}, {transferimage::WithNamedPrefix(name, false), transferimage::WithUnpack(host_, "erofs")});
    auto r = Transfer(&src, &dst);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // Makes the test images and imports the three-layer one.
  void ImportMulti() {
    auto made = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images_.path()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    Import(images_.File("multi.tar"), "example.test/multi");
  }

  std::shared_ptr<snapshots::Snapshotter> Snapshotter() {
    return snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn_), "erofs");
  }

  // A context under a new lease, so that the collector leaves what is made
  // with it.
  Context Leased(const std::string& id) {
    auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn_));
    auto lease = lm->Create(ctx_, {leases::WithID(id)});
    EXPECT_TRUE(lease.has_value()) << lease.error().Text();
    return lease ? leases::WithLease(ctx_, lease->ID) : ctx_;
  }

  // The committed snapshots (every name, and the one no other builds on)
  // and the number of the others.
  struct Chain {
    std::set<std::string> committed;
    std::string top;
    int others = 0;
  };
  Chain Committed() {
    Chain c;
    std::set<std::string> parents;
    auto r = Snapshotter()->Walk(ctx_, [&](const Context&, const snapshots::Info& info) -> Result<void> {
      if (info.Kind != snapshots::Kind::kCommitted) {
        ++c.others;
        return Ok();
      }
      c.committed.insert(info.Name);
      if (!info.Parent.empty()) parents.insert(info.Parent);
      return Ok();
    });
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    for (const auto& n : c.committed) {
      if (!parents.contains(n)) c.top = n;
    }
    return c;
  }

  // The "layer.erofs" files of the snapshotter.
  std::vector<std::string> LayerFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d_->Root() + "/io.hullbay.snapshotter.v1.erofs/snapshots")) {
      std::string layer = e.path().string() + "/layer.erofs";
      if (fs::exists(layer)) out.push_back(layer);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A view of the top snapshot: its mounts.
  snapshots::MountList ViewTop(const std::string& key) {
    auto mounts = Snapshotter()->View(Leased(key), key, Committed().top);
    EXPECT_TRUE(mounts.has_value()) << mounts.error().Text();
    return mounts ? *mounts : snapshots::MountList{};
  }

  // Activates `mounts` through the daemon's mounts service (every record
  // mounted by the daemon, the erofs ones by its EROFS handler), records
  // the tree the daemon sees, and deactivates them.
  Result<testtree::Tree> ActivatedTree(const std::string& name, const snapshots::MountList& mounts) {
    auto mgr = mountproxy::NewMountManager(conn_);
    auto info = HB_TRY(mgr->Activate(Leased(name), name, mounts, {mount::WithTemporary()}));
    if (info.System.size() != 1) return Fail(faultset::Errorf("{} system mounts", info.System.size()));
    // The daemon's mounts are in its own mount namespace.
    auto tree = testtree::Snapshot(fmt::format("/proc/{}/root{}", d_->Pid(), info.System[0].Source));
    HB_CHECK(mgr->Deactivate(ctx_, name));
    return tree;
  }

  // The tree `umoci unpack` makes of `image` (layout:tag) in the test
  // layout.
  testtree::Tree UmociTree(const std::string& image) {
    auto out = du::RunProgram({"/usr/bin/umoci", "unpack", "--image", images_.File(image), images_.File("bundle")});
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    auto tree = testtree::Snapshot(images_.File("bundle/rootfs"));
    EXPECT_TRUE(tree.has_value()) << tree.error().Text();
    return tree ? *tree : testtree::Tree{};
  }

  // The top snapshot mounted through the daemon equals umoci's unpack of
  // `image`: names, types, modes, owners, sizes, contents, link targets,
  // devices, hard links, attributes and the times of all but directories.
  // `present` says of some paths whether umoci's tree has them (deleted
  // entries do not).
  void ExpectTopEqualsUmoci(const snapshots::MountList& mounts, const std::string& image,
                            const std::map<std::string, bool>& present) {
    auto ours = ActivatedTree("compare", mounts);
    ASSERT_TRUE(ours.has_value()) << ours.error().Text();
    testtree::Tree theirs = UmociTree(image);
    // Directory times differ by design: umoci puts back the time a layer
    // recorded for a directory it later wrote into, overlayfs shows the
    // time of the last change.
    for (auto* t : {&theirs, &*ours}) {
      testtree::Transform(*t, [](const std::string&, testtree::Entry& e) {
        if (e.type == 'd') e.mtime_sec = e.mtime_nsec = 0;
      });
    }
    for (const auto& [path, there] : present) EXPECT_EQ(theirs.contains(path), there) << path;
    auto diffs = testtree::Compare(theirs, *ours);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  }

  // The same for the three-layer image.
  void ExpectTopEqualsUmociOfMulti(const snapshots::MountList& mounts) {
    ExpectTopEqualsUmoci(
        mounts, "img:" + host_.Architecture,
        {{"bin/busybox", true}, {"etc/two", true}, {"etc/gone", false}, {"opq/c", true}, {"opq/a", false}});
  }

  // Runs `args` with runc on a snapshot prepared (under a lease) on the
  // top, activated by hand in this process; the output.
  std::string RunOnTop(const std::string& args) {
    auto mounts = Snapshotter()->Prepare(Leased("erofs-e2e-top"), "on-top", Committed().top);
    EXPECT_TRUE(mounts.has_value()) << mounts.error().Text();
    if (!mounts) return "";
    return RunOn(*mounts, args);
  }

  // Runs `args` with runc on writable `mounts` (so that runc can make its
  // mount points); the output.
  std::string RunOn(const snapshots::MountList& mounts, const std::string& args) {
    const std::string bundle = dir_.File("bundle");
    ::mkdir(bundle.c_str(), 0700);
    ::mkdir(dir_.File("scratch").c_str(), 0700);
    erofs::testing::Activation act(mounts, dir_.File("scratch"), bundle + "/rootfs");
    auto out = snapshotse2e::RuncRun(Context(), bundle, dir_.File("runc"), args, /*readonly_root=*/false);
    const auto* ee = out ? nullptr : faultset::As<process::ExitError>(out.error());
    EXPECT_TRUE(out.has_value()) << out.error().Text() << " " << (ee ? ee->stdout_data + ee->stderr_data : "");
    return out ? out->stdout_data : "";
  }

  const platforms::Platform host_ = platforms::DefaultSpec();
  const Context ctx_ = namespaces::WithNamespace(Context(), "e2e");
  testutil::TempDir images_{"erofs-e2e-images"};
  testutil::TempDir dir_{"erofs-e2e"};
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<grpcstub::ClientConn> conn_;
};

TEST_F(ErofsDaemonE2E, ImportRunCommit) {
  Start("walking", /*stand_in=*/false);
  ImportMulti();
  const auto chain = Committed();
  ASSERT_EQ(chain.committed.size(), 3u);
  EXPECT_EQ(chain.others, 0);
  const std::string top = chain.top;
  ASSERT_FALSE(top.empty());
  auto layers = LayerFiles();
  EXPECT_EQ(layers.size(), 3u);
  for (const auto& layer : layers) {
    auto fsck = du::RunProgram({"/usr/bin/fsck.erofs", layer});
    EXPECT_EQ(fsck.status, 0) << layer << ": " << fsck.out << fsck.err;
  }
  ExpectTopEqualsUmociOfMulti(ViewTop("erofs-e2e-view"));

  // busybox on a snapshot prepared on top, under a lease so that the
  // collector leaves it; its write lands in the upper directory.
  auto sn = Snapshotter();
  const Context leased = Leased("erofs-e2e-run");
  auto mounts = sn->Prepare(leased, "run", top);
  ASSERT_TRUE(mounts.has_value()) << mounts.error().Text();
  ASSERT_EQ(mounts->back().Type, "format/mkdir/overlay");
  std::string upper;
  for (const auto& o : mounts->back().Options) {
    if (o.starts_with("upperdir=")) upper = o.substr(9);
  }
  ASSERT_FALSE(upper.empty());
  EXPECT_EQ(RunOn(*mounts, R"(["/bin/busybox", "sh", "-c", "echo hello-from-busybox; echo w > /written"])"),
            "hello-from-busybox\n");
  EXPECT_EQ(du::ReadFile(upper + "/written"), "w\n");

  // The commit converts the upper directory and empties it.
  HB_ASSERT_OK(sn->Commit(leased, "ran", "run"));
  const std::string snapshot_dir = fs::path(upper).parent_path().string();
  EXPECT_TRUE(fs::exists(snapshot_dir + "/layer.erofs"));
  EXPECT_TRUE(fs::is_empty(upper));
  auto fsck = du::RunProgram({"/usr/bin/fsck.erofs", snapshot_dir + "/layer.erofs"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  // The layer-cache counters are announced whether or not a cache is set.
  auto scrape = du::RunProgram({"/usr/bin/python3", "-c",
                                "import sys, urllib.request\n"
                                "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=60).read().decode())\n",
                                "http://127.0.0.1:" + std::to_string(d_->MetricsPort()) + "/v1/metrics"});
  ASSERT_EQ(scrape.status, 0) << scrape.err;
  for (const char* family : {"hullbay_erofs_layer_cache_lookups_total", "hullbay_erofs_layer_cache_hits_total",
                             "hullbay_erofs_layer_cache_hit_bytes_total", "hullbay_erofs_layer_cache_errors_total"}) {
    EXPECT_NE(scrape.out.find(std::string("# TYPE ") + family + " counter"), std::string::npos) << family;
  }
  // mkfs.erofs here has no tar mode: the EROFS differ stays out.
  EXPECT_NE(d_->LogText().find("mkfs.erofs does not support tar mode (--tar option), disabling erofs differ: "),
            std::string::npos);
}

// The differ converts every layer tar with "-b4096" and the layer's UUID,
// each layer mounts through the EROFS mount handler, the top snapshot
// mounted through the daemon equals umoci's unpack, and runc runs busybox
// on a snapshot prepared on top.
TEST_F(ErofsDaemonE2E, DifferConvertsLayers) {
  Start("erofs", /*stand_in=*/true);
  ImportMulti();

  // One conversion per layer, with the default block size and a UUID.
  std::string args = ConversionArgs();
  std::istringstream lines(args);
  int runs = 0;
  for (std::string line; std::getline(lines, line); ++runs) {
    EXPECT_TRUE(line.starts_with("--tar=f --aufs --quiet -Enoinline_data -b4096 -U ")) << line;
    EXPECT_TRUE(line.ends_with("/layer.erofs")) << line;
  }
  EXPECT_EQ(runs, 3) << args;

  // Each layer mounts through the handler.
  erofsmount::Handler handler;
  auto layers = LayerFiles();
  EXPECT_EQ(layers.size(), 3u);
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string mp = dir_.File("layer" + std::to_string(i));
    auto am = handler.Mount(Context(), mount::Mount{"erofs", layers[i], "", {"ro", "loop"}}, mp, {});
    ASSERT_TRUE(am.has_value()) << am.error().Text();
    EXPECT_FALSE(fs::is_empty(mp)) << layers[i];
    HB_EXPECT_OK(handler.Unmount(Context(), mp));
  }

  ExpectTopEqualsUmociOfMulti(ViewTop("erofs-e2e-view"));
  EXPECT_EQ(RunOnTop(R"(["/bin/busybox", "echo", "converted"])"), "converted\n");
}

// Every kind of entry and change, converted by either differ, mounts
// through the daemon as umoci unpacks it.
class ErofsDaemonEveryEntry : public ErofsDaemonE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(ErofsDaemonEveryEntry, TopEqualsUmociUnpack) {
  const std::string differ = GetParam();
  Start(differ, /*stand_in=*/differ == "erofs");
  auto made = du::RunProgram({"/bin/bash", HB_MAKE_RICH_IMAGE, images_.path(), host_.Architecture});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  Import(images_.File("rich.tar"), "example.test/rich");
  ASSERT_EQ(Committed().committed.size(), 3u);
  ExpectTopEqualsUmoci(ViewTop("erofs-e2e-view"), "img:rich",
                       {{"bin/hard", true},
                        {"var/deleted", false},
                        {"data/replace-me/inside", true},
                        {"data/dir-to-file", true},
                        {"data/dir-to-file/sub", false},
                        {"home/user/new", true},
                        {"home/user/file", false}});
}

INSTANTIATE_TEST_SUITE_P(Differs, ErofsDaemonEveryEntry, ::testing::Values("walking", "erofs"));

// With dm-verity formatting configured and a kernel without the verity
// target, the differ's initialisation fails (and is not skipped).
TEST_F(ErofsDaemonE2E, DifferWithDmverityNeedsTheKernel) {
  Start("", /*stand_in=*/true, kDmverityDiffer);
  const std::string log = d_->LogText();
  auto at = log.find("dm-verity support check failed: dm_verity module not loaded or built-in");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
  EXPECT_NE(line.find("failed to load plugin"), std::string::npos) << line;
  EXPECT_NE(line.find("io.hullbay.differ.v1.erofs"), std::string::npos) << line;
}

// With dm-verity formatting configured (the kernel module's directory
// provided in the daemon's mount namespace), every converted layer carries
// a hash tree whose recorded root hash `veritysetup verify` accepts, and
// the snapshot's mounts ask the handler for a verified device. The
// device-mapper is not available here, so that road fails where it opens
// the device; the formatted files still mount as plain images and equal
// umoci's unpack.
TEST_F(ErofsDaemonE2E, DifferFormatsLayersForDmverity) {
  ASSERT_EQ(::mkdir(dir_.File("modules").c_str(), 0700), 0);
  Start("erofs", /*stand_in=*/true, kDmverityDiffer, FakeVerityModule(dir_.File("modules")));
  ImportMulti();

  auto layers = LayerFiles();
  ASSERT_EQ(layers.size(), 3u);
  for (const auto& layer : layers) {
    auto md = dmverity::ReadMetadata(layer);
    ASSERT_TRUE(md.has_value()) << layer << ": " << md.error().Text();
    EXPECT_EQ(md->RootHash.size(), 64u);
    EXPECT_EQ(md->HashOffset % 4096, 0u);
    EXPECT_GT(fs::file_size(layer), md->HashOffset);
    const std::vector<std::string> verify = {"/usr/sbin/veritysetup",
                                             "verify",
                                             fmt::format("--hash-offset={}", md->HashOffset),
                                             fmt::format("--data-blocks={}", md->HashOffset / 4096),
                                             layer,
                                             layer,
                                             md->RootHash};
    auto ok = du::RunProgram(verify);
    EXPECT_EQ(ok.status, 0) << layer << ": " << ok.out << ok.err;
    // A changed byte of the image is caught.
    std::string copy = dir_.File("changed.erofs");
    fs::copy_file(layer, copy, fs::copy_options::overwrite_existing);
    {
      auto f = ioutil::File::Open(copy, O_WRONLY | O_CLOEXEC);
      HB_ASSERT_OK(f);
      ASSERT_EQ(::pwrite(f->Fd(), "X", 1, 0), 1);
    }
    auto changed = verify;
    changed[4] = changed[5] = copy;
    EXPECT_NE(du::RunProgram(changed).status, 0) << layer;
  }

  // Every layer record names its metadata file; the handler's verified road
  // needs the device-mapper.
  snapshots::MountList mounts = ViewTop("erofs-e2e-view");
  int verified = 0;
  for (auto& m : mounts) {
    if (m.Type != "erofs") continue;
    ++verified;
    EXPECT_EQ(m.Options.back(), "X-hullbay.dmverity=" + dmverity::MetadataPath(m.Source));
  }
  EXPECT_EQ(verified, 3);
  auto refused = ActivatedTree("verified", mounts);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("failed to open dm-verity device"), std::string::npos)
      << refused.error().Text();

  for (auto& m : mounts) {
    if (m.Type == "erofs") m.Options.pop_back();
  }
  ExpectTopEqualsUmociOfMulti(mounts);
}

// Ready EROFS layers from a docker-registry on loopback (the stand-in on
// the daemon's PATH, so the differ loads): the plain one is copied as it
// is, the "+zstd" one decompressed, and busybox runs from the result.
TEST_F(ErofsDaemonE2E, ReadyErofsLayersFromARegistry) {
  testutil::TempDir work("erofs-e2e-registry");
  auto made = du::RunProgram({"/usr/bin/python3", HB_MAKE_EROFS_LAYOUT, work.File("layout"), host_.Architecture});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::istringstream ids(made.out);
  std::string raw1, raw2;
  ids >> raw1 >> raw2;
  auto reg = registrytest::Registry::Start(work.path());
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string ref = (*reg)->Addr() + "/library/erofs:v1";
  auto pushed = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                                       "oci:" + work.File("layout") + ":erofs", "docker://" + ref});
  ASSERT_TRUE(pushed) << pushed.error().Text();

  Start("erofs", /*stand_in=*/true);
  transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http")});
  transferimage::ImageStore dst("example.test/erofs:v1", {}, {transferimage::WithUnpack(host_, "erofs")});
  auto r = Transfer(&src, &dst);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // No conversion ran; the layer files are the images themselves.
  EXPECT_FALSE(fs::exists(dir_.File("bin/args")));
  std::set<std::string> digests;
  for (const auto& layer : LayerFiles()) digests.insert(std::string(digest::FromBytes(du::ReadFile(layer)).Encoded()));
  EXPECT_EQ(digests, (std::set<std::string>{raw1, raw2}));
  EXPECT_EQ(RunOnTop(R"(["/bin/busybox", "cat", "/etc/second"])"), "from the second layer\n");
}

}  // namespace
}  // namespace hullbay
