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
#include <map>
#include <set>
#include <sstream>

#include "client/client.h"
#include "core/runtime/runtime.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::client {
namespace {

// An image handle that gives only its configuration.
class ConfigImage final : public Image {
 public:
  // The configuration is taken by value and moved into the handle, so a test can build one handle
  // and share it, through a shared_ptr, between many option lists.
  explicit ConfigImage(oci::ImageRunConfig cfg) : cfg_(std::move(cfg)) {}
  Result<oci::Descriptor> Config(const Context&) override { return oci::Descriptor{}; }
  // The content store is the one accessor that fails, so an option that went looking for the
  // image's blobs would show up as an error from Gen and not as an empty result.
  Result<std::shared_ptr<content::Store>> ContentStore() override { return Fail(Error::New("no store")); }
  Result<bool> IsUnpacked(const Context&, const std::string&) override { return true; }
  std::map<std::string, std::string> Labels() const override { return {}; }
  images::Image Metadata() const override { return {}; }
  std::string Name() const override { return "test/image:1"; }
  platforms::MatchComparerPtr Platform() const override { return nullptr; }
  Result<std::vector<digest::Digest>> RootFS(const Context&) override { return std::vector<digest::Digest>{}; }
  Result<int64_t> Size(const Context&) override { return 0; }
  // Each call wraps a copy of cfg_ in a new ImageConfig, so no caller can change what the next one
  // sees. This is where WithImageConfig gets the entrypoint, cmd, environment and working
  // directory that the tests expect; every other field keeps its default.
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

// The fixture holds what GenerateSpec needs besides the options: a context with a namespace, a
// client and a container record. GoogleTest builds a new fixture for each test, so a record
// changed by WithNewSpec in one test does not reach another.
class SpecGen : public ::testing::Test {
 protected:
  void SetUp() override {
    // A lazy connection that is never used: no option here calls the daemon.
    auto c = Client::New("/nonexistent/hullbay.sock");
    // A fatal failure here also keeps the test body from running, so Gen can dereference client_
    // without a check.
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    // The ID is longer than 12 characters on purpose: the hostname must be cut to "0123456789ab"
    // while the cgroups path keeps all 20. With a short ID the two rules could not be told apart.
    ctr_.ID = "0123456789abcdef0123";
  }
  // The record goes in by reference, so options act on the fixture's own ctr_. The Result must be
  // checked before it is dereferenced, which is why the tests assert on it first.
  Result<oci::Spec> Gen(const std::vector<SpecOpt>& opts) { return GenerateSpec(ctx_, *client_, ctr_, opts); }

  // The namespace name ends up in the spec: with this ID the cgroups path becomes
  // "/testns/0123456789abcdef0123".
  Context ctx_ = namespaces::WithNamespace(Context(), "testns");
  std::shared_ptr<Client> client_;
  containers::Container ctr_;
};

// Compares whole strings: an environment entry matches only with its full "KEY=VALUE" text, and
// "ro" does not match a longer option that contains it.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Returns the first mount at exactly this destination, or null. The pointer leads into the spec's
// own vector, so it is valid only while that spec lives and its mounts are unchanged; assigning a
// new result to the same variable ends it.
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
  // Vectors compare in order, so this list fixes the order too. It is the order of the kernel's
  // capability numbers (CHOWN is 0, DAC_OVERRIDE 1, up to SETFCAP, 31), not the alphabetical one.
  const std::vector<std::string> caps = {"CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER",         "CAP_FSETID",
                                         "CAP_KILL",   "CAP_SETGID",       "CAP_SETUID",         "CAP_SETPCAP",
                                         "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_SETFCAP"};
  ASSERT_TRUE(s->process->capabilities);
  // The three sets must be equal: a capability that is permitted but not effective would not work
  // until the process raised it, and one outside the bounding set could not be gained again
  // through an exec.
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
  // The types are gathered first because only their presence matters; a cgroup namespace may be
  // among them as well, depending on the host, so the count is not checked.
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
  // The first device rule has to be the denial. A later rule overrides an earlier one, so the
  // rules that allow single devices work only when they come after it.
  EXPECT_FALSE(s->linux->resources->devices[0].allow);
  // The library's default is the command line's: a seccomp profile, never
  // none.
  EXPECT_TRUE(s->linux->seccomp);
  for (const char* p : {"/sys/devices/virtual/powercap", "/proc/interrupts"}) {
    EXPECT_TRUE(has(s->linux->masked_paths, p)) << p;
  }
  // The CPUs' throttle directories are masked one by one, as this host has
  // them (sysfs is the host's).
  std::vector<std::string> throttles;
  // The expected list is built from the live host. Names such as "cpufreq" and "cpuidle" also
  // start with "cpu", so the check that a thermal_throttle entry exists decides. A host without
  // such directories gives an empty list, and then the spec must have none either.
  for (const auto& e : std::filesystem::directory_iterator("/sys/devices/system/cpu")) {
    const std::string name = e.path().filename();
    if (name.starts_with("cpu") && std::filesystem::exists(e.path() / "thermal_throttle")) {
      throttles.push_back(e.path() / "thermal_throttle");
    }
  }
  std::vector<std::string> masked_throttles;
  for (const auto& p : s->linux->masked_paths) {
    // Masked paths are literal, with no pattern matching later on, so a '*' left in one would mask
    // nothing.
    EXPECT_EQ(p.find('*'), std::string::npos) << p;
    if (p.ends_with("/thermal_throttle")) masked_throttles.push_back(p);
  }
  // A directory iterator promises no order, so the expected paths are sorted. The spec's own list
  // is left as it came, which means the generator must produce it sorted as text: cpu1, then
  // cpu10, then cpu2.
  std::sort(throttles.begin(), throttles.end());
  EXPECT_EQ(masked_throttles, throttles);

