/*
 * Runs the applier against a real local content store, with layers made by the system's tar, gzip
 * and base64 and with shell scripts as stream processors. The fixture builds one small tar, and
 * each test stores some form of it as a blob, applies it, and checks the returned descriptor, the
 * error text or the files that arrived. Cases that get as far as unpacking onto a bind mount need
 * the right to mount.
 */
#include "core/diff/apply/apply.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/content/helpers.h"
#include "core/diff/stream_processor.h"
#include "core/images/mediatypes.h"
#include "pkg/digest/digest.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"

namespace hullbay::apply {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a comparison with expected content fails without a
// separate check for existence.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& data, mode_t mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the data is written before the
  // mode changes and before a script is run. The chmod sets the mode exactly, whatever the umask.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Returns what the command printed. A failing command is recorded as a test failure but does not
// stop the test, and yields an empty string. The environment holds nothing but PATH, so the
// caller's settings do not reach the tools.
std::string Sh(const std::string& cmd) {
  process::Cmd c;
  c.args = {"/bin/sh", "-c", cmd};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto out = process::Run(Context(), c);
  EXPECT_TRUE(out) << cmd << ": " << (out ? "" : out.error().Text());
  return out ? out->stdout_data : "";
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = local::NewStore(dir_.File("content"));
    ASSERT_TRUE(s);
    store_ = std::shared_ptr<content::Store>(std::move(*s));
    // Without a mount manager no activation is tried, so these tests cover the direct overlay way
    // and the temporary mount.
    applier_ = NewFileSystemApplier(store_, nullptr);
    fs::create_directories(dir_.File("src/d"));
    Spit(dir_.File("src/d/f"), "file content\n");
    Spit(dir_.File("src/top"), "top\n");
    tar_ = Sh("cd " + dir_.File("src") + " && tar --numeric-owner -cf - d top");
    ASSERT_FALSE(tar_.empty());
  }

  // Stores data under its true digest and size, with mt as the claimed media type. The ref
  // contains the digest, so different blobs never share an upload.
  oci::Descriptor Put(const std::string& data, const std::string& mt) {
    oci::Descriptor d;
    d.MediaType = mt;
    d.Digest = digest::FromBytes(data);
    d.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(data);
    auto w = content::WriteBlob(Context(), *store_, "ref-" + d.Digest.String(), r, d);
    EXPECT_TRUE(w) << w.error().Text();
    return d;
  }

  // Goes through files because Sh passes no input to its command. Both names are fixed, so each
  // call overwrites the files of the one before.
  std::string Gzip(const std::string& data) {
    Spit(dir_.File("gz.in"), data);
    Sh("gzip -c " + dir_.File("gz.in") + " > " + dir_.File("gz.out"));
    return Slurp(dir_.File("gz.out"));
  }

  std::vector<mount::Mount> Bind(const std::string& dir) {
    fs::create_directories(dir);
    return {mount::Mount{"bind", dir, "", {"rbind", "rw"}}};
  }

  // Declared first and so destroyed last: the directory outlives the store that keeps its content
  // in it.
  testutil::TempDir dir_{"hullbay-fsapply"};
  std::shared_ptr<content::Store> store_;
  std::shared_ptr<diff::Applier> applier_;
  std::string tar_;
};

TEST_F(ApplyTest, PlainTarThroughATemporaryMount) {
  auto d = Put(tar_, images::kMediaTypeImageLayer);
  // One bind mount with sync asked for takes the branch that syncs the bind's source after
  // unpacking.
  auto out = applier_->Apply(Context(), d, Bind(dir_.File("t1")), {diff::WithSyncFs(true)});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->MediaType, images::kMediaTypeImageLayer);
  // Nothing is decoded here, so the plain stream is the blob itself and both digests must agree.
  EXPECT_EQ(out->Digest, d.Digest);
  EXPECT_EQ(out->Size, d.Size);
  EXPECT_EQ(Slurp(dir_.File("t1/d/f")), "file content\n");
}

