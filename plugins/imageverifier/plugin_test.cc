/*
 * Checks the plug-in from registration to verdict. Find takes its registration from the catalog,
 * whose configuration must hold the defaults. TableFields then stands in for a decoded table and
 * fills a second Config, from which the plug-in is initialized. The resulting instance runs a real
 * shell script, which shows that the directory reached the verifier.
 */
#include "plugins/imageverifier/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "pkg/testutil/testutil.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::imageverifierplugin {
namespace {

using namespace std::chrono_literals;

// Sets the fields a configuration table would name, by key and kind.
class TableFields final : public plugin::ConfigFields {
 public:
  std::string bin_dir;
  void String(std::string_view key, std::string* v, plugin::FieldOpts) override {
    // Records key and kind in call order; the test compares the whole list, so a renamed, added or
    // reordered field fails it.
    seen.push_back(std::string(key) + ":string");
    if (key == "bin_dir") *v = bin_dir;
  }
  void Int(std::string_view key, int64_t* v, plugin::FieldOpts) override {
    seen.push_back(std::string(key) + ":int");
    *v = 1;
  }
  void Duration(std::string_view key, int64_t* v, plugin::FieldOpts) override {
    seen.push_back(std::string(key) + ":duration");
    *v = 3'000'000'000;
  }
  // The plug-in has no fields of this kind or of the kinds below, so a call to one fails the test.
  void Bool(std::string_view, bool*, plugin::FieldOpts) override { ADD_FAILURE(); }
  void Float(std::string_view, double*, plugin::FieldOpts) override { ADD_FAILURE(); }
  void StringList(std::string_view, std::vector<std::string>*, plugin::FieldOpts) override { ADD_FAILURE(); }
  void StringMap(std::string_view, std::map<std::string, std::string>*, plugin::FieldOpts) override {
    ADD_FAILURE();
  }
  void Record(std::string_view, plugin::ConfigRecord*, plugin::FieldOpts) override { ADD_FAILURE(); }
  void RecordMap(std::string_view, std::map<std::string, std::shared_ptr<plugin::ConfigRecord>>*,
                 const RecordFactory&, plugin::FieldOpts) override {
    ADD_FAILURE();
  }
  std::vector<std::string> seen;
};

// Fills a fresh registry from the catalog and returns a copy of the matching entry. When none
// matches, the empty registration makes the caller's check of init_fn stop the test.
plugin::Registration Find() {
  plugin::Registry reg;
  plugin::RegisterCatalog(reg, {});
  for (auto& r : reg.Graph()) {
    if (r.URI() == std::string(plugin::kImageVerifierPlugin) + "." + kPluginID) return r;
  }
  ADD_FAILURE() << "not registered";
  return {};
}

TEST(ImageVerifierPlugin, DefaultsAndConfiguredTable) {
  plugin::Registration r = Find();
  ASSERT_TRUE(r.init_fn);
  EXPECT_TRUE(r.requires_.empty());
  // This is the registration's own Config object, so the test fills a separate one below and
  // leaves the defaults untouched.
  auto def = std::dynamic_pointer_cast<Config>(r.config);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->verifier.BinDir, "/opt/hullbay/image-verifier/bin");
  EXPECT_EQ(def->verifier.MaxVerifiers, 10);
  EXPECT_EQ(def->verifier.PerVerifierTimeout, 10s);

  // The table's values reach the verifier the plug-in makes.
  testutil::TempDir dir("imageverifier-plugin");
  std::string script = dir.File("check");
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when the verifier executes it.
  std::ofstream(script) << "#!/bin/sh\necho looks fine\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  auto cfg = std::make_shared<Config>();
  TableFields table;
  table.bin_dir = dir.path();
  cfg->Fields(table);
  EXPECT_EQ(table.seen, (std::vector<std::string>{"bin_dir:string", "max_verifiers:int",
                                                  "per_verifier_timeout:duration"}));

  plugin::Set set;
  plugin::InitContext ic(Context(), &set);
  // Replaces the defaults: init_fn reads its configuration from the context.
  ic.config = cfg;
  auto p = plugin::Init(r, ic);
  ASSERT_FALSE(p->Err()) << p->Err().Text();
  // Casts across from plugin::Instance to the verifier interface, the way a consumer gets at it.
  auto v = std::dynamic_pointer_cast<imageverifier::ImageVerifier>(p->RawInstance());
  ASSERT_TRUE(v);
  auto inst = std::dynamic_pointer_cast<Instance>(p->RawInstance());
  ASSERT_TRUE(inst);
  // The values 1 and 3 s differ from the defaults of 10 and 10 s, so they can only have come from
  // the table.
  EXPECT_EQ(inst->config().MaxVerifiers, 1);
  EXPECT_EQ(inst->config().PerVerifierTimeout, 3s);
  oci::Descriptor d;
  d.MediaType = "application/vnd.oci.image.manifest.v1+json";
  d.Digest = digest::FromBytes("m");
  auto j = v->VerifyImage(Context(), "example.com/a:b", d);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_TRUE(j->OK);
  // The reason joins the script's file name and its output, without the newline that echo adds.
  EXPECT_EQ(j->Reason, "check => looks fine");
}

}  // namespace
}  // namespace hullbay::imageverifierplugin