  // What is stored in the record is the same spec.
  auto store = WithNewSpec({});
  // WithNewSpec only returns a function; the spec is generated and written into ctr_ when that
  // function is called with the context, the client and the record.
  ASSERT_TRUE(store(ctx_, *client_, ctr_));
  ASSERT_TRUE(ctr_.Spec);
  EXPECT_EQ(ctr_.Spec->type_url, runtime::kSpecTypeURL);
  oci::Spec back;
  ASSERT_TRUE(oci::Unmarshal(ctr_.Spec->value, &back));
  // Equality after the round trip shows two things: encoding and decoding lose no field, and
  // generating twice from the same input gives the same spec.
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
  // The cases run the same options in different orders. "args before the image" is the telling
  // one: had the args been applied at once, the image's later cmd would have replaced them, and
  // the result would be "/entry cmd arg" in place of "/entry x".
  for (auto& c : cases) {
    auto s = Gen(c.opts);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->process->args, c.args) << c.name;
  }

  // The caller's environment is given before the image's and must still win.
  auto s = Gen({WithEnv({"B=caller", "C=caller"}), WithImageConfig(img)});
  ASSERT_TRUE(s) << s.error().Text();
  // Merging by key keeps an entry's first position and changes its value. PATH starts as the
  // default and takes the image's value in place, A and B follow from the image, B then takes the
  // caller's value where it stands, C is appended, and HOSTNAME comes last.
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
  // With neither entrypoint nor cmd in the image, the caller's args are the whole command.
  EXPECT_EQ(s->process->args, std::vector<std::string>{"true"});
}

TEST_F(SpecGen, CapabilityNames) {
  struct Case {
    const char* in;
    const char* out;  // null: an error
  };
  // The prefix is optional and case does not matter, on input only: the result is upper case with
  // "CAP_". The empty string and a bare "CAP_" both leave no name after the prefix, so they are
  // errors like an unknown name.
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
  // The lambda returns a value, so it cannot use the ASSERT macros, which return nothing. A failed
  // generation is recorded by EXPECT and gives an empty list, so a caller that expects an empty
  // set still sees the test fail.
  auto caps = [&](std::vector<SpecOpt> opts) {
    auto s = Gen(opts);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->process->capabilities->bounding : std::vector<std::string>{};
  };
  // The edits start from the default eleven: NET_ADMIN is added, CHOWN and KILL go, and ten
  // remain. The names are spelled in three ways to show that both options bring them to the
  // canonical form before comparing.
  auto c = caps({WithCapAdd({"net_admin"}), WithCapDrop({"CAP_CHOWN", "kill"})});
  EXPECT_TRUE(has(c, "CAP_NET_ADMIN"));
  EXPECT_FALSE(has(c, "CAP_CHOWN"));
  EXPECT_FALSE(has(c, "CAP_KILL"));
  EXPECT_TRUE(has(c, "CAP_SETUID"));

  // Dropping "ALL" empties the default set first, so SETUID and the others do not survive beside
  // the one that was added.
  EXPECT_EQ(caps({WithCapabilities({"NET_RAW"}, {"ALL"})}), std::vector<std::string>{"CAP_NET_RAW"});
  c = caps({WithCapabilities({"all"}, {"SYS_ADMIN"})});
  // "ALL" means the bounding set of the test process, so the expected size is taken from there.
  // Taking exactly one away, and finding SYS_MODULE below, relies on that process holding both
  // SYS_ADMIN and SYS_MODULE in its bounding set.
  EXPECT_EQ(c.size(), BoundingCapabilities().size() - 1);
  EXPECT_FALSE(has(c, "CAP_SYS_ADMIN"));
  EXPECT_TRUE(has(c, "CAP_SYS_MODULE"));
  EXPECT_TRUE(caps({WithCapDrop({"ALL"})}).empty());

  EXPECT_FALSE(Gen({WithCapAdd({"CAP_FLY"})}));
  EXPECT_FALSE(Gen({WithCapabilities({"ALL"}, {"ALL"})}));
  // The two spellings name one capability, so the conflict has to be found on canonical names, not
  // on the strings as given.
  EXPECT_FALSE(Gen({WithCapabilities({"NET_RAW"}, {"cap_net_raw"})}));
}

TEST_F(SpecGen, ResourcesMountsAndHost) {
  testutil::TempDir dir("specgen");
  auto s = Gen({WithMemoryLimit(64 << 20), WithCPUs(1.5), WithPidsLimit(100), WithReadonlyRootfs(true),
                WithBindMount(dir.path(), "/data", true), WithHostname("box"), WithTTY(true)});
  ASSERT_TRUE(s) << s.error().Text();
  const auto& r = *s->linux->resources;
  EXPECT_EQ(r.memory->limit, 64 << 20);
  // 1.5 CPUs over a period of 100000 µs is a quota of 1.5 × 100000 = 150000 µs. The quota means
  // nothing without the period, so both are checked.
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
  // /run had only the tmpfs that the read-only root brought, so nothing is left there once the
  // root is writable again.
  EXPECT_EQ(findMount(*rw, "/run"), nullptr);
  ASSERT_NE(findMount(*rw, "/tmp"), nullptr);
  // The mount at /tmp must be the caller's bind mount. Undoing the read-only root therefore cannot
  // simply remove whatever is mounted on /tmp, /var/tmp and /run; it has to leave mounts that it
  // did not add.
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
  // The error has to carry both the path and the system's reason, since a command line with
  // several mounts gives no other hint of which one failed.
  EXPECT_NE(missing.error().Text().find(dir.File("absent")), std::string::npos) << missing.error().Text();
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos) << missing.error().Text();
  EXPECT_FALSE(Gen({WithBindMount("relative", "/data", false)}));
  // Zero is refused and not read as "no limit"; leaving the option out is how a container goes
  // without one.
  EXPECT_FALSE(Gen({WithMemoryLimit(0)}));
  EXPECT_FALSE(Gen({WithCPUs(-1)}));

  s = Gen({WithHostNetwork()});
  ASSERT_TRUE(s) << s.error().Text();
  for (const auto& n : s->linux->namespaces) EXPECT_NE(n.type, "network");
  // Network sysctls belong to a network namespace. Once the container shares the host's, such an
  // entry would act on the host itself or be refused by the runtime, so none may stay in the spec.
  EXPECT_TRUE(s->linux->sysctl.empty());
  const oci::Mount* hosts = findMount(*s, "/etc/hosts");
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(hosts->source, "/etc/hosts");
  EXPECT_TRUE(has(hosts->options, "ro"));
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the name ends in a
  // null byte even if it was cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(s->hostname, host);
  // A name chosen stays, in either order.
  s = Gen({WithHostname("mine"), WithHostNetwork()});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hostname, "mine");
}

