// The spec generator without a daemon: the default spec, the options'
// rules (image config against the caller's choices, capabilities,
// resources, mounts), users looked up in a small root file system, and the
// conversion of seccomp profiles, the real one of containers-common among
// them.
#include "client/spec_opts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/client.h"
#include "core/runtime/runtime.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::client {
namespace {

// An image handle that gives only its configuration.
class ConfigImage final : public Image {
 public:
  explicit ConfigImage(oci::ImageRunConfig cfg) : cfg_(std::move(cfg)) {}
  Result<oci::Descriptor> Config(const Context&) override { return oci::Descriptor{}; }
  Result<std::shared_ptr<content::Store>> ContentStore() override { return Fail(Error::New("no store")); }
  Result<bool> IsUnpacked(const Context&, const std::string&) override { return true; }
  std::map<std::string, std::string> Labels() const override { return {}; }
  images::Image Metadata() const override { return {}; }
  std::string Name() const override { return "test/image:1"; }
  platforms::MatchComparerPtr Platform() const override { return nullptr; }
  Result<std::vector<digest::Digest>> RootFS(const Context&) override { return std::vector<digest::Digest>{}; }
  Result<int64_t> Size(const Context&) override { return 0; }
  Result<oci::ImageConfig> Spec(const Context&) override {
    oci::ImageConfig ic;
    ic.Config = cfg_;
    return ic;
  }
  oci::Descriptor Target() const override { return {}; }
  Result<void> Unpack(const Context&, const std::string&, const std::vector<UnpackOpt>&) override { return Ok(); }
  Result<int64_t> Usage(const Context&, const std::vector<UsageOpt>&) override { return 0; }

 private:
  oci::ImageRunConfig cfg_;
};

class SpecGen : public ::testing::Test {
 protected:
  void SetUp() override {
    // A lazy connection that is never used: no option here calls the daemon.
    auto c = Client::New("/nonexistent/hullbay.sock");
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    ctr_.ID = "0123456789abcdef0123";
  }
  Result<oci::Spec> Gen(const std::vector<SpecOpt>& opts) { return GenerateSpec(ctx_, *client_, ctr_, opts); }

