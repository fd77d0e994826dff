// The verbs podman users reach for beside run and rm: the `container` and
// `image` nouns in front of the verbs, restart, rename, stop/kill --all,
// --ignore; and the completion of image names with a registry's port and of
// run --net. Where the behaviour is podman's, podman (with a store of the
// test's own) runs the same commands in the same test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "client/spec_opts.h"
#include "tests/cli/cli_env.h"
#include "tests/registry/registry_env.h"

namespace hullbay::clitest {
namespace {

using Json = nlohmann::json;

class CliVerbs : public CliTest {
 protected:
  // The "State" ps --format json gives the container of that name, ""
  // when there is none.
  std::string StateOf(const std::string& name) {
    auto ps = Run({"ps", "-a", "--format", "json"});
    EXPECT_EQ(ps.status, 0) << ps.err;
    for (const auto& c : Json::parse(ps.out, nullptr, false)) {
      if (c.value("Names", Json::array()) == Json::array({name})) return c.value("State", "");
    }
    return "";
  }
};

// podman with every directory of its state the test's own, each call
// bounded; its containers are removed with the store at the end.
class VerbsPodman {
 public:
  daemonutil::Output Run(const std::vector<std::string>& args) { return podman_.Run(args); }
  // run -d with the limits of the test itself (podman's defaults exceed
  // them here) and no network.
  daemonutil::Output RunDetached(const std::string& name, const std::vector<std::string>& rest) {
    std::vector<std::string> a{"run", "-d", "--name", name, "--network", "none",
                               "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"};
    a.insert(a.end(), rest.begin(), rest.end());
    return Run(a);
  }

