/*
 * Checks how a processor is found for a media type and how external programs run as processors.
 * NewProcessorChain wraps a reader as the head of a chain; GetProcessor picks a handler for the
 * head's type and gives a processor that can be the input of the next lookup. The fixture tests
 * run small shell scripts with the stream on standard input and output. Nothing here undoes
 * RegisterProcessor, so the registering tests use media types of their own.
 */
#include "core/diff/stream_processor.h"

#include <sys/stat.h>

#include <fstream>

#include <google/protobuf/any.pb.h>

#include <gtest/gtest.h>

#include "core/images/mediatypes.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::diff {
namespace {

std::string ReadAllOf(StreamProcessor& p) {
  auto r = ioutil::ReadAll(p);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : "";
}

std::string Script(const testutil::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.File(name);
  // The temporary stream is closed at the end of this statement. The script must not be open for
  // writing when it is run, or Linux refuses to execute it.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(StreamProcessor, NoHandler) {
  ioutil::StringReader r("x");
  auto head = NewProcessorChain("text/plain", &r);
  auto p = GetProcessor(Context(), *head, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "no processor for media-type");
}

TEST(StreamProcessor, BuiltinPlainAndDetectedCompression) {
  ioutil::StringReader plain("plain bytes");
  auto head = NewProcessorChain(images::kMediaTypeImageLayer, &plain);
  auto p = GetProcessor(Context(), *head, {});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->MediaType(), images::kMediaTypeImageLayer);
  EXPECT_EQ(ReadAllOf(**p), "plain bytes");

  std::string gz;
  {
    // Appends the compressed bytes to the string that s points at, so s must be set before the
    // compressor gets the writer.
    struct StrW : ioutil::Writer {
      std::string* s;
      ioutil::IoResult Write(std::span<const char> b) override {
        s->append(b.data(), b.size());
        return {b.size(), Error()};
      }
    } w;
    w.s = &gz;
    auto c = compression::CompressStream(w, compression::kGzip);
    ASSERT_TRUE(c);
    ASSERT_FALSE(ioutil::WriteAll(**c, std::span<const char>("hello gzip", 10)).err);
    // Closing writes the end of the gzip stream; gz is incomplete before this.
    ASSERT_TRUE((*c)->Close());
  }
  // A docker layer type without suffix: the compression is found in the bytes.
  ioutil::StringReader gr(gz);
  auto head2 = NewProcessorChain(images::kMediaTypeDockerSchema2Layer, &gr);
  auto p2 = GetProcessor(Context(), *head2, {});
  ASSERT_TRUE(p2);
  EXPECT_EQ(ReadAllOf(**p2), "hello gzip");
  EXPECT_TRUE((*p2)->Close());
}

TEST(StreamProcessor, LaterHandlerWins) {
  const std::string mt = "application/x.test-later";
  for (const char* tag : {"first", "second"}) {
    std::string t = tag;
    // Both handlers accept mt, and the one chosen fails with its own tag as the error text, which
    // shows which of them GetProcessor used. mt and t are captured by value because the handlers
    // outlive the loop.
    RegisterProcessor([mt, t](const Context&, const std::string& m) -> std::optional<StreamProcessorInit> {
      if (m != mt) return std::nullopt;
      return [t](const Context&, StreamProcessor&, const Payloads&) -> Result<std::unique_ptr<StreamProcessor>> {
        return Fail(faultset::Errorf("{}", t));
      };
    });
  }
  ioutil::StringReader r("x");
  auto head = NewProcessorChain(mt, &r);
  auto p = GetProcessor(Context(), *head, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "second");
}

class BinaryTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"hullbay-streamproc"};
};

