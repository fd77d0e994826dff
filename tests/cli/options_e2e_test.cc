// The options podman users type, run through hullbayctl and podman side by
// side on one image of the suite's registry: flags with boolean values,
// sizes, -v and its options, --security-opt, -w, --ulimit, --group-add,
// --tz, create --rm, --stop-signal and --stop-timeout, --cidfile, the
// forms of kill's signal, and --all/--cidfile/--ignore of the verbs. Each
// case compares what a script reads: the exit code, the output, and the
// words of an error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"
#include "tests/cli/cli_env.h"
#include "tests/registry/registry_env.h"

namespace hullbay::clitest {
namespace {
namespace options {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The first line of an error ("Error: ..." for hullbayctl; podman's, less
// the "Error: " both put before it).
std::string errorLine(const std::string& err) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Error: ")) return line.substr(7);
  }
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process's working directory for the scope (children inherit it).
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof(buf)) != nullptr) old_ = buf;
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  ~ScopedChdir() {
    if (!old_.empty()) (void)::chdir(old_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

class CliOptions : public CliTest {
 public:
  static void SetUpTestSuite() {
    CliTest::SetUpTestSuite();
    dir_ = new testutil::TempDir("cli-options");
    auto made = makeImage(dir_->path());
    if (!made) {
      error_ = made.error().Text();
      return;
    }
    image_ = *made;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    CliTest::TearDownTestSuite();
  }

 protected:
  CliOptions() : pdir_("cli-options-podman"), podman_(pdir_) {}

  void SetUp() override {
    CliTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    auto pulled = podman_.Run({"pull", "-q", "--tls-verify=false", image_});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    auto ours = Run({"pull", "-q", image_});
    ASSERT_EQ(ours.status, 0) << ours.err;
  }

  // The suite's busybox with an /etc/passwd, an /etc/group whose groups
  // root is no member of, and a working directory in its configuration
  // that its file system lacks.
  static Result<std::string> makeImage(const std::string& dir) {
    const std::string layout = HB_TRY(registrytest::ImageLayout());
    const std::string img = dir + "/img", bundle = dir + "/bundle";
    HB_TRY(registrytest::RunTool({"cp", "-a", layout, img}));
    HB_TRY(registrytest::RunTool({"umoci", "unpack", "--image", img + ":v1", bundle}));
    HB_TRY(registrytest::RunTool(
        {"sh", "-c",
         "mkdir -p " + bundle + "/rootfs/etc && printf 'root:x:0:0:root:/root:/bin/sh\\nnobody:x:65534:65534::/:/bin/sh\\n' > " +
             bundle + "/rootfs/etc/passwd && printf 'root:x:0:\\nwheel:x:10:\\naudio:x:29:\\nnogroup:x:65534:\\n' > " +
             bundle + "/rootfs/etc/group"}));
    HB_TRY(registrytest::RunTool({"umoci", "repack", "--image", img + ":opts", bundle}));
    HB_TRY(registrytest::RunTool({"umoci", "config", "--image", img + ":opts", "--tag", "opts-wd",
                                  "--config.workingdir", "/made/by/start"}));
    const std::string ref = RegistryAddr() + "/library/options:1";
    HB_TRY(registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                                  "oci:" + img + ":opts-wd", "docker://" + ref}));
    return ref;
  }

  static std::string OptImage() { return image_; }

  struct Both {
    Output ours;
    daemonutil::Output theirs;
  };

  // `verb` (run, create) with the options, the image and the command, by
  // both: on no network; podman within the limits its runtime may set.
  Both RunBoth(const std::string& verb, const Args& opts, const Args& cmd) {
    Args ours{verb, "--network", "none"};
    Args theirs{verb,       "--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"};
    ours.insert(ours.end(), opts.begin(), opts.end());
    theirs.insert(theirs.end(), opts.begin(), opts.end());
    ours.push_back(OptImage());
    theirs.push_back(OptImage());
    ours.insert(ours.end(), cmd.begin(), cmd.end());
    theirs.insert(theirs.end(), cmd.begin(), cmd.end());
    return {Run(ours), podman_.Run(theirs)};
  }
  // The same words (a verb on containers) through both.
  Both Same(const Args& args) { return {Run(args), podman_.Run(args)}; }

  // A container running `script` under sh, named `name`, by both.
  void DetachedBoth(const std::string& name, const Args& opts, const std::string& script) {
    Args o{"-d", "--name", name};
    o.insert(o.end(), opts.begin(), opts.end());
    auto r = RunBoth("run", o, {"sh", "-c", script});
    ASSERT_EQ(r.ours.status, 0) << r.ours.err;
    ASSERT_EQ(r.theirs.status, 0) << r.theirs.err;
  }

  // Compares exit code and output, and the error's words when it failed.
  static void ExpectSame(const Both& r, const std::string& what) {
    EXPECT_EQ(r.ours.status, r.theirs.status) << what << "\nhullbayctl: " << r.ours.err << "\npodman: " << r.theirs.err;
    EXPECT_EQ(r.ours.out, r.theirs.out) << what << "\nhullbayctl: " << r.ours.err << "\npodman: " << r.theirs.err;
  }

  testutil::TempDir pdir_;
  Podman podman_;
  static testutil::TempDir* dir_;
  static std::string image_, error_;
};
testutil::TempDir* CliOptions::dir_ = nullptr;
std::string CliOptions::image_, CliOptions::error_;

// -t=true, -i=false, --rm=T and the other Go forms of a boolean flag; a
// value Go does not read is podman's usage error; -it and -dit still work.
TEST_F(CliOptions, BooleanFlagsWithValues) {
  const struct {
    Args opts;
    const char* error;  // a part of the error, when it fails
  } cases[] = {
      {{"--rm", "-t=true"}, nullptr},
      {{"--rm", "-t=false"}, nullptr},
      {{"--rm", "--tty=1"}, nullptr},
      {{"--rm", "-i=false"}, nullptr},
      {{"--rm=true"}, nullptr},
      {{"--rm=T", "--privileged=false", "--read-only=False"}, nullptr},
      {{"--rm", "--detach=false"}, nullptr},
      {{"--rm", "-it=false"}, nullptr},
      {{"--rm", "-ti=false"}, nullptr},
      {{"--rm", "-t=yes"}, "invalid argument \"yes\" for \"-t, --tty\" flag: strconv.ParseBool: parsing \"yes\""},
      {{"--rm=on"}, "invalid argument \"on\" for \"--rm\" flag"},
  };
  for (const auto& c : cases) {
    auto r = RunBoth("run", c.opts, {"sh", "-c", "tty; echo ok"});
    const std::string what = ::testing::PrintToString(c.opts);
    ExpectSame(r, what);
    if (c.error) {
      EXPECT_EQ(r.ours.status, 125) << what;
      EXPECT_NE(r.ours.err.find(c.error), std::string::npos) << what << ": " << r.ours.err;
      EXPECT_NE(r.theirs.err.find(c.error), std::string::npos) << what << ": " << r.theirs.err;
      EXPECT_NE(r.ours.err.find("See 'hullbayctl run --help'"), std::string::npos) << r.ours.err;
    } else {
      EXPECT_EQ(r.ours.status, 0) << what << ": " << r.ours.err;
    }
  }
  // -dit=false: detached with input, no terminal; the listing's flags too.
  auto r = RunBoth("run", {"-dit=false", "--name", "dit"}, {"sh", "-c", "tty; echo ok"});
  EXPECT_EQ(r.ours.status, 0) << r.ours.err;
  EXPECT_EQ(r.theirs.status, 0) << r.theirs.err;
  EXPECT_EQ(Same({"wait", "dit"}).ours.out, "0\n");
  auto logs = Same({"logs", "dit"});
  EXPECT_EQ(logs.ours.out, "not a tty\nok\n");
  EXPECT_EQ(logs.ours.out, logs.theirs.out);
  auto listed = Same({"ps", "-a=true", "-q=1", "--no-trunc=false"});
  EXPECT_EQ(listed.ours.status, 0) << listed.ours.err;
  EXPECT_EQ(listed.theirs.status, 0) << listed.theirs.err;
  EXPECT_FALSE(listed.ours.out.empty());
  EXPECT_EQ(Same({"ps", "--all=false", "-q"}).ours.out, "");
}

// --memory=0 is no limit; podman's units; --memory-swap with its checks.
TEST_F(CliOptions, MemoryLimits) {
  const std::string show =
      "cat /sys/fs/cgroup/memory.max 2>/dev/null || cat /sys/fs/cgroup/memory/memory.limit_in_bytes";
  for (const auto& opts : std::vector<Args>{{"--memory=0"},
                                             {"--memory=64m"},
                                             {"-m", "64MiB"},
                                             {"--memory=1.5g"},
                                             {"--memory", "67108864b"},
                                             {"--memory=64m", "--memory-swap=128m"},
                                             {"--memory=64m", "--memory-swap=-1"},
                                             {"--memory=0", "--memory-swap=-1"}}) {
    Args o{"--rm"};
    o.insert(o.end(), opts.begin(), opts.end());
    auto r = RunBoth("run", o, {"sh", "-c", show});
    ExpectSame(r, ::testing::PrintToString(opts));
    EXPECT_EQ(r.ours.status, 0) << r.ours.err;
  }
  for (const auto& [opts, error] : std::vector<std::pair<Args, std::string>>{
           {{"--memory=abc"}, "invalid value for memory: invalid size: 'abc'"},
           {{"--memory=-1"}, "invalid value for memory: invalid size: '-1'"},
           {{"--memory-swap=10m"}, "you should always set a memory limit when using a memoryswap limit, see usage"},
           {{"--memory=10m", "--memory-swap=5m"},
            "minimum memoryswap limit should be larger than memory limit, see usage"}}) {
    Args o{"--rm"};
    o.insert(o.end(), opts.begin(), opts.end());
    auto r = RunBoth("run", o, {"true"});
    ExpectSame(r, ::testing::PrintToString(opts));
    EXPECT_EQ(r.ours.status, 125);
    EXPECT_EQ(errorLine(r.ours.err), error);
    EXPECT_EQ(errorLine(r.theirs.err), error);
  }
}

// -v with :Z, :z and the other options; paths against the working
// directory; named and anonymous volumes refused.
TEST_F(CliOptions, Volumes) {
  testutil::TempDir host("cli-options-vol");
  ASSERT_EQ(::mkdir(host.File("sub").c_str(), 0755), 0);
  { std::ofstream(host.File("f")) << "hi\n"; }
  ScopedChdir in(host.File("sub"));
  ASSERT_TRUE(in.ok());
  const std::string show = "cat /data/f 2>&1; touch /data/x 2>/dev/null && echo writable && rm /data/x; true";
  for (const auto& v : std::vector<std::string>{
           host.path() + ":/data:Z", host.path() + ":/data:z", host.path() + ":/data:ro,Z", host.path() + ":/data:Z,ro",
           host.path() + ":/data:rw", host.path() + ":/data:nosuid,noexec,nodev", host.path() + ":/data:rprivate",
           "..:/data", "../:/data:ro", "./../:/data", host.path() + ":/data:bogus", host.path() + ":/data:ro,rw",
           host.path() + ":/data:ro:z", host.path() + ":data", host.path() + "/nonexist:/data"}) {
    auto r = RunBoth("run", {"--rm", "-v", v}, {"sh", "-c", show});
    EXPECT_EQ(r.ours.status, r.theirs.status) << v << "\nhullbayctl: " << r.ours.err << "\npodman: " << r.theirs.err;
    EXPECT_EQ(r.ours.out, r.theirs.out) << v;
    if (r.theirs.status == 0) {
      EXPECT_EQ(r.ours.out.substr(0, 3), "hi\n") << v;
    }
  }
  // What podman makes a volume of, hullbayctl refuses, saying so.
  for (const auto& v : std::vector<std::string>{"myvol:/data", "/data"}) {
    auto r = Run({"run", "--rm", "--network", "none", "-v", v, OptImage(), "true"});
    EXPECT_EQ(r.status, 125) << v;
    EXPECT_NE(r.err.find("volumes are not supported"), std::string::npos) << v << ": " << r.err;
  }
}

// no-new-privileges in podman's forms; other options refused in its words.
TEST_F(CliOptions, SecurityOptions) {
  for (const std::string opt : {"no-new-privileges", "no-new-privileges=true", "no-new-privileges=false",
                                "no-new-privileges:true", "no-new-privileges=1", "label=disable",
                                "seccomp=unconfined", "mask=/etc/passwd",
                                "no-new-privileges=yes", "bogus", "bogus=1", "no-new-privileges="}) {
    auto r = RunBoth("run", {"--rm", "--security-opt", opt},
                     {"sh", "-c", "grep NoNewPrivs /proc/self/status; wc -c </etc/passwd"});
    ExpectSame(r, opt);
    if (r.theirs.status != 0) {
      EXPECT_EQ(errorLine(r.ours.err), errorLine(r.theirs.err)) << opt;
    }
  }
}

// A working directory given that the image lacks is refused as podman
// refuses it (run 126, start 125); the image's own is made.
TEST_F(CliOptions, WorkingDirectories) {
  for (const auto& [dir, words] : std::vector<std::pair<std::string, std::string>>{
           {"/nonexist/deep", "workdir \"/nonexist/deep\" does not exist on container "},
           {"/bin/busybox", "workdir \"/bin/busybox\" exists on container "}}) {
    auto r = RunBoth("run", {"--rm", "-w", dir}, {"pwd"});
    ExpectSame(r, dir);
    EXPECT_EQ(r.ours.status, 126) << r.ours.err;
    EXPECT_TRUE(errorLine(r.ours.err).starts_with(words)) << r.ours.err;
    EXPECT_NE(r.theirs.err.find(words), std::string::npos) << r.theirs.err;
  }
  auto made = RunBoth("create", {"--name", "wd", "-w", "/nonexist"}, {"pwd"});
  ASSERT_EQ(made.ours.status, 0) << made.ours.err;
  ASSERT_EQ(made.theirs.status, 0) << made.theirs.err;
  auto started = Same({"start", "wd"});
  EXPECT_EQ(started.ours.status, 125);
  EXPECT_EQ(started.ours.status, started.theirs.status) << started.theirs.err;
  EXPECT_NE(started.ours.err.find("workdir \"/nonexist\" does not exist on container"), std::string::npos)
      << started.ours.err;
  // The image's working directory, which its file system lacks.
  auto own = RunBoth("run", {"--rm"}, {"pwd"});
  ExpectSame(own, "the image's working directory");
  EXPECT_EQ(own.ours.out, "/made/by/start\n");
}

// --ulimit into the process's limits, --group-add with the image's group
// names, --tz from the host's zone files; each refusal in podman's words.
TEST_F(CliOptions, UlimitsGroupsAndTimeZones) {
  const struct {
    Args opts;
    std::string cmd;
  } cases[] = {
      {{"--ulimit", "nofile=512:1024"}, "ulimit -n; ulimit -Hn"},
      {{"--ulimit", "nofile=512"}, "ulimit -n; ulimit -Hn"},
      {{"--ulimit", "core=-1", "--ulimit", "nofile=100:100", "--ulimit", "nofile=200:200"}, "ulimit -c; ulimit -n"},
      {{"--ulimit", "nofile=1024:512"}, "true"},
      {{"--ulimit", "bogus=1"}, "true"},
      {{"--ulimit", "nofile"}, "true"},
      {{"--ulimit", "nofile=abc"}, "true"},
      {{"--ulimit", "nofile=1:2:3"}, "true"},
      {{"--group-add", "wheel"}, "id -G"},
      {{"--group-add", "10", "--group-add", "audio"}, "id -G"},
      {{"--group-add=wheel,audio"}, "id -G"},
      {{"--group-add", "12345"}, "id -G"},
      {{"--group-add", "nosuch"}, "id -G"},
      {{"--tz=Nowhere/City"}, "date +%Z"},
  };
  for (const auto& c : cases) {
    Args o{"--rm"};
    o.insert(o.end(), c.opts.begin(), c.opts.end());
    auto r = RunBoth("run", o, {"sh", "-c", c.cmd});
    const std::string what = ::testing::PrintToString(c.opts);
    ExpectSame(r, what);
    if (r.theirs.status == 125 && c.opts[0] == "--ulimit") {
      EXPECT_EQ(errorLine(r.ours.err), errorLine(r.theirs.err)) << what;
    }
  }
  // A zone of the host's, or its own; the time of day in that zone.
  for (const std::string tz : {"--tz=local", "--tz=UTC", "--tz=Europe/Berlin", "--tz=Asia/Tokyo"}) {
    if (tz != "--tz=local" && ::access(("/usr/share/zoneinfo/" + tz.substr(5)).c_str(), R_OK) != 0) continue;
    auto r = RunBoth("run", {"--rm", tz}, {"date", "-d", "@0", "+%H %Z"});
    ExpectSame(r, tz);
    EXPECT_EQ(r.ours.status, 0) << r.ours.err;
  }
  // A name outside the zone files is never read (podman would look in
  // /usr/etc/passwd).
  auto r = Run({"run", "--rm", "--network", "none", "--tz=../../../etc/passwd", OptImage(), "true"});
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("invalid --tz"), std::string::npos) << r.err;
}

