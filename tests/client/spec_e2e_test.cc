// The generated spec in real containers: an image of the test's own
// (busybox with an /etc/passwd and /etc/group) pulled from a loopback
// docker-registry into a daemon of the test's own, run by the real shim and
// runc with specs made by the spec generator. Inside, the container shows
// the default capability set, masked paths, a read-only /sys, its hostname,
// only a loopback device, the user looked up in the image's own files, and
// the seccomp profile of containers-common (off when unconfined).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/client.h"
#include "client/image.h"
#include "client/pull.h"
#include "client/spec_opts.h"
#include "core/snapshots/snapshots.h"
#include "pkg/identity/identity.h"
#include "pkg/cio/cio.h"
#include "tests/client/client_env.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

// CapEff of podman's default set: CHOWN DAC_OVERRIDE FOWNER FSETID KILL
// SETGID SETUID SETPCAP NET_BIND_SERVICE SYS_CHROOT SETFCAP.
constexpr char kDefaultCapEff[] = "00000000800405fb";

struct Ran {
  int code = -1;
  std::string out;
};

class SpecE2E : public clienttest::DaemonTest {
 protected:
  SpecE2E() : DaemonTest("spec") {}

  static void SetUpTestSuite() {
    images_ = new testutil::TempDir("client-spec-image");
    auto made = du::RunProgram({"/bin/bash", MAKE_SPEC_IMAGE, images_->path()});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(images_, nullptr);
    auto reg = registrytest::Registry::Start(work_.path());
    ASSERT_TRUE(reg) << reg.error().Text();
    reg_ = std::move(*reg);
    ref_ = reg_->Addr() + "/library/spec:1";
    auto pushed = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                                         "oci:" + images_->path() + "/img:spec", "docker://" + ref_});
    ASSERT_TRUE(pushed) << pushed.error().Text();
    StartDaemon();
    auto img = c_->Pull(ctx_, ref_, {client::WithPullUnpack()});
    ASSERT_TRUE(img) << img.error().Text();
    img_ = *img;
  }

  void TearDown() override {
    // The runtime removes a container's cgroup; the namespace's parent
    // group under each hierarchy is the test's to remove.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) {
      (void)::rmdir((e.path().string() + "/" + ns_).c_str());
    }
    (void)::rmdir(("/sys/fs/cgroup/" + ns_).c_str());
    DaemonTest::TearDown();
  }

  // Runs `script` with busybox's sh in a container of the image, the
  // generated spec with `opts`; its exit code and output (both streams).
  Ran Run(const std::string& id, const std::string& script, std::vector<client::SpecOpt> opts) {
    Ran ran;
    std::vector<client::SpecOpt> all = {client::WithImageConfig(img_), client::WithProcessArgs({"sh", "-c", script})};
    all.insert(all.end(), opts.begin(), opts.end());
    auto ctr = c_->NewContainer(ctx_, id,
                                {client::WithNewSnapshot(id, img_), client::WithNewSpec(all),
                                 client::WithImageName(img_->Name())});
    EXPECT_TRUE(ctr) << ctr.error().Text();
    if (!ctr) return ran;
    const std::string log = work_.File(id + ".log");
    auto uri = cio::ParseURI("file://" + log);
    EXPECT_TRUE(uri);
    auto task = (*ctr)->NewTask(ctx_, cio::LogURI(*uri));
    EXPECT_TRUE(task) << task.error().Text();
    if (task) {
      auto exit = (*task)->Wait(ctx_);
      EXPECT_TRUE(exit) << exit.error().Text();
      auto started = (*task)->Start(ctx_);
      EXPECT_TRUE(started) << started.error().Text();
      if (exit && started) {
        auto st = (*exit)->WaitFor(std::chrono::seconds(60));
        EXPECT_TRUE(st) << "the container did not exit within 60 s";
        if (st) ran.code = static_cast<int>(st->ExitCode());
        if (!st) (void)(*task)->Kill(ctx_, SIGKILL, {client::WithKillAll});
      }
      auto deleted = (*task)->Delete(ctx_);
      EXPECT_TRUE(deleted) << deleted.error().Text();
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ran.out = text.str();
    HB_EXPECT_OK((*ctr)->Delete(ctx_));
    RemoveSnapshot(id);
    return ran;
  }

  // Removes the container's snapshot, unless the collector was first: once
  // no record holds it, the snapshot is the collector's as well.
  void RemoveSnapshot(const std::string& key) {
    auto sn = c_->SnapshotService("");
    ASSERT_TRUE(sn) << sn.error().Text();
    auto r = (*sn)->Remove(ctx_, key);
    EXPECT_TRUE(r || faultset::IsNotFound(r.error())) << r.error().Text();
  }

  static testutil::TempDir* images_;
  testutil::TempDir work_{"client-spec-reg"};
  std::unique_ptr<registrytest::Registry> reg_;
  std::string ref_;
  std::shared_ptr<client::Image> img_;
};
testutil::TempDir* SpecE2E::images_ = nullptr;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(SpecE2E, DefaultsInsideTheContainer) {
  const std::string id = "defaults-0123456789";
  auto ran = Run(id,
                 "grep -E '^(CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):' /proc/self/status;"
                 "echo timer_list=$(busybox wc -c < /proc/timer_list);"
                 "echo firmware=$(ls /sys/firmware | busybox wc -l);"
                 "echo sys=$(busybox awk '$2==\"/sys\" {split($4, o, \",\"); print o[1]}' /proc/mounts);"
                 "echo procsys=$(busybox awk '$2==\"/proc/sys\" {split($4, o, \",\"); print o[1]}' /proc/mounts);"
                 "echo hostname=$(hostname);"
                 "echo net=$(ls /sys/class/net);"
                 "echo user=$(id -u):$(id -g);"
                 "echo nofile=$(ulimit -n);"
                 "echo cwd=$(pwd);"
                 "echo env_hostname=$HOSTNAME",
                 {client::WithSeccompDefault()});
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_TRUE(contains(ran.out, std::string("CapEff:\t") + kDefaultCapEff)) << ran.out;
  EXPECT_TRUE(contains(ran.out, std::string("CapBnd:\t") + kDefaultCapEff)) << ran.out;
  EXPECT_TRUE(contains(ran.out, "CapAmb:\t0000000000000000")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "NoNewPrivs:\t0")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "Seccomp:\t2")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "timer_list=0\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "firmware=0\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "sys=ro\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "procsys=ro\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "hostname=" + id.substr(0, 12) + "\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "net=lo\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "user=0:0\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "cwd=/\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "env_hostname=" + id.substr(0, 12) + "\n")) << ran.out;
}