TEST_F(ApplyTest, GzipIntoOverlayUpperWithTrailingBytes) {
  // The 1000 bytes after the tar's end are nothing to unpack but belong to the stream. The digest
  // and size checks below fail if the applier stops reading where the tar ends.
  std::string plain = tar_ + std::string(1000, 'x');
  auto d = Put(Gzip(plain), images::kMediaTypeImageLayerGzip);
  fs::create_directories(dir_.File("lower/d"));
  ::chmod(dir_.File("lower/d").c_str(), 0700);
  fs::create_directories(dir_.File("upper"));
  fs::create_directories(dir_.File("work"));
  std::vector<mount::Mount> ov{{"overlay", "overlay", "",
                                {"workdir=" + dir_.File("work"), "upperdir=" + dir_.File("upper"),
                                 "lowerdir=" + dir_.File("lower")}}};
  std::vector<int64_t> progress;
  auto out = applier_->Apply(Context(), d, ov,
                             {diff::WithProgress([&](const oci::Descriptor& pd, int64_t n) {
                               EXPECT_EQ(pd.Digest, d.Digest);
                               progress.push_back(n);
                             })});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Digest, digest::FromBytes(plain));
  EXPECT_EQ(out->Size, static_cast<int64_t>(plain.size()));
  // Straight into the upper directory: no mount was made.
  EXPECT_EQ(Slurp(dir_.File("upper/d/f")), "file content\n");
  // At least two reports are certain: 0 before the first read and the total at the close. The
  // total is the size of the compressed blob, not of the plain stream, because progress is counted
  // below the decompressor.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), d.Size);
}

// No mounts: nothing to apply to. Refused before anything is read or
// mounted (it once unpacked into an empty temporary directory).
TEST_F(ApplyTest, NoMountsIsInvalid) {
  // The blob is valid and stored, so the empty mount list is the only reason left for the call to
  // fail.
  auto d = Put(tar_, images::kMediaTypeImageLayer);
  auto out = applier_->Apply(Context(), d, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(faultset::IsInvalidArgument(out.error())) << out.error().Text();
  EXPECT_EQ(out.error().Text(), "no mounts to apply the layer to: invalid argument");
}

// Both failures come while the chain is built, before any mount is made.
TEST_F(ApplyTest, UnknownMediaTypeAndChainBound) {
  auto d = Put(tar_, "application/x.hullbay-test-unknown");
  auto out = applier_->Apply(Context(), d, Bind(dir_.File("t2")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "failed to get stream processor for application/x.hullbay-test-unknown: no processor for media-type");

  // A processor that answers its own input type never reaches a tar.
  const std::string loop = "application/x.hullbay-test-loop";
  // Each lookup adds another processor of the same type, until 16 of them follow the first item
  // and the bound ends the search. Handlers are registered outside the fixture, so each test uses
  // a media type of its own.
  diff::RegisterProcessor(diff::BinaryHandler("loop", loop, {loop}, "/bin/cat", {}, {}));
  // The added text gives this blob a digest other than that of the first one, which holds the same
  // tar.
  auto d2 = Put(tar_ + "loop", loop);
  auto out2 = applier_->Apply(Context(), d2, Bind(dir_.File("t3")));
  ASSERT_FALSE(out2);
  EXPECT_EQ(out2.error().Text(), "failed to get stream processor for " + loop + ": too many stream processors");
}

TEST_F(ApplyTest, ProcessorFailingAfterValidTar) {
  const std::string mt = "application/x.hullbay-test-failing";
  std::string prog = dir_.File("fail.sh");
  // cat passes the whole tar on before the script fails, so the unpacker sees a complete layer and
  // only the exit status tells of the error. What the script wrote to stderr becomes the error
  // text, line end included.
  Spit(prog, "#!/bin/sh\ncat\necho 'decoder broke' >&2\nexit 2\n", 0755);
  diff::RegisterProcessor(diff::BinaryHandler("failing", images::kMediaTypeImageLayer, {mt}, prog, {}, {}));
  auto d = Put(tar_, mt);
  auto out = applier_->Apply(Context(), d, Bind(dir_.File("t4")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "decoder broke\n");
  // The layer was unpacked before the failure was known.
  EXPECT_EQ(Slurp(dir_.File("t4/top")), "top\n");
}

// The chain has two steps here, from base64 to gzip by the script and from gzip to tar by the
// built-in handler. The digest must be that of the tar, not of a stage between.
TEST_F(ApplyTest, ScriptProcessorHandsOnToTheBuiltin) {
  // Decodes base64 and announces gzip: the built-in handler goes on.
  const std::string mt = "application/x.hullbay-test-b64";
  std::string prog = dir_.File("b64.sh");
  Spit(prog, "#!/bin/sh\nexec base64 -d\n", 0755);
  diff::RegisterProcessor(diff::BinaryHandler("b64", images::kMediaTypeImageLayerGzip, {mt}, prog, {}, {}));
  Spit(dir_.File("gzl"), Gzip(tar_));
  auto d = Put(Sh("base64 " + dir_.File("gzl")), mt);
  auto out = applier_->Apply(Context(), d, Bind(dir_.File("t5")));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Digest, digest::FromBytes(tar_));
  EXPECT_EQ(Slurp(dir_.File("t5/d/f")), "file content\n");
}

}  // namespace
}  // namespace hullbay::apply
