// hullbayctl's image commands as people use them: pull with its progress on
// a terminal and on a pipe, credentials, interrupts, the listing, removal,
// tags, inspection, and archives carried from one daemon to another.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/content/content.h"
#include "core/leases/leases.h"
#include "tests/cli/cli_env.h"
#include "tests/registry/registry_env.h"

namespace hullbay::clitest {
namespace {

using Json = nlohmann::json;

class CliImages : public CliTest {
 protected:
  // Waits until an ingest of ns_ holds more than `bytes`.
  bool WaitForIngest(int64_t bytes) {
    auto cs = Client()->ContentStore();
    if (!cs) return false;
    return Eventually([&] {
      auto st = (*cs)->ListStatuses(ctx_, {});
      if (!st) return false;
      for (const auto& s : *st) {
        if (s.Offset > bytes) return true;
      }
      return false;
    });
  }
};

// Pushes busybox with `random` bytes from /dev/urandom in one more layer
// into the registry at addr as repo_tag; its manifest digest.
std::string pushRandomImage(const std::string& workdir, const std::string& addr, const std::string& repo_tag,
                            int64_t random) {
  std::string layout = workdir + "/random", bundle = layout + "-bundle";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"umoci", "init", "--layout", layout},
           {"umoci", "new", "--image", layout + ":v1"},
           {"umoci", "unpack", "--image", layout + ":v1", bundle},
           {"sh", "-c", "mkdir -p " + bundle + "/rootfs/bin && cp /bin/busybox " + bundle + "/rootfs/bin/ && head -c " +
                            std::to_string(random) + " /dev/urandom > " + bundle + "/rootfs/random"},
           {"umoci", "repack", "--image", layout + ":v1", bundle},
           {"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false", "oci:" + layout + ":v1",
            "docker://" + addr + "/" + repo_tag}}) {
    auto r = registrytest::RunTool(args);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
  }
  auto d = registrytest::RunTool(
      {"skopeo", "inspect", "--tls-verify=false", "--format", "{{.Digest}}", "docker://" + addr + "/" + repo_tag});
  EXPECT_TRUE(d) << d.error().Text();
  return d ? d->substr(0, d->find('\n')) : "";
}

bool hasEscapes(const std::string& s) {
  return s.find('\x1b') != std::string::npos || s.find('\r') != std::string::npos;
}

TEST_F(CliImages, PullOnAPipeIsPlain) {
  auto r = Run({"pull", ThreeLayerImage()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(hasEscapes(r.err)) << r.err;
  EXPECT_NE(r.err.find("pulled " + ThreeLayerImage() + " sha256:"), std::string::npos) << r.err;
  // One line per blob when it is done, then the closing line.
  size_t blobs = 0;
  for (size_t at = 0; (at = r.err.find("  done  ", at)) != std::string::npos; ++at) ++blobs;
  EXPECT_EQ(blobs, 5u) << "index, manifest, config and three layers less the index itself: " << r.err;
}

// A pull held by the proxy near the end of its big layer until the test
// opens the gate, so that a person would watch it for a while.
TEST_F(CliImages, PullOnATerminalRedrawsInPlace) {
  testutil::TempDir dir("cli-pty-pull");
  std::string big = pushRandomImage(dir.path(), RegistryAddr(), "library/big:1", 3 << 20);
  ASSERT_FALSE(big.empty());
  const std::string gate = dir.File("gate");
  auto proxy = registrytest::CountingProxy::Start(dir.path(), "http://" + RegistryAddr(), gate);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const std::string ref = (*proxy)->Addr() + "/library/big:1";
  std::thread opener([&] {
    (void)WaitForIngest(1 << 20);
    std::ofstream(gate) << "open";
  });
  auto r = RunPty({"pull", ref}, {{.expect = "downloading"}, {.expect = "pulled " + ref}});
  opener.join();
  ASSERT_EQ(r.status, 0) << r.output << r.failed_step;
  EXPECT_NE(r.output.find("\x1b[K"), std::string::npos) << r.output;
  bool redrawn = false;
  for (int n = 1; n <= 6; ++n) redrawn = redrawn || r.output.find("\x1b[" + std::to_string(n) + "A") != std::string::npos;
  EXPECT_TRUE(redrawn) << "the lines are drawn again over themselves: " << r.output;
  EXPECT_NE(r.output.find("pulled " + ref + " " + big), std::string::npos) << r.output;
  EXPECT_TRUE(SameTerminalModes(r.before, r.after));
}

TEST_F(CliImages, PullErrors) {
  const std::string missing = RegistryAddr() + "/library/nothing:1";
  auto r = Run({"pull", missing});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "");
  // What the registry said, naming the image.
  EXPECT_EQ(r.err, "Error: failed to resolve image: " + missing + ": not found\n");
  auto bad = Run({"pull", "Upper/Case"});
  EXPECT_EQ(bad.status, 125);
  EXPECT_EQ(bad.err,
            "Error: invalid image reference \"Upper/Case\": invalid reference format: repository name (Case) must "
            "be lowercase\n");
  auto ls = Run({"images", "-q"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "") << "a failed pull leaves no record";
}

// Ctrl-C in the middle of a layer's download: the transfer ends, no
// record and no lease stay, and the next pull finishes.
TEST_F(CliImages, InterruptedPullLeavesNothingAndResumes) {
  testutil::TempDir dir("cli-interrupt");
  std::string big = pushRandomImage(dir.path(), RegistryAddr(), "library/big:1", 3 << 20);
  ASSERT_FALSE(big.empty());
  const std::string gate = dir.File("gate");
  auto proxy = registrytest::CountingProxy::Start(dir.path(), "http://" + RegistryAddr(), gate);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const std::string ref = (*proxy)->Addr() + "/library/big:1";

  auto c = Client();
  auto p = Start({"pull", ref});
  // Held by the proxy near the end of the big layer, with bytes written.
  bool half = WaitForIngest(1 << 20);
  ASSERT_TRUE(half) << "no layer download was seen";
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(p.pid) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z";
  })) << "hullbayctl did not end after SIGINT";
  std::string err = daemonutil::Proc::ReadAll(p.err);
  int status = p.Wait();
  EXPECT_EQ(status, 125) << err;
  EXPECT_NE(err.find("Error: pull " + ref + " interrupted"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;

  auto ls = c->LeasesService();
  ASSERT_TRUE(ls) << ls.error().Text();
  EXPECT_TRUE(Eventually([&] {
    auto l = (*ls)->List(ctx_);
    return l && l->empty();
  })) << "the pull's lease stayed";
  auto imgs = Run({"images", "-q"});
  EXPECT_EQ(imgs.out, "");

  // The next pull finishes. (It resumes the layer's ingest when no
  // collection ran in between: without the lease, the ingest is no root.)
  std::ofstream(gate) << "open";
  auto again = Run({"pull", "-q", ref});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, big + "\n");
}