TEST_F(SpecE2E, UserFromTheImagesPasswd) {
  auto ran = Run("user", "id", {client::WithUser("app")});
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_TRUE(contains(ran.out, "uid=1234(app) gid=2345(app)")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "3456(extra)")) << ran.out;

  ran = Run("usergroup", "id -u; id -g", {client::WithUser("app:extra")});
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_EQ(ran.out, "1234\n3456\n");

  // An unknown name fails the container's creation with the lookup's text.
  auto ctr = c_->NewContainer(ctx_, "nouser",
                              {client::WithNewSnapshot("nouser", img_),
                               client::WithNewSpec({client::WithImageConfig(img_), client::WithUser("nobody")})});
  ASSERT_FALSE(ctr);
  EXPECT_EQ(ctr.error().Text(), "unable to find user \"nobody\": no matching entries in passwd file");
  // The snapshot goes with the lease of the failed creation.
  RemoveSnapshot("nouser");
}

TEST_F(SpecE2E, ExecAsAUserOfTheRunningContainer) {
  // The exec's user is looked up in the running container's own root.
  auto ctr = c_->NewContainer(ctx_, "exec",
                              {client::WithNewSnapshot("exec", img_),
                               client::WithNewSpec({client::WithImageConfig(img_),
                                                    client::WithProcessArgs({"busybox", "sleep", "60"})}),
                               client::WithImageName(img_->Name())});
  ASSERT_TRUE(ctr) << ctr.error().Text();
  auto task = (*ctr)->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(task) << task.error().Text();
  auto exit = (*task)->Wait(ctx_);
  ASSERT_TRUE(exit);
  HB_ASSERT_OK((*task)->Start(ctx_));
  auto rec = (*ctr)->Info(ctx_);
  ASSERT_TRUE(rec);
  client::ExecSettings x;
  x.args = {"sh", "-c", "[ \"$(id -u):$(id -g):$(id -G)\" = \"1234:2345:2345 3456\" ] && [ \"$PWD\" = /tmp ]"};
  x.user = "app";
  x.cwd = "/tmp";
  auto p = client::ExecProcess(ctx_, *c_, *rec, x);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->user.uid, 1234u);
  auto exec = (*task)->Exec(ctx_, "id-check", *p, cio::NullIO);
  ASSERT_TRUE(exec) << exec.error().Text();
  auto ew = (*exec)->Wait(ctx_);
  ASSERT_TRUE(ew);
  HB_ASSERT_OK((*exec)->Start(ctx_));
  auto est = (*ew)->WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(est) << "the exec did not exit within 60 s";
  EXPECT_EQ(est->ExitCode(), 0u);
  (void)(*exec)->Delete(ctx_);

  x.user = "nobody";
  auto missing = client::ExecProcess(ctx_, *c_, *rec, x);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "unable to find user \"nobody\": no matching entries in passwd file");

  HB_EXPECT_OK((*task)->Kill(ctx_, SIGKILL));
  EXPECT_TRUE((*exit)->WaitFor(std::chrono::seconds(60)));
  (void)(*task)->Delete(ctx_);
  HB_EXPECT_OK((*ctr)->Delete(ctx_));
  RemoveSnapshot("exec");
}

