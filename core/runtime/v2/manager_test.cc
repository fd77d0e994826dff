/*
 * Checks how shims are found, launched and judged: runtime names and paths, the socket directory,
 * the argv, environment and stdin that Command builds, the reload clean-up decision and the text
 * of a failed call. The built commands are only inspected, not run. Two tests change process-wide
 * state: ResolveTest puts PATH and the working directory back after the test, and the Command test
 * sets a variable that it unsets at its end. Such tests cannot share one process with others
 * running at the same moment.
 */
#include "core/runtime/v2/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "faultset/pkg/errgrpc/status.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"

namespace hullbay::runtime::v2 {
namespace {

namespace fs = std::filesystem;

// An empty first part rejects the whole name: ".runc.v2" gives nothing although its last two parts
// alone would make a usable name.
TEST(BinaryName, FromRuntimeNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"io.hullbay.runc.v2", "hullbay-shim-runc-v2"},
      {"runc", ""},
      {".runc.v2", ""},
      {"a.b.c", "hullbay-shim-b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(BinaryName(c.in), c.want) << c.in;
}

TEST(ValidateSocketDir, AbsoluteAndShort) {
  EXPECT_EQ(ValidateSocketDir("run/x").error().Text(), "socket_dir must be an absolute path: \"run/x\"");
  // The slash counts towards the limit: 1 + 41 = 42 characters is the longest path accepted, and 1
  // + 42 = 43 is refused.
  std::string d42 = "/" + std::string(41, 'a');
  std::string d43 = "/" + std::string(42, 'a');
  HB_EXPECT_OK(ValidateSocketDir(d42));
  EXPECT_EQ(ValidateSocketDir(d43).error().Text(), "socket_dir length must be no longer than 42 characters");
  EXPECT_EQ(*ValidateSocketDir("/a//b/../c/"), "/a/c");
  EXPECT_EQ(DefaultSocketDir(), "/run/hullbay/s");  // as root, untested and uncreated
}

TEST(EnsureSocketDir, OwnerAndMode) {
  testutil::TempDir tmp("sockdir");
  std::string d = tmp.File("a/b");
  EXPECT_TRUE(EnsureSocketDir(d, ::geteuid()));
  ::chmod(d.c_str(), 0755);
  // A directory that already exists with a wider mode is accepted because the call tightens it
  // again; the stat below sees 0700, not 0755.
  EXPECT_TRUE(EnsureSocketDir(d, ::geteuid()));
  struct stat st {};
  ::stat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(EnsureSocketDir(d, ::geteuid() + 1));  // owned by another user
}

// Only a definite "not found" for the sandbox can lead to a clean-up; a successful lookup or
// another error keeps the shim. After that, "not found" from the pids call outweighs a non-empty
// list, while an empty list that came with another error proves nothing and keeps the shim.
TEST(ShouldCleanupShim, Table) {
  Error nf = faultset::ErrNotFound();
  Error other = Error::New("boom");
  std::vector<ProcessInfo> none, some{{1, std::nullopt}};
  struct Case {
    Error sb, pids;
    std::vector<ProcessInfo> list;
    bool want;
  } cases[] = {
      {Error(), nf, none, false}, {other, nf, none, false}, {nf, nf, some, true},
      {nf, Error(), none, true},  {nf, Error(), some, false}, {nf, other, none, false},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(ShouldCleanupShim(c.sb, c.pids, c.list), c.want) << i++;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // The test body's TempDir is already destroyed here, and the working directory was inside it;
    // the saved path is absolute, so it can still be entered.
    fs::current_path(old_cwd_);
  }
  static void Exe(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before its mode changes.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string old_path_;
  fs::path old_cwd_;
};

TEST_F(ResolveTest, RuntimePathRules) {
  testutil::TempDir tmp("resolve");
  // Resolving a path needs neither the publisher nor the stores, so all three are null.
  ShimManager m("", "", {}, "/run/hullbay/s", nullptr, nullptr, nullptr);
  EXPECT_EQ(m.ResolveRuntimePath("").error().Text(), "no runtime name");
  EXPECT_TRUE(m.ResolveRuntimePath("runc").error().Text().starts_with("invalid runtime name runc,"));
  EXPECT_TRUE(m.ResolveRuntimePath(".runc.v2").error().Text().starts_with("invalid runtime name"));
  // Two good name parts do not help a relative path that has a directory.
  EXPECT_TRUE(m.ResolveRuntimePath("vendor/runc.v2").error().Text().starts_with("invalid runtime name"));
  EXPECT_TRUE(m.ResolveRuntimePath(tmp.File("nope")).error().Text().starts_with("invalid custom binary path: "));
  Exe(tmp.File("custom"));
  // An absolute path comes back unchanged, and its file name need not follow the hullbay-shim
  // pattern.
  EXPECT_EQ(*m.ResolveRuntimePath(tmp.File("custom")), tmp.File("custom"));

  // A file in the working directory and a relative PATH entry are refused.
  Exe(tmp.File("cwd/hullbay-shim-zz-v9"));
  Exe(tmp.File("cwd/rel/hullbay-shim-zz-v9"));
  // The PATH set next has three entries: a relative one that does hold the shim, an empty one,
  // which by Unix custom means the working directory, and an absolute one without it. A search
  // that honoured either of the first two would find a file.
  fs::current_path(tmp.File("cwd"));
  ::setenv("PATH", ("rel::" + tmp.File("empty")).c_str(), 1);
  auto r = m.ResolveRuntimePath("io.x.zz.v9");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("runtime \"io.x.zz.v9\" binary not installed \"hullbay-shim-zz-v9\": "))
      << r.error().Text();

  // An absolute PATH entry works, and the answer is kept.
  Exe(tmp.File("bin/hullbay-shim-zz-v9"));
  ::setenv("PATH", tmp.File("bin").c_str(), 1);
  // The same manager failed on this name above, so a failed lookup is not remembered.
  EXPECT_EQ(*m.ResolveRuntimePath("io.x.zz.v9"), tmp.File("bin/hullbay-shim-zz-v9"));
  fs::remove(tmp.File("bin/hullbay-shim-zz-v9"));
  // PATH still names the directory, but the file is gone, so this answer can only come from the
  // remembered one.
  EXPECT_EQ(*m.ResolveRuntimePath("io.x.zz.v9"), tmp.File("bin/hullbay-shim-zz-v9"));
}

// One config is changed step by step, so each later command inherits the fields set before it,
// such as the options and the debug level.
TEST(Command, ArgvEnvironmentAndInput) {
  ::setenv("HB_TEST_OVERRIDE", "old", 1);
  Context ctx = namespaces::WithNamespace(Context(), "ns1");
  CommandConfig c;
  c.id = "t1";
  c.runtime_path = "/usr/bin/hullbay-shim-runc-v2";
  c.grpc_address = "/run/g.sock";
  c.ferrow_address = "/run/f.sock";
  c.work_dir = "/b";
  c.action = "start";
  c.env = {"HB_TEST_OVERRIDE=new", "NAMESPACE=mine"};
  c.opts = anykind::Any{"x.Opts", "abc"};
  c.socket_dir = "/run/s";
  c.log_level = log::Level::kInfo;
  auto cmd = Command(ctx, c);
  HB_ASSERT_OK(cmd);
  std::vector<std::string> want{"/usr/bin/hullbay-shim-runc-v2", "-namespace", "ns1", "-address", "/run/g.sock",
                                "-publish-binary"};
  // Covers the fixed positions read below: six compared arguments, the unchecked value of
  // -publish-binary at index 6, -id at 7, its value at 8 and the action last.
  ASSERT_GE(cmd->args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(cmd->args.begin(), cmd->args.begin() + 6), want);
  EXPECT_EQ(cmd->args[7], "-id");
  EXPECT_EQ(cmd->args.back(), "start");  // no -debug at info level
  EXPECT_TRUE(cmd->new_process_group);
  auto has = [&](const std::string& kv) { return std::find(cmd->env.begin(), cmd->env.end(), kv) != cmd->env.end(); };
  EXPECT_TRUE(has("HB_TEST_OVERRIDE=new"));
  // The inherited entry must be replaced, not just followed by the new one: with duplicates, the
  // reader would decide which value counts.
  EXPECT_FALSE(has("HB_TEST_OVERRIDE=old"));
  EXPECT_TRUE(has("NAMESPACE=mine"));  // configured entries win
  EXPECT_TRUE(has("HULLBAY_SHIM_THREADS=2"));
  EXPECT_TRUE(has("MAX_SHIM_VERSION=2"));
  EXPECT_TRUE(has("FERROW_ADDRESS=/run/f.sock"));
  bootstrap::v1::BootstrapParams p;
  ASSERT_EQ(cmd->stdin_.kind(), process::Stdio::Kind::kData);
  ASSERT_TRUE(p.ParseFromString(cmd->stdin_.data()));
  EXPECT_EQ(p.instance_id(), "t1");
  EXPECT_EQ(p.namespace_(), "ns1");
  EXPECT_EQ(static_cast<int>(p.log_level()), 0);
  EXPECT_EQ(p.socket_dir(), "/run/s");
  ASSERT_EQ(p.extensions_size(), 1);
  EXPECT_EQ(p.extensions(0).value().type_url(), "x.Opts");

  c.log_level = log::Level::kDebug;
  c.action = "delete";
  c.bundle_path = "/b";
  auto del = Command(ctx, c);
  HB_ASSERT_OK(del);
  EXPECT_EQ(del->stdin_.kind(), process::Stdio::Kind::kNull);  // a delete never gets input
  EXPECT_NE(std::find(del->args.begin(), del->args.end(), "-debug"), del->args.end());
  EXPECT_NE(std::find(del->args.begin(), del->args.end(), "-bundle"), del->args.end());
  // The daemon's state directory, when known, goes to both actions.
  auto has_state = [](const process::Cmd& cmd) {
    return std::find_if(cmd.env.begin(), cmd.env.end(),
                        [](const std::string& kv) { return kv.starts_with("HULLBAY_STATE_DIR="); }) != cmd.env.end();
  };
  // An unknown state directory leaves the variable out altogether, rather than passing it empty.
  EXPECT_FALSE(has_state(*del));
  c.state_dir = "/run/d";
  del = Command(ctx, c);
  HB_ASSERT_OK(del);
  EXPECT_NE(std::find(del->env.begin(), del->env.end(), "HULLBAY_STATE_DIR=/run/d"), del->env.end());

  c.action = "start";
  // For this shim path, the start input is the bare options message instead of BootstrapParams
  // with the options as an extension.
  c.runtime_path = "/usr/bin/old-shim-runc-v1";
  auto legacy = Command(ctx, c);
  google::protobuf::Any a;
  ASSERT_TRUE(a.ParseFromString(legacy->stdin_.data()));  // the options message itself
  EXPECT_EQ(a.type_url(), "x.Opts");

  c.action = "";
  EXPECT_EQ(Command(ctx, c).error().Text(), "action must be specified in commandConfig");
  ::unsetenv("HB_TEST_OVERRIDE");
}

TEST(ShimCallError, Texts) {
  Error err = Error::New("signal: killed");
  // The output is trimmed and put first, then the context's reason, then the error; an absent part
  // leaves no stray separator, as the next case shows.
  EXPECT_EQ(ShimCallError(faultset::ErrCanceled(), "  out\n", err).Text(),
            "out: shim killed after context canceled: signal: killed");
  EXPECT_EQ(ShimCallError(Error(), "", err).Text(), "signal: killed");
}

}  // namespace
}  // namespace hullbay::runtime::v2