TEST_F(BinaryTest, PayloadOnDescriptor3AndEnvironment) {
  // The script reports the media type from its environment and whether descriptor 3 is open, saves
  // what it reads there, then copies its input to its output.
  std::string prog = Script(dir_, "p.sh",
                            "echo \"mt=$STREAM_PROCESSOR_MEDIATYPE\"\n"
                            "if [ -e /proc/self/fd/3 ]; then echo fd3; cat <&3 > " + dir_.File("payload") +
                                "; else echo nofd3; fi\n"
                                "cat\n");
  ioutil::StringReader in("DATA");
  auto head = NewProcessorChain("application/x.in", &in);
  anykind::Any payload{"hullbay.test.Payload", std::string("\x01\x02payload", 9)};
  // The caller's environment tries to set the media type to "forged"; the output below must still
  // show application/x.in, so the processor's own value has to win.
  auto bp = NewBinaryProcessor(Context(), "application/x.in", "application/x.out", *head, prog, {},
                               {"STREAM_PROCESSOR_MEDIATYPE=forged", "OTHER=1"}, &payload);
  ASSERT_TRUE(bp) << bp.error().Text();
  EXPECT_EQ((*bp)->MediaType(), "application/x.out");
  EXPECT_EQ(ReadAllOf(**bp), "mt=application/x.in\nfd3\nDATA");
  HB_ASSERT_OK((*bp)->Wait(Context()));
  EXPECT_FALSE((*bp)->Err());
  // Descriptor 3 carries the payload as a serialized protobuf Any, type URL included, not the nine
  // bare bytes. The file is complete because Wait has seen the program exit.
  google::protobuf::Any want;
  anykind::MarshalProto(payload, &want);
  std::ifstream f(dir_.File("payload"), std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want.SerializeAsString());
  HB_EXPECT_OK((*bp)->Close());

  ioutil::StringReader in2("D2");
  auto head2 = NewProcessorChain("application/x.in", &in2);
  auto bp2 = NewBinaryProcessor(Context(), "application/x.in", "application/x.out", *head2, prog, {}, {}, nullptr);
  ASSERT_TRUE(bp2);
  EXPECT_EQ(ReadAllOf(**bp2), "mt=application/x.in\nnofd3\nD2");
}

TEST_F(BinaryTest, FailureTextIsStandardError) {
  // The first case exits with 1 and prints nothing: Err() must then be set although its text is
  // empty, so failure is judged by the error's presence and not by its text.
  struct Case {
    std::string body, err;
    bool fails;
  } cases[] = {
      {"cat >/dev/null; exit 1\n", "", true},
      {"cat >/dev/null; echo broken >&2; exit 3\n", "broken\n", true},
      {"cat\n", "", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string prog = Script(dir_, "f" + std::to_string(i++) + ".sh", c.body);
    ioutil::StringReader in("abc");
    auto head = NewProcessorChain("application/x.in", &in);
    auto bp = NewBinaryProcessor(Context(), "application/x.in", "application/x.out", *head, prog, {}, {}, nullptr);
    ASSERT_TRUE(bp);
    (void)ReadAllOf(**bp);
    auto w = (*bp)->Wait(Context());
    EXPECT_EQ(static_cast<bool>(w), !c.fails) << c.body;
    Error e = (*bp)->Err();
    EXPECT_EQ(static_cast<bool>(e), c.fails);
    if (e) {
      EXPECT_EQ(e.Text(), c.err);
    }
    // The exit was collected: only the close result counts.
    HB_EXPECT_OK((*bp)->Close());
  }
}

TEST_F(BinaryTest, ChainedProgramsShareThePipe) {
  const std::string mt_in = "application/x.test-chain+a";
  std::string upper = Script(dir_, "upper.sh", "tr a-z A-Z\n");
  std::string rev = Script(dir_, "rev.sh", "rev\n");
  // The output type of the first handler is the input type of the second: "abc" becomes "ABC" in
  // the first program and "CBA" in the second.
  RegisterProcessor(BinaryHandler("up", "application/x.test-chain+b", {mt_in}, upper, {}, {}));
  RegisterProcessor(BinaryHandler("rev", "application/x.test-chain+c", {"application/x.test-chain+b"}, rev, {}, {}));
  ioutil::StringReader in("abc\n");
  auto head = NewProcessorChain(mt_in, &in);
  auto p1 = GetProcessor(Context(), *head, {});
  ASSERT_TRUE(p1);
  auto p2 = GetProcessor(Context(), **p1, {});
  ASSERT_TRUE(p2);
  EXPECT_EQ((*p2)->MediaType(), "application/x.test-chain+c");
  EXPECT_EQ(ReadAllOf(**p2), "CBA\n");
  // The second processor was built on a reference to the first, so it is released before it.
  p2->reset();
  p1->reset();
}

TEST_F(BinaryTest, CloseKillsARunningProgram) {
  // With exec the shell becomes the sleep itself, so killing the program leaves no child behind
  // that holds the pipes open.
  std::string prog = Script(dir_, "sleep.sh", "exec sleep 600\n");
  ioutil::StringReader in("");
  auto head = NewProcessorChain("application/x.in", &in);
  auto bp = NewBinaryProcessor(Context(), "application/x.in", "application/x.out", *head, prog, {}, {}, nullptr);
  ASSERT_TRUE(bp);
  HB_EXPECT_OK((*bp)->Close());
  EXPECT_FALSE((*bp)->Wait(Context()));  // killed: a failed exit
}

}  // namespace
}  // namespace hullbay::diff
