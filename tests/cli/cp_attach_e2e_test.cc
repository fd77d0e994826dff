// cp and attach as podman has them, and where "The input device is not a
// TTY" is said: the same steps run against hullbayctl and podman (a store
// of the test's own) in one test, and what they leave compared. cp's
// paths inside a container are checked against links that point out of
// its root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace cpattach {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> podmanRunFlags() {
  return {"--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every entry below dir, one a line: its path, type, permissions and, for
// a file, its content; for a link, its target.
std::string listing(const std::string& dir) {
  std::vector<std::string> rows;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream row;
    row << rel << " " << std::oct << (st.st_mode & 07777) << std::dec;
    if (S_ISDIR(st.st_mode)) {
      row << " dir";
    } else if (S_ISLNK(st.st_mode)) {
      row << " -> " << fs::read_symlink(it->path()).string();
    } else {
      row << " file " << readFile(it->path());
    }
    rows.push_back(row.str());
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// The process's state letter ("Z" once it has exited), "" when gone.
std::string procState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

class CliCpAttach : public CliTest {
 protected:
  CliCpAttach() : pdir_("cli-cp-podman"), podman_(pdir_) {}

  // The fixture's image in podman's store too.
  void PullBoth() {
    PullImage();
    auto p = podman_.Run({"pull", "-q", "--tls-verify=false", Image()});
    ASSERT_EQ(p.status, 0) << p.err;
  }
  // A running container (sleeps) and a created one of each; their names.
  void MakeContainers() {
    ASSERT_EQ(Run({"run", "-d", "--network", "none", "--name", "up", Image(), "sleep", "1000"}).status, 0);
    ASSERT_EQ(Run({"create", "--network", "none", "--name", "made", Image(), "true"}).status, 0);
    ASSERT_EQ(podman_.Run(concat(concat({"run", "-d", "--name", "up"}, podmanRunFlags()), {Image(), "sleep", "1000"}))
                  .status,
              0);
    ASSERT_EQ(podman_.Run(concat(concat({"create", "--name", "made"}, podmanRunFlags()), {Image(), "true"})).status, 0);
  }

  // Waits (bounded) for the process to end: its status, -1 when it did
  // not; what is left of its output and error (when asked for) read before
  // the pipes go.
  static int waitEnded(daemonutil::Proc& p, std::string* out = nullptr, std::string* err = nullptr) {
    if (!Eventually([&] { return procState(p.pid) == "Z"; }, 60s)) return -1;
    if (out) *out += daemonutil::Proc::ReadAll(p.out);
    if (err) *err += daemonutil::Proc::ReadAll(p.err);
    return p.Wait();
  }

  testutil::TempDir pdir_;
  Podman podman_;
};

// podman's path rules, step by step on a running and on a stopped
// container, through hullbayctl and podman: the exit code of each step and
// the trees the copies out leave on the host are the same.
TEST_F(CliCpAttach, CpPathRulesAsPodmanHasThem) {
  PullBoth();
  MakeContainers();
  testutil::TempDir dir("cli-cp");
  const std::string src = dir.File("src");
  fs::create_directories(src + "/d/sub");
  writeFile(src + "/d/sub/x", "x\n");
  writeFile(src + "/d/y", "y\n");
  writeFile(src + "/f.txt", "host\n");
  ::chmod((src + "/d/y").c_str(), 0640);
  fs::create_symlink("y", src + "/d/link");

  for (const std::string ctr : {"up", "made"}) {
    for (const std::string who : {"hullbayctl", "podman"}) {
      SCOPED_TRACE(who + " " + ctr);
      const std::string out = dir.File(who + "-" + ctr);
      fs::create_directories(out + "/two");
      fs::create_directories(out + "/three");
      struct Step {
        std::string from, to;
        int code;
      };
      const std::vector<Step> steps{
          {src + "/d", ctr + ":/data", 0},               // a new name: the directory's contents there
          {src + "/f.txt", ctr + ":/data", 0},           // into an existing directory
          {src + "/f.txt", ctr + ":/data/g.txt", 0},     // a new file
          {src + "/f.txt", ctr + ":data/g.txt", 0},      // relative to the root; replaces the file
          {src + "/d/.", ctr + ":/data", 0},             // the contents into an existing directory
          {src + "/f.txt", ctr + ":/nodir/x", 125},      // its directory is missing
          {src + "/missing", ctr + ":/data", 125},       // no source
          {src + "/d", ctr + ":/data/g.txt", 125},       // a directory onto a file
          {ctr + ":/data", out + "/one", 0},             // out as a new name
          {ctr + ":/data", out + "/two", 0},             // into an existing directory
          {ctr + ":/data/.", out + "/three", 0},         // the contents
          {ctr + ":/data/g.txt", out + "/four.txt", 0},  // a file
          {ctr + ":/data/g.txt", out + "/four.txt", 0},  // over it
          {ctr + ":/missing", out + "/five", 125},
          {ctr + ":/data", out + "/four.txt", 125},
          {ctr + ":/data/g.txt", out + "/nodir/six", 125},
          {ctr + ":/data/g.txt/", out + "/seven", 0},    // a file named as a directory is the file
      };
      for (const auto& s : steps) {
        auto r = who == "podman" ? podman_.Run({"cp", s.from, s.to}) : [&] {
          auto o = Run({"cp", s.from, s.to});
          return daemonutil::Output{o.status, o.out, o.err};
        }();
        EXPECT_EQ(r.status, s.code) << "cp " << s.from << " " << s.to << ": " << r.err;
      }
    }
    EXPECT_EQ(listing(dir.File("hullbayctl-" + ctr)), listing(dir.File("podman-" + ctr))) << ctr;
    EXPECT_NE(listing(dir.File("hullbayctl-" + ctr)).find("one/sub/x 644 file x\n"), std::string::npos)
        << listing(dir.File("hullbayctl-" + ctr));
  }
  // A tar stream out holds the same names; one in lands in the directory.
  for (const std::string ctr : {"up", "made"}) {
    SCOPED_TRACE(ctr);
    auto ours = Run({"cp", ctr + ":/data", "-"});
    ASSERT_EQ(ours.status, 0) << ours.err;
    auto theirs = podman_.Run({"cp", ctr + ":/data", "-"});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    auto names = [&](const std::string& tar) {
      auto t = daemonutil::RunProgram({"/usr/bin/tar", "-t"}, tar);
      std::istringstream in(t.out);
      std::vector<std::string> v;
      for (std::string l; std::getline(in, l);) v.push_back(l.ends_with("/") ? l.substr(0, l.size() - 1) : l);
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(names(ours.out), names(theirs.out));
    EXPECT_EQ(Run({"cp", "-", ctr + ":/data"}, ours.out).status, 0);
    EXPECT_EQ(Run({"cp", "-", ctr + ":/missing"}, ours.out).status, 125);
    EXPECT_EQ(podman_.Run({"cp", "-", ctr + ":/missing"}, theirs.out).status, 125);
    auto garbage = Run({"cp", "-", ctr + ":/data"}, "not a tar archive at all\n");
    EXPECT_EQ(garbage.status, 125);
    EXPECT_NE(garbage.err.find("source must be a (compressed) tar archive when copying from stdin"), std::string::npos)
        << garbage.err;
  }
  // A directory in the way of a file (and a file in the way of a
  // directory) only with --overwrite.
  const std::string ovr = dir.File("ovr");
  fs::create_directories(ovr + "/d/y/inner");
  fs::create_directories(ovr + "/d/sub");
  writeFile(ovr + "/d/sub/x", "file in the way\n");
  const std::string flipped = dir.File("flipped");
  fs::create_directories(flipped + "/d/sub/x");
  for (bool podman : {false, true}) {
    SCOPED_TRACE(podman ? "podman" : "hullbayctl");
    auto run = [&](const std::vector<std::string>& args) {
      if (podman) return podman_.Run(args);
      auto o = Run(args);
      return daemonutil::Output{o.status, o.out, o.err};
    };
    ASSERT_EQ(run({"cp", ovr, "up:/ovr"}).status, 0);
    EXPECT_EQ(run({"cp", src + "/d", "up:/ovr"}).status, 125);
    EXPECT_EQ(run({"cp", "--overwrite", src + "/d", "up:/ovr"}).status, 0);
    EXPECT_EQ(run({"cp", "--overwrite", flipped + "/d", "up:/ovr"}).status, 0);
    const std::string got = dir.File(podman ? "ovr-podman" : "ovr-ours");
    ASSERT_EQ(run({"cp", "up:/ovr", got}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(got + "/d/y")) << listing(got);
    EXPECT_TRUE(fs::is_directory(got + "/d/sub/x")) << listing(got);
    EXPECT_FALSE(fs::exists(got + "/d/y/inner"));
    ASSERT_EQ(run({"exec", "up", "/bin/busybox", "rm", "-rf", "/ovr"}).status, 0);
  }
  // From one container to another, both ways.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"up:/data", "made:/copied"},
                                                                                {"made:/copied/sub", "up:/"}}) {
    auto r = Run({"cp", from, to});
    EXPECT_EQ(r.status, 0) << from << " " << to << ": " << r.err;
    EXPECT_EQ(podman_.Run({"cp", from, to}).status, 0) << from << " " << to;
  }
  auto x = Run({"exec", "up", "/bin/busybox", "cat", "/sub/x"});
  EXPECT_EQ(x.out, "x\n") << x.err;
  auto back = Run({"cp", "made:/data/data/sub/x", dir.File("x-from-tar")});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(readFile(dir.File("x-from-tar")), "x\n");
  auto missing = Run({"cp", "nosuch:/x", dir.File("x")});
  EXPECT_EQ(missing.status, 125);
  EXPECT_NE(missing.err.find("no container with name or ID \"nosuch\" found"), std::string::npos) << missing.err;
}

// What is copied into a running container is there for its processes at
// once, owned by the container's user (as the source has it with
// --archive=false), its extended attributes with it, as podman does it.
TEST_F(CliCpAttach, CpIntoARunningContainerAsItsUser) {
  PullBoth();
  ASSERT_EQ(Run({"run", "-d", "--network", "none", "--name", "u", "-u", "1000:2000", Image(), "sleep", "1000"}).status, 0);
  ASSERT_EQ(
      podman_.Run(concat(concat({"run", "-d", "--name", "u", "-u", "1000:2000"}, podmanRunFlags()), {Image(), "sleep", "1000"}))
          .status,
      0);
  testutil::TempDir dir("cli-cp-own");
  const std::string f = dir.File("owned");
  writeFile(f, "mine\n");
  ASSERT_EQ(::chown(f.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(f.c_str(), "user.origin", "host", 4, 0), 0);
  for (bool podman : {false, true}) {
    SCOPED_TRACE(podman ? "podman" : "hullbayctl");
    auto run = [&](const std::vector<std::string>& args) {
      if (podman) return podman_.Run(args);
      auto o = Run(args);
      return daemonutil::Output{o.status, o.out, o.err};
    };
    ASSERT_EQ(run({"cp", f, "u:/a"}).status, 0);
    ASSERT_EQ(run({"cp", "--archive=false", f, "u:/b"}).status, 0);
    auto cat = run({"exec", "u", "/bin/busybox", "cat", "/a"});
    EXPECT_EQ(cat.out, "mine\n") << cat.err;
    auto st = run({"exec", "u", "/bin/busybox", "stat", "-c", "%u:%g %a", "/a", "/b"});
    EXPECT_EQ(st.out, "1000:2000 640\n1234:5678 640\n") << st.err;
    // Its extended attributes went in and come back out (through the
    // noun's form of the verb).
    const std::string back = dir.File(podman ? "podman-back" : "ours-back");
    ASSERT_EQ(run({"container", "cp", "u:/a", back}).status, 0);
    char value[16] = {};
    EXPECT_EQ(::getxattr(back.c_str(), "user.origin", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "host");
  }
}

// A link in the container that points out of its root (absolute, or
// climbing with "..") is resolved inside the root, by cp in and out, on a
// running container and a stopped one's mounted snapshot; a tar stream
// whose names climb or go through such a link stays inside too. Nothing on
// the host is read or written.
TEST_F(CliCpAttach, CpHostileLinksStayInsideTheRoot) {
  PullImage();
  testutil::TempDir host("cli-cp-host");
  writeFile(host.File("secret"), "host secret\n");
  ASSERT_EQ(Run({"run", "-d", "--network", "none", "--name", "up", Image(), "sleep", "1000"}).status, 0);
  ASSERT_EQ(Run({"create", "--network", "none", "--name", "made", Image(), "true"}).status, 0);
  // The links, made by a tar stream into each container.
  testutil::TempDir work("cli-cp-work");
  const std::string links = work.File("links");
  fs::create_directories(links);
  fs::create_symlink("/../../../../.." + host.path() + "/secret", links + "/evil");
  fs::create_symlink("../../../../../.." + host.path(), links + "/updir");
  fs::create_symlink(host.path(), links + "/absdir");
  // A set-user-ID program and a device node (null's numbers) of the
  // container's own.
  writeFile(links + "/suid", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((links + "/suid").c_str(), 04755), 0);
  ASSERT_EQ(::mknod((links + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  auto tar = daemonutil::RunProgram({"/usr/bin/tar", "-C", links, "-cf", "-", "."});
  ASSERT_EQ(tar.status, 0) << tar.err;
  // Names that climb, and a name through a link.
  const std::string climbing = work.File("climb");
  fs::create_directories(climbing + "/x");
  writeFile(climbing + "/x/escaped", "escaped\n");
  auto climb = daemonutil::RunProgram(
      {"/usr/bin/tar", "-C", climbing, "--transform", "s,^x/,../../../../../../x/,", "-cPf", "-", "x/escaped"});
  ASSERT_EQ(climb.status, 0) << climb.err;
  const std::string through_dir = work.File("through");
  fs::create_directories(through_dir + "/absdir");
  writeFile(through_dir + "/absdir/planted-by-tar", "planted\n");
  auto through = daemonutil::RunProgram({"/usr/bin/tar", "-C", through_dir, "-cf", "-", "absdir/planted-by-tar"});
  ASSERT_EQ(through.status, 0) << through.err;
  writeFile(work.File("f"), "planted\n");
  // The host's directory exists in each container too (empty), so that the
  // links lead somewhere inside it.
  const std::string tree = work.File("tree");
  fs::create_directories(tree + host.path());
  fs::create_directories(tree + "/etc");
  auto dirs = daemonutil::RunProgram({"/usr/bin/tar", "-C", tree, "-cf", "-", "."});
  ASSERT_EQ(dirs.status, 0) << dirs.err;

  for (const std::string ctr : {"up", "made"}) {
    SCOPED_TRACE(ctr);
    auto made = Run({"cp", "-", ctr + ":/"}, dirs.out);
    ASSERT_EQ(made.status, 0) << made.err;
    made = Run({"cp", "-", ctr + ":/etc"}, tar.out);
    ASSERT_EQ(made.status, 0) << made.err;
    // Out through the links: the container has no such file.
    for (const std::string path : {"/etc/evil", "/etc/updir/secret", "/etc/absdir/secret"}) {
      auto r = Run({"cp", ctr + ":" + path, work.File(ctr + "-out")});
      EXPECT_EQ(r.status, 125) << path;
      EXPECT_NE(r.err.find("could not be found on container " + ctr), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(work.File(ctr + "-out"))) << path;
    }
    // In through them: nothing lands on the host.
    for (const std::string path : {"/etc/updir/planted", "/etc/absdir/planted", "/etc/evil"}) {
      auto r = Run({"cp", work.File("f"), ctr + ":" + path});
      EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    }
    EXPECT_EQ(Run({"cp", "-", ctr + ":/etc"}, climb.out).status, 0);
    EXPECT_EQ(Run({"cp", "-", ctr + ":/etc"}, through.out).status, 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(host.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(readFile(host.File("secret")), "host secret\n");
    // Out to the host: the program is no set-user-ID one of the caller's,
    // the device node is not made.
    auto out = Run({"cp", ctr + ":/etc", work.File(ctr + "-etc")});
    EXPECT_EQ(out.status, 0) << out.err;
    struct stat st {};
    EXPECT_EQ(::lstat(work.File(ctr + "-etc/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(work.File(ctr + "-etc/dev"))));
    EXPECT_TRUE(fs::is_symlink(work.File(ctr + "-etc/evil")));
    // What went through the links is in the container's own directory of
    // that name; the climbing name landed in the directory it was copied to.
    for (const std::string& path : {host.path() + "/secret", host.path() + "/planted", host.path() + "/planted-by-tar"}) {
      auto r = Run({"cp", ctr + ":" + path, work.File(ctr + "-back")});
      EXPECT_EQ(r.status, 0) << path << ": " << r.err;
      EXPECT_EQ(readFile(work.File(ctr + "-back")), "planted\n") << path;
      fs::remove(work.File(ctr + "-back"));
    }
    auto esc = Run({"cp", ctr + ":/etc/x/escaped", work.File(ctr + "-esc")});
    EXPECT_EQ(esc.status, 0) << esc.err;
    EXPECT_EQ(readFile(work.File(ctr + "-esc")), "escaped\n");
  }
  // And the running container's processes see them there.
  auto cat = Run({"exec", "up", "/bin/busybox", "cat", host.path() + "/secret"});
  EXPECT_EQ(cat.out, "planted\n") << cat.err;
}

// The script of a container that prints "before", then "tick" until
// /go exists, then "after" (and "err-after" on standard error) and exits 3; SIGTERM makes it say so and
// exit 7.
const std::vector<std::string> kTicker{
    "sh", "-c",
    "trap 'echo got-term; exit 7' TERM; echo before; while [ ! -e /go ]; do echo tick; sleep 0.1; done; "
    "echo after; echo err-after >&2; exit 3"};


// attach follows what the container prints from now on (not what it
// printed before; standard error on standard error) until it exits, and exits with its code (podman's with
// 0); a container
// that is not running, or missing, is podman's 125.
TEST_F(CliCpAttach, AttachFollowsUntilExitWithItsCode) {
  PullBoth();
  for (bool podman : {false, true}) {
    SCOPED_TRACE(podman ? "podman" : "hullbayctl");
    auto run = [&](const std::vector<std::string>& args) {
      if (podman) return podman_.Run(args);
      auto o = Run(args);
      return daemonutil::Output{o.status, o.out, o.err};
    };
    const std::string name = podman ? "pt" : "ht";
    auto started = podman ? podman_.Run(concat(concat({"run", "-d", "--name", name}, podmanRunFlags()),
                                               concat({Image()}, kTicker)))
                          : [&] {
                              auto o = Run(concat({"run", "-d", "--network", "none", "--name", name, Image()}, kTicker));
                              return daemonutil::Output{o.status, o.out, o.err};
                            }();
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(Eventually([&] { return run({"logs", name}).out.find("tick") != std::string::npos; }));
    auto p = podman ? podman_.Start({"attach", "--no-stdin", name}) : Start({"attach", "--no-stdin", name});
    ASSERT_GT(p.pid, 0);
    std::string out = ReadUntil(p.out, "tick\n", 60s);
    ASSERT_NE(out.find("tick"), std::string::npos) << out;
    ASSERT_EQ(run({"exec", name, "/bin/busybox", "touch", "/go"}).status, 0);
    out += ReadUntil(p.out, "after\n", 60s);
    // podman's attach ends with 0 there; hullbayctl's gives the code.
    std::string err;
    const int code = waitEnded(p, &out, &err);
    if (!podman) {
      EXPECT_EQ(code, 3) << out;
    }
    EXPECT_NE(out.find("after\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("before"), std::string::npos) << "what it printed before was repeated:\n" << out;
    EXPECT_NE(err.find("err-after\n"), std::string::npos) << "standard error is not on standard error: " << err
                                                          << "\nout: " << out;

    ASSERT_EQ(run({"create", "--name", name + "-c", Image(), "true"}).status, 0);
    auto not_running = run({"attach", name + "-c"});
    EXPECT_EQ(not_running.status, 125);
    EXPECT_NE(not_running.err.find("you can only attach to running containers"), std::string::npos) << not_running.err;
    auto exited = run({"attach", name});
    EXPECT_EQ(exited.status, 125) << exited.err;
    auto missing = run({"attach", "nosuch"});
    EXPECT_EQ(missing.status, 125);
    EXPECT_NE(missing.err.find("no container with name or ID \"nosuch\" found: no such container"), std::string::npos)
        << missing.err;
  }
}

// The signals attach receives reach the container's process (sig-proxy):
// SIGTERM makes it exit 7, and attach with it (podman's with 0).
// Whether `pid` takes `sig` itself (a handler, or blocked to be waited
// for): a signal sent before then ends the program instead of reaching the
// container.
bool CatchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if ((line.starts_with("SigCgt:") || line.starts_with("SigBlk:")) &&
        (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) {
      return true;
    }
  }
  return false;
}
// The processes `pid` started (podman under timeout(1)).
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

TEST_F(CliCpAttach, AttachPassesSignalsOn) {
  PullBoth();
  for (bool podman : {false, true}) {
    SCOPED_TRACE(podman ? "podman" : "hullbayctl");
    const std::string name = podman ? "ps" : "hs";
    int made = podman ? podman_.Run(concat(concat({"run", "-d", "--name", name}, podmanRunFlags()), concat({Image()}, kTicker)))
                            .status
                      : Run(concat({"run", "-d", "--network", "none", "--name", name, Image()}, kTicker)).status;
    ASSERT_EQ(made, 0);
    auto p = podman ? podman_.Start({"attach", "--no-stdin", name}) : Start({"attach", "--no-stdin", name});
    ASSERT_GT(p.pid, 0);
    std::string out = ReadUntil(p.out, "tick\n", 60s);
    ASSERT_NE(out.find("tick"), std::string::npos) << out;
    // podman runs under timeout(1), which passes SIGTERM on to it, once
    // podman has set up its passing on.
    ASSERT_TRUE(Eventually(
        [&] {
          if (!podman) return CatchesSignal(p.pid, SIGTERM);
          auto kids = ChildrenOf(p.pid);
          return !kids.empty() && CatchesSignal(kids[0], SIGTERM);
        },
        60s));
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    out += ReadUntil(p.out, "got-term\n", 60s);
    const int code = waitEnded(p);
    if (!podman) {
      EXPECT_EQ(code, 7) << out;
    }
    EXPECT_NE(out.find("got-term"), std::string::npos) << out;
  }
}

// ctrl-p ctrl-q on attach's terminal detaches: exit 0, and the container
// goes on; --detach-keys chooses other keys.
TEST_F(CliCpAttach, AttachDetachesOnTheKeys) {
  PullImage();
  for (const auto& [flags, keys] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "\x10\x11"}, {{"--detach-keys", "ctrl-a,x"}, "\x01x"}}) {
    SCOPED_TRACE(keys);
    auto id = Detached({"--network", "none", Image(), "sh", "-c", "while :; do echo tick; sleep 0.2; done"});
    auto r = RunPty(concat(concat({"attach"}, flags), {id}), {{.expect = "tick", .send = keys}}, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.failed_step.empty()) << r.output;
    EXPECT_TRUE(SameTerminalModes(r.before, r.after)) << "attach left the terminal changed";
    auto ps = Run({"ps", "-q", "--no-trunc"});
    EXPECT_NE(ps.out.find(id), std::string::npos) << "the container did not go on: " << ps.out;
  }
  auto bad = Run({"attach", "--detach-keys", "ctrl-1", "x"});
  EXPECT_EQ(bad.status, 125);
  EXPECT_NE(bad.err.find("invalid detach keys"), std::string::npos) << bad.err;
}

// "The input device is not a TTY": where podman says it (run -i -t with an
// input that is no terminal) hullbayctl says it too, in the same words and
// with the same exit code; where podman does not (exec -i -t, start -a -i,
// attach) neither does hullbayctl.
TEST_F(CliCpAttach, NotATerminalWhereVerbsSayIt) {
  PullBoth();
  const std::string words = "The input device is not a TTY. The --tty and --interactive flags might not work properly";
  ASSERT_EQ(Run({"run", "-d", "--network", "none", "--name", "up", Image(), "sleep", "1000"}).status, 0);
  ASSERT_EQ(podman_.Run(concat(concat({"run", "-d", "--name", "up"}, podmanRunFlags()), {Image(), "sleep", "1000"}))
                .status,
            0);
  ASSERT_EQ(Run({"create", "-i", "-t", "--network", "none", "--name", "it", Image(), "echo", "hi"}).status, 0);
  ASSERT_EQ(podman_.Run(concat(concat({"create", "-i", "-t", "--name", "it"}, podmanRunFlags()), {Image(), "echo", "hi"}))
                .status,
            0);
  struct Case {
    std::vector<std::string> ours, theirs;
  };
  const std::vector<Case> cases{
      {{"run", "--rm", "-i", "-t", "--network", "none", Image(), "echo", "hi"},
       concat(concat({"run", "--rm", "-i", "-t"}, podmanRunFlags()), {Image(), "echo", "hi"})},
      {{"run", "--rm", "-t", "--network", "none", Image(), "echo", "hi"},
       concat(concat({"run", "--rm", "-t"}, podmanRunFlags()), {Image(), "echo", "hi"})},
      {{"exec", "-i", "-t", "up", "echo", "hi"}, {"exec", "-i", "-t", "up", "echo", "hi"}},
      {{"start", "-a", "-i", "it"}, {"start", "-a", "-i", "it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ours));
    auto ours = Run(c.ours, "x\n");
    auto theirs = podman_.Run(c.theirs, "x\n");
    EXPECT_EQ(ours.status, theirs.status) << ours.err << "\n" << theirs.err;
    EXPECT_EQ(ours.err.find(words) != std::string::npos, theirs.err.find(words) != std::string::npos)
        << "hullbayctl: " << ours.err << "\npodman: " << theirs.err;
  }
  // attach of a running container with a terminal, input from a pipe.
  auto id = Detached({"-t", "--network", "none", Image(), "sh", "-c", "sleep 1000"});
  auto p = Start({"attach", id});
  ASSERT_GT(p.pid, 0);
  p.Write("x\n");
  ASSERT_EQ(Run({"kill", id}).status, 0);
  std::string err;
  EXPECT_NE(waitEnded(p, nullptr, &err), -1);
  EXPECT_EQ(err.find(words), std::string::npos) << err;
}

}  // namespace cpattach
}  // namespace hullbay::clitest