// The options of podman's run flags: limits replace their own kind, bind
// mounts keep their options, masked paths come and go, swap needs a value.
TEST_F(SpecGen, LimitsMountOptionsAndPaths) {
  testutil::TempDir dir("specgen-more");
  // The fields of a limit are type, hard, soft: the first entry means hard 200 and soft 100. The
  // second NOFILE entry must replace both that one and the generator's default, not stand beside
  // them.
  auto s = Gen({WithRlimit({"RLIMIT_NOFILE", 200, 100}), WithRlimit({"RLIMIT_CORE", 5, 5}),
                WithRlimit({"RLIMIT_NOFILE", 300, 300}), WithMemoryLimit(64 << 20), WithMemorySwap(128 << 20),
                WithBindMountOptions(dir.path(), "/data", {"ro", "nosuid", "bind", "rprivate"}),
                WithNoNewPrivileges(true), WithMaskedPaths({"/etc/secret", "/proc/kcore"}),
                WithUnmaskedPaths({"/proc/keys", "/proc/sys"})});
  ASSERT_TRUE(s) << s.error().Text();
  std::map<std::string, std::pair<uint64_t, uint64_t>> limits;
  // A map hides duplicates, since a second entry of one type would overwrite the first. That is
  // why the size of the spec's own list is checked as well: it must be 2, one each for NOFILE and
  // CORE.
  for (const auto& r : s->process->rlimits) limits[r.type] = {r.soft, r.hard};
  EXPECT_EQ(limits["RLIMIT_NOFILE"], std::make_pair(uint64_t{300}, uint64_t{300}));
  EXPECT_EQ(limits["RLIMIT_CORE"], std::make_pair(uint64_t{5}, uint64_t{5}));
  EXPECT_EQ(s->process->rlimits.size(), 2u);
  // The value covers memory and swap together: 128 MiB with a memory limit of 64 MiB leaves 64 MiB
  // of swap.
  EXPECT_EQ(s->linux->resources->memory->swap, 128 << 20);
  const oci::Mount* m = findMount(*s, "/data");
  ASSERT_NE(m, nullptr);
  // The options come through in the caller's order with nothing added: "bind" is among them, so
  // "rbind" must not be put in.
  EXPECT_EQ(m->options, (std::vector<std::string>{"ro", "nosuid", "bind", "rprivate"}));
  EXPECT_TRUE(s->process->no_new_privileges);
  const auto& masked = s->linux->masked_paths;
  EXPECT_TRUE(has(masked, "/etc/secret"));
  // /proc/kcore is already masked by default, so asking for it again must not list it twice.
  EXPECT_EQ(std::count(masked.begin(), masked.end(), "/proc/kcore"), 1);
  // One call unmasks from both lists: /proc/keys was a masked path and /proc/sys a read-only one.
  EXPECT_FALSE(has(masked, "/proc/keys"));
  EXPECT_FALSE(has(s->linux->readonly_paths, "/proc/sys"));
  auto all = Gen({WithUnmaskedPaths({"ALL"})});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->linux->masked_paths.empty());
  EXPECT_TRUE(all->linux->readonly_paths.empty());
  // A mount without bind or rbind is recursive, as WithBindMount's.
  auto rec = Gen({WithBindMountOptions(dir.path(), "/data", {"rw"})});
  ASSERT_TRUE(rec);
  // The "rbind" that is filled in goes in front of the caller's options.
  EXPECT_EQ(findMount(*rec, "/data")->options, (std::vector<std::string>{"rbind", "rw"}));
  EXPECT_FALSE(Gen({WithRlimit({"RLIMIT_NOFILE", 10, 20})})) << "a soft limit over the hard one";
  EXPECT_FALSE(Gen({WithMemorySwap(0)}));
  EXPECT_FALSE(Gen({WithMaskedPaths({"relative"})}));
  // Group numbers need no root file system; they follow the user's own.
  auto g = Gen({WithAdditionalGroups({"10", "29", "10"})});
  ASSERT_TRUE(g) << g.error().Text();
  // The second "10" is dropped and the order of first appearance kept, so {10, 29, 10} becomes
  // {10, 29}.
  EXPECT_EQ(g->process->user.additional_gids, (std::vector<uint32_t>{10, 29}));
}

// The bits of a capability mask line of /proc/self/status ("CapBnd:").
uint64_t statusMask(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line looks like "CapBnd:", a tab, and hexadecimal digits without "0x". The substring
    // starts after the colon, stoull skips the tab, and base 16 has to be named because nothing in
    // the digits shows it.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << field << " not in /proc/self/status";
  return 0;
}

