/*
 * Runs ReadGroup on small config.json files, each written into its own temporary directory, and
 * checks both the returned name and the found flag. The first test covers documents that parse and
 * the annotation they yield; the second covers documents that do not parse and a file that does
 * not exist.
 */
#include "cmd/hullbay-shim-runc-v2/manager/manager.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/testutil/testutil.h"

namespace hullbay::runcshim::manager {
namespace {

using testutil::TempDir;

// The group annotations of a config.json: the first present with a string
// value wins; a later key of the same name replaces an earlier one; only
// the top level's "annotations" object counts.
TEST(ReadGroupTest, GroupAnnotations) {
  struct Case {
    const char* name;
    std::string config;
    // Tells an empty group name from no name: "empty value" and "no annotations" both yield an
    // empty string, but only the first sets the flag. Manager::Start falls back to the instance ID
    // only when the flag is unset.
    bool found;
    std::string group;
  } cases[] = {
      {"group", R"({"annotations":{"io.hullbay.runc.v2.group":"g1"}})", true, "g1"},
      {"sandbox", R"({"annotations":{"io.kubernetes.cri.sandbox-id":"s1"}})", true, "s1"},
      {"group before sandbox",
       R"({"annotations":{"io.kubernetes.cri.sandbox-id":"s1","io.hullbay.runc.v2.group":"g1"}})", true, "g1"},
      {"empty value", R"({"annotations":{"io.hullbay.runc.v2.group":""}})", true, ""},
      {"group not a string",
       R"({"annotations":{"io.hullbay.runc.v2.group":{"a":"b"},"io.kubernetes.cri.sandbox-id":"s1"}})", true, "s1"},
      {"only a non-string", R"({"annotations":{"io.hullbay.runc.v2.group":["g1"]}})", false, ""},
      {"later key wins", R"({"annotations":{"io.hullbay.runc.v2.group":"a","io.hullbay.runc.v2.group":"b"}})", true,
       "b"},
      {"later annotations win",
       R"({"annotations":{"io.hullbay.runc.v2.group":"a"},"annotations":{"io.kubernetes.cri.sandbox-id":"s"}})", true,
       "s"},
      {"later annotations not an object", R"({"annotations":{"io.hullbay.runc.v2.group":"a"},"annotations":7})",
       false, ""},
      {"nested annotations do not count",
       R"({"process":{"annotations":{"io.hullbay.runc.v2.group":"x"}},"linux":[{"annotations":{"io.hullbay.runc.v2.group":"y"}}]})",
       false, ""},
      {"values around", R"({"ociVersion":"1.0.2","annotations":{"a":[1,{"b":null}],"io.hullbay.runc.v2.group":"g"},"x":true})",
       true, "g"},
      {"no annotations", R"({"ociVersion":"1.0.2"})", false, ""},
      {"not an object", R"(["annotations"])", false, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before ReadGroup opens it.
    std::ofstream(d.File("config.json")) << c.config;
    // Starts as true, so a case that expects false passes only if ReadGroup clears the flag
    // itself.
    bool found = true;
    auto g = ReadGroup(d.File("config.json"), &found);
    ASSERT_TRUE(g.has_value()) << c.name << ": " << g.error().Text();
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(*g, c.group) << c.name;
  }
}

// A document that is not JSON fails with the parser's own text.
TEST(ReadGroupTest, BadJSONAndMissingFile) {
  // In order: an object left open, a key without a value, text after a complete document, and an
  // empty document.
  for (std::string bad : {"{", "{\"annotations\":{\"a\":}}", "{} x", ""}) {
    TempDir d;
    std::ofstream(d.File("config.json")) << bad;
    bool found = true;
    auto g = ReadGroup(d.File("config.json"), &found);
    ASSERT_FALSE(g.has_value()) << bad;
    // The expected text comes from the library's tree parser on the same input, so the test holds
    // no parser wording of its own and shows that the SAX path reports the same message.
    std::string want;
    try {
      // Every document here fails to parse; the value would be unused.
      want = "parsed: " + nlohmann::json::parse(bad).dump();
    } catch (const std::exception& e) {
      want = e.what();
    }
    EXPECT_EQ(g.error().Text(), want) << bad;
    EXPECT_FALSE(found);
  }
  TempDir d;
  bool found = true;
  // Reading fails before any parsing, so the error has to name the file.
  auto g = ReadGroup(d.File("missing.json"), &found);
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().Text().find("missing.json"), std::string::npos) << g.error().Text();
}

}  // namespace
}  // namespace hullbay::runcshim::manager
