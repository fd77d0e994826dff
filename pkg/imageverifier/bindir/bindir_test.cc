/*
 * Runs the verifier on real shell scripts in a temporary directory and checks the judgement, the
 * error text, the log lines and which processes are left behind. The fixture makes the directory
 * and a logger that keeps its lines, and Verify passes both to a fresh verifier. Scripts report
 * what happened to them through side files: arguments, input, process ids, or a marker that exists
 * only if the script ran. Script names matter, because entries run in name order.
 */
#include "pkg/imageverifier/bindir/bindir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::imageverifier::bindir {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string; Gone and the polling in the cancellation
// test depend on that.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed before chmod and long before the
// script runs; Linux refuses to execute a file that is still open for writing.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Built from constants, so a test can call it again to get the digest it expects.
oci::Descriptor Manifest() {
  oci::Descriptor d;
  d.MediaType = "application/vnd.oci.image.manifest.v1+json";
  d.Digest = digest::FromBytes("manifest");
  d.Size = 1234;
  d.Annotations = {{"org.opencontainers.image.ref.name", "latest"}};
  return d;
}

// A verifier over a directory of scripts, with its log lines kept.
class BinDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.File("bin");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    logger_ = log::Logger::New();
    sink_ = std::make_shared<log::StringSink>();
    logger_->SetOutput(sink_);
    // A program's standard error is logged at debug level; a higher threshold would hide the lines
    // the tests search for.
    logger_->SetLevel(log::Level::kDebug);
    ctx_ = log::WithLogger(Context(), logger_->NewEntry());
  }

  // An empty BinDir is replaced by the fixture's directory. A context passed in must derive from
  // ctx_, or the log lines miss sink_.
  Result<Judgement> Verify(Config cfg, const Context* ctx = nullptr) {
    if (cfg.BinDir.empty()) cfg.BinDir = bin_;
    ImageVerifier v(cfg);
    return v.VerifyImage(ctx ? *ctx : ctx_, "docker.io/library/busybox:latest", Manifest());
  }

  void Script(const std::string& name, const std::string& body) { WriteScript(bin_ + "/" + name, body); }
  std::string Logs() const { return sink_->Contents(); }

  testutil::TempDir tmp_{"imageverifier"};
  std::string bin_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<log::StringSink> sink_;
  Context ctx_;
};

Config Dir(std::string dir = "") {
  Config c;
  c.BinDir = std::move(dir);
  return c;
}