TEST_F(SpecGen, Privileged) {
  // Seccomp is asked for first and privileged comes after it: the later option decides, so the
  // spec must end up without a profile.
  auto s = Gen({WithSeccompDefault(), WithPrivileged()});
  ASSERT_TRUE(s) << s.error().Text();
  // What this process's bounding set holds, not every capability the
  // kernel knows: the runtime cannot grant more.
  EXPECT_EQ(s->process->capabilities->bounding, BoundingCapabilities());
  EXPECT_EQ(s->process->capabilities->effective, BoundingCapabilities());
  uint64_t mask = 0;
  for (const auto& name : BoundingCapabilities()) {
    auto all = AllCapabilities();
    // A name's position in AllCapabilities is used as its kernel bit number, so that list must
    // start at 0 and have no gaps: CAP_NET_RAW, for one, must stand at position 13. The 1 is
    // widened to 64 bits because capability numbers go beyond 31.
    mask |= uint64_t{1} << (std::find(all.begin(), all.end(), name) - all.begin());
  }
  // This compares the names with the kernel's own figure. The checks above set
  // BoundingCapabilities against the spec, and both could be wrong in the same way.
  EXPECT_EQ(mask, statusMask("CapBnd"));
  // "ALL" added is the same set.
  auto all = Gen({WithCapabilities({"all"}, {"NET_RAW"})});
  ASSERT_TRUE(all) << all.error().Text();
  auto want = BoundingCapabilities();
  std::erase(want, "CAP_NET_RAW");
  EXPECT_EQ(all->process->capabilities->bounding, want);
  EXPECT_TRUE(s->linux->masked_paths.empty());
  EXPECT_TRUE(s->linux->readonly_paths.empty());
  EXPECT_FALSE(s->linux->seccomp);
  EXPECT_FALSE(has(findMount(*s, "/sys")->options, "ro"));
  // A single rule that allows replaces the whole default list of one denial and its exceptions.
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
    // The comment line and the entry with a uid that is no number must be passed over without
    // failing the lookup: a search for an unknown id such as 4242 reads the whole file and still
    // has to succeed.
    Write("etc/passwd",
          "root:x:0:0:root:/root:/bin/sh\n"
          "# a comment\n"
          "daemon:x:1:1::/:/bin/false\n"
          "app:x:1000:1000:App:/home/app:/bin/sh\n"
          "broken:x:notanumber:1\n");
    // Membership comes from the last field: app is in wheel (10) and audio (29), root in wheel
    // only. The root and app groups list no members, so they add nothing to anyone's supplementary
    // groups.
    Write("etc/group",
          "root:x:0:\n"
          "wheel:x:10:app,root\n"
          "app:x:1000:\n"
          "audio:x:29:app\n");
  }
  // The path is relative to the test's root and its directory must exist. An existing file is
  // replaced. The stream is a temporary, so the text is flushed and the file closed before the
  // function returns.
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
  // A group given is the process's only group: no supplementary ones.
  for (const Case& c : {Case{"root", 0, 0, {10}}, Case{"app", 1000, 1000, {10, 29}}, Case{"1000", 1000, 1000, {10, 29}},
                        Case{"app:wheel", 1000, 10, {}}, Case{"app:5", 1000, 5, {}}, Case{"root:root", 0, 0, {}},
                        Case{"0:root", 0, 0, {}}, Case{"app:app", 1000, 1000, {}},
                        Case{"4242", 4242, 0, {}}, Case{"4242:4243", 4242, 4243, {}}, Case{"daemon:audio", 1, 29, {}}}) {
    // A known uid acts like its user's name: "1000" gets app's group and {10, 29}. An unknown one
    // is accepted as it is, so "4242" runs with group 0 and no others. A numeric group needs no
    // entry in the group file, as "app:5" shows.
    auto u = ResolveUser(root_.path(), c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->uid, c.uid) << c.in;
    EXPECT_EQ(u->gid, c.gid) << c.in;
    // The lists compare in order, so the groups must come in the order of the group file: 10
    // before 29.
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
  // An empty user or group part is an error. "app:" is not read as "app", which would quietly give
  // the process other groups than the ones the caller began to name.
  EXPECT_FALSE(ResolveUser(root_.path(), ""));
  EXPECT_FALSE(ResolveUser(root_.path(), "app:"));
  EXPECT_FALSE(ResolveUser(root_.path(), ":wheel"));
}

TEST_F(Users, LinksStayInsideTheRoot) {
  // A passwd file outside the root, with a user of its own, and links to it
  // from the root: absolute, and climbing with "..".
  testutil::TempDir outside("specgen-outside");
  std::ofstream(outside.File("passwd")) << "evil:x:666:666::/:/bin/sh\n";
  // symlink does not replace an existing file, so the regular one has to go first, here and before
  // each later link.
  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("passwd").c_str(), root_.File("etc/passwd").c_str()), 0);
  auto u = ResolveUser(root_.path(), "evil");
  // The absolute target is taken from the container's root, where no such file exists. The user
  // "evil" can be found only if the lookup left the root and read the host's file, so not-found is
  // the result wanted.
  ASSERT_FALSE(u);
  EXPECT_TRUE(faultset::IsNotFound(u.error())) << u.error().Text();

  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  // Each ".." at the top of a root stays there, so after the climb the rest of the path is looked
  // up inside the container's root. Resolved by the host, the same link would reach the outside
  // file.
  std::string climb = "../../../../../../../../.." + outside.File("passwd");
  ASSERT_EQ(::symlink(climb.c_str(), root_.File("etc/passwd").c_str()), 0);
  u = ResolveUser(root_.path(), "evil");
  ASSERT_FALSE(u);
  EXPECT_TRUE(faultset::IsNotFound(u.error())) << u.error().Text();

  // A link that stays inside is followed.
  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  Write("etc/passwd.real", "inside:x:77:77::/:/bin/sh\n");
  ASSERT_EQ(::symlink("/etc/passwd.real", root_.File("etc/passwd").c_str()), 0);
  // The target "/etc/passwd.real" is absolute and names a file within the root: refusing every
  // absolute link would keep escapes out but break ordinary images.
  u = ResolveUser(root_.path(), "inside");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->uid, 77u);
}