  Context ctx_ = namespaces::WithNamespace(Context(), "testns");
  std::shared_ptr<Client> client_;
  containers::Container ctr_;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

const oci::Mount* findMount(const oci::Spec& s, const std::string& dst) {
  for (const auto& m : s.mounts) {
    if (m.destination == dst) return &m;
  }
  return nullptr;
}

TEST_F(SpecGen, DefaultsAreThoseOfContainerEngines) {
  auto s = Gen({});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->hostname, "0123456789ab");
  EXPECT_EQ(s->root->path, "rootfs");
  EXPECT_FALSE(s->root->readonly);
  ASSERT_TRUE(s->process);
  EXPECT_EQ(s->process->cwd, "/");
  EXPECT_EQ(s->process->user.uid, 0u);
  EXPECT_FALSE(s->process->no_new_privileges);
  EXPECT_TRUE(has(s->process->env, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
  const std::vector<std::string> caps = {"CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER",         "CAP_FSETID",
                                         "CAP_KILL",   "CAP_SETGID",       "CAP_SETUID",         "CAP_SETPCAP",
                                         "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_SETFCAP"};
  ASSERT_TRUE(s->process->capabilities);
  EXPECT_EQ(s->process->capabilities->bounding, caps);
  EXPECT_EQ(s->process->capabilities->effective, caps);
  EXPECT_EQ(s->process->capabilities->permitted, caps);
  EXPECT_TRUE(s->process->capabilities->ambient.empty());
  EXPECT_TRUE(s->process->capabilities->inheritable.empty());
  ASSERT_EQ(s->process->rlimits.size(), 1u);
  EXPECT_EQ(s->process->rlimits[0].type, "RLIMIT_NOFILE");

  for (const char* dst : {"/proc", "/dev", "/dev/pts", "/dev/shm", "/dev/mqueue", "/sys", "/sys/fs/cgroup"}) {
    EXPECT_NE(findMount(*s, dst), nullptr) << dst;
  }
  EXPECT_TRUE(has(findMount(*s, "/sys")->options, "ro"));
  EXPECT_TRUE(has(findMount(*s, "/sys/fs/cgroup")->options, "ro"));

  ASSERT_TRUE(s->linux);
  std::vector<std::string> ns;
  for (const auto& n : s->linux->namespaces) ns.push_back(n.type);
  for (const char* t : {"pid", "ipc", "uts", "mount", "network"}) EXPECT_TRUE(has(ns, t)) << t;
  EXPECT_EQ(s->linux->cgroups_path, "/testns/0123456789abcdef0123");
  EXPECT_TRUE(has(s->linux->masked_paths, "/proc/kcore"));
  EXPECT_TRUE(has(s->linux->masked_paths, "/sys/firmware"));
  EXPECT_TRUE(has(s->linux->readonly_paths, "/proc/sys"));
  EXPECT_TRUE(has(s->linux->readonly_paths, "/proc/sysrq-trigger"));
  std::vector<std::string> devs;
  for (const auto& d : s->linux->devices) devs.push_back(d.path);
  for (const char* d : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"}) {
    EXPECT_TRUE(has(devs, d)) << d;
  }
  ASSERT_TRUE(s->linux->resources);
  ASSERT_FALSE(s->linux->resources->devices.empty());
  EXPECT_FALSE(s->linux->resources->devices[0].allow);
  EXPECT_FALSE(s->linux->seccomp);

  // What is stored in the record is the same spec.
  auto store = WithNewSpec({});
  ASSERT_TRUE(store(ctx_, *client_, ctr_));
  ASSERT_TRUE(ctr_.Spec);
  EXPECT_EQ(ctr_.Spec->type_url, runtime::kSpecTypeURL);
  oci::Spec back;
  ASSERT_TRUE(oci::Unmarshal(ctr_.Spec->value, &back));
  EXPECT_EQ(back, *s);
}

TEST_F(SpecGen, ImageConfigAgainstTheCallersChoices) {
  oci::ImageRunConfig cfg;
  cfg.Entrypoint = {"/entry"};
  cfg.Cmd = {"cmd", "arg"};
  cfg.Env = {"PATH=/image/bin", "A=image", "B=image"};
  cfg.WorkingDir = "/work";
  auto img = std::make_shared<ConfigImage>(cfg);
  struct Case {
    const char* name;
    std::vector<SpecOpt> opts;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"image alone", {WithImageConfig(img)}, {"/entry", "cmd", "arg"}},
      {"args replace cmd", {WithImageConfig(img), WithProcessArgs({"x", "y"})}, {"/entry", "x", "y"}},
      {"args before the image", {WithProcessArgs({"x"}), WithImageConfig(img)}, {"/entry", "x"}},
      {"entrypoint drops cmd", {WithImageConfig(img), WithEntrypoint({"/other"})}, {"/other"}},
      {"entrypoint and args", {WithEntrypoint({"/other"}), WithImageConfig(img), WithProcessArgs({"x"})},
       {"/other", "x"}},
      {"empty entrypoint", {WithImageConfig(img), WithEntrypoint({}), WithProcessArgs({"sh"})}, {"sh"}},
  };
  for (auto& c : cases) {
    auto s = Gen(c.opts);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->process->args, c.args) << c.name;
  }