// True once the process is gone or a zombie waiting for its parent.
bool Gone(int pid) {
  // The kernel removes the /proc entry once a process has been reaped, so an unreadable stat file
  // means that it is gone.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state letter follows the command name, which may itself contain parentheses, so the last
  // one is searched for. In "42 (sleep) Z 1" it is at index 9 and the state at index 11.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// A killed process does not vanish at once, so this polls for about 5 s (500 times 10 ms) and then
// looks one last time.
bool GoneSoon(int pid) {
  for (int i = 0; i < 500 && !Gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return Gone(pid);
}

TEST_F(BinDirTest, AcceptingProgramsSeeTheImageAndGiveTheirReasons) {
  std::string out = tmp_.File("seen");
  // The cat ends only at end of input, so this script also needs the verifier to close the pipe
  // after the descriptor.
  Script("a", "printf '%s\\n' \"$@\" > " + out + ".args\ncat > " + out + ".stdin\necho '  x  '\n");
  Script("b", "echo y\necho 'a line of stderr' >&2\n");
  auto j = Verify(Dir());
  HB_ASSERT_OK(j);
  EXPECT_TRUE(j->OK);
  // Reasons are joined in name order, and the blanks that the first script echoes around x are
  // trimmed.
  EXPECT_EQ(j->Reason, "a => x, b => y");

  EXPECT_EQ(ReadFile(out + ".args"), "-name\ndocker.io/library/busybox:latest\n-digest\n" +
                                         Manifest().Digest.String() +
                                         "\n-stdin-media-type\napplication/vnd.oci.descriptor.v1+json\n");
  std::string in = ReadFile(out + ".stdin");
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in.back(), '\n');
  EXPECT_EQ(in.find('\n'), in.size() - 1) << "one JSON text on one line";
  auto parsed = nlohmann::json::parse(in);
  EXPECT_EQ(parsed["mediaType"], "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(parsed["digest"], Manifest().Digest.String());
  EXPECT_EQ(parsed["size"], 1234);
  EXPECT_EQ(parsed["annotations"]["org.opencontainers.image.ref.name"], "latest");
  EXPECT_NE(Logs().find("a line of stderr"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("image_verifier=b"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("stream=stderr"), std::string::npos) << Logs();
}

TEST_F(BinDirTest, ARejectionGivesItsReasonAndStopsTheRest) {
  std::string marker = tmp_.File("q-ran");
  Script("o", "echo fine\n");
  Script("p", "echo denied\nexit 3\n");
  // Last in name order, so its marker file appears only if the rejection by p did not end the
  // call.
  Script("q", "touch " + marker + "\n");
  auto j = Verify(Dir());
  HB_ASSERT_OK(j);
  EXPECT_FALSE(j->OK);
  EXPECT_EQ(j->Reason, "verifier p rejected image (exit code 3): denied");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a program after the rejection ran";
}

TEST_F(BinDirTest, OutputOverTheBudgetIsCutAndDrained) {
  // 200 KiB on each stream: more than a pipe holds, so a reader that stopped
  // at the budget without draining would leave the program blocked for ever.
  Script("big",
         "head -c 204800 /dev/zero | tr '\\0' e >&2\n"
         "head -c 204800 /dev/zero | tr '\\0' o\n"
         "echo done >&2\n");
  auto j = Verify(Dir());
  HB_ASSERT_OK(j);
  EXPECT_TRUE(j->OK);
  // Of the 204800 bytes written, the first 32768 are kept and the truncation mark follows them
  // directly.
  std::string want = "big => " + std::string(kOutputLimit, 'o') + "(stdout truncated)";
  EXPECT_EQ(j->Reason, want);
  EXPECT_NE(Logs().find("(previous logs may be truncated)"), std::string::npos);
  // The script writes this word after 200 KiB of other standard error, far beyond the part that is
  // logged.
  EXPECT_EQ(Logs().find("done"), std::string::npos) << "standard error past the budget was logged";
}

// The boundary case: the budget is used up but nothing is lost, so a full buffer alone must not
// add the truncation mark.
TEST_F(BinDirTest, OutputOfExactlyTheBudgetIsWhole) {
  Script("exact", "head -c 32768 /dev/zero | tr '\\0' o\n");
  auto j = Verify(Dir());
  HB_ASSERT_OK(j);
  EXPECT_EQ(j->Reason, "exact => " + std::string(kOutputLimit, 'o'));
}

TEST_F(BinDirTest, TimeOutKillsTheProgramAndItsChildren) {
  // Two ways to outlive the time: the program itself sleeps, or it leaves a
  // child holding its standard output and exits at once.
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  std::string pids = tmp_.File("pids");
  // The two errors differ because the sleeping shell is itself killed by the signal, while the
  // forking one has already exited with 0 and only its child keeps the output pipe open until the
  // deadline.
  for (const Case& c : std::vector<Case>{
           {"sleeper", "sleep 1000 &\necho $! >> " + pids + "\necho $$ >> " + pids + "\nsleep 1000\n",
            "waiting on command to exit: signal: killed"},
           {"forker", "sleep 1000 &\necho $! >> " + pids + "\nexit 0\n",
            "waiting on command to exit: context deadline exceeded"},
       }) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("imageverifier-timeout");
    std::string marker = tmp_.File("later-ran");
    // The prefixes fix the order, so the marker of the second script shows whether the call went
    // on after the failure.
    WriteScript(dir.File("1-" + c.name), c.body);
    WriteScript(dir.File("2-later"), "touch " + marker + "\n");
    Config cfg = Dir(dir.path());
    // Long enough for a shell to start its child on a loaded machine.
    cfg.PerVerifierTimeout = 2s;
    auto j = Verify(cfg);
    ASSERT_FALSE(j);
    std::string text = j.error().Text();
    // The measured runtime varies, so the text before it and the text after it are matched
    // separately.
    EXPECT_EQ(text.rfind("failed to call verifier 1-" + c.name + " (runtime ", 0), 0u) << text;
    EXPECT_NE(text.find("): " + c.want), std::string::npos) << text;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a program after the failure ran";
  }
  std::istringstream ids(ReadFile(pids));
  int n = 0;
  for (int pid; ids >> pid; ++n) EXPECT_TRUE(GoneSoon(pid)) << "pid " << pid << " outlived its verifier";
  // Two ids from the sleeper (child and shell) and one from the forker. Without this count an
  // empty file would pass the loop above unnoticed.
  EXPECT_EQ(n, 3);
}

TEST_F(BinDirTest, TheCallerGivingUpKillsTheGroup) {
  std::string pids = tmp_.File("pids");
  Script("slow", "sleep 1000 &\necho $! > " + pids + "\nsleep 1000\n");
  auto [ctx, cancel] = ctx_.WithCancel();
  // Cancels once the script has recorded its child, or after about 5 s at the latest, well inside
  // the default 10 s limit, so the cancellation is what ends the run. The thread joins when the
  // test returns, even from a failed ASSERT, while the variables it refers to still exist.
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && ReadFile(pids).empty(); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto j = Verify(Dir(), &ctx);
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().Text().find("waiting on command to exit: signal: killed"), std::string::npos)
      << j.error().Text();
  EXPECT_TRUE(GoneSoon(std::stoi(ReadFile(pids))));
}

TEST_F(BinDirTest, DirectoryCases) {
  std::string file = tmp_.File("plain-file");
  std::ofstream(file) << "x";
  struct Case {
    std::string dir;
    bool ok;
    std::string reason_or_error;
  };
  for (const Case& c : std::vector<Case>{
           {tmp_.File("missing"), true, "image verifier directory " + tmp_.File("missing") + " does not exist"},
           {bin_, true, "no image verifier binaries found in " + bin_},
           {file, false, "failed to list directory contents: open " + file + ": not a directory"},
       }) {
    SCOPED_TRACE(c.dir);
    auto j = Verify(Dir(c.dir));
    // Here ok tells whether a judgement was reached at all: a path that is not a directory gives
    // an error, unlike a missing or empty directory, which accepts.
    if (!c.ok) {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().Text(), c.reason_or_error);
      continue;
    }
    HB_ASSERT_OK(j);
    EXPECT_TRUE(j->OK);
    EXPECT_EQ(j->Reason, c.reason_or_error);
  }
}

TEST_F(BinDirTest, MaxVerifiersRunsTheFirstEntries) {
  for (const char* n : {"a", "b", "c"}) Script(n, std::string("echo ") + n + "\n");
  // Every entry counts, whatever its kind.
  ASSERT_EQ(::mkdir((bin_ + "/d").c_str(), 0755), 0);
  std::string warning = "image verifiers are being skipped since directory " + bin_ +
                        " has 4 entries, more than configured max of ";
  struct Case {
    int64_t max;
    bool ok;
    std::string reason;
    bool warned;
  };
  // With a limit of 3 the subdirectory d is the entry left out, so every program that runs
  // succeeds. With 0 nothing runs and the image is still accepted.
  for (const Case& c : std::vector<Case>{
           {2, true, "a => a, b => b", true},
           {0, true, "", true},
           {3, true, "a => a, b => b, c => c", true},
       }) {
    SCOPED_TRACE(c.max);
    // Drops the previous case's warning, which must not satisfy this one.
    sink_->Clear();
    Config cfg = Dir();
    cfg.MaxVerifiers = c.max;
    auto j = Verify(cfg);
    HB_ASSERT_OK(j);
    EXPECT_EQ(j->OK, c.ok);
    EXPECT_EQ(j->Reason, c.reason);
    EXPECT_NE(Logs().find(warning + std::to_string(c.max) + " verifiers"), std::string::npos) << Logs();
  }
  // No limit: the directory entry is run too, and cannot be started.
  Config cfg = Dir();
  // Entries a, b and c pass first; d comes last and, being a directory, cannot be executed, which
  // fails the whole call.
  cfg.MaxVerifiers = -1;
  sink_->Clear();
  auto j = Verify(cfg);
  ASSERT_FALSE(j);
  std::string text = j.error().Text();
  EXPECT_EQ(text.rfind("failed to call verifier d (runtime ", 0), 0u) << text;
  EXPECT_NE(text.find("): starting process: "), std::string::npos) << text;
  EXPECT_EQ(Logs().find("being skipped"), std::string::npos);
}

// The deadline has passed before the program is launched, so the error names the start and not the
// wait for exit.
TEST_F(BinDirTest, ZeroTimeOutFailsEveryRunAtItsStart) {
  Script("a", "echo a\n");
  Config cfg = Dir();
  cfg.PerVerifierTimeout = 0s;
  auto j = Verify(cfg);
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().Text().find("): starting process: context deadline exceeded"), std::string::npos)
      << j.error().Text();
}

