/*
 * Checks the validation helpers on small hand-built messages. The request tests add plug-ins or
 * responses and read the same request back, so the order of calls within a test matters. The
 * result test runs a table of answers through ValidationResult and compares the full error text.
 */
#include "plexa/pkg/api/validate.h"

#include <gtest/gtest.h>

namespace hullbay::plexa::api {
namespace {

TEST(PlexaValidateTest, PluginMap) {
  // An absent request and an empty one differ: the first gives nullopt, the second a map without
  // entries.
  EXPECT_EQ(GetPluginMap(nullptr), std::nullopt);
  v1alpha1::ValidateContainerAdjustmentRequest req;
  auto empty = GetPluginMap(&req);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Same name under two indices: one bare entry, one per full name.
  AddPlugin(&req, "logger", "10");
  AddPlugin(&req, "logger", "20");
  // A bare name equal to another plug-in's full name: the later entry wins.
  AddPlugin(&req, "10-logger", "30");
  // The exact repeat lengthens the list but not the map: eight key writes land on four distinct
  // keys.
  AddPlugin(&req, "10-logger", "30");
  ASSERT_EQ(req.plugins_size(), 4);
  auto m = GetPluginMap(&req);
  ASSERT_TRUE(m.has_value());
  std::map<std::string, std::pair<std::string, std::string>> got;
  // Reduced to name and index pairs, because protobuf messages have no operator== for the map
  // comparison.
  for (const auto& [k, v] : *m) got[k] = {v.name(), v.index()};
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"logger", {"logger", ""}},
      {"10-logger", {"10-logger", ""}},
      {"20-logger", {"logger", "20"}},
      {"30-10-logger", {"10-logger", "30"}},
  };
  EXPECT_EQ(got, want);
}

TEST(PlexaValidateTest, ResponsesAndOwnersAreCopiedAndReplaced) {
  v1alpha1::ValidateContainerAdjustmentRequest req;
  v1alpha1::CreateContainerResponse r1;
  (*r1.mutable_adjust()->mutable_annotations())["a"] = "1";
  r1.add_update()->set_container_id("c1");
  r1.add_evict()->set_container_id("c9");
  AddResponse(&req, r1);
  // Changing the source after the call shows that the request holds a copy.
  r1.mutable_adjust()->mutable_annotations()->clear();
  EXPECT_EQ(req.adjust().annotations().at("a"), "1");
  ASSERT_EQ(req.update_size(), 1);
  v1alpha1::CreateContainerResponse r2;
  r2.add_update()->set_container_id("c2");
  r2.add_update()->set_container_id("c3");
  // The second response has no adjustment, so the first one's must go, and its two updates replace
  // c1 rather than making three.
  AddResponse(&req, r2);
  EXPECT_FALSE(req.has_adjust());
  ASSERT_EQ(req.update_size(), 2);
  EXPECT_EQ(req.update(0).container_id(), "c2");

  v1alpha1::OwningPlugins owners;
  (*owners.mutable_owners())["c1"];
  AddOwners(&req, owners);
  EXPECT_EQ(req.owners().owners().count("c1"), 1u);
}

TEST(PlexaValidateTest, ValidationResults) {
  struct Case {
    bool reject;
    const char* reason;
    // Null marks a case that must pass.
    const char* err;
  } cases[] = {
      {false, "", nullptr},
      {false, "a reason but no rejection", nullptr},
      {true, "", "validator \"10-check\" rejected container adjustment, reason: unknown rejection reason"},
      {true, "too much memory", "validator \"10-check\" rejected container adjustment, reason: too much memory"},
  };
  for (const auto& c : cases) {
    v1alpha1::ValidateContainerAdjustmentResponse resp;
    resp.set_reject(c.reject);
    resp.set_reason(c.reason);
    auto r = ValidationResult(&resp, "10-check");
    if (c.err == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_TRUE(ValidationResult(nullptr, "x"));
}

}  // namespace
}  // namespace hullbay::plexa::api
