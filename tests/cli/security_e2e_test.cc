// What hullbayctl's containers are given, seen from inside them: the
// capabilities of --privileged and --cap-add ALL (the caller's bounding
// set), the root directory's mode from the image's layer, the caller's OOM
// score adjustment, and the groups of an explicit user:group.
//
// The image of these tests is busybox with an /etc/passwd and /etc/group
// (root in the groups 1 and 2, as distribution images have it) whose top
// layer was made by umoci from a root file system chmod 555.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"
#include "tests/cli/cli_env.h"
#include "tests/registry/registry_env.h"

namespace hullbay::clitest {
namespace {

using namespace std::chrono_literals;

// The capability mask of this process's status line `field` ("CapBnd").
std::string statusField(const std::string& text, const std::string& field) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

std::string myStatusField(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return statusField(text.str(), field);
}

class CliSecurity : public CliTest {
 public:
  static void SetUpTestSuite() {
    CliTest::SetUpTestSuite();
    dir_ = new testutil::TempDir("cli-security");
    auto made = makeImage(dir_->path());
    if (!made) {
      error_ = made.error().Text();
      return;
    }
    image_ = *made;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    CliTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    CliTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // The suite's busybox with /etc/passwd and /etc/group, on a top layer
  // whose root entry is 0555; its reference in the suite's registry.
  static Result<std::string> makeImage(const std::string& dir) {
    const std::string layout = HB_TRY(registrytest::ImageLayout());
    const std::string img = dir + "/img", bundle = dir + "/bundle";
    HB_TRY(registrytest::RunTool({"cp", "-a", layout, img}));
    HB_TRY(registrytest::RunTool({"umoci", "unpack", "--image", img + ":v1", bundle}));
    HB_TRY(registrytest::RunTool(
        {"sh", "-c",
         "mkdir -p " + bundle + "/rootfs/etc && printf 'root:x:0:0:root:/root:/bin/sh\\n' > " + bundle +
             "/rootfs/etc/passwd && printf 'root:x:0:\\ndaemon:x:1:root\\nbin:x:2:root\\n' > " + bundle +
             "/rootfs/etc/group && chmod 555 " + bundle + "/rootfs"}));
    HB_TRY(registrytest::RunTool({"umoci", "repack", "--image", img + ":secure", bundle}));
    const std::string ref = RegistryAddr() + "/library/secure:1";
    HB_TRY(registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                                  "oci:" + img + ":secure", "docker://" + ref}));
    return ref;
  }

  static std::string SecureImage() { return image_; }

  static testutil::TempDir* dir_;
  static std::string image_, error_;
};
testutil::TempDir* CliSecurity::dir_ = nullptr;
std::string CliSecurity::image_, CliSecurity::error_;

// --privileged and --cap-add ALL give what this host's bounding set holds
// (which may lack a capability the kernel knows: the runtime cannot grant
// that one, and asking for it failed the container).
TEST_F(CliSecurity, PrivilegedGetsTheBoundingSet) {
  const std::string bounding = myStatusField("CapBnd");
  ASSERT_FALSE(bounding.empty());
  for (const auto& flags : {std::vector<std::string>{"--privileged"}, std::vector<std::string>{"--cap-add", "ALL"},
                            std::vector<std::string>{"--cap-add", "all", "--cap-drop", "NET_RAW"}}) {
    std::vector<std::string> args{"run", "--rm"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {Image(), "grep", "Cap", "/proc/self/status"});
    auto r = Run(args);
    ASSERT_EQ(r.status, 0) << flags[0] << ": " << r.err;
    uint64_t want = std::stoull(bounding, nullptr, 16);
    if (flags.size() > 2) want &= ~(uint64_t{1} << 13);  // CAP_NET_RAW
    EXPECT_EQ(std::stoull(statusField(r.out, "CapEff"), nullptr, 16), want) << flags[0] << ": " << r.out;
    EXPECT_EQ(std::stoull(statusField(r.out, "CapBnd"), nullptr, 16), want) << flags[0] << ": " << r.out;
  }
}

// The root directory has the mode the image's top layer gives it.
TEST_F(CliSecurity, RootDirectoryModeFromTheLayer) {
  auto r = Run({"run", "--rm", SecureImage(), "stat", "-c", "%a", "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "555\n");
  // An image whose layers leave the root alone keeps the usual mode.
  r = Run({"run", "--rm", Image(), "stat", "-c", "%a", "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "755\n");
}

// The container's OOM score adjustment is hullbayctl's own, not the
// shim's (the daemon's plus one).
TEST_F(CliSecurity, OOMScoreAdjustmentOfTheCaller) {
  PullImage();
  std::vector<std::string> argv{"/usr/bin/timeout", "120", "/bin/sh", "-c",
                                "echo 123 > /proc/self/oom_score_adj && exec \"$@\"", "sh", HullbayctlBinary()};
  for (const auto& a : GlobalArgs()) argv.push_back(a);
  for (const char* a : {"run", "--rm"}) argv.emplace_back(a);
  argv.push_back(Image());
  for (const char* a : {"cat", "/proc/self/oom_score_adj"}) argv.emplace_back(a);
  auto r = daemonutil::RunProgram(argv, "", BaseEnv({}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "123\n");
}

// A group given with the user is the process's only group, for run -u and
// for exec --user; a user alone keeps its supplementary groups.
TEST_F(CliSecurity, ExplicitGroupDropsSupplementaryGroups) {
  struct Case {
    const char* user;
    const char* groups;
  };
  for (const Case& c : {Case{"root:root", "0\n"}, Case{"0:0", "0\n"}, Case{"root", "0 1 2\n"}}) {
    auto r = Run({"run", "--rm", "-u", c.user, SecureImage(), "id", "-G"});
    ASSERT_EQ(r.status, 0) << c.user << ": " << r.err;
    EXPECT_EQ(r.out, c.groups) << c.user;
  }
  auto started = Run({"run", "-d", "--name", "groups", SecureImage(), "sleep", "120"});
  ASSERT_EQ(started.status, 0) << started.err;
  for (const Case& c : {Case{"root:root", "0\n"}, Case{"root:bin", "2\n"}, Case{"root", "0 1 2\n"}}) {
    auto r = Run({"exec", "--user", c.user, "groups", "busybox", "id", "-G"});
    ASSERT_EQ(r.status, 0) << c.user << ": " << r.err;
    EXPECT_EQ(r.out, c.groups) << c.user;
  }
  EXPECT_EQ(Run({"rm", "-f", "groups"}).status, 0);
}

}  // namespace
}  // namespace hullbay::clitest