TEST_F(BinDirTest, AProgramThatIgnoresItsInputStillGivesItsVerdict) {
  // The descriptor does not fit in a pipe and nobody reads it: the writer
  // meets a closed pipe, which is logged, and the verdict stands.
  oci::Descriptor d = Manifest();
  d.Annotations["big"] = std::string(256 * 1024, 'x');
  // Closes the script's standard input, and with it the last read end of the pipe, so the pending
  // write fails instead of blocking.
  Script("deaf", "exec 0<&-\necho heard nothing\n");
  // Built directly because Verify sends the plain Manifest() descriptor.
  ImageVerifier v(Dir(bin_));
  auto j = v.VerifyImage(ctx_, "img", d);
  HB_ASSERT_OK(j);
  EXPECT_EQ(j->Reason, "deaf => heard nothing");
  EXPECT_NE(Logs().find("failed to completely write descriptor to stdin"), std::string::npos) << Logs();
}

TEST(DescriptorJSONTest, OCIFormOnOneLine) {
  oci::Descriptor d;
  d.MediaType = "application/vnd.oci.image.index.v1+json";
  d.Digest = digest::FromBytes("x");
  d.Size = 3;
  // Raw bytes become base64 in the JSON: abc is written as YWJj.
  d.Data = "abc";
  d.Platform = platforms::Platform{"arm64", "linux", "", {}, "v8"};
  EXPECT_EQ(DescriptorJSON(d),
            "{\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"digest\":\"" + d.Digest.String() +
                "\",\"size\":3,\"data\":\"YWJj\",\"platform\":{\"architecture\":\"arm64\",\"os\":\"linux\","
                "\"variant\":\"v8\"}}\n");
  // An annotation that is not UTF-8 still gives one JSON text.
  d.Annotations["bad"] = "\xff";
  // The lone byte 0xff is replaced by U+FFFD, whose UTF-8 form is ef bf bd.
  std::string text = DescriptorJSON(d);
  EXPECT_NE(text.find("\"annotations\":{\"bad\":\"\xef\xbf\xbd\"}"), std::string::npos) << text;
}

}  // namespace
}  // namespace hullbay::imageverifier::bindir
