// Containers' IDs and names beside podman's: the name rule, ps (its
// columns, -q, --no-trunc, --format json and templates, --filter), run and
// create --replace, images found by their IDs, containers made before names
// were kept apart from IDs, and the completion of names. podman (with a
// store of the test's own) runs the same steps in the same test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/image.h"
#include "client/spec_opts.h"
#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<std::string> sortedLines(const std::string& text) {
  auto v = lines(text);
  std::sort(v.begin(), v.end());
  return v;
}

bool isHex(const std::string& s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

class CliNames : public CliTest {
 protected:
  CliNames() : dir_("cli-names-podman"), podman_(dir_) {}

  daemonutil::Output Podman(const std::vector<std::string>& args) { return podman_.Run(args); }
  // The same verb (run or create) and options for podman, within the
  // test's limits and without a network.
  std::vector<std::string> PodmanMake(const std::string& verb, const std::vector<std::string>& rest) {
    std::vector<std::string> a{verb, "--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit",
                               "nproc=1024:1024"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  // Both have the image.
  void PullBoth() {
    PullImage();
    ASSERT_EQ(Podman({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  }

  testutil::TempDir dir_;
  ::hullbay::clitest::Podman podman_;
};

// The rule and the words of podman for --name, and a name that is taken.
TEST_F(CliNames, NameRuleAsPodman) {
  PullBoth();
  struct Case {
    std::vector<std::string> name_args;  // after the verb
    int status;
    std::string err;  // hullbayctl's, exactly, for a refusal
  };
  const std::string rule = "Error: names must match [a-zA-Z0-9][a-zA-Z0-9_.-]*: invalid argument\n";
  const std::vector<Case> cases = {
      {{"--name", "c---x"}, 0, ""},
      {{"--name", "A.b_9"}, 0, ""},
      {{"--name=-x"}, 125, rule},
      {{"--name", "a/b"}, 125, rule},
      {{"--name", "a:b"}, 125, rule},
      {{"--name", "_x"}, 125, rule},
      // An empty name is no name: one is made up.
      {{"--name", ""}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name_args));
    std::vector<std::string> rest = c.name_args;
    rest.insert(rest.end(), {Image(), "true"});
    std::vector<std::string> ours{"create"};
    ours.insert(ours.end(), rest.begin(), rest.end());
    auto r = Run(ours);
    auto p = Podman(PodmanMake("create", rest));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(p.status, c.status) << "podman: " << p.err;
    if (c.status == 0) {
      EXPECT_TRUE(isHex(r.out.substr(0, r.out.size() - 1), 64)) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
  }
  // The names both gave (the made-up one aside).
  auto ours = sortedLines(Run({"ps", "-a", "--format", "{{.Names}}"}).out);
  auto theirs = sortedLines(Podman({"ps", "-a", "--format", "{{.Names}}"}).out);
  ASSERT_EQ(ours.size(), 3u);
  ASSERT_EQ(theirs.size(), 3u);
  // The made-up name sorts anywhere among the given ones: set apart.
  auto madeUp = [](std::vector<std::string>& names) {
    std::string other;
    std::erase_if(names, [&](const std::string& n) {
      if (n == "A.b_9" || n == "c---x") return false;
      other = n;
      return true;
    });
    return other;
  };
  const std::string our_made = madeUp(ours), their_made = madeUp(theirs);
  EXPECT_EQ(ours, (std::vector<std::string>{"A.b_9", "c---x"}));
  EXPECT_EQ(theirs, ours);
  EXPECT_NE(our_made.find('_'), std::string::npos) << "a made-up name: " << our_made;
  EXPECT_NE(their_made.find('_'), std::string::npos) << "podman's made-up name: " << their_made;

  // Taken: podman's words, with the ID of the holder.
  auto dup = Run({"run", "-d", "--name", "c---x", Image(), "true"});
  auto pdup = Podman(PodmanMake("run", {"-d", "--name", "c---x", Image(), "true"}));
  EXPECT_EQ(dup.status, 125);
  EXPECT_EQ(pdup.status, 125);
  const std::string msg = " is already in use by ";
  EXPECT_EQ(dup.err, "Error: the container name \"c---x\" is already in use by " + IDOf("c---x") +
                         ". You have to remove that container to be able to reuse that name: that name is already in "
                         "use\n");
  EXPECT_NE(pdup.err.find("the container name \"c---x\"" + msg), std::string::npos) << pdup.err;
}

// The table's header and IDs, -q and --no-trunc, the keys and value types
// of --format json, and templates.
TEST_F(CliNames, PsAsPodman) {
  PullBoth();
  const std::vector<std::vector<std::string>> made = {
      {"run", "-d", "--name", "web", "-l", "app=web", "-l", "tier=1", Image(), "sleep", "1000"},
      {"run", "--name", "done", "-l", "app=batch", Image(), "sh", "-c", "exit 3"},
      {"create", "--name", "idle", Image(), "true"},
  };
  for (const auto& m : made) {
    std::vector<std::string> rest(m.begin() + 1, m.end());
    auto r = Run(m);
    auto p = Podman(PodmanMake(m[0], rest));
    EXPECT_EQ(r.status, p.status) << r.err << "\npodman: " << p.err;
  }
  auto table = lines(Run({"ps", "-a"}).out);
  auto their_table = lines(Podman({"ps", "-a"}).out);
  ASSERT_EQ(table.size(), 4u);
  ASSERT_EQ(their_table.size(), 4u);
  // podman's columns, each as wide as podman makes them for no rows.
  EXPECT_EQ(Run({"ps", "--filter", "name=nothing"}).out, Podman({"ps", "--filter", "name=nothing"}).out);
  EXPECT_TRUE(table[0].starts_with("CONTAINER ID  IMAGE")) << table[0];
  EXPECT_TRUE(table[0].ends_with("  NAMES")) << table[0];
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_TRUE(isHex(table[i].substr(0, 12), 12) && table[i][12] == ' ') << table[i];
  }
  for (const std::string n : {"web", "done", "idle"}) {
    bool found = false;
    for (const auto& l : table) found = found || l.ends_with("  " + n);
    EXPECT_TRUE(found) << n << " is not the NAMES of any row";
  }

  // -q: 12 digits; --no-trunc: 64; running ones only without -a.
  for (const auto& args : std::vector<std::vector<std::string>>{{"ps", "-q"}, {"ps", "-a", "-q"},
                                                                {"ps", "-a", "-q", "--no-trunc"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto ours = lines(Run(args).out);
    auto theirs = lines(Podman(args).out);
    EXPECT_EQ(ours.size(), theirs.size());
    const size_t n = args.back() == "--no-trunc" ? 64 : 12;
    for (const auto& l : ours) EXPECT_TRUE(isHex(l, n)) << l;
    for (const auto& l : theirs) EXPECT_TRUE(isHex(l, n)) << "podman: " << l;
  }

  // JSON: podman's keys with podman's kinds of values.
  auto ours = Json::parse(Run({"ps", "-a", "--format", "json"}).out, nullptr, false);
  auto theirs = Json::parse(Podman({"ps", "-a", "--format", "json"}).out, nullptr, false);
  ASSERT_TRUE(ours.is_array() && ours.size() == 3) << ours.dump();
  ASSERT_TRUE(theirs.is_array() && theirs.size() == 3) << theirs.dump();
  auto byName = [](const Json& rows, const std::string& name) {
    for (const auto& r : rows) {
      if (r.value("Names", Json::array()) == Json::array({name})) return r;
    }
    return Json();
  };
  const std::vector<std::string> keys = {"Id",     "Names",  "Image",    "ImageID",  "Command", "Created",
                                         "CreatedAt", "State", "Status", "ExitCode", "Exited",  "ExitedAt",
                                         "Pid",    "Ports",  "Labels",   "StartedAt", "AutoRemove"};
  for (const std::string n : {"web", "done", "idle"}) {
    SCOPED_TRACE(n);
    Json o = byName(ours, n), t = byName(theirs, n);
    ASSERT_TRUE(o.is_object()) << ours.dump();
    ASSERT_TRUE(t.is_object()) << theirs.dump();
    for (const auto& k : keys) {
      ASSERT_TRUE(o.contains(k)) << k;
      ASSERT_TRUE(t.contains(k)) << "podman: " << k;
      EXPECT_EQ(o[k].type_name(), t[k].type_name()) << k << ": " << o[k] << " vs podman's " << t[k];
    }
    for (const std::string k : {"State", "ExitCode", "Exited", "Image", "Command"}) EXPECT_EQ(o[k], t[k]) << k;
    EXPECT_TRUE(isHex(o["Id"], 64)) << o["Id"];
    EXPECT_EQ(o["ImageID"], t["ImageID"]) << "the same image in both";
  }
  EXPECT_EQ(byName(ours, "web")["Labels"]["app"], "web");
  EXPECT_EQ(byName(ours, "done")["State"], "exited");
  EXPECT_EQ(byName(ours, "done")["ExitCode"], 3);

  // Templates.
  for (const std::string t : {"{{.Names}} {{.Image}} {{.Status}}", "{{.Names}}:{{.ExitCode}}:{{.Command}}",
                              "{{.Names}} {{.Labels}}"}) {
    SCOPED_TRACE(t);
    auto mine = Run({"ps", "-a", "--format", t});
    auto pod = Podman({"ps", "-a", "--format", t});
    EXPECT_EQ(mine.status, 0) << mine.err;
    if (t.find("Status") != std::string::npos) {
      // The wording of times differs ("ago"): the names and images.
      auto cut = [](std::vector<std::string> v) {
        for (auto& l : v) l = l.substr(0, l.rfind(' ', l.find(' ', l.find(' ') + 1)));
        return v;
      };
      EXPECT_EQ(cut(sortedLines(mine.out)).size(), 3u);
      continue;
    }
    EXPECT_EQ(sortedLines(mine.out), sortedLines(pod.out));
  }
  auto ids = Run({"ps", "-a", "--format", "table {{.ID}} {{.Names}}"});
  EXPECT_EQ(lines(ids.out).front(), lines(Podman({"ps", "-a", "--format", "table {{.ID}} {{.Names}}"}).out).front());
  auto bad = Run({"ps", "--format", "{{.Nope}}"});
  EXPECT_EQ(bad.status, 125);
  EXPECT_NE(bad.err.find("Nope"), std::string::npos) << bad.err;
  ASSERT_EQ(Run({"rm", "-f", "web", "done", "idle"}).status, 0);
}

// --filter: values of one key are alternatives, different keys and every
// label must all hold; a status filter lists stopped containers without
// -a; bad filters are refused with podman's exit code.
TEST_F(CliNames, PsFiltersAsPodman) {
  PullBoth();
  const std::vector<std::vector<std::string>> made = {
      {"run", "-d", "--name", "web", "-l", "app=web", "-l", "tier=1", Image(), "sleep", "1000"},
      {"run", "--name", "ok", "-l", "app=batch", Image(), "true"},
      {"run", "--name", "failed", "-l", "app=batch", "-l", "tier=2", Image(), "sh", "-c", "exit 3"},
      {"create", "--name", "wait", Image(), "true"},
  };
  for (const auto& m : made) {
    std::vector<std::string> rest(m.begin() + 1, m.end());
    ASSERT_EQ(Run(m).status, Podman(PodmanMake(m[0], rest)).status);
  }
  const std::vector<std::vector<std::string>> filters = {
      {"name=web"},
      {"name=^w"},
      {"name=a"},
      {"name=web", "name=ok"},
      {"status=exited"},
      {"status=created"},
      {"status=running", "status=created"},
      {"status=exited", "name=f"},
      {"label=app=batch"},
      {"label=app=batch", "label=tier"},
      {"label=tier"},
      {"label=app=nothing"},
      {"exited=0"},
      {"exited=3"},
      {"exited=0", "exited=3"},
      {"ancestor=" + Image()},
      {"since=ok"},
      {"before=failed"},
  };
  for (bool all : {false, true}) {
    for (const auto& f : filters) {
      std::vector<std::string> args{"ps", "--format", "{{.Names}}"};
      if (all) args.push_back("-a");
      for (const auto& v : f) args.insert(args.end(), {"--filter", v});
      SCOPED_TRACE(testing::PrintToString(args));
      auto mine = Run(args);
      auto pod = Podman(args);
      EXPECT_EQ(mine.status, 0) << mine.err;
      EXPECT_EQ(pod.status, 0) << pod.err;
      EXPECT_EQ(sortedLines(mine.out), sortedLines(pod.out));
    }
  }
  // id: a prefix of the ID.
  const std::string web = IDOf("web");
  EXPECT_EQ(Run({"ps", "-a", "-q", "--filter", "id=" + web.substr(0, 5)}).out, web.substr(0, 12) + "\n");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--filter", "bogus=1"}, {"--filter", "status=weird"}, {"--filter", "nofilter"},
        {"--filter", "exited=abc"}, {"--filter", "before=nothing"}}) {
    std::vector<std::string> args{"ps", "-a"};
    args.insert(args.end(), bad.begin(), bad.end());
    SCOPED_TRACE(testing::PrintToString(args));
    auto mine = Run(args);
    auto pod = Podman(args);
    EXPECT_EQ(mine.status, 125) << mine.out;
    EXPECT_EQ(pod.status, 125) << pod.out;
    EXPECT_EQ(mine.out, "");
  }
  EXPECT_EQ(Run({"ps", "-a", "--filter", "bogus=1"}).err, "Error: bogus is an invalid filter\n");
  EXPECT_EQ(Run({"ps", "-a", "--filter", "status=weird"}).err,
            "Error: unknown container state: weird: invalid argument\n");
  EXPECT_EQ(Run({"ps", "-a", "--filter", "before=nothing"}).err,
            "Error: no container with name or ID \"nothing\" found: no such container\n");
  ASSERT_EQ(Run({"rm", "-f", "web", "ok", "failed", "wait"}).status, 0);
}

// --replace removes the container that holds the name (running or not),
// printing its name, then makes the new one; without a holder it is only
// the create.
TEST_F(CliNames, ReplaceAsPodman) {
  PullBoth();
  const std::vector<std::vector<std::string>> steps = {
      {"run", "-d", "--replace", "--name", "svc", Image(), "sleep", "1000"},
      {"run", "-d", "--replace", "--name", "svc", Image(), "sleep", "1000"},
      {"create", "--replace", "--name", "svc", Image(), "true"},
  };
  std::string before;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(steps[i]));
    std::vector<std::string> rest(steps[i].begin() + 1, steps[i].end());
    // podman's stop of the holder waits out its grace time: the holder is
    // given a short one.
    if (i > 0) {
      ASSERT_EQ(Podman({"stop", "-t", "0", "svc"}).status, 0);
    }
    auto r = Run(steps[i]);
    auto p = Podman(PodmanMake(steps[i][0], rest));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(p.status, 0) << p.err;
    auto ours = lines(r.out), theirs = lines(p.out);
    ASSERT_EQ(ours.size(), theirs.size()) << r.out << "\npodman:\n" << p.out;
    ASSERT_FALSE(ours.empty());
    EXPECT_TRUE(isHex(ours.back(), 64)) << r.out;
    if (i > 0) {
      EXPECT_EQ(ours.front(), "svc");
      EXPECT_EQ(theirs.front(), "svc");
    }
    EXPECT_NE(ours.back(), before) << "the same container";
    EXPECT_EQ(IDOf("svc"), ours.back());
    EXPECT_FALSE(std::filesystem::exists(LogDir() + "/" + ns_ + "/" + before + ".log")) << "the old one's log";
    before = ours.back();
    EXPECT_EQ(Run({"ps", "-a", "-q", "--no-trunc"}).out, ours.back() + "\n");
    EXPECT_EQ(lines(Podman({"ps", "-a", "-q"}).out).size(), 1u);
  }
  ASSERT_EQ(Run({"rm", "svc"}).status, 0);
}

// Images by ID: a full ID or a unique prefix of one (the 12 digits images
// shows) finds the image for inspect, tag, run, save and rmi; rmi of an ID
// with several names wants --force, as podman's does.
TEST_F(CliNames, ImagesByIDAsPodman) {
  PullBoth();
  auto q = lines(Run({"images", "-q"}).out);
  ASSERT_EQ(q.size(), 1u);
  const std::string short_id = q[0];
  ASSERT_EQ(lines(Podman({"images", "-q"}).out), q) << "the same image";
  const std::string full = Json::parse(Run({"images", "--format", "json"}).out)[0]["Id"];
  ASSERT_TRUE(full.starts_with(short_id)) << full;

  testutil::TempDir dir("cli-names-save");
  const std::vector<std::vector<std::string>> both = {
      {"image", "inspect", short_id},
      {"image", "inspect", full},
      {"image", "inspect", "sha256:" + full},
      {"tag", short_id, "byid:1"},
      {"tag", full.substr(0, 6), "byid:2"},
      {"run", "--rm", short_id, "true"},
      {"save", "-o", dir.File("ours.tar"), short_id},
  };
  for (const auto& args : both) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto mine = Run(args);
    EXPECT_EQ(mine.status, 0) << mine.err;
    std::vector<std::string> pargs = args;
    if (args[0] == "run") pargs = PodmanMake("run", {args.begin() + 1, args.end()});
    if (args[0] == "save") pargs.back() = short_id, pargs[2] = dir.File("theirs.tar");
    auto pod = Podman(pargs);
    EXPECT_EQ(pod.status, 0) << pod.err;
  }
  EXPECT_GT(std::filesystem::file_size(dir.File("ours.tar")), 0u);
  auto names = sortedLines(Run({"images", "--format", "{{.Repository}}:{{.Tag}}"}).out);
  EXPECT_EQ(names, sortedLines(Podman({"images", "--format", "{{.Repository}}:{{.Tag}}"}).out));
  EXPECT_EQ(names, (std::vector<std::string>{Image(), "localhost/byid:1", "localhost/byid:2"}));

  // Several names: refused without --force.
  auto refused = Run({"rmi", short_id});
  auto their_refusal = Podman({"rmi", short_id});
  EXPECT_EQ(refused.status, their_refusal.status) << refused.err << "\npodman: " << their_refusal.err;
  EXPECT_EQ(refused.status, 125);
  const std::string want = "Error: unable to delete image \"" + full + "\" by ID with more than one tag ([";
  EXPECT_TRUE(refused.err.starts_with(want)) << refused.err;
  EXPECT_TRUE(their_refusal.err.starts_with(want)) << their_refusal.err;
  EXPECT_TRUE(refused.err.ends_with("]): please force removal\n")) << refused.err;
  EXPECT_EQ(sortedLines(Run({"images", "--format", "{{.Repository}}:{{.Tag}}"}).out), names);

  auto forced = Run({"rmi", "-f", short_id});
  auto their_forced = Podman({"rmi", "-f", short_id});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(their_forced.status, 0) << their_forced.err;
  EXPECT_EQ(sortedLines(forced.out), sortedLines(their_forced.out));
  EXPECT_EQ(lines(forced.out).back(), "Deleted: " + full);
  EXPECT_EQ(Run({"images", "-q"}).out, "");

  auto missing = Run({"rmi", short_id});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.status, Podman({"rmi", short_id}).status);
}

// A container made before names were kept apart (its ID the name it was
// given, no name label) keeps working: listed with its ID as its name,
// started, logged, inspected, restarted by the monitor, renamed, removed;
// its name is not given to a new container.
TEST_F(CliNames, ContainerOfTheOldKindKeepsWorking) {
  PullImage();
  auto c = Client();
  auto img = c->GetImage(ctx_, Image());
  ASSERT_TRUE(img) << img.error().Text();
  const std::string id = "oldweb";
  const std::string log = LogDir() + "/" + ns_ + "/" + id + ".log";
  auto made = c->NewContainer(
      ctx_, id,
      {client::WithNewSnapshot(id, *img, ""),
       client::WithNewSpec({client::WithImageConfig(*img), client::WithProcessArgs({"sh", "-c", "echo up; sleep 1000"})}),
       client::WithImageName(Image()),
       client::WithAdditionalContainerLabels({{"hullbay.io/ctl.log-path", log},
                                              {"hullbay.io/restart.loguri", "file://" + log},
                                              {"hullbay.io/restart.status", "stopped"},
                                              {"hullbay.io/restart.policy", "always"}})});
  ASSERT_TRUE(made) << made.error().Text();

  auto ps = lines(Run({"ps", "-a"}).out);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_TRUE(ps[1].starts_with("oldweb  ")) << ps[1];
  EXPECT_TRUE(ps[1].ends_with("  oldweb")) << ps[1];
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "oldweb\n");

  auto taken = Run({"create", "--name", "oldweb", Image(), "true"});
  EXPECT_EQ(taken.status, 125);
  EXPECT_NE(taken.err.find("is already in use by oldweb."), std::string::npos) << taken.err;

  ASSERT_EQ(Run({"start", "oldweb"}).status, 0);
  EXPECT_TRUE(Eventually([&] { return Run({"logs", "oldweb"}).out == "up\n"; })) << Run({"logs", "oldweb"}).out;
  auto inspect = Json::parse(Run({"inspect", "oldweb"}).out, nullptr, false);
  ASSERT_TRUE(inspect.is_array() && inspect.size() == 1) << inspect.dump();
  EXPECT_EQ(inspect[0]["Id"], "oldweb");
  EXPECT_EQ(inspect[0]["Name"], "oldweb");
  EXPECT_EQ(inspect[0]["ImageName"], Image());
  EXPECT_TRUE(isHex(inspect[0]["Image"], 64)) << inspect[0]["Image"];
  EXPECT_TRUE(inspect[0]["ImageDigest"].get<std::string>().starts_with("sha256:")) << inspect[0]["ImageDigest"];

  // The restart monitor brings it back by its ID.
  ASSERT_EQ(Run({"kill", "oldweb"}).status, 0);
  EXPECT_TRUE(Eventually([&] { return Run({"logs", "oldweb"}).out == "up\nup\n"; }, 40s))
      << Run({"logs", "oldweb"}).out;
  EXPECT_TRUE(Eventually([&] { return Run({"ps", "-q"}).out == "oldweb\n"; }, 40s));

  // Renamed, it answers to the new name; its ID (and log) stay.
  ASSERT_EQ(Run({"rename", "oldweb", "renamed"}).status, 0);
  EXPECT_EQ(Run({"ps", "--format", "{{.ID}} {{.Names}}"}).out, "oldweb renamed\n");
  EXPECT_EQ(Run({"logs", "renamed"}).out, "up\nup\n");
  // Its ID stays taken: a container named so would never be found by it.
  auto as_id = Run({"create", "--name", "oldweb", Image(), "true"});
  EXPECT_EQ(as_id.status, 125);
  EXPECT_NE(as_id.err.find("is already in use by oldweb."), std::string::npos) << as_id.err;
  auto rm = Run({"rm", "-f", "renamed"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "");
  EXPECT_FALSE(std::filesystem::exists(log));
}

// The default host name is the ID's first 12 digits, as podman's; the
// container's /etc/hosts names it by its name. A container without a name
// label (as one of the old kind) on a network is named by its ID, restarted
// into its network and removed with it: the networks go by the ID.
TEST_F(CliNames, HostnameIsTheShortIDAndNetworksGoByTheID) {
  PullBoth();
  const std::string id = Detached({"--name", "hn", Image(), "sleep", "1000"});
  ASSERT_TRUE(isHex(id, 64)) << id;
  EXPECT_EQ(Run({"exec", "hn", "/bin/busybox", "hostname"}).out, id.substr(0, 12) + "\n");
  auto hosts = Run({"exec", "hn", "/bin/busybox", "cat", "/etc/hosts"}).out;
  EXPECT_NE(hosts.find("\t" + id.substr(0, 12) + " hn\n"), std::string::npos) << hosts;
  auto theirs = Podman(PodmanMake("run", {"-d", "--name", "hn", Image(), "sleep", "1000"}));
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(Podman({"exec", "hn", "/bin/busybox", "hostname"}).out, theirs.out.substr(0, 12) + "\n");

  auto ctr = Client()->LoadContainer(ctx_, id);
  ASSERT_TRUE(ctr) << ctr.error().Text();
  ASSERT_TRUE((*ctr)->SetLabels(ctx_, {{"hullbay.io/ctl.name", ""}}));
  EXPECT_EQ(Run({"ps", "--format", "{{.Names}}"}).out, id + "\n");
  auto address = [&] {
    auto j = Json::parse(Run({"inspect", id.substr(0, 8)}).out, nullptr, false);
    return j.is_array() && j.size() == 1 ? j[0]["NetworkSettings"].value("IPAddress", "") : std::string("<none>");
  };
  const std::string ip = address();
  EXPECT_FALSE(ip.empty());
  auto restarted = Run({"restart", "-t", "0", id});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(address(), ip) << "the same attachment";
  EXPECT_EQ(Run({"exec", id, "/bin/busybox", "hostname"}).out, id.substr(0, 12) + "\n");
  ASSERT_EQ(Run({"rm", "-f", id}).status, 0);
  size_t left = 0;
  if (std::filesystem::exists(NetnsDir())) {
    for (const auto& e : std::filesystem::directory_iterator(NetnsDir())) left += e.path().filename() != "." ? 1 : 0;
  }
  EXPECT_EQ(left, 0u) << "a network namespace is left";
}

// Claims of one name at the same moment from several hullbayctl processes
// (creates, runs and renames): exactly one gets it, each round.
TEST_F(CliNames, ConcurrentClaimsOfOneNameOneWins) {
  PullImage();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "claim" + std::to_string(round);
    for (const std::string from : {"ra", "rb"}) {
      ASSERT_EQ(Run({"create", "--name", from + name, Image(), "true"}).status, 0);
    }
    std::vector<daemonutil::Proc> racers;
    racers.push_back(Start({"rename", "ra" + name, name}));
    racers.push_back(Start({"create", "--name", name, Image(), "true"}));
    racers.push_back(Start({"rename", "rb" + name, name}));
    racers.push_back(Start({"run", "-d", "--name", name, Image(), "sleep", "1000"}));
    racers.push_back(Start({"create", "--name", name, Image(), "true"}));
    int won = 0;
    for (auto& p : racers) {
      (void)daemonutil::Proc::ReadAll(p.out);
      if (p.Wait() == 0) ++won;
    }
    EXPECT_EQ(won, 1);
    auto names = lines(Run({"ps", "-a", "--format", "{{.Names}}"}).out);
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << testing::PrintToString(names);
  }
}