  auto s = Gen({WithEnv({"B=caller", "C=caller"}), WithImageConfig(img)});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->process->env, (std::vector<std::string>{"PATH=/image/bin", "A=image", "B=caller", "C=caller",
                                                       "HOSTNAME=0123456789ab"}));
  EXPECT_EQ(s->process->cwd, "/work");
  s = Gen({WithImageConfig(img), WithProcessCwd("/elsewhere")});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->process->cwd, "/elsewhere");

  // An image without an environment keeps the default PATH.
  auto bare = std::make_shared<ConfigImage>(oci::ImageRunConfig{});
  s = Gen({WithImageConfig(bare), WithProcessArgs({"true"})});
  ASSERT_TRUE(s);
  EXPECT_TRUE(has(s->process->env, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
  EXPECT_EQ(s->process->args, std::vector<std::string>{"true"});
}

TEST_F(SpecGen, CapabilityNames) {
  struct Case {
    const char* in;
    const char* out;  // null: an error
  };
  for (const Case& c : {Case{"NET_ADMIN", "CAP_NET_ADMIN"}, Case{"cap_net_admin", "CAP_NET_ADMIN"},
                        Case{"Sys_Admin", "CAP_SYS_ADMIN"}, Case{"CAP_BPF", "CAP_BPF"}, Case{"NOPE", nullptr},
                        Case{"", nullptr}, Case{"CAP_", nullptr}}) {
    auto n = CapabilityName(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(n) << c.in;
      EXPECT_TRUE(faultset::IsInvalidArgument(n.error())) << n.error().Text();
    } else {
      ASSERT_TRUE(n) << c.in << ": " << n.error().Text();
      EXPECT_EQ(*n, c.out);
    }
  }
}

TEST_F(SpecGen, CapabilitiesAddAndDrop) {
  auto caps = [&](std::vector<SpecOpt> opts) {
    auto s = Gen(opts);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->process->capabilities->bounding : std::vector<std::string>{};
  };
  auto c = caps({WithCapAdd({"net_admin"}), WithCapDrop({"CAP_CHOWN", "kill"})});
  EXPECT_TRUE(has(c, "CAP_NET_ADMIN"));
  EXPECT_FALSE(has(c, "CAP_CHOWN"));
  EXPECT_FALSE(has(c, "CAP_KILL"));
  EXPECT_TRUE(has(c, "CAP_SETUID"));

  EXPECT_EQ(caps({WithCapabilities({"NET_RAW"}, {"ALL"})}), std::vector<std::string>{"CAP_NET_RAW"});
  c = caps({WithCapabilities({"all"}, {"SYS_ADMIN"})});
  EXPECT_EQ(c.size(), AllCapabilities().size() - 1);
  EXPECT_FALSE(has(c, "CAP_SYS_ADMIN"));
  EXPECT_TRUE(has(c, "CAP_SYS_MODULE"));
  EXPECT_TRUE(caps({WithCapDrop({"ALL"})}).empty());

  EXPECT_FALSE(Gen({WithCapAdd({"CAP_FLY"})}));
  EXPECT_FALSE(Gen({WithCapabilities({"ALL"}, {"ALL"})}));
  EXPECT_FALSE(Gen({WithCapabilities({"NET_RAW"}, {"cap_net_raw"})}));
}

TEST_F(SpecGen, ResourcesMountsAndHost) {
  testutil::TempDir dir("specgen");
  auto s = Gen({WithMemoryLimit(64 << 20), WithCPUs(1.5), WithPidsLimit(100), WithReadonlyRootfs(true),
                WithBindMount(dir.path(), "/data", true), WithHostname("box"), WithTTY(true)});
  ASSERT_TRUE(s) << s.error().Text();
  const auto& r = *s->linux->resources;
  EXPECT_EQ(r.memory->limit, 64 << 20);
  EXPECT_EQ(r.cpu->quota, 150000);
  EXPECT_EQ(r.cpu->period, 100000u);
  EXPECT_EQ(r.pids->limit, 100);
  EXPECT_TRUE(s->root->readonly);
  for (const char* dst : {"/tmp", "/var/tmp", "/run"}) {
    const oci::Mount* t = findMount(*s, dst);
    ASSERT_NE(t, nullptr) << dst;
    EXPECT_EQ(t->type, "tmpfs") << dst;
  }
  // Made writable again, the root loses them; a mount of the caller's stays.
  auto rw = Gen({WithBindMount(dir.path(), "/tmp", false), WithReadonlyRootfs(true), WithReadonlyRootfs(false)});
  ASSERT_TRUE(rw) << rw.error().Text();
  EXPECT_FALSE(rw->root->readonly);
  EXPECT_EQ(findMount(*rw, "/run"), nullptr);
  ASSERT_NE(findMount(*rw, "/tmp"), nullptr);
  EXPECT_EQ(findMount(*rw, "/tmp")->type, "bind");
  EXPECT_EQ(s->hostname, "box");
  EXPECT_TRUE(s->process->terminal);
  const oci::Mount* m = findMount(*s, "/data");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, "bind");
  EXPECT_EQ(m->source, dir.path());
  EXPECT_TRUE(has(m->options, "rbind"));
  EXPECT_TRUE(has(m->options, "ro"));

  auto missing = Gen({WithBindMount(dir.File("absent"), "/data", false)});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(dir.File("absent")), std::string::npos) << missing.error().Text();
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos) << missing.error().Text();
  EXPECT_FALSE(Gen({WithBindMount("relative", "/data", false)}));
  EXPECT_FALSE(Gen({WithMemoryLimit(0)}));
  EXPECT_FALSE(Gen({WithCPUs(-1)}));

  s = Gen({WithHostNetwork()});
  ASSERT_TRUE(s) << s.error().Text();
  for (const auto& n : s->linux->namespaces) EXPECT_NE(n.type, "network");
  EXPECT_TRUE(s->linux->sysctl.empty());
  const oci::Mount* hosts = findMount(*s, "/etc/hosts");
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(hosts->source, "/etc/hosts");
  EXPECT_TRUE(has(hosts->options, "ro"));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(s->hostname, host);
  // A name chosen stays, in either order.
  s = Gen({WithHostname("mine"), WithHostNetwork()});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hostname, "mine");
}