// A registry that wants a password: from standard input, never on a
// command line or in the daemon's log; on a terminal, asked without echo.
TEST_F(CliImages, PullWithCredentials) {
  testutil::TempDir dir("cli-auth");
  const std::string password = "s3cret-Pw-91";
  auto hp = registrytest::RunTool({"htpasswd", "-Bbn", "bob", password});
  ASSERT_TRUE(hp) << hp.error().Text();
  std::ofstream(dir.File("htpasswd")) << *hp;
  registrytest::RegistryConfig cfg;
  cfg.top_extra = "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + dir.File("htpasswd") + "\n";
  auto reg = registrytest::Registry::Start(dir.path(), cfg);
  ASSERT_TRUE(reg) << reg.error().Text();
  auto pushed = (*reg)->Push("library/private:1", {"--dest-creds", "bob:" + password});
  ASSERT_TRUE(pushed) << pushed.error().Text();
  const std::string ref = (*reg)->Addr() + "/library/private:1";

  auto anonymous = Run({"pull", ref});
  EXPECT_EQ(anonymous.status, 125);
  EXPECT_TRUE(anonymous.err.starts_with("Error: ")) << anonymous.err;
  EXPECT_EQ(std::count(anonymous.err.begin(), anonymous.err.end(), '\n'), 1) << anonymous.err;

  auto wrong = Run({"pull", "--user", "bob", "--password-stdin", ref}, "not-it\n");
  EXPECT_EQ(wrong.status, 125);

  auto noTerminal = Run({"pull", "--user", "bob", ref});
  EXPECT_EQ(noTerminal.status, 125);
  EXPECT_EQ(noTerminal.err,
            "Error: cannot ask for the password of \"bob\": standard input is not a terminal (give it with "
            "--password-stdin)\n");

  auto r = Run({"pull", "-q", "--user", "bob", "--password-stdin", ref}, password + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, *pushed + "\n");
  EXPECT_EQ(Run({"images", "rm", ref}).status, 0);

  auto pty = RunPty({"pull", "--user", "bob", ref},
                    {{.expect = "Password: ", .send = password + "\r"}, {.expect = "pulled " + ref}});
  EXPECT_EQ(pty.status, 0) << pty.output << pty.failed_step;
  EXPECT_EQ(pty.output.find(password), std::string::npos) << "the password was echoed: " << pty.output;
  EXPECT_TRUE(SameTerminalModes(pty.before, pty.after));

  EXPECT_EQ(Daemon().LogText().find(password), std::string::npos) << "the password is in the daemon's log";
}

}  // namespace
}  // namespace hullbay::clitest