TEST_F(Users, NoPasswdFile) {
  ASSERT_EQ(::unlink(root_.File("etc/passwd").c_str()), 0);
  // A number needs no passwd file, which lets images without one run under a uid; the group is
  // then 0. A name has nowhere else to be looked up, so it fails below.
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
  // The architecture and kernel release are passed in and not taken from the host, so the expected
  // calls are the same wherever the test runs.
  auto s = ConvertSeccompProfile(text.str(), defaults, "amd64", "6.1.0");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->default_action, "SCMP_ACT_ERRNO");
  EXPECT_EQ(s->default_errno_ret, 38u);
  // The native architecture comes first, then the others the same kernel can run, so that 32-bit
  // programs are filtered too.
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
      // Each refusal has to state its own errno. The profile's default is ENOSYS, so a rule
      // without one would leave open which error the program sees.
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
  // The loop alone would pass if no such rule had come through at all; the flag makes at least one
  // necessary.
  EXPECT_TRUE(personality);

  // With CAP_SYS_ADMIN the gated calls are allowed and not denied.
  auto admin = defaults;
  // One added capability turns the result for bpf round: the rule that allows it starts to apply
  // and the rule that refuses it stops. Both halves are checked, since two rules for one call with
  // different actions would contradict each other.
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
  // The kernel is older than 5.8, so the condition "at least 5.8" is false: newcall, which
  // requires it, is left out, and oldcall, which is excluded by it, stays in.
  auto s = ConvertSeccompProfile(unknown_arch, {}, "riscv64", "5.4.0-1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->architectures.empty());
  EXPECT_EQ(namesWithAction(*s, "SCMP_ACT_ALLOW"), (std::vector<std::string>{"read", "write", "oldcall"}));
  s = ConvertSeccompProfile(unknown_arch, {}, "amd64", "6.1.0");
  ASSERT_TRUE(s);
  // On 6.1.0 both kernel rules turn round. The release has to be compared as numbers with the
  // major one first: 6.1 is newer than 5.8 although 1 is less than 8.
  EXPECT_EQ(namesWithAction(*s, "SCMP_ACT_ALLOW"), (std::vector<std::string>{"read", "write", "arch_prctl", "newcall"}));

  // The OCI form passes through.
  const char* oci_form = R"({
    "defaultAction": "SCMP_ACT_ALLOW", "architectures": ["SCMP_ARCH_X86_64"], "flags": ["SECCOMP_FILTER_FLAG_LOG"],
    "syscalls": [{"names": ["mount"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1,
                  "args": [{"index": 1, "value": 2, "valueTwo": 3, "op": "SCMP_CMP_MASKED_EQ"}]}]})";
  // No kernel release is given, so no minimum would be checked. The architectures, flags and
  // argument rules must come out as written, without anything being added from the architecture
  // passed in.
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
    // The inputs fail for different reasons: no JSON or not an object, no default action, syscalls
    // that are no list, a rule without an action, an argument without its fields, and numbers that
    // are negative or too large. All of them have to give the same kind of error, so that a caller
    // can tell a bad profile from a failed read.
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << bad << ": " << r.error().Text();
  }
}

TEST_F(SpecGen, SeccompFollowsTheFinalCapabilities) {
  if (::access(kDefaultSeccompProfile, R_OK) != 0) GTEST_SKIP() << kDefaultSeccompProfile << " is not installed";
  // The profile is given before the capability that opens bpf.
  auto s = Gen({WithSeccompDefault(), WithCapAdd({"SYS_ADMIN"})});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->linux->seccomp);
  // Had the profile been converted when its option ran, the capability added afterwards would have
  // come too late and bpf would still be refused.
  EXPECT_TRUE(has(namesWithAction(*s->linux->seccomp, "SCMP_ACT_ALLOW"), "bpf"));
  s = Gen({WithSeccompDefault()});
  ASSERT_TRUE(s);
  EXPECT_FALSE(has(namesWithAction(*s->linux->seccomp, "SCMP_ACT_ALLOW"), "bpf"));
  s = Gen({WithSeccompDefault(), WithSeccompUnconfined()});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->linux->seccomp);

  testutil::TempDir dir("specgen-seccomp");
  // A profile with nothing but a default action is complete; the list of syscalls may be missing.
  // The temporary stream closes the file before the next statement reads it.
  std::ofstream(dir.File("p.json")) << R"({"defaultAction": "SCMP_ACT_LOG"})";
  s = Gen({WithSeccompProfile(dir.File("p.json"))});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->linux->seccomp->default_action, "SCMP_ACT_LOG");
  auto missing = Gen({WithSeccompProfile(dir.File("absent.json"))});
  // A file named by the caller has no fallback: going on with the default profile would hide that
  // the one asked for was not applied.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("absent.json"), std::string::npos) << missing.error().Text();
}