TEST_F(SpecE2E, ImageNotUnpackedIsUnpackedFirst) {
  // The image's one layer snapshot goes; a new container brings it back.
  auto ids = img_->RootFS(ctx_);
  ASSERT_TRUE(ids) << ids.error().Text();
  const std::string chain = identity::ChainID(*ids).String();
  auto sn = c_->SnapshotService("");
  ASSERT_TRUE(sn);
  HB_ASSERT_OK((*sn)->Remove(ctx_, chain));
  auto unpacked = img_->IsUnpacked(ctx_, "overlayfs");
  ASSERT_TRUE(unpacked);
  ASSERT_FALSE(*unpacked);
  auto ran = Run("unpack", "echo ok", {});
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_EQ(ran.out, "ok\n");
  unpacked = img_->IsUnpacked(ctx_, "overlayfs");
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(*unpacked);
}

TEST_F(SpecE2E, SeccompProfileDeniesWhatItLists) {
  // swapoff is denied by the profile whatever the capabilities; with
  // CAP_SYS_ADMIN the kernel itself would answer EINVAL for a file that is
  // no swap area.
  const std::string script = "grep '^Seccomp:' /proc/self/status; swapoff /etc/passwd; echo swapoff=$?";
  auto confined = Run("confined", script, {client::WithCapAdd({"SYS_ADMIN"}), client::WithSeccompDefault()});
  ASSERT_EQ(confined.code, 0) << confined.out;
  EXPECT_TRUE(contains(confined.out, "Seccomp:\t2")) << confined.out;
  EXPECT_TRUE(contains(confined.out, "Operation not permitted")) << confined.out;
  EXPECT_TRUE(contains(confined.out, "swapoff=1")) << confined.out;

  auto unconfined =
      Run("unconfined", script, {client::WithCapAdd({"SYS_ADMIN"}), client::WithSeccompDefault(),
                                 client::WithSeccompUnconfined()});
  ASSERT_EQ(unconfined.code, 0) << unconfined.out;
  EXPECT_TRUE(contains(unconfined.out, "Seccomp:\t0")) << unconfined.out;
  EXPECT_TRUE(contains(unconfined.out, "Invalid argument")) << unconfined.out;
  EXPECT_FALSE(contains(unconfined.out, "Operation not permitted")) << unconfined.out;
}