TEST_F(SpecGen, Privileged) {
  auto s = Gen({WithSeccompDefault(), WithPrivileged()});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->process->capabilities->bounding, AllCapabilities());
  EXPECT_TRUE(s->linux->masked_paths.empty());
  EXPECT_TRUE(s->linux->readonly_paths.empty());
  EXPECT_FALSE(s->linux->seccomp);
  EXPECT_FALSE(has(findMount(*s, "/sys")->options, "ro"));
  ASSERT_EQ(s->linux->resources->devices.size(), 1u);
  EXPECT_TRUE(s->linux->resources->devices[0].allow);
  std::vector<std::string> devs;
  for (const auto& d : s->linux->devices) devs.push_back(d.path);
  // Some host device beyond the defaults is passed on (every host has one).
  EXPECT_GT(devs.size(), 6u);
}

// ---- users ------------------------------------------------------------

class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.File("etc"));
    Write("etc/passwd",
          "root:x:0:0:root:/root:/bin/sh\n"
          "# a comment\n"
          "daemon:x:1:1::/:/bin/false\n"
          "app:x:1000:1000:App:/home/app:/bin/sh\n"
          "broken:x:notanumber:1\n");
    Write("etc/group",
          "root:x:0:\n"
          "wheel:x:10:app,root\n"
          "app:x:1000:\n"
          "audio:x:29:app\n");
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_.File(name)) << text;
  }
  testutil::TempDir root_{"specgen-root"};
};

TEST_F(Users, Resolution) {
  struct Case {
    const char* in;
    uint32_t uid, gid;
    std::vector<uint32_t> groups;
  };
  for (const Case& c : {Case{"root", 0, 0, {10}}, Case{"app", 1000, 1000, {10, 29}}, Case{"1000", 1000, 1000, {10, 29}},
                        Case{"app:wheel", 1000, 10, {29}}, Case{"app:5", 1000, 5, {10, 29}},
                        Case{"4242", 4242, 0, {}}, Case{"4242:4243", 4242, 4243, {}}, Case{"daemon:audio", 1, 29, {}}}) {
    auto u = ResolveUser(root_.path(), c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->uid, c.uid) << c.in;
    EXPECT_EQ(u->gid, c.gid) << c.in;
    EXPECT_EQ(u->additional_gids, c.groups) << c.in;
  }
}

