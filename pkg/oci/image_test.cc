/*
 * Checks the JSON coding of the image documents through the public Marshal and Unmarshal
 * functions. Expected texts are compared byte for byte, so member order, spacing and left-out
 * members are all covered. Results are asserted to hold a value before they are dereferenced.
 */
#include "pkg/oci/image.h"

#include <gtest/gtest.h>

namespace hullbay::oci {
namespace {

// ArtifactType, Subject and Annotations of the manifest stay unset, so the exact text also proves
// that they are left out.
TEST(ImageDocs, ManifestRoundTripKeepsMemberOrder) {
  Manifest m;
  m.MediaType = "application/vnd.oci.image.manifest.v1+json";
  m.Config = {.MediaType = "application/vnd.oci.image.config.v1+json",
              .Digest = digest::Digest("sha256:" + std::string(64, 'a')),
              .Size = 7};
  // Data is written as base64: the three bytes "abc" become the four characters "YWJj", without
  // padding.
  m.Layers.push_back({.MediaType = "application/vnd.oci.image.layer.v1.tar",
                      .Digest = digest::Digest("sha256:" + std::string(64, 'b')),
                      .Size = 3,
                      .Annotations = {{"k", "v"}},
                      .Data = "abc",
                      .Platform = platforms::Platform{.Architecture = "amd64", .OS = "linux"}});
  auto text = Marshal(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":)"
            R"("application/vnd.oci.image.config.v1+json","digest":"sha256:)" +
                std::string(64, 'a') +
                R"(","size":7},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:)" +
                std::string(64, 'b') +
                R"(","size":3,"annotations":{"k":"v"},"data":"YWJj","platform":{"architecture":"amd64","os":"linux"}}]})");
  auto back = UnmarshalManifest(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
}

// The 2 comes from the default of SchemaVersion; an empty MediaType leaves no trace.
TEST(ImageDocs, EmptyListsAreWritten) {
  auto text = Marshal(Index{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"schemaVersion":2,"manifests":[]})");
}

TEST(ImageDocs, ConfigPlatformAndDiffIDs) {
  auto c = UnmarshalImageConfig(
      R"({"architecture":"arm64","os":"linux","variant":"v8","os.features":["a"],"config":{"Env":[]},)"
      R"("rootfs":{"type":"layers","diff_ids":["sha256:11","sha256:22"]}})");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // "variant" precedes "os.features" in the input, which must not matter to the decoder.
  EXPECT_EQ(c->Platform(), (platforms::Platform{"arm64", "linux", "", {"a"}, "v8"}));
  // These digests are far too short for SHA-256, yet they decode: length is not checked at this
  // stage.
  ASSERT_EQ(c->RootFS.DiffIDs.size(), 2u);
  EXPECT_EQ(c->RootFS.DiffIDs[1].String(), "sha256:22");
  // A "config" object counts as present even though its one list is empty.
  ASSERT_TRUE(c->Config.has_value());
  EXPECT_TRUE(c->Config->Env.empty());
}

TEST(ImageDocs, RunConfigRoundTrips) {
  // Already compact and in encoder order, so it can be compared with the output directly.
  const std::string text =
      R"({"architecture":"amd64","os":"linux","config":{"User":"1000","Env":["PATH=/bin","X=1"],)"
      R"("Cmd":["sh","-c","echo x"],"WorkingDir":"/srv","Labels":{"a":"b"}},)"
      R"("rootfs":{"type":"layers","diff_ids":[]}})";
  auto c = UnmarshalImageConfig(text);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(c->Config.has_value());
  EXPECT_EQ(c->Config->Cmd, (std::vector<std::string>{"sh", "-c", "echo x"}));
  EXPECT_EQ(c->Config->Env, (std::vector<std::string>{"PATH=/bin", "X=1"}));
  auto out = Marshal(*c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, text);
  // Without a run configuration nothing is written for it.
  auto bare = Marshal(ImageConfig{.Architecture = "amd64", .OS = "linux"});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->find("config"), std::string::npos) << *bare;
}

TEST(ImageDocs, DecodeErrors) {
  // Three failures: truncated text, an object where a list is expected, and a character outside
  // the base64 alphabet.
  EXPECT_FALSE(UnmarshalManifest("{").has_value());
  EXPECT_FALSE(UnmarshalManifest(R"({"layers":{}})").has_value());
  EXPECT_FALSE(UnmarshalDescriptor(R"({"data":"a$=="})").has_value());
  // Y is 24 and Q is 16, giving 24*4 + 16/16 = 97, the letter a.
  auto d = UnmarshalDescriptor(R"({"data":"YQ=="})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Data, "a");
}

}  // namespace
}  // namespace hullbay::oci