// create --rm: the container goes once the task of a later start exits,
// started in the background or attached.
TEST_F(CliOptions, CreateRmRemovesAfterStart) {
  for (bool attach : {false, true}) {
    const std::string name = attach ? "rma" : "rmd";
    auto made = RunBoth("create", {"--rm", "--name", name}, {"echo", "ran"});
    ASSERT_EQ(made.ours.status, 0) << made.ours.err;
    ASSERT_EQ(made.theirs.status, 0) << made.theirs.err;
    Args start{"start"};
    if (attach) start.push_back("-a");
    start.push_back(name);
    auto started = Same(start);
    ExpectSame(started, name);
    EXPECT_EQ(started.ours.status, 0) << started.ours.err;
    EXPECT_TRUE(Eventually([&] { return Run({"ps", "-a", "-q"}).out.empty(); }, 30s)) << name;
    EXPECT_TRUE(Eventually([&] { return podman_.Run({"ps", "-a", "-q"}).out.empty(); }, 30s)) << name;
  }
}

// --stop-signal and --stop-timeout are kept with the container; stop,
// restart and rm -f honour them, and stop -t wins over --stop-timeout.
TEST_F(CliOptions, StopSignalAndTimeout) {
  DetachedBoth("sig", {"--stop-signal", "USR1"}, "trap 'echo got USR1; exit 7' USR1; while :; do sleep 0.1; done");
  auto stopped = Same({"stop", "sig"});
  ExpectSame(stopped, "stop of --stop-signal USR1");
  EXPECT_EQ(Same({"wait", "sig"}).ours.out, "7\n");
  auto logs = Same({"logs", "sig"});
  EXPECT_EQ(logs.ours.out, "got USR1\n");
  EXPECT_EQ(logs.ours.out, logs.theirs.out);

  // Ignored: SIGKILL follows after the container's grace time, or -t's.
  DetachedBoth("deaf", {"--stop-signal", "-USR1", "--stop-timeout", "1"},
               "trap '' USR1 TERM; echo up; while :; do sleep 0.1; done");
  // Its trap is set once it said "up" as many times as it was started.
  int starts = 1;
  auto ups = [](const std::string& log) { return std::count(log.begin(), log.end(), 'u'); };
  auto up = [&](const std::string& name) {
    return Eventually([&] { return ups(Run({"logs", name}).out) >= starts; }) &&
           Eventually([&] { return ups(podman_.Run({"logs", name}).out) >= starts; });
  };
  const struct {
    Args verb;
    const char* warning;
  } steps[] = {
      {{"stop", "deaf"}, "StopSignal SIGUSR1 failed to stop container deaf in 1 seconds, resorting to SIGKILL"},
      {{"start", "deaf"}, nullptr},
      {{"stop", "-t", "2", "deaf"}, "StopSignal SIGUSR1 failed to stop container deaf in 2 seconds, resorting to SIGKILL"},
      {{"start", "deaf"}, nullptr},
      {{"stop", "-t", "0", "deaf"}, nullptr},
      {{"start", "deaf"}, nullptr},
      {{"restart", "deaf"}, "StopSignal SIGUSR1 failed to stop container deaf in 1 seconds, resorting to SIGKILL"},
      {{"rm", "-f", "deaf"}, "StopSignal SIGUSR1 failed to stop container deaf in 1 seconds, resorting to SIGKILL"},
  };
  for (const auto& s : steps) {
    const std::string what = ::testing::PrintToString(s.verb);
    if (s.warning) {
      ASSERT_TRUE(up("deaf")) << what;
    }
    auto r = Same(s.verb);
    ExpectSame(r, what);
    EXPECT_EQ(r.ours.status, 0) << what << ": " << r.ours.err;
    if (s.verb[0] == "start" || s.verb[0] == "restart") ++starts;
    if (s.warning) {
      EXPECT_NE(r.ours.err.find(std::string("Warning: ") + s.warning), std::string::npos) << what << ": " << r.ours.err;
      EXPECT_NE(r.theirs.err.find(s.warning), std::string::npos) << what << ": " << r.theirs.err;
    } else {
      // -t 0 is SIGKILL as asked: no warning.
      EXPECT_EQ(r.ours.err.find("StopSignal"), std::string::npos) << what << ": " << r.ours.err;
      EXPECT_EQ(r.theirs.err.find("StopSignal"), std::string::npos) << what << ": " << r.theirs.err;
    }
  }
  for (const auto& [opts, error] : std::vector<std::pair<Args, std::string>>{
           {{"--stop-signal", "BOGUS"}, "invalid signal: BOGUS"},
           {{"--stop-signal", "99"}, "valid signals are 1 through 64"},
           {{"--stop-timeout", "-1"},
            "invalid argument \"-1\" for \"--stop-timeout\" flag: strconv.ParseUint: parsing \"-1\": invalid syntax"}}) {
    auto r = RunBoth("create", opts, {"true"});
    ExpectSame(r, ::testing::PrintToString(opts));
    EXPECT_EQ(r.ours.status, 125);
    EXPECT_EQ(errorLine(r.ours.err), error);
    EXPECT_EQ(errorLine(r.theirs.err), error);
  }
}