TEST_F(Users, Errors) {
  auto u = ResolveUser(root_.path(), "nobody");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "unable to find user \"nobody\": no matching entries in passwd file");
  EXPECT_TRUE(faultset::IsNotFound(u.error()));
  u = ResolveUser(root_.path(), "app:nogroup");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "unable to find group \"nogroup\": no matching entries in group file");
  EXPECT_FALSE(ResolveUser(root_.path(), ""));
  EXPECT_FALSE(ResolveUser(root_.path(), "app:"));
  EXPECT_FALSE(ResolveUser(root_.path(), ":wheel"));
}

TEST_F(Users, LinksStayInsideTheRoot) {
  // A passwd file outside the root, with a user of its own, and links to it
  // from the root: absolute, and climbing with "..".
  testutil::TempDir outside("specgen-outside");
  std::ofstream(outside.File("passwd")) << "evil:x:666:666::/:/bin/sh\n";
  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("passwd").c_str(), root_.File("etc/passwd").c_str()), 0);
  auto u = ResolveUser(root_.path(), "evil");
  ASSERT_FALSE(u);
  EXPECT_TRUE(faultset::IsNotFound(u.error())) << u.error().Text();

  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  std::string climb = "../../../../../../../../.." + outside.File("passwd");
  ASSERT_EQ(::symlink(climb.c_str(), root_.File("etc/passwd").c_str()), 0);
  u = ResolveUser(root_.path(), "evil");
  ASSERT_FALSE(u);
  EXPECT_TRUE(faultset::IsNotFound(u.error())) << u.error().Text();

  // A link that stays inside is followed.
  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  Write("etc/passwd.real", "inside:x:77:77::/:/bin/sh\n");
  ASSERT_EQ(::symlink("/etc/passwd.real", root_.File("etc/passwd").c_str()), 0);
  u = ResolveUser(root_.path(), "inside");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->uid, 77u);
}

TEST_F(Users, NoPasswdFile) {
  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  auto u = ResolveUser(root_.path(), "123");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->uid, 123u);
  EXPECT_EQ(u->gid, 0u);
  EXPECT_FALSE(ResolveUser(root_.path(), "app"));
}

// ---- seccomp ----------------------------------------------------------

std::vector<std::string> namesWithAction(const oci::LinuxSeccomp& s, const std::string& action) {
  std::vector<std::string> out;
  for (const auto& c : s.syscalls) {
    if (c.action == action) out.insert(out.end(), c.names.begin(), c.names.end());
  }
  return out;
}

