/*
 * Exercises the parts of the task runtime that can be tested without a running shim: parsing of
 * the deprecated mount annotation, the hand-over of root file system mounts to a mount manager,
 * and the check made before ID-mapped mounts are used. The mount test drives one controller
 * against a fake manager that records the options it gets and answers with recognisable paths, so
 * a result shows which manager call produced it. The feature test names a shim that does not
 * exist, so an error proves that the runtime was looked up and success proves that it was not.
 */
#include "core/runtime/v2/task_manager.h"

#include "api/runtime/bootstrap/v1/bootstrap.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runtime::v2 {
namespace {

TEST(DeprecatedParseAllowedMounts, Table) {
  auto c = DeprecatedParseAllowedMounts("erofs,,format/*");
  ASSERT_EQ(c.types_size(), 1);
  EXPECT_EQ(c.types(0), "erofs");
  ASSERT_EQ(c.transforms_size(), 1);
  EXPECT_EQ(c.transforms(0), "format");
  auto only = DeprecatedParseAllowedMounts("/*");
  EXPECT_EQ(only.types_size(), 0);
  ASSERT_EQ(only.transforms_size(), 1);
  EXPECT_EQ(only.transforms(0), "");
}

// A new activation answers with "/fresh" and a lookup of an existing one with "/existing". The
// recorded options are overwritten by each Activate, so a test sees those of the latest call.
class FakeMounts final : public mount::Manager {
 public:
  Error activate_err;
  int activations = 0;
  std::vector<std::string> allowed_types;
  Result<mount::ActivationInfo> Activate(const Context&, const std::string& name, const std::vector<mount::Mount>&,
                                         const std::vector<mount::ActivateOpt>& opts) override {
    ++activations;
    mount::ActivateOptions o;
    // Options are functions that fill in a shared struct. They are applied before activate_err is
    // looked at, so they are recorded for failing calls too.
    for (auto& f : opts) f(o);
    allowed_types = o.AllowMountTypes;
    labels = o.Labels;
    if (activate_err) return Fail(activate_err);
    mount::ActivationInfo info;
    info.Name = name;
    info.System = {mount::Mount{"bind", "/fresh", "", {"rbind"}}};
    return info;
  }
  Result<void> Deactivate(const Context&, const std::string&) override { return Ok(); }
  Result<mount::ActivationInfo> Info(const Context&, const std::string& name) override {
    mount::ActivationInfo info;
    info.Name = name;
    info.System = {mount::Mount{"bind", "/existing", "", {"rbind"}}};
    return info;
  }
  Result<std::vector<mount::ActivationInfo>> List(const Context&, const std::vector<std::string>&) override {
    return std::vector<mount::ActivationInfo>{};
  }
  Result<mount::ActivationInfo> Update(const Context&, const mount::ActivationInfo& i,
                                       const std::vector<std::string>&) override {
    return i;
  }
  std::map<std::string, std::string> labels;
};

TEST(TaskMountController, Activation) {
  Context ctx = namespaces::WithNamespace(Context(), "ns1");
  std::vector<mount::Mount> given{mount::Mount{"overlay", "overlay", "", {"lowerdir=/a"}}};
  {
    // With no manager the mounts pass through untouched, and Deactivate succeeds although nothing
    // was activated.
    TaskMountController none(nullptr, nullptr);
    auto r = none.Activate(ctx, "t1", "io.hullbay.runc.v2", nullptr, given);
    HB_ASSERT_OK(r);
    EXPECT_EQ(r->first, given);
    EXPECT_FALSE(r->second);
    HB_EXPECT_OK(none.Deactivate(ctx, "t1"));
  }
  auto fake = std::make_shared<FakeMounts>();
  int queries = 0;
  TaskMountController c(fake, [&](const Context&, const std::string&) -> Result<types::RuntimeInfo> {
    ++queries;
    types::RuntimeInfo info;
    (*info.mutable_annotations())["hullbay.io/runtime-allow-mounts"] = "erofs";
    return info;
  });
  auto r = c.Activate(ctx, "t1", "io.hullbay.runc.v2", nullptr, given);
  HB_ASSERT_OK(r);
  EXPECT_TRUE(r->second);
  EXPECT_EQ(r->first[0].Source, "/fresh");
  EXPECT_EQ(fake->labels["hullbay.io/gc.bref.container"], "t1");
  EXPECT_EQ(queries, 0);  // the runc runtime is never asked

  // Another runtime: asked once, the answer kept.
  HB_ASSERT_OK(c.Activate(ctx, "t2", "io.x.other.v2", nullptr, given));
  HB_ASSERT_OK(c.Activate(ctx, "t3", "io.x.other.v2", nullptr, given));
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(fake->allowed_types, std::vector<std::string>{"erofs"});

  // A bootstrap extension wins over the annotation.
  bootstrap::v1::BootstrapResult br;
  types::MountCapabilities caps;
  caps.add_types("format");
  HB_ASSERT_OK(bootstrap::v1::AddExtension(&br, caps));
  HB_ASSERT_OK(c.Activate(ctx, "t4", "io.x.third.v2", &br, given));
  // The count stays at 1 although "io.x.third.v2" has not been seen before: the extension answers
  // the question, so no query is made.
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(fake->allowed_types, std::vector<std::string>{"format"});

  // An activation that already exists is not a failure. The controller takes its mounts from Info
  // and returns false, which lets a caller tell an activation it found from one it made.
  fake->activate_err = faultset::Wrap(faultset::ErrAlreadyExists(), "t5");
  auto again = c.Activate(ctx, "t5", "io.hullbay.runc.v2", nullptr, given);
  HB_ASSERT_OK(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first[0].Source, "/existing");

  // A manager that does not implement activation is treated like no manager at all.
  fake->activate_err = faultset::ErrNotImplemented();
  auto pass = c.Activate(ctx, "t6", "io.hullbay.runc.v2", nullptr, given);
  HB_ASSERT_OK(pass);
  EXPECT_EQ(pass->first, given);
  EXPECT_FALSE(pass->second);
}

TEST(TaskManager, FeatureCheckOnlyForIDMappedMounts) {
  auto shims = std::make_shared<ShimManager>("", "", std::vector<std::string>{}, "/run/hullbay/s", nullptr, nullptr,
                                             nullptr);
  TaskManager tm("/nonexistent/root", "/nonexistent/state", shims, nullptr, nullptr);
  Context ctx = namespaces::WithNamespace(Context(), "ns1");
  oci::Spec spec;
  spec.mounts.push_back(oci::Mount{"/proc", "proc", "proc", {}, {}, {}});
  CreateOpts opts;
  opts.spec = *anykind::MarshalAny(spec);
  opts.runtime = "/nonexistent/shim";  // never run
  HB_EXPECT_OK(tm.ValidateRuntimeFeatures(ctx, opts));
  // The "ridmap" option is enough to need the runtime's features, with no mappings filled in. The
  // lookup now runs and fails on the missing shim.
  spec.mounts.push_back(oci::Mount{"/data", "bind", "/d", {"rbind", "ridmap"}, {}, {}});
  opts.spec = *anykind::MarshalAny(spec);
  auto r = tm.ValidateRuntimeFeatures(ctx, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("runtime info: failed to resolve runtime path: ")) << r.error().Text();

  // A mapping list asks for ID mapping when present, even empty.
  CreateOpts listed;
  // Written as raw JSON so that the empty "uidMappings" list is certain to be in the bytes that
  // are checked.
  listed.spec = anykind::Any{
      kSpecTypeURL,
      R"({"ociVersion":"1.0.2","mounts":[{"destination":"/data","type":"bind","source":"/d","uidMappings":[]}]})"};
  listed.runtime = "/nonexistent/shim";
  auto e = tm.ValidateRuntimeFeatures(ctx, listed);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Text().starts_with("runtime info: failed to resolve runtime path: ")) << e.error().Text();
}

}  // namespace
}  // namespace hullbay::runtime::v2