// Where the default profile comes from, against files of the test's own:
// containers.conf's seccomp_profile (the later file's over the earlier's),
// else the first profile file that exists, else the built-in profile.
TEST_F(SpecGen, DefaultSeccompLookup) {
  testutil::TempDir dir("specgen-lookup");
  const std::string usr_conf = dir.File("usr.conf"), etc_conf = dir.File("etc.conf");
  const std::string override_json = dir.File("override.json"), default_json = dir.File("default.json");
  const std::string conf_json = dir.File("conf.json"), etc_json = dir.File("etc-conf.json");
  // Every profile file gets a default action of its own, so the action in the generated spec tells
  // which file was read.
  auto profile = [](const std::string& path, const char* action) {
    std::ofstream(path) << R"({"defaultAction": ")" << action << R"(", "syscalls": []})";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, contents ("" for a profile)
    DefaultSeccomp::Source source;
    std::string path, origin;
    const char* action;  // the generated spec's defaultAction; nullptr: no seccomp
    const char* error = nullptr;  // a text the failure holds
  };
  const std::string builtin_action = "SCMP_ACT_ERRNO";
  const std::vector<Case> cases = {
      {"nothing: built-in", {}, DefaultSeccomp::Source::kBuiltin, "", "", "SCMP_ACT_ERRNO"},
      {"the default file", {{default_json, ""}}, DefaultSeccomp::Source::kFile, default_json, "", "SCMP_ACT_LOG"},
      {"the override first", {{override_json, ""}, {default_json, ""}}, DefaultSeccomp::Source::kFile, override_json,
       "", "SCMP_ACT_TRACE"},
      {"containers.conf over the files",
       {{conf_json, ""}, {override_json, ""}, {default_json, ""},
        {usr_conf, "[engine]\nx = 1\n[containers]\nseccomp_profile = \"" + conf_json + "\"\n"}},
       DefaultSeccomp::Source::kFile, conf_json, usr_conf, "SCMP_ACT_KILL"},
      {"the later containers.conf wins",
       {{conf_json, ""}, {etc_json, ""},
        {usr_conf, "[containers]\nseccomp_profile = \"" + conf_json + "\"\n"},
        {etc_conf, "[containers]\nseccomp_profile = \"" + etc_json + "\"\n"}},
       DefaultSeccomp::Source::kFile, etc_json, etc_conf, "SCMP_ACT_KILL_PROCESS"},
      {"a later file that does not set it keeps the earlier's",
       {{conf_json, ""},
        {usr_conf, "[containers]\nseccomp_profile = \"" + conf_json + "\"\n"},
        {etc_conf, "[containers]\nlog_driver = \"k8s-file\"\n"}},
       DefaultSeccomp::Source::kFile, conf_json, usr_conf, "SCMP_ACT_KILL"},
      {"containers.conf without the key", {{usr_conf, "[network]\nx = 1\n"}, {default_json, ""}},
       DefaultSeccomp::Source::kFile, default_json, "", "SCMP_ACT_LOG"},
      {"unconfined by containers.conf", {{default_json, ""}, {etc_conf, "[containers]\nseccomp_profile = \"unconfined\"\n"}},
       DefaultSeccomp::Source::kUnconfined, "", etc_conf, nullptr},
      {"a configured file that is missing",
       {{default_json, ""}, {etc_conf, "[containers]\nseccomp_profile = \"" + dir.File("absent.json") + "\"\n"}},
       DefaultSeccomp::Source::kBuiltin, "", "", nullptr, "absent.json"},
      {"a containers.conf that does not parse", {{default_json, ""}, {usr_conf, "[containers\n"}},
       DefaultSeccomp::Source::kBuiltin, "", "", nullptr, "usr.conf"},
      {"a seccomp_profile that is no string", {{default_json, ""}, {usr_conf, "[containers]\nseccomp_profile = 3\n"}},
       DefaultSeccomp::Source::kBuiltin, "", "", nullptr, "not a string"},
  };
  // Maps each profile path to its marker action. A case that lists a profile file not named here
  // would make at() throw.
  const std::map<std::string, const char*> actions = {{default_json, "SCMP_ACT_LOG"},
                                                      {override_json, "SCMP_ACT_TRACE"},
                                                      {conf_json, "SCMP_ACT_KILL"},
                                                      {etc_json, "SCMP_ACT_KILL_PROCESS"}};
  // Taken before the first hook is installed, so that the end of the test can compare against the
  // real lookup.
  const SeccompLookup system = CurrentSeccompLookup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same six paths, so a file left by the one before would change which source
    // is chosen. Most of them do not exist at this point, hence the ignored result.
    for (const auto& f : {usr_conf, etc_conf, override_json, default_json, conf_json, etc_json}) {
      (void)::unlink(f.c_str());
    }
    for (const auto& [path, text] : c.files) {
      if (text.empty()) {
        profile(path, actions.at(path));
      } else {
        std::ofstream(path) << text;
      }
    }
    // The hook lives for one pass of the loop and is undone at its end, on the continue path as
    // well, so each case starts from the system's lookup. In the first list the later file wins;
    // in the second the first that exists does.
    ScopedSeccompLookup hook({{usr_conf, etc_conf}, {override_json, default_json}});
    auto found = FindDefaultSeccompProfile();
    auto spec = Gen({});
    // A broken configuration must fail the lookup and also a spec generated without any options,
    // although default.json exists in all of these cases: no fallback may cover it up. The source
    // given in such a case is only a filler and is not compared.
    if (c.error) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().Text().find(c.error), std::string::npos) << found.error().Text();
      ASSERT_FALSE(spec);
      continue;
    }
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->source, c.source);
    EXPECT_EQ(found->path, c.path);
    // The origin is set only when a containers.conf made the choice, and names that file. It stays
    // empty for a profile found by the search order or built in, even if a containers.conf without
    // the key was read.
    EXPECT_EQ(found->origin, c.origin);
    ASSERT_TRUE(spec) << spec.error().Text();
    if (c.action == nullptr) {
      EXPECT_FALSE(spec->linux->seccomp);
    } else {
      ASSERT_TRUE(spec->linux->seccomp);
      EXPECT_EQ(spec->linux->seccomp->default_action, c.action);
    }
    // Asked for by name, the default is the same.
    auto asked = Gen({WithSeccompUnconfined(), WithSeccompDefault()});
    ASSERT_TRUE(asked) << asked.error().Text();
    EXPECT_EQ(asked->linux->seccomp, spec->linux->seccomp);
  }
  // The hook put the system's lookup back.
  EXPECT_EQ(CurrentSeccompLookup().conf_files, system.conf_files);
  EXPECT_EQ(CurrentSeccompLookup().profile_files, system.profile_files);
  EXPECT_EQ(system.profile_files, (std::vector<std::string>{"/etc/containers/seccomp.json", kDefaultSeccompProfile}));
  // How many files the conf.d directory adds depends on the host, so only the two fixed ones are
  // certain. The assertion also guards the two index accesses below.
  ASSERT_GE(system.conf_files.size(), 2u);
  EXPECT_EQ(system.conf_files[0], "/usr/share/containers/containers.conf");
  EXPECT_EQ(system.conf_files[1], "/etc/containers/containers.conf");
}

