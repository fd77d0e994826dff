// The default validator: one table of configuration, request and outcome.
#include "plexa/plugins/default-validator/default_validator.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "plexa/plugins/default-validator/builtin/builtin.h"

namespace hullbay::plexa::defaultvalidator {
namespace {

// One row of the table. The whole error text is compared, so spacing and quoting in the messages
// are part of what a row fixes, including the double space in two of the seccomp messages.
struct Case {
  std::string name;
  // Rows name only the fields they switch on; the others keep their defaults of false or empty,
  // which isolates the check under test.
  DefaultValidatorConfig cfg;
  // A ValidateContainerAdjustmentRequest in text format; its container is
  // "c1" named "ctr".
  std::string req;
  std::string want;  // "" when admitted
};

// The empty "adjust {}" matters: it makes has_adjust() true, without which the hooks check admits
// the request whatever the owners say. The key "c1" has to equal the container id set in the loop
// below, because owners are looked up by that id. The owner is pasted in unescaped, so it must not
// contain quotes or backslashes.
const std::string kHooksBy(const std::string& owner) {
  return "adjust {} owners { owners { key: \"c1\" value { simple { key: 3 value: \"" + owner + "\" } } } }";
}
// Names no container profile, so used alone it takes the unconfined path. Rows that need another
// kind append a container block with a profile_type.
const std::string kSeccompBy =
    "adjust {} owners { owners { key: \"c1\" value { simple { key: 32 value: \"10-sec\" } } } }";

TEST(DefaultValidator, Table) {
  const std::string req_ann = "required-plugins.plexa.hullbay.io";
  // Rows sharing a fixture often differ in one detail. With "tol/container.ctr" set to true the
  // container is let off although "tol/pod" says false. With "tol/container.other" the key does
  // not match the name "ctr", so the lookup falls through to "tol/pod", whose "F" parses as false,
  // and the absent plug-in "a" is then reported.
  std::vector<Case> cases = {
      {"nothing configured admits everything", {}, kHooksBy("10-a"), ""},
      {"hooks by one plug-in", {.RejectOCIHookAdjustment = true}, kHooksBy("10-a"),
       "validation error: plugin \"10-a\" attempted restricted OCI hook injection"},
      {"hooks by two plug-ins", {.RejectOCIHookAdjustment = true}, kHooksBy("10-a,20-b"),
       "validation error: plugins \"10-a,20-b\" attempted restricted OCI hook injection"},
      {"hooks, but no adjustment", {.RejectOCIHookAdjustment = true},
       "owners { owners { key: \"c1\" value { simple { key: 3 value: \"10-a\" } } } }", ""},
      {"seccomp change to a container without a profile counts as unconfined",
       {.RejectRuntimeDefaultSeccompAdjustment = true, .RejectUnconfinedSeccompAdjustment = true}, kSeccompBy,
       "validation error: plugin 10-sec attempted restricted  unconfined seccomp policy adjustment"},
      {"seccomp change, runtime default profile, only the unconfined flag",
       {.RejectUnconfinedSeccompAdjustment = true},
       kSeccompBy + " container { linux { seccomp_profile { profile_type: RUNTIME_DEFAULT } } }", ""},
      {"seccomp change, runtime default profile", {.RejectRuntimeDefaultSeccompAdjustment = true},
       kSeccompBy + " container { linux { seccomp_profile { profile_type: RUNTIME_DEFAULT } } }",
       "validation error: plugin 10-sec attempted restricted runtime default seccomp policy adjustment"},
      {"seccomp change, custom profile", {.RejectCustomSeccompAdjustment = true},
       kSeccompBy + " container { linux { seccomp_profile { profile_type: LOCALHOST } } }",
       "validation error: plugin 10-sec attempted restricted  custom seccomp policy adjustment"},
      {"namespace change", {.RejectNamespaceAdjustment = true},
       "adjust {} owners { owners { key: \"c1\" value { compound { key: 33 value { owners { key: \"ipc\" value: "
       "\"10-ns\" } } } } } }",
       "validation error: attempted restricted namespace adjustment by plugin(s) \"10-ns\" (namespace \"ipc\")"},
      {"an empty namespace entry still fires", {.RejectNamespaceAdjustment = true},
       "adjust {} owners { owners { key: \"c1\" value { compound { key: 33 value { } } } } }",
       "validation error: attempted restricted namespace adjustment by plugin(s) "},
      {"required plug-in present by bare or full name", {.RequiredPlugins = {"logger", "20-x"}},
       "plugins { name: \"logger\" index: \"10\" } plugins { name: \"x\" index: \"20\" }", ""},
      {"one required plug-in missing", {.RequiredPlugins = {"logger"}}, "",
       "validation error: required plugin \"logger\" not present"},
      {"two missing from an annotation", {},
       "pod { annotations { key: \"" + req_ann + "/pod\" value: \"[a, b]\" } }",
       "validation error: required plugins \"a,b\" not present"},
      {"named in configuration and annotation, missing: named twice", {.RequiredPlugins = {"a"}},
       "pod { annotations { key: \"" + req_ann + "\" value: \"- a\" } }",
       "validation error: required plugins \"a,a\" not present"},
      {"the container's own annotation wins over the pod's", {},
       "pod { annotations { key: \"" + req_ann + "/container.ctr\" value: \"[]\" } annotations { key: \"" + req_ann +
           "/pod\" value: \"[a]\" } }",
       ""},
      {"a malformed required-plug-ins annotation", {},
       "pod { annotations { key: \"" + req_ann + "\" value: \"{x: 1}\" } }",
       "validation error: invalid " + req_ann + " annotation \"{x: 1}\": not a list of strings"},
      {"tolerated for this container, though the pod says no",
       {.RequiredPlugins = {"a"}, .TolerateMissingAnnotation = "tol"},
       "pod { annotations { key: \"tol/container.ctr\" value: \"true\" } annotations { key: \"tol/pod\" value: "
       "\"false\" } }",
       ""},
      {"not tolerated for another container of the pod",
       {.RequiredPlugins = {"a"}, .TolerateMissingAnnotation = "tol"},
       "pod { annotations { key: \"tol/container.other\" value: \"true\" } annotations { key: \"tol/pod\" value: "
       "\"F\" } }",
       "validation error: required plugin \"a\" not present"},
      {"a tolerate value of yes is invalid", {.RequiredPlugins = {"a"}, .TolerateMissingAnnotation = "tol"},
       "pod { annotations { key: \"tol\" value: \"yes\" } }",
       "validation error: invalid tol annotation \"yes\": strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"owned sysctl", {.RejectSysctlAdjustment = true},
       "adjust { linux { sysctl { key: \"k\" value: \"1\" } } } owners { owners { key: \"c1\" value { compound { key: "
       "34 value { owners { key: \"k\" value: \"10-s\" } } } } } }",
       "validation error: attempted restricted sysctl adjustment by plugin(s) 10-s"},
      {"a sysctl nobody owns", {.RejectSysctlAdjustment = true},
       "adjust { linux { sysctl { key: \"k\" value: \"1\" } } }", ""},
      {"checks run in order: hooks before required plug-ins",
       {.RejectOCIHookAdjustment = true, .RequiredPlugins = {"a"}}, kHooksBy("10-a"),
       "validation error: plugin \"10-a\" attempted restricted OCI hook injection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ValidateContainerAdjustmentRequest req;
    // An empty text parses to an empty message, which the row with one missing plug-in relies on.
    // A typo in a row's text fails here and ends the whole test, since ASSERT returns from the
    // function.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.req, &req));
    // The id and name are set after parsing because parsing clears the message first. Going
    // through mutable_container() keeps a seccomp profile that the row's text put there.
    req.mutable_container()->set_id("c1");
    req.mutable_container()->set_name("ctr");
    auto r = DefaultValidator(c.cfg).ValidateContainerAdjustment(Context(), req);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      // An admitted request carries no error, so the comparisons below must be skipped.
      continue;
    }
    // This has to stop the test rather than just record a failure, because r.error() is read next.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // Matching text would not show that the cause is kept, so the error's identity is checked
    // separately.
    EXPECT_TRUE(faultset::Is(r.error(), ErrValidation()));
  }
}

TEST(DefaultValidator, BuiltinPlugin) {
  EXPECT_EQ(GetDefaultValidator(nullptr), nullptr);
  // Enable defaults to false, so a configuration that is given but left untouched yields null just
  // as a null pointer does.
  DefaultValidatorConfig off;
  EXPECT_EQ(GetDefaultValidator(&off), nullptr);
  // The configuration lives on this stack frame, but the plug-in works from its own copy.
  DefaultValidatorConfig on{.Enable = true, .RequiredPlugins = {"a"}};
  auto b = GetDefaultValidator(&on);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Index + "-" + b->Base, "00-default-validator");
  auto conf = b->Configure(Context(), v1::ConfigureRequest());
  ASSERT_TRUE(conf);
  // The mask has a single bit set, so the plug-in subscribes to one kind of event and no other.
  EXPECT_EQ(conf->events(), 0x2000);
  // The request is empty: with no adjustment the hook, seccomp, namespace and sysctl checks have
  // nothing to reject. The required-plug-ins check does not depend on an adjustment, so it still
  // runs and finds "a" absent.
  auto verdict = b->ValidateContainerAdjustment(Context(), v1::ValidateContainerAdjustmentRequest());
  // The call itself succeeds even though the container is refused. Through the plug-in interface a
  // rejection travels in the response, as a flag and a reason, whereas the validator called
  // directly returns it as an error.
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->reject());
  EXPECT_EQ(verdict->reason(), "validation error: required plugin \"a\" not present");
}

}  // namespace
}  // namespace hullbay::plexa::defaultvalidator