// --cidfile: the file holds the ID; one that exists, or whose directory is
// missing, is refused (and hullbayctl makes no container then); the verbs
// read IDs from such files.
TEST_F(CliOptions, CidFiles) {
  testutil::TempDir d("cli-options-cid");
  auto made = RunBoth("create", {"--cidfile", d.File("ours")}, {"true"});
  ASSERT_EQ(made.ours.status, 0) << made.ours.err;
  EXPECT_EQ(readFile(d.File("ours")) + "\n", made.ours.out);
  auto theirs = podman_.Run({"create", "--network", "none", "--cidfile", d.File("theirs"), OptImage(), "true"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(readFile(d.File("theirs")) + "\n", theirs.out);

  for (const std::string& file : {d.File("ours"), d.File("nodir/x")}) {
    auto r = RunBoth("create", {"--cidfile", file}, {"true"});
    EXPECT_EQ(r.ours.status, 125) << file;
    EXPECT_EQ(r.ours.status, r.theirs.status) << r.theirs.err;
    EXPECT_EQ(errorLine(r.ours.err).substr(0, 24), errorLine(r.theirs.err).substr(0, 24)) << r.ours.err;
  }
  const std::string listed = Run({"ps", "-a", "-q"}).out;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << "the refused creates made nothing: " << listed;

  auto run = Run({"run", "-d", "--network", "none", "--cidfile", d.File("run"), OptImage(), "sleep", "60"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(d.File("run")) + "\n", run.out);
  for (const auto& verb : std::vector<Args>{{"pause"}, {"unpause"}, {"kill", "-s", "TERM"}, {"stop", "-t", "0"}}) {
    Args a = verb;
    a.insert(a.end(), {"--cidfile", d.File("run")});
    auto r = Run(a);
    EXPECT_EQ(r.status, 0) << a[0] << ": " << r.err;
  }
  for (const auto& verb : std::vector<Args>{{"rm"}, {"rm", "--ignore"}, {"rm", "-f"}, {"stop", "--ignore"}}) {
    Args a = verb;
    a.insert(a.end(), {"--cidfile", d.File("nosuch")});
    auto r = Same(a);
    EXPECT_EQ(r.ours.status, 125) << a[1];
    EXPECT_EQ(r.ours.status, r.theirs.status) << a[1];
    EXPECT_EQ(errorLine(r.ours.err), errorLine(r.theirs.err)) << a[1];
  }
  EXPECT_EQ(Run({"rm", "--cidfile", d.File("run"), "--cidfile", d.File("ours")}).status, 0);
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "");
}

// Every form of a signal podman takes for kill, and its refusals.
TEST_F(CliOptions, KillSignalForms) {
  DetachedBoth("k", {}, "for s in INT USR1 HUP; do trap \"echo $s\" $s; done; while :; do sleep 0.1; done");
  const char* forms[][2] = {
      {"-s", "-INT"},     {"-s", "SIGINT"},    {"-s", "2"},       {"-s", "int"},  {"-s", "-2"},
      {"-s=INT", ""},     {"--signal=-SIGUSR1", ""}, {"--signal", "-HUP"}, {"-s", "+2"}, {"-s", "sigusr1"},
      {"--signal=-9x", ""}, {"-s", "0"},       {"-s", "-0"},      {"-s", "65"},   {"-s", "--5"},
      {"-s", "RTMIN+99"}, {"-s", "1e1"},
  };
  for (const auto& f : forms) {
    Args a{"kill", f[0]};
    if (*f[1]) a.push_back(f[1]);
    a.push_back("k");
    auto r = Same(a);
    const std::string what = ::testing::PrintToString(a);
    ExpectSame(r, what);
    EXPECT_EQ(errorLine(r.ours.err), errorLine(r.theirs.err)) << what;
  }
  // Every signal sent reached the process (repeats may merge).
  auto seen = [](const std::string& log) {
    std::set<std::string> s;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) s.insert(l);
    return s;
  };
  const std::set<std::string> all{"INT", "USR1", "HUP"};
  EXPECT_TRUE(Eventually([&] { return seen(Run({"logs", "k"}).out) == all; })) << Run({"logs", "k"}).out;
  EXPECT_TRUE(Eventually([&] { return seen(podman_.Run({"logs", "k"}).out) == all; }));
}

// --all on start, pause, unpause, rm (and podman's refusal of names with
// it); rm --ignore of a missing container.
TEST_F(CliOptions, AllAndIgnoreOnTheVerbs) {
  DetachedBoth("a1", {}, "sleep 60");
  DetachedBoth("a2", {}, "sleep 60");
  auto made = RunBoth("create", {"--name", "a3"}, {"sleep", "60"});
  ASSERT_EQ(made.ours.status, 0) << made.ours.err;
  auto state = [&](const std::string& name) {
    auto r = Run({"inspect", name});
    auto at = r.out.find("\"Status\"");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find(',', at) - at);
  };
  const struct {
    Args args;
    const char* a1_state;  // afterwards, of hullbayctl's a1
  } steps[] = {
      {{"pause", "--all"}, "\"Status\": \"paused\""},
      {{"pause", "-a", "a1"}, nullptr},
      {{"unpause", "-a"}, "\"Status\": \"running\""},
      {{"stop", "-a", "-t", "0"}, "\"Status\": \"exited\""},
      {{"start", "--all"}, "\"Status\": \"running\""},
      {{"rm", "-a"}, nullptr},
      {{"rm", "--ignore", "nosuch"}, nullptr},
      {{"rm", "-a", "-f"}, nullptr},
  };
  for (const auto& s : steps) {
    auto r = Same(s.args);
    const std::string what = ::testing::PrintToString(s.args);
    EXPECT_EQ(r.ours.status, r.theirs.status) << what << "\nhullbayctl: " << r.ours.err << "\npodman: " << r.theirs.err;
    if (r.theirs.status != 0) {
      // After the container's ID or name, which podman gives as its ID.
      auto words = [](const std::string& line) { return line.substr(std::min(line.find(" as "), line.size())); };
      EXPECT_EQ(words(errorLine(r.ours.err)), words(errorLine(r.theirs.err))) << what;
    }
    if (s.a1_state) {
      EXPECT_EQ(state("a1"), s.a1_state) << what;
    }
  }
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "");
  EXPECT_EQ(podman_.Run({"ps", "-a", "-q"}).out, "");
}

}  // namespace options
}  // namespace
}  // namespace hullbay::clitest