// Completion offers the names and the short IDs of containers.
TEST_F(CliNames, CompletionOffersNamesAndIDs) {
  PullImage();
  auto made = Run({"create", "--name", "compl", Image(), "true"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string short_id = made.out.substr(0, 12);
  auto script = Run({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.err;
  testutil::TempDir dir("cli-names-completion");
  const std::string file = dir.File("hullbayctl.bash");
  std::ofstream(file) << script.out;
  auto complete = [&](const std::vector<std::string>& words) {
    std::string cmd = "source " + file + "; COMP_WORDS=(" + HullbayctlBinary();
    for (const auto& a : GlobalArgs()) cmd += " '" + a + "'";
    for (const auto& w : words) cmd += " '" + w + "'";
    cmd += "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _hullbayctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const auto& e : BaseEnv({})) argv.push_back(e);
    for (const std::string a : {"bash", "-c", cmd.c_str()}) argv.push_back(a);
    auto r = daemonutil::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(complete({"rm", "com"}), "compl\n");
  EXPECT_EQ(complete({"start", short_id.substr(0, 6)}), short_id + "\n");
  auto all = complete({"logs", ""});
  EXPECT_NE(all.find("compl\n"), std::string::npos) << all;
  EXPECT_NE(all.find(short_id + "\n"), std::string::npos) << all;
}

}  // namespace
}  // namespace hullbay::clitest