 private:
  testutil::TempDir dir_{"cli-verbs-podman"};
  Podman podman_{dir_};
};

// A container that prints "started" and ends at SIGTERM (as the first
// process of its PID namespace it would ignore it otherwise).
std::vector<std::string> verbsService(const std::string& image) {
  return {image, "sh", "-c", "echo started; trap 'exit 0' TERM; while :; do sleep 0.1; done"};
}

TEST_F(CliVerbs, NounsPrefixTheSameVerbs) {
  PullImage();
  const std::string tagged = RegistryAddr() + "/library/nouns:1";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // what stdout holds (a part of it), when not empty
  };
  auto made = Run({"container", "create", "--name", "made", Image(), "true"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string short_id = made.out.substr(0, 12);
  const std::vector<Case> cases = {
      {{"container", "ls", "-a", "-q"}, 0, short_id + "\n"},
      {{"container", "list", "-a", "-q"}, 0, short_id + "\n"},
      {{"container", "ps", "-a", "-q"}, 0, short_id + "\n"},
      {{"container", "inspect", "made"}, 0, "\"made\""},
      {{"container", "rename", "made", "other"}, 0, ""},
      {{"container", "rm", "other"}, 0, "other\n"},
      {{"container", "rm", "--ignore", "other"}, 0, ""},
      {{"image", "pull", "-q", Image()}, 0, "sha256:"},
      {{"image", "tag", Image(), tagged}, 0, ""},
      {{"image", "ls", "--format", "{{.Repository}}:{{.Tag}}"}, 0, tagged + "\n"},
      {{"image", "list", "--format", "{{.Repository}}:{{.Tag}}"}, 0, tagged + "\n"},
      {{"image", "inspect", tagged}, 0, tagged},
      {{"image", "rm", tagged}, 0, ""},
      {{"container"}, 125, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
  }
  auto ls = Run({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  EXPECT_EQ(ls.out.find(tagged), std::string::npos) << "image rm left " << tagged;
  // The verb's own help under the noun, as at the top level.
  auto top = Run({"stop", "--help"});
  auto under = Run({"container", "stop", "--help"});
  EXPECT_EQ(under.status, 0);
  EXPECT_NE(under.out.find("--all"), std::string::npos) << under.out;
  EXPECT_EQ(under.out.substr(under.out.find("Options:")), top.out.substr(top.out.find("Options:")));
}

TEST_F(CliVerbs, RestartStopsThenStartsAsPodmanDoes) {
  PullImage();
  VerbsPodman podman;
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  auto svc = verbsService(Image());
  std::vector<std::string> ours{"run", "-d", "--name", "svc"};
  ours.insert(ours.end(), svc.begin(), svc.end());
  ASSERT_EQ(Run(ours).status, 0);
  ASSERT_EQ(podman.RunDetached("svc", svc).status, 0) << "podman";
  ASSERT_EQ(Run({"create", "--name", "fresh", Image(), "sh", "-c", "echo fresh; sleep 1000"}).status, 0);

  // A running one: stopped, then started; its log gets the second start.
  auto r = Run({"restart", "-t", "5", "svc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "svc\n");
  auto theirs = podman.Run({"restart", "-t", "5", "svc"});
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(StateOf("svc"), "running");
  EXPECT_EQ(podman.Run({"inspect", "--format", "{{.State.Running}}", "svc"}).out, "true\n");
  EXPECT_TRUE(Eventually([&] {
    auto l = Run({"logs", "svc"});
    return l.out == "started\nstarted\n";
  })) << Run({"logs", "svc"}).out;

  // One that never ran is started; --all takes every container.
  r = Run({"restart", "--all", "-t", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(IDOf("fresh") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(IDOf("svc") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(StateOf("fresh"), "running");
  EXPECT_EQ(StateOf("svc"), "running");

  // A stopped one stays stopped for the monitor, and restart starts it.
  ASSERT_EQ(Run({"stop", "svc"}).status, 0);
  EXPECT_EQ(StateOf("svc"), "exited");
  ASSERT_EQ(podman.Run({"stop", "svc"}).status, 0);
  EXPECT_EQ(Run({"restart", "svc"}).status, 0);
  EXPECT_EQ(podman.Run({"restart", "svc"}).status, 0);
  EXPECT_EQ(StateOf("svc"), "running");

  // What both refuse, with the same exit code.
  const std::vector<std::vector<std::string>> refused = {
      {"restart", "--all", "svc"}, {"restart", "no-such"}, {"stop", "--all", "svc"}, {"kill", "--all", "svc"},
      {"rename", "svc", "c/x"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto mine = Run(args);
    auto pod = podman.Run(args);
    EXPECT_NE(mine.status, 0);
    EXPECT_EQ(mine.status, pod.status) << "hullbayctl: " << mine.err << "\npodman: " << pod.err;
  }
  ASSERT_EQ(Run({"rm", "-f", "svc", "fresh"}).status, 0);
}

// A container run with --rm is removed when it stops: restart refuses it
// rather than lose it.
TEST_F(CliVerbs, RestartRefusesAContainerOfRunRm) {
  PullImage();
  std::vector<std::string> args{"run", "-d", "--rm", "--name", "gone"};
  auto svc = verbsService(Image());
  args.insert(args.end(), svc.begin(), svc.end());
  ASSERT_EQ(Run(args).status, 0);
  auto r = Run({"restart", "gone"});
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("--rm"), std::string::npos) << r.err;
  EXPECT_EQ(StateOf("gone"), "running") << "restart touched it";
  ASSERT_EQ(Run({"rm", "-f", "gone"}).status, 0);
}

TEST_F(CliVerbs, StopAndKillAllTakeTheRunningOnes) {
  PullImage();
  VerbsPodman podman;
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  auto svc = verbsService(Image());
  for (const std::string name : {"a", "b"}) {
    std::vector<std::string> args{"run", "-d", "--name", name};
    args.insert(args.end(), svc.begin(), svc.end());
    ASSERT_EQ(Run(args).status, 0);
    ASSERT_EQ(podman.RunDetached(name, svc).status, 0);
  }
  ASSERT_EQ(Run({"create", "--name", "idle", Image(), "true"}).status, 0);
  ASSERT_EQ(podman.Run({"create", "--name", "idle", "--network", "none", Image(), "true"}).status, 0);

  // The full IDs of the lines of `out`, sorted, and of the names.
  auto lines = [](const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
  };
  auto ids = [&](std::vector<std::string> names) {
    for (auto& n : names) n = IDOf(n);
    std::sort(names.begin(), names.end());
    return names;
  };
  // Every container, each named by its ID once stopped (one that was not
  // running too), as podman does.
  auto r = Run({"stop", "--all", "-t", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), ids({"a", "b", "idle"}));
  auto theirs = podman.Run({"stop", "--all", "-t", "5"});
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(std::count(theirs.out.begin(), theirs.out.end(), '\n'), 3) << theirs.out;
  EXPECT_EQ(StateOf("a"), "exited");
  EXPECT_EQ(StateOf("b"), "exited");
  EXPECT_EQ(StateOf("idle"), "created");
  // Nothing running: kill --all signals nothing, prints nothing, as podman.
  {
    auto mine = Run({"kill", "--all"});
    auto pod = podman.Run({"kill", "--all"});
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(mine.status, pod.status) << pod.err;
    EXPECT_EQ(mine.out, "");
    EXPECT_EQ(pod.out, "");
  }

  ASSERT_EQ(Run({"start", "a", "b"}).status, 0);
  r = Run({"kill", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), ids({"a", "b"}));
  EXPECT_TRUE(Eventually([&] { return StateOf("a") == "exited" && StateOf("b") == "exited"; }));
  ASSERT_EQ(Run({"rm", "a", "b", "idle"}).status, 0);
}

// --ignore: a name that no container has is no failure, as podman has it;
// any other failure still is one.
TEST_F(CliVerbs, IgnoreSkipsMissingContainersAsPodmanDoes) {
  PullImage();
  VerbsPodman podman;
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  ASSERT_EQ(Run({"create", "--name", "here", Image(), "true"}).status, 0);
  ASSERT_EQ(podman.Run({"create", "--name", "here", "--network", "none", Image(), "true"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"stop", "--ignore", "missing"}, ""},
      {{"stop", "-i", "missing", "here"}, "here\n"},
      {{"rm", "--ignore", "missing"}, ""},
      {{"rm", "-i", "missing", "here"}, "here\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto mine = Run(c.args);
    auto pod = podman.Run(c.args);
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(mine.status, pod.status) << pod.err;
    EXPECT_EQ(mine.out, c.out);
  }
  EXPECT_NE(Run({"rm", "missing"}).status, 0) << "without --ignore";
}

// rename gives a container another name, with podman's checks, words and
// exit codes (podman runs the same steps); what is kept under the ID (its
// log, its snapshot) stays, and the old name is free again. A container
// made before names were kept (its ID its name) is renamed too.
TEST_F(CliVerbs, RenameAsPodmanDoes) {
  PullImage();
  VerbsPodman podman;
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  for (const std::string name : {"old", "taken"}) {
    ASSERT_EQ(Run({"create", "--name", name, Image(), "echo", "from " + name}).status, 0);
    ASSERT_EQ(podman.Run({"create", "--name", name, "--network", "none", Image(), "echo", "from " + name}).status, 0);
  }
  const std::string old_id = IDOf("old");
  const std::string taken_id = IDOf("taken");
  ASSERT_EQ(Run({"start", "-a", "old"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // hullbayctl's, exactly ("" for none)
  };
  const std::vector<Case> cases = {
      {{"rename", "old", "a/b"}, 125, "Error: names must match [a-zA-Z0-9][a-zA-Z0-9_.-]*: invalid argument\n"},
      {{"rename", "old", ""}, 125, "Error: names must match [a-zA-Z0-9][a-zA-Z0-9_.-]*: invalid argument\n"},
      {{"rename", "old", "taken"}, 125,
       "Error: renaming container " + old_id + ": name taken already in use, cannot rename container " + old_id +
           ": container already exists\n"},
      {{"rename", "nothing", "new"}, 125, "Error: no container with name or ID \"nothing\" found: no such container\n"},
      {{"rename", "old", "old"}, 0, ""},
      {{"rename", "old", "c---x"}, 0, ""},
      {{"rename", "c---x", "new"}, 0, ""},
      {{"rename", "old", "again"}, 125, "Error: no container with name or ID \"old\" found: no such container\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    auto pod = podman.Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(pod.status, c.status) << "podman: " << pod.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The same container under its new name: its ID, its log.
  EXPECT_EQ(IDOf("new"), old_id);
  EXPECT_EQ(Run({"logs", "new"}).out, "from old\n");
  auto names = Run({"ps", "-a", "--format", "{{.Names}}"});
  auto their_names = podman.Run({"ps", "-a", "--format", "{{.Names}}"});
  auto sorted = [](const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(names.out), (std::vector<std::string>{"new", "taken"}));
  EXPECT_EQ(sorted(their_names.out), sorted(names.out));
  // The old name is free again.
  ASSERT_EQ(Run({"create", "--name", "old", Image(), "true"}).status, 0);
  EXPECT_NE(IDOf("old"), old_id);
  EXPECT_EQ(IDOf("taken"), taken_id);

  // A container of the old kind (its ID its name, no name label).
  auto img = Client()->GetImage(ctx_, Image());
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_TRUE(Client()->NewContainer(ctx_, "legacy", {client::WithNewSpec({client::WithImageConfig(*img)}),
                                                      client::WithImageName(Image())}));
  EXPECT_EQ(Run({"rename", "new", "legacy"}).status, 125) << "the old kind's name is taken";
  ASSERT_EQ(Run({"rename", "legacy", "modern"}).status, 0);
  EXPECT_EQ(IDOf("modern"), "legacy");
  EXPECT_EQ(StateOf("modern"), "created");
}

// The completion function driven in a real bash, with the words split as
// bash splits a line: at blanks, and around ':' (of COMP_WORDBREAKS).
TEST_F(CliVerbs, CompletionKeepsTheRegistryPortAndOffersNetworks) {
  PullImage();
  ASSERT_EQ(Run({"create", "--name", "boxed", Image(), "true"}).status, 0);
  ASSERT_EQ(Run({"network", "create", "verbsnet"}).status, 0);
  auto script = Run({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.err;
  testutil::TempDir dir("cli-verbs-completion");
  const std::string file = dir.File("hullbayctl.bash");
  std::ofstream(file) << script.out;

  // What bash would put on the line for `typed`: each candidate replaces
  // the word's piece after its last ':'.
  auto complete = [&](const std::string& typed) {
    std::string line = HullbayctlBinary();
    for (const auto& a : GlobalArgs()) line += " " + a;
    line += " " + typed;
    const std::string cmd = "source " + file + R"SH(
line="$1"; COMP_LINE="$line"; COMP_POINT=${#line}; COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&(:'
read -ra COMP_WORDS <<<"${line//:/ : }"
[[ "$line" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_hullbayctl
piece="${COMP_WORDS[COMP_CWORD]}"; [[ "$piece" == ":" ]] && piece=""
for c in "${COMPREPLY[@]}"; do printf '%s\n' "${line%"$piece"}$c"; done
)SH";
    // The suite's network directories, for `network ls` of the function.
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const auto& e : BaseEnv({})) argv.push_back(e);
    for (const std::string a : {"bash", "-c", cmd.c_str(), "bash", line.c_str()}) argv.push_back(a);
    auto r = registrytest::RunTool(argv);
    EXPECT_TRUE(r) << r.error().Text();
    std::string prefix = line.substr(0, line.size() - typed.size());
    std::string out;
    if (!r) return out;
    std::istringstream in(*r);
    for (std::string l; std::getline(in, l);) out += l.substr(prefix.size()) + "\n";
    return out;
  };
  const std::string image = Image();  // 127.0.0.1:PORT/library/busybox:1
  const std::string host = image.substr(0, image.find(':') + 1);
  for (const std::string& typed : {host.substr(0, host.size() - 1), host, host + image.substr(host.size(), 1),
                                   image.substr(0, image.rfind(':')), image.substr(0, image.rfind(':') + 1)}) {
    SCOPED_TRACE(typed);
    for (const std::string verb : {"rmi ", "image rm ", "run "}) {
      EXPECT_NE(complete(verb + typed).find(verb + image + "\n"), std::string::npos) << complete(verb + typed);
    }
  }
  EXPECT_NE(complete("container rm b").find("container rm boxed\n"), std::string::npos);
  EXPECT_NE(complete("restart ").find("restart boxed\n"), std::string::npos);
  EXPECT_NE(complete("network rm ").find("network rm verbsnet\n"), std::string::npos);
  const std::string nets = complete("run --net ");
  for (const std::string want : {"bridge", "none", "host", "verbsnet"}) {
    EXPECT_NE(nets.find("run --net " + want + "\n"), std::string::npos) << nets;
  }
  EXPECT_EQ(complete("run --network no"), "run --network none\n");
  EXPECT_EQ(complete("run --network " + file.substr(0, 5)), "") << "files for --net";
  ASSERT_EQ(Run({"rm", "boxed"}).status, 0);
  ASSERT_EQ(Run({"network", "rm", "verbsnet"}).status, 0);
}

}  // namespace
}  // namespace hullbay::clitest