TEST(Seccomp, ContainersCommonProfile) {
  std::ifstream in(kDefaultSeccompProfile);
  if (!in) GTEST_SKIP() << kDefaultSeccompProfile << " is not installed";
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> defaults = {"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_SYS_CHROOT", "CAP_SETUID"};
  auto s = ConvertSeccompProfile(text.str(), defaults, "amd64", "6.1.0");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->default_action, "SCMP_ACT_ERRNO");
  EXPECT_EQ(s->default_errno_ret, 38u);
  EXPECT_EQ(s->architectures, (std::vector<std::string>{"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}));
  auto allowed = namesWithAction(*s, "SCMP_ACT_ALLOW");
  auto denied = namesWithAction(*s, "SCMP_ACT_ERRNO");
  EXPECT_TRUE(has(allowed, "read"));
  EXPECT_TRUE(has(allowed, "arch_prctl"));      // amd64 only
  EXPECT_FALSE(has(allowed, "set_tls"));        // arm only
  EXPECT_TRUE(has(allowed, "chroot"));          // CAP_SYS_CHROOT held
  EXPECT_FALSE(has(allowed, "bpf"));            // CAP_SYS_ADMIN not held
  EXPECT_TRUE(has(denied, "bpf"));
  EXPECT_TRUE(has(denied, "swapoff"));
  for (const auto& c : s->syscalls) {
    if (c.action == "SCMP_ACT_ERRNO") {
      EXPECT_TRUE(c.errno_ret) << c.names[0];
    }
  }
  // personality's argument rules come across.
  bool personality = false;
  for (const auto& c : s->syscalls) {
    if (c.names == std::vector<std::string>{"personality"} && !c.args.empty()) {
      personality = true;
      EXPECT_EQ(c.args[0].op, "SCMP_CMP_EQ");
    }
  }
  EXPECT_TRUE(personality);

  // With CAP_SYS_ADMIN the gated calls are allowed and not denied.
  auto admin = defaults;
  admin.push_back("CAP_SYS_ADMIN");
  s = ConvertSeccompProfile(text.str(), admin, "arm64", "6.1.0");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->architectures, (std::vector<std::string>{"SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM"}));
  EXPECT_TRUE(has(namesWithAction(*s, "SCMP_ACT_ALLOW"), "bpf"));
  EXPECT_FALSE(has(namesWithAction(*s, "SCMP_ACT_ERRNO"), "bpf"));
  EXPECT_TRUE(has(namesWithAction(*s, "SCMP_ACT_ALLOW"), "set_tls"));
  EXPECT_FALSE(has(namesWithAction(*s, "SCMP_ACT_ALLOW"), "arch_prctl"));
}

TEST(Seccomp, ProfileForms) {
  // An architecture the map does not know: only the native one, and only
  // the rules for every architecture.
  const char* unknown_arch = R"({
    "defaultAction": "SCMP_ACT_ERRNO",
    "archMap": [{"architecture": "SCMP_ARCH_X86_64", "subArchitectures": ["SCMP_ARCH_X86"]}],
    "syscalls": [
      {"names": ["read", "write"], "action": "SCMP_ACT_ALLOW"},
      {"names": ["arch_prctl"], "action": "SCMP_ACT_ALLOW", "includes": {"arches": ["amd64"]}},
      {"names": ["newcall"], "action": "SCMP_ACT_ALLOW", "includes": {"minKernel": "5.8"}},
      {"names": ["oldcall"], "action": "SCMP_ACT_ALLOW", "excludes": {"minKernel": "5.8"}}
    ]})";
  auto s = ConvertSeccompProfile(unknown_arch, {}, "riscv64", "5.4.0-1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->architectures.empty());
  EXPECT_EQ(namesWithAction(*s, "SCMP_ACT_ALLOW"), (std::vector<std::string>{"read", "write", "oldcall"}));
  s = ConvertSeccompProfile(unknown_arch, {}, "amd64", "6.1.0");
  ASSERT_TRUE(s);
  EXPECT_EQ(namesWithAction(*s, "SCMP_ACT_ALLOW"), (std::vector<std::string>{"read", "write", "arch_prctl", "newcall"}));

  // The OCI form passes through.
  const char* oci_form = R"({
    "defaultAction": "SCMP_ACT_ALLOW", "architectures": ["SCMP_ARCH_X86_64"], "flags": ["SECCOMP_FILTER_FLAG_LOG"],
    "syscalls": [{"names": ["mount"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1,
                  "args": [{"index": 1, "value": 2, "valueTwo": 3, "op": "SCMP_CMP_MASKED_EQ"}]}]})";
  s = ConvertSeccompProfile(oci_form, {}, "amd64");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->default_action, "SCMP_ACT_ALLOW");
  EXPECT_EQ(s->architectures, std::vector<std::string>{"SCMP_ARCH_X86_64"});
  EXPECT_EQ(s->flags, std::vector<std::string>{"SECCOMP_FILTER_FLAG_LOG"});
  ASSERT_EQ(s->syscalls.size(), 1u);
  EXPECT_EQ(s->syscalls[0].errno_ret, 1u);
  ASSERT_EQ(s->syscalls[0].args.size(), 1u);
  EXPECT_EQ(s->syscalls[0].args[0].value_two, 3u);
  EXPECT_EQ(s->syscalls[0].args[0].op, "SCMP_CMP_MASKED_EQ");

  for (const char* bad : {"", "[]", "{", R"({"syscalls": []})", R"({"defaultAction": "SCMP_ACT_ALLOW", "syscalls": 3})",
                          R"({"defaultAction": "A", "syscalls": [{"names": ["x"]}]})",
                          R"({"defaultAction": "A", "syscalls": [{"names": ["x"], "action": "B", "args": [{}]}]})",
                          // Arguments are unsigned integers: no wrap of a negative one, no float out of range.
                          R"({"defaultAction": "A", "syscalls": [{"names": ["x"], "action": "B",
                              "args": [{"index": -1, "value": 0, "op": "SCMP_CMP_EQ"}]}]})",
                          R"({"defaultAction": "A", "syscalls": [{"names": ["x"], "action": "B",
                              "args": [{"index": 0, "value": 1e300, "op": "SCMP_CMP_EQ"}]}]})",
                          R"({"defaultAction": "A", "syscalls": [{"names": ["x"], "action": "B",
                              "args": [{"index": 0, "value": 1, "valueTwo": -2.5, "op": "SCMP_CMP_EQ"}]}]})"}) {
    auto r = ConvertSeccompProfile(bad, {}, "amd64");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << bad << ": " << r.error().Text();
  }
}

