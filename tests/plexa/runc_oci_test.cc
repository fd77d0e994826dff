// The OCI conversion against runc: an adjustment's mount, environment,
// prestart hook, rlimit and memory limit, converted with ToOCI and merged
// into a busybox bundle's config.json, take effect in a real container.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plexa/pkg/api/adjustment.h"
#include "plexa/pkg/api/oci.h"
#include "tests/runc/bundle.h"

namespace hullbay::plexa::api {
namespace {

// A file that can't be opened gives an empty string, not an error, so a hook that never ran shows
// up below as a failed comparison with "ran\n".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of the runc commands themselves, for both run and delete; the container's own
// comes from config.json.
const std::vector<std::string> kEnv = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

TEST(PlexaRuncTest, AdjustmentConvertedToOCIRunsInAContainer) {
  struct rlimit host;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &host), 0);
  const uint64_t nofile = 700;
  // Lowering a hard limit needs no privilege but raising one does, so 700 has to lie below the
  // host's. An unlimited host passes too, since RLIM_INFINITY is the largest value.
  ASSERT_LT(nofile, host.rlim_max) << "the host's hard limit is too low for this test";
  // 48 MiB is 50331648 bytes, a whole number of 4 KiB pages, so the kernel's rounding to pages
  // leaves the figure read back from the cgroup unchanged.
  const int64_t memory = 48 << 20;

  testutil::TempDir dir("plexa-runc");
  std::string bundle = dir.File("bundle");
  std::string shared = dir.File("shared");
  ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  std::ofstream(shared + "/greeting") << "hello from the host\n";

  testbundle::Options opts;
  // One line of output per adjustment, in the order the final comparison expects. The memory file
  // is at its cgroup v1 path.
  opts.args = {"sh", "-c",
               "echo env=$PLEXA_VAR; echo nofile=$(ulimit -n); cat /mnt/plexa/greeting; "
               "echo mem=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes)"};
  ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle, opts));

  // What a plug-in asks for.
  v1alpha1::ContainerAdjustment adj;
  auto mount = std::make_unique<v1alpha1::Mount>();
  mount->set_destination("/mnt/plexa");
  mount->set_type("bind");
  mount->set_source(shared);
  mount->add_options("rbind");
  mount->add_options("ro");
  AddMount(&adj, std::move(mount));
  AddEnv(&adj, "PLEXA_VAR", "from-plexa");
  auto hooks = std::make_unique<v1alpha1::Hooks>();
  auto* hook = hooks->add_prestart();
  hook->set_path("/bin/sh");
  hook->add_args("sh");
  hook->add_args("-c");
  // Prestart hooks run in the runtime's namespaces, not the container's, so this is a host path.
  hook->add_args("echo ran > " + dir.File("hook-ran"));
  hook->mutable_timeout()->set_value(10);
  AddHooks(&adj, std::move(hooks));
  AddRlimit(&adj, "RLIMIT_NOFILE", nofile, nofile);
  SetLinuxMemoryLimit(&adj, memory);

  // Merged into the bundle's configuration the way a runtime applies it.
  oci::Spec spec;
  ASSERT_TRUE(oci::Unmarshal(ReadFile(bundle + "/config.json"), &spec));
  for (const auto& m : adj.mounts()) spec.mounts.push_back(ToOCI(m));
  for (const auto& kv : adj.env()) spec.process->env.push_back(ToOCI(kv));
  if (!spec.hooks) spec.hooks.emplace();
  for (const auto& h : adj.hooks().prestart()) spec.hooks->prestart.push_back(ToOCI(h));
  for (const auto& rl : adj.rlimits()) {
    auto& list = spec.process->rlimits;
    // The OCI specification rejects two rlimits of the same type, so the bundle's own entry has to
    // go before the new one is added.
    std::erase_if(list, [&](const oci::POSIXRlimit& x) { return x.type == rl.type(); });
    list.push_back({rl.type(), rl.hard(), rl.soft()});
  }
  auto res = ToOCI(&adj.linux().resources());
  ASSERT_TRUE(res.has_value());
  if (!spec.linux->resources) spec.linux->resources.emplace();
  // Replaces the memory block alone; other resources the bundle sets stay as they are.
  spec.linux->resources->memory = res->memory;
  auto json = oci::Marshal(spec);
  ASSERT_TRUE(json);
  std::ofstream(bundle + "/config.json", std::ios::trunc) << *json;

  std::string root = dir.File("runc-root");
  std::string id = testbundle::UniqueID("plexa");
  // A failed assertion returns from the test early, so the container is deleted by a destructor.
  // Being declared after `dir`, it runs while the runc root still exists, and it uses a fresh
  // Context because `ctx` is cancelled by then.
  struct Delete {
    std::string root, id;
    ~Delete() {
      process::Cmd del;
      del.args = {"runc", "--root", root, "delete", "-f", id};
      del.env = kEnv;
      (void)process::Run(Context(), del);
    }
  } cleanup{root, id};
  process::Cmd run;
  run.args = {"runc", "--root", root, "run", "--bundle", bundle, id};
  run.env = kEnv;
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(60));
  auto out = process::Run(ctx, run);
  cancel();
  if (!out) {
    // Null when the failure was something other than the command's exit, in which case there is no
    // output to show.
    const auto* e = faultset::As<process::ExitError>(out.error());
    FAIL() << out.error().Text() << "\n" << (e ? e->stdout_data + e->stderr_data : "");
  }
  EXPECT_EQ(ReadFile(dir.File("hook-ran")), "ran\n");
  EXPECT_EQ(out->stdout_data, "env=from-plexa\nnofile=700\nhello from the host\nmem=" + std::to_string(memory) +
                                  "\n")
      << out->stderr_data;
}

}  // namespace
}  // namespace hullbay::plexa::api
