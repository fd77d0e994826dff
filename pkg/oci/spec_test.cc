/*
 * Checks the JSON coding of the runtime-spec records from both sides: whole documents must survive
 * decode, encode and decode again, and small literals pin the exact output, error texts and
 * presence rules. ExpectRoundTrip carries the first kind, fed from stored test data, from a
 * config.json that runc generates, and from sections cut out of the full document. The remaining
 * tests call Unmarshal, Marshal or the nlohmann conversions directly on hand-written values.
 */
#include "pkg/oci/spec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "pkg/oci/spec_json.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::oci {
namespace {

// A file that cannot be opened yields an empty string, not an error, so a wrong path shows up
// later as a decoding failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Testdata(const std::string& name) { return ReadFile(std::string(HB_OCI_TESTDATA) + "/" + name); }

template <typename T>
void ExpectRoundTrip(const std::string& text) {
  T v;
  HB_ASSERT_OK(Unmarshal(text, &v));
  auto out = Marshal(v);
  HB_ASSERT_OK(out);
  // Both sides are compared as parsed JSON, so whitespace and key order do not matter, but a lost
  // or added key does. The input must therefore hold no nulls, unknown keys or empty
  // optional-to-write fields: "hostname":"" would be dropped on encoding and fail here.
  EXPECT_EQ(nlohmann::json::parse(*out), nlohmann::json::parse(text)) << *out;
  // Decoding what was written gives the same record.
  T again;
  HB_ASSERT_OK(Unmarshal(*out, &again));
  EXPECT_TRUE(again == v);
}

TEST(SpecTest, EverySectionSurvivesRoundTrip) {
  ExpectRoundTrip<Spec>(Testdata("full_spec.json"));
  ExpectRoundTrip<features::Features>(Testdata("features.json"));
}

TEST(SpecTest, RuncSpecOutputSurvivesRoundTrip) {
  testutil::TempDir dir;
  process::Cmd cmd;
  // Needs a runc binary on the search path; the command writes config.json into the bundle
  // directory, which is read back below.
  cmd.args = {"runc", "spec", "--bundle", dir.path()};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  HB_ASSERT_OK(process::Run(Context(), cmd));
  std::string text = ReadFile(dir.File("config.json"));
  ASSERT_FALSE(text.empty());
  ExpectRoundTrip<Spec>(text);
  Spec s;
  HB_ASSERT_OK(Unmarshal(text, &s));
  ASSERT_TRUE(s.process.has_value());
  EXPECT_EQ(s.process->args, std::vector<std::string>{"sh"});
  ASSERT_TRUE(s.linux.has_value());
  EXPECT_FALSE(s.linux->namespaces.empty());
}

TEST(SpecTest, PartsDecodeAlone) {
  std::string full = Testdata("full_spec.json");
  auto j = nlohmann::json::parse(full);
  ExpectRoundTrip<Process>(j["process"].dump());
  ExpectRoundTrip<LinuxResources>(j["linux"]["resources"].dump());
  ExpectRoundTrip<WindowsResources>(j["windows"]["resources"].dump());
}

TEST(SpecTest, WritingRules) {
  Process p;
  p.oom_score_adj = 0;  // present although zero
  p.cwd = "";           // always written
  LinuxResources r;
  r.memory.emplace();
  r.memory->limit = 0;
  auto out = Marshal(p);
  HB_ASSERT_OK(out);
  // Compared as raw text to pin key order too. The user object appears although untouched because
  // it is a nested record held by value.
  EXPECT_EQ(*out, R"({"user":{"uid":0,"gid":0},"cwd":"","oomScoreAdj":0})");
  out = Marshal(r);
  HB_ASSERT_OK(out);
  EXPECT_EQ(*out, R"({"memory":{"limit":0}})");
}

TEST(SpecTest, ReadingRules) {
  // Keys match without regard to case; nulls and unknown keys are ignored.
  Process p;
  HB_ASSERT_OK(Unmarshal(R"({"CWD":"/x","Args":["a"],"env":null,"bogus":1,"user":{"UID":7}})", &p));
  EXPECT_EQ(p.cwd, "/x");
  EXPECT_EQ(p.args, std::vector<std::string>{"a"});
  EXPECT_EQ(p.user.uid, 7u);

  struct Case {
    const char* json;
    const char* want;
  };
  // Range errors quote the number, type mismatches only name the JSON kind. 4294967296 is 2^32,
  // one above the uint32 maximum; truncated to 32 bits it would become uid 0.
  for (const Case& c : std::vector<Case>{
           {R"({"cwd":1})", "json: cannot unmarshal number into value of type string"},
           {R"({"user":{"uid":-1}})", "json: cannot unmarshal number -1 into value of type uint32"},
           {R"({"user":{"uid":4294967296}})", "json: cannot unmarshal number 4294967296 into value of type uint32"},
           {R"({"args":"sh"})", "json: cannot unmarshal string into value of type array"},
       }) {
    Process q;
    auto r = Unmarshal(c.json, &q);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  Process q;
  auto bad = Unmarshal("{", &q);
  ASSERT_FALSE(bad.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's wording open.
  EXPECT_EQ(bad.error().Text().rfind("json: ", 0), 0u);
}

// A mount's mapping lists ask for ID mapping when present, even empty: the
// record tells an empty list from an absent (or null) one. Written back, an
// empty list is left out like any empty field.
TEST(SpecTest, MountMappingListsKeepTheirPresence) {
  struct Case {
    const char* json;
    bool uid_present, gid_present;
    const char* written;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"destination":"/m"})", false, false, R"({"destination":"/m"})"},
           {R"({"destination":"/m","uidMappings":null})", false, false, R"({"destination":"/m"})"},
           {R"({"destination":"/m","uidMappings":[]})", true, false, R"({"destination":"/m"})"},
           {R"({"destination":"/m","gidMappings":[{"containerID":0,"hostID":1000,"size":1}]})", false, true,
            R"({"destination":"/m","gidMappings":[{"containerID":0,"hostID":1000,"size":1}]})"},
       }) {
    SCOPED_TRACE(c.json);
    Spec spec;
    HB_ASSERT_OK(Unmarshal(std::string(R"({"ociVersion":"1.0.0","mounts":[)") + c.json + "]}", &spec));
    ASSERT_EQ(spec.mounts.size(), 1u);
    EXPECT_EQ(spec.mounts[0].uid_mappings.has_value(), c.uid_present);
    EXPECT_EQ(spec.mounts[0].gid_mappings.has_value(), c.gid_present);
    auto out = Marshal(spec);
    HB_ASSERT_OK(out);
    // nlohmann::json sorts object keys, so the expected strings list theirs alphabetically.
    EXPECT_EQ(nlohmann::json::parse(*out)["mounts"][0].dump(), c.written);
  }
}

TEST(SpecTest, NlohmannConversions) {
  Spec s;
  s.oci_version = "1.0.2";
  s.hostname = "h";
  // ordered_json keeps insertion order, which the next check relies on; plain json would put
  // hostname before ociVersion. Decoding below goes through plain json, so both overload families
  // are used.
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"ociVersion":"1.0.2","hostname":"h"})");
  Spec back = nlohmann::json::parse(j.dump()).get<Spec>();
  EXPECT_TRUE(back == s);
}

}  // namespace
}  // namespace hullbay::oci