// The conditional rules' effect for one capability set: the names allowed
// without argument rules, with them, and refused with EPERM.
struct Effect {
  std::set<std::string> allowed, allowed_with_args, eperm;
};
// Sorts every name of the converted rules by what happens to the call. One name can be in several
// sets when several rules mention it, and refusals with an errno other than EPERM are left out, as
// they look like the default action.
Effect effectOf(const oci::LinuxSeccomp& s) {
  Effect e;
  for (const auto& c : s.syscalls) {
    for (const auto& n : c.names) {
      if (c.action == "SCMP_ACT_ALLOW") {
        (c.args.empty() ? e.allowed : e.allowed_with_args).insert(n);
      } else if (c.action == "SCMP_ACT_ERRNO" && c.errno_ret == 1u) {
        e.eperm.insert(n);
      }
    }
  }
  return e;
}

// This repeats the generator's default set by hand and has to follow it when that changes. The
// order differs from the spec's, which does no harm, because the conversion asks only whether a
// capability is held.
const std::vector<std::string> kDefaultCaps = {"CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER",  "CAP_FSETID",
                                               "CAP_KILL",   "CAP_NET_BIND_SERVICE", "CAP_SETFCAP", "CAP_SETGID",
                                               "CAP_SETPCAP", "CAP_SETUID",      "CAP_SYS_CHROOT"};

TEST(Seccomp, BuiltinProfile) {
  auto s = ConvertSeccompProfile(BuiltinSeccompProfile(), kDefaultCaps, "amd64", "6.1.0");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->default_action, "SCMP_ACT_ERRNO");
  EXPECT_EQ(s->default_errno_ret, 38u);  // ENOSYS: a C library falls back
  EXPECT_EQ(s->architectures, (std::vector<std::string>{"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}));
  Effect e = effectOf(*s);
  for (const char* n : {"read", "write", "openat", "execve", "wait4", "futex", "mmap", "socketpair", "chroot",
                        "arch_prctl", "setuid", "getrandom", "epoll_pwait", "statx", "rt_sigaction", "exit_group"}) {
    EXPECT_TRUE(e.allowed.count(n)) << n;
  }
  // Thread creation without new namespaces only; clone3 cannot be checked
  // so it is not there (ENOSYS), and glibc falls back to clone.
  EXPECT_FALSE(e.allowed.count("clone"));
  EXPECT_TRUE(e.allowed_with_args.count("clone"));
  EXPECT_FALSE(e.allowed.count("clone3"));
  EXPECT_TRUE(e.allowed_with_args.count("personality"));
  EXPECT_TRUE(e.allowed_with_args.count("socket"));  // not the audit kind without CAP_AUDIT_WRITE
  // Missing from the allowed set is not enough, for then the default ENOSYS would apply and
  // programs would conclude that the kernel lacks the call. EPERM tells them that it exists and is
  // not permitted.
  for (const char* n : {"mount", "umount2", "unshare", "setns", "pivot_root", "reboot", "kexec_load", "init_module",
                        "bpf", "ptrace", "keyctl", "add_key", "swapon", "settimeofday", "acct", "open_by_handle_at",
                        "perf_event_open", "iopl", "sethostname"}) {
    EXPECT_FALSE(e.allowed.count(n)) << n;
    EXPECT_TRUE(e.eperm.count(n)) << n;
  }
  EXPECT_FALSE(e.allowed.count("set_tls"));  // arm's

  // The capability that governs a call opens it and stops its refusal.
  auto caps = kDefaultCaps;
  // Each of the three has to open its own calls, for example SYS_PTRACE ptrace and SYS_TIME
  // settimeofday. Capabilities that stay out, such as SYS_BOOT and SYS_MODULE, leave reboot and
  // init_module refused further down.
  caps.insert(caps.end(), {"CAP_SYS_ADMIN", "CAP_SYS_PTRACE", "CAP_SYS_TIME"});
  s = ConvertSeccompProfile(BuiltinSeccompProfile(), caps, "arm64", "6.1.0");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->architectures, (std::vector<std::string>{"SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM"}));
  e = effectOf(*s);
  // set_tls is in this list because of the architecture, not a capability: the conversion is now
  // for arm64, which is also why arch_prctl has gone.
  for (const char* n : {"mount", "unshare", "setns", "clone", "clone3", "bpf", "ptrace", "settimeofday", "set_tls"}) {
    EXPECT_TRUE(e.allowed.count(n)) << n;
    EXPECT_FALSE(e.eperm.count(n)) << n;
  }
  // Once clone is allowed outright, the rule that checks its flags must be gone too.
  EXPECT_FALSE(e.allowed_with_args.count("clone"));
  EXPECT_FALSE(e.allowed.count("arch_prctl"));
  EXPECT_TRUE(e.eperm.count("reboot"));
  EXPECT_TRUE(e.eperm.count("init_module"));
  EXPECT_TRUE(e.eperm.count("swapoff"));  // the host's swap is never a container's

  // s390 passes clone's flags second.
  s = ConvertSeccompProfile(BuiltinSeccompProfile(), kDefaultCaps, "s390x", "6.1.0");
  ASSERT_TRUE(s) << s.error().Text();
  for (const auto& c : s->syscalls) {
    // Only here is the index 1. The first argument of clone on s390 is the new stack, so a rule on
    // index 0 would test an address in place of the namespace flags.
    if (c.names == std::vector<std::string>{"clone"}) {
      ASSERT_EQ(c.args.size(), 1u);
      EXPECT_EQ(c.args[0].index, 1u);
    }
  }
}

// Against the profile containers-common installs, where this host has it:
// for the default capabilities the built-in profile allows nothing that
// profile does not (as a call or with argument rules), and refuses what it
// refuses with EPERM.
TEST(Seccomp, BuiltinProfileIsNoLooserThanTheCommonOne) {
  std::ifstream in(kDefaultSeccompProfile);
  if (!in) GTEST_SKIP() << kDefaultSeccompProfile << " is not installed";
  std::stringstream text;
  text << in.rdbuf();
  auto admin = kDefaultCaps;
  admin.push_back("CAP_SYS_ADMIN");
  // The third pair adds CAP_SYS_ADMIN because that capability switches many rules at once; a call
  // opened too widely there would not show with the default set.
  for (const auto& [arch, caps] : {std::pair{"amd64", kDefaultCaps}, std::pair{"arm64", kDefaultCaps},
                                   std::pair{"amd64", admin}}) {
    SCOPED_TRACE(std::string(arch) + (caps.size() > kDefaultCaps.size() ? " with CAP_SYS_ADMIN" : ""));
    auto common = ConvertSeccompProfile(text.str(), caps, arch, "6.1.0");
    ASSERT_TRUE(common) << common.error().Text();
    auto ours = ConvertSeccompProfile(BuiltinSeccompProfile(), caps, arch, "6.1.0");
    ASSERT_TRUE(ours) << ours.error().Text();
    // Both profiles go through the same conversion with the same inputs, so a difference between
    // the two effects comes from the profiles themselves.
    Effect c = effectOf(*common), o = effectOf(*ours);
    for (const auto& n : o.allowed) EXPECT_TRUE(c.allowed.count(n)) << n << " is allowed here only";
    for (const auto& n : o.allowed_with_args) {
      // A call that is restricted by arguments here may be free or restricted there. Only the
      // names are compared, not the argument conditions.
      EXPECT_TRUE(c.allowed.count(n) || c.allowed_with_args.count(n)) << n << " is allowed here only";
    }
    // What the common profile refuses with EPERM must not be allowed outright here. The check does
    // not ask for the same errno, and it leaves out calls allowed with argument rules.
    for (const auto& n : c.eperm) EXPECT_FALSE(o.allowed.count(n)) << n << " is refused there";
    EXPECT_EQ(common->default_action, ours->default_action);
    EXPECT_EQ(common->default_errno_ret, ours->default_errno_ret);
    EXPECT_EQ(common->architectures, ours->architectures);
  }
}

TEST_F(SpecGen, OOMScoreAdjFromCaller) {
  auto s = Gen({});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->process->oom_score_adj);  // the runtime's unless asked
  s = Gen({WithOOMScoreAdjFromCaller()});
  ASSERT_TRUE(s) << s.error().Text();
  std::ifstream in("/proc/self/oom_score_adj");
  int64_t mine = 0;
  // Read from the same process that generated the spec, so both look at one value. Zero is a
  // common score, hence the check that the optional is set before its value is compared.
  ASSERT_TRUE(in >> mine);
  ASSERT_TRUE(s->process->oom_score_adj);
  EXPECT_EQ(*s->process->oom_score_adj, mine);
}