// Without any profile file the built-in profile confines the container:
// ordinary work runs, a call it refuses fails as the common profile has it
// fail, and without a profile the same call succeeds.
TEST_F(SpecE2E, BuiltinSeccompProfileWhenNoFileExists) {
  const std::string script =
      // One stream, so that the order of errors and output is the shell's.
      "exec 2>&1; grep '^Seccomp:' /proc/self/status; ls / > /dev/null && echo ls=$?; id -u; "
      "echo $(busybox seq 3) | busybox wc -w; busybox sleep 0.01 & wait; echo wait=$?; "
      "unshare -U true; echo unshare=$?; swapoff /etc/passwd; echo swapoff=$?";
  Ran builtin;
  {
    client::ScopedSeccompLookup none({{}, {}});
    builtin = Run("builtin", script, {client::WithCapAdd({"SYS_ADMIN"})});
  }
  ASSERT_EQ(builtin.code, 0) << builtin.out;
  EXPECT_TRUE(contains(builtin.out, "Seccomp:\t2")) << builtin.out;
  EXPECT_TRUE(contains(builtin.out, "ls=0\n0\n3\nwait=0\n")) << builtin.out;
  EXPECT_TRUE(contains(builtin.out, "swapoff=1")) << builtin.out;
  EXPECT_TRUE(contains(builtin.out, "Operation not permitted")) << builtin.out;

  // Without CAP_SYS_ADMIN a new namespace is refused by the profile; with
  // no profile the kernel lets anyone make a user namespace.
  const std::string userns = "unshare -U true; echo unshare=$?";
  {
    client::ScopedSeccompLookup none({{}, {}});
    auto refused = Run("builtin-userns", userns, {});
    ASSERT_EQ(refused.code, 0) << refused.out;
    EXPECT_TRUE(contains(refused.out, "unshare=1")) << refused.out;
  }
  auto allowed = Run("unconfined-userns", userns, {client::WithSeccompUnconfined()});
  ASSERT_EQ(allowed.code, 0) << allowed.out;
  if (!contains(allowed.out, "unshare=0")) {
    GTEST_SKIP() << "this host refuses user namespaces to anyone: " << allowed.out;
  }

  // The common profile, where the host has it, behaves the same.
  if (::access(client::kDefaultSeccompProfile, R_OK) == 0) {
    client::ScopedSeccompLookup common({{}, {client::kDefaultSeccompProfile}});
    auto same = Run("common", script, {client::WithCapAdd({"SYS_ADMIN"})});
    ASSERT_EQ(same.code, 0) << same.out;
    EXPECT_EQ(same.out, builtin.out);
  }
}

TEST_F(SpecE2E, OptionsInsideTheContainer) {
  testutil::TempDir shared("client-spec-bind");
  std::ofstream(shared.File("note")) << "from the host\n";
  auto ran = Run("options",
                 "cat /data/note; echo x > /data/new 2>/dev/null; echo bindwrite=$?;"
                 "echo x > /rootfile 2>/dev/null; echo rootwrite=$?;"
                 "echo x > /tmp/scratch; echo tmpwrite=$?;"
                 "echo hostname=$(hostname); echo env=$FOO; echo exit; exit 3",
                 {client::WithBindMount(shared.path(), "/data", true), client::WithReadonlyRootfs(true),
                  client::WithHostname("box"), client::WithEnv({"FOO=bar"}), client::WithMemoryLimit(64 << 20),
                  client::WithCPUs(0.5), client::WithPidsLimit(50), client::WithCapDrop({"ALL"})});
  EXPECT_EQ(ran.code, 3) << ran.out;
  EXPECT_TRUE(contains(ran.out, "from the host\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "bindwrite=1\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "rootwrite=1\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "tmpwrite=0\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "hostname=box\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "env=bar\n")) << ran.out;
  EXPECT_FALSE(std::filesystem::exists(shared.File("new")));

  // The host's network is the network namespace the daemon (started from
  // this process, in its network namespace) runs in: the same namespace,
  // not a count of its interfaces, which other tests change meanwhile.
  ran = Run("hostnet",
            "echo netns=$(busybox readlink /proc/self/ns/net); ls /sys/class/net | busybox grep -qx lo && echo lo=yes;"
            "cat /etc/resolv.conf > /dev/null; echo resolv=$?",
            {client::WithHostNetwork()});
  ASSERT_EQ(ran.code, 0) << ran.out;
  std::error_code ec;
  auto host_netns = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(contains(ran.out, "netns=" + host_netns.string() + "\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "lo=yes\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "resolv=0\n")) << ran.out;
}

}  // namespace
}  // namespace hullbay
