/*
 * Checks the transfer service's choices that need no real store: which hosts directories it
 * accepts, how it names a pair it cannot serve, and which semaphore sizes it reports. The stores
 * are null, so each transfer here has to fail before it touches them. The tests tell from the
 * error how far a transfer got.
 */
#include "core/transfer/local/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::local {
namespace {

// A registry-like source: names a hosts directory; its Resolve fails, so a
// pull that got past the hosts-directory check ends there.
class fakeSource : public transfer::Object,
                   public transfer::Stringer,
                   public transfer::ImageFetcher,
                   public transfer::HostDirSource {
 public:
  explicit fakeSource(std::string dir) : dir_(std::move(dir)) {}
  std::string String() const override { return "fake source"; }
  const std::string& HostDir() const override { return dir_; }
  Result<std::pair<std::string, oci::Descriptor>> Resolve(const Context&) override {
    // The text is a marker the test searches for: seeing it proves that the directory check let
    // the pull through.
    return Fail(faultset::Errorf("resolve reached"));
  }
  Result<std::shared_ptr<remotes::Fetcher>> Fetcher(const Context&, const std::string&) override {
    return Fail(faultset::Errorf("unused"));
  }

 private:
  std::string dir_;
};

// Has no String method on purpose of the name test, which expects the type name in its place. As a
// destination it completes the pull pair with fakeSource.
class fakeStorer : public transfer::Object, public transfer::ImageStorer {
 public:
  Result<std::vector<images::Image>> Store(const Context&, const oci::Descriptor&, images::Store&) override {
    return std::vector<images::Image>{};
  }
};

TEST(LocalTransfer, HostDirMustLieInTheConfiguredDirectory) {
  testutil::TempDir dir("transfer-hostdir");
  std::string hosts = dir.File("hosts"), other = dir.File("other");
  ASSERT_EQ(::mkdir(hosts.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((hosts + "/reg.test").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  // The link lies inside the hosts directory by its path but leads outside it, so comparing path
  // text alone would accept it.
  ASSERT_EQ(::symlink(other.c_str(), (hosts + "/escape").c_str()), 0);
  struct Case {
    std::string config_path, host_dir;
    bool accepted;
  };
  // An empty host directory passes, and ".." is fine when the resolved path ends inside. A missing
  // directory is refused even below the configured one, and with no configured directory a
  // non-empty one is refused.
  const std::vector<Case> cases = {
      {hosts, "", true},
      {hosts, hosts, true},
      {hosts, hosts + "/reg.test", true},
      {hosts, hosts + "/../hosts/reg.test", true},
      {hosts, other, false},
      {hosts, hosts + "/escape", false},
      {hosts, hosts + "/missing", false},
      {hosts, "/etc", false},
      {"", hosts, false},
  };
  for (const auto& c : cases) {
    TransferConfig cfg;
    cfg.RegistryConfigPath = c.config_path;
    auto svc = NewTransferService(nullptr, nullptr, cfg);
    fakeSource src(c.host_dir);
    fakeStorer dst;
    auto r = svc->Transfer(Context(), &src, &dst);
    // Accepted cases fail too, in Resolve, so the kind of error decides the result and not
    // success.
    ASSERT_FALSE(r);
    if (c.accepted) {
      EXPECT_NE(r.error().Text().find("resolve reached"), std::string::npos) << c.host_dir << ": " << r.error().Text();
    } else {
      EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << c.host_dir << ": " << r.error().Text();
      EXPECT_NE(r.error().Text().find("is outside the configured registry hosts directory"), std::string::npos);
    }
  }
}

TEST(LocalTransfer, UnmatchedPairsNameBothObjects) {
  auto svc = NewTransferService(nullptr, nullptr, {});
  fakeStorer dst;
  fakeSource src("");
  // The objects are swapped: a storer matches no source row, so no operation is found.
  auto r = svc->Transfer(Context(), &dst, &src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotImplemented(r.error()));
  EXPECT_EQ(r.error().Text(),
            "unable to transfer from *hullbay::local::(anonymous namespace)::fakeStorer to fake source: not implemented");
  // A null destination must give an error that prints "<nil>", not a crash.
  r = svc->Transfer(Context(), &src, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unable to transfer from fake source to <nil>: not implemented");
}

TEST(LocalTransfer, Limiters) {
  struct Case {
    int64_t downloads, uploads, unpacks;
    int64_t want_d, want_u, want_p;
  };
  // Zero and negative settings report 0, meaning no semaphore. Unpacks differ at 1: that setting
  // also reports 0, while a download limit of 1 stays 1.
  for (const auto& c : std::vector<Case>{{3, 3, 1, 3, 3, 0}, {0, -1, 2, 0, 0, 2}, {1, 5, 4, 1, 5, 4}}) {
    TransferConfig cfg;
    cfg.MaxConcurrentDownloads = c.downloads;
    cfg.MaxConcurrentUploadedLayers = c.uploads;
    cfg.MaxConcurrentUnpacks = c.unpacks;
    auto svc = NewTransferService(nullptr, nullptr, cfg);
    EXPECT_EQ(svc->DownloadLimit(), c.want_d);
    EXPECT_EQ(svc->UploadLimit(), c.want_u);
    EXPECT_EQ(svc->UnpackLimit(), c.want_p);
  }
}

}  // namespace
}  // namespace hullbay::local