TEST_F(SpecGen, SeccompFollowsTheFinalCapabilities) {
  if (::access(kDefaultSeccompProfile, R_OK) != 0) GTEST_SKIP() << kDefaultSeccompProfile << " is not installed";
  // The profile is given before the capability that opens bpf.
  auto s = Gen({WithSeccompDefault(), WithCapAdd({"SYS_ADMIN"})});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->linux->seccomp);
  EXPECT_TRUE(has(namesWithAction(*s->linux->seccomp, "SCMP_ACT_ALLOW"), "bpf"));
  s = Gen({WithSeccompDefault()});
  ASSERT_TRUE(s);
  EXPECT_FALSE(has(namesWithAction(*s->linux->seccomp, "SCMP_ACT_ALLOW"), "bpf"));
  s = Gen({WithSeccompDefault(), WithSeccompUnconfined()});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->linux->seccomp);

  testutil::TempDir dir("specgen-seccomp");
  std::ofstream(dir.File("p.json")) << R"({"defaultAction": "SCMP_ACT_LOG"})";
  s = Gen({WithSeccompProfile(dir.File("p.json"))});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->linux->seccomp->default_action, "SCMP_ACT_LOG");
  auto missing = Gen({WithSeccompProfile(dir.File("absent.json"))});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("absent.json"), std::string::npos) << missing.error().Text();
}

TEST_F(SpecGen, ExecProcess) {
  oci::ImageRunConfig cfg;
  cfg.Env = {"PATH=/bin", "A=1"};
  cfg.WorkingDir = "/work";
  auto img = std::make_shared<ConfigImage>(cfg);
  HB_ASSERT_OK(WithNewSpec({WithImageConfig(img), WithProcessArgs({"sleep", "9"})})(ctx_, *client_, ctr_));
  ExecSettings x;
  x.args = {"ls", "-l"};
  x.env = {"A=2", "B=3"};
  x.tty = true;
  x.user = "10:20";
  auto p = ExecProcess(ctx_, *client_, ctr_, x);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->args, x.args);
  EXPECT_TRUE(p->terminal);
  EXPECT_EQ(p->cwd, "/work");
  EXPECT_EQ(p->user.uid, 10u);
  EXPECT_EQ(p->user.gid, 20u);
  EXPECT_TRUE(has(p->env, "A=2"));
  EXPECT_TRUE(has(p->env, "B=3"));
  EXPECT_TRUE(has(p->env, "PATH=/bin"));
  EXPECT_TRUE(p->capabilities);
  x.args.clear();
  EXPECT_FALSE(ExecProcess(ctx_, *client_, ctr_, x));
  // A user name needs the container's root file system.
  x.args = {"id"};
  x.user = "app";
  auto named = ExecProcess(ctx_, *client_, ctr_, x);
  ASSERT_FALSE(named);
  EXPECT_TRUE(faultset::IsInvalidArgument(named.error())) << named.error().Text();
}

}  // namespace
}  // namespace hullbay::client