TEST_F(SpecGen, ExecProcess) {
  oci::ImageRunConfig cfg;
  cfg.Env = {"PATH=/bin", "A=1"};
  cfg.WorkingDir = "/work";
  auto img = std::make_shared<ConfigImage>(cfg);
  // ExecProcess starts from the process stored in the record, so a spec has to be in ctr_ before
  // the first call. Its "sleep 9" must not show up in the exec's command.
  HB_ASSERT_OK(WithNewSpec({WithImageConfig(img), WithProcessArgs({"sleep", "9"})})(ctx_, *client_, ctr_));
  ExecSettings x;
  x.args = {"ls", "-l"};
  x.env = {"A=2", "B=3"};
  x.tty = true;
  // Both parts are numbers, so no passwd or group file is needed, and the test works without a
  // snapshot or a running task.
  x.user = "10:20";
  auto p = ExecProcess(ctx_, *client_, ctr_, x);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->args, x.args);
  EXPECT_TRUE(p->terminal);
  // No working directory was set in the settings, so the container's own applies, which in turn
  // came from the image.
  EXPECT_EQ(p->cwd, "/work");
  EXPECT_EQ(p->user.uid, 10u);
  EXPECT_EQ(p->user.gid, 20u);
  // A comes from both sides and takes the exec's value, B is new, and PATH is kept from the
  // container: the settings are laid over its environment, they do not replace it.
  EXPECT_TRUE(has(p->env, "A=2"));
  EXPECT_TRUE(has(p->env, "B=3"));
  EXPECT_TRUE(has(p->env, "PATH=/bin"));
  EXPECT_TRUE(p->capabilities);
  x.args.clear();
  // Unlike the user and the working directory, an empty command does not fall back to the
  // container's.
  EXPECT_FALSE(ExecProcess(ctx_, *client_, ctr_, x));
  // A user name needs the container's root file system.
  x.args = {"id"};
  x.user = "app";
  auto named = ExecProcess(ctx_, *client_, ctr_, x);
  ASSERT_FALSE(named);
  // The record names no snapshot and there is no running task, so there is no root to read. That
  // is reported as an invalid argument, unlike the not-found error for a name that a passwd file
  // lacks.
  EXPECT_TRUE(faultset::IsInvalidArgument(named.error())) << named.error().Text();
}

}  // namespace
}  // namespace hullbay::client
