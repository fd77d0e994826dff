// hullbayctl's commands for the rest of the daemon: events, namespaces,
// leases, content, snapshots, info, version and the completion script.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/spec_opts.h"
#include "core/images/images.h"
#include "tests/cli/cli_env.h"
#include "tests/registry/registry_env.h"
#include "version/version.h"

namespace hullbay::clitest {
namespace {

using Json = nlohmann::json;

class CliSystem : public CliTest {};

// One table of commands a person tries first, each with what it must show.
TEST_F(CliSystem, Smoke) {
  auto pulled = Run({"pull", "-q", Image()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  // `pull -q` prints the digest on a line of its own. It is cut before the newline, because the
  // content rows below use it both as an argument and as text to find.
  const std::string digest = pulled.out.substr(0, pulled.out.find('\n'));
  const std::string other = ns_ + "-other";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shows;
    // Set when the whole of stdout must also parse as JSON. Rows that leave it out are only
    // searched for their texts.
    bool json = false;
  };
  // The rows run in order against one daemon, and some depend on earlier ones: the `other`
  // namespace is created, listed twice and then removed, and the content rows need the digest of
  // the pull above. Keep that order when adding rows.
  const std::vector<Case> cases = {
      {{"version"},
       {std::string("Client:\n  Version:   ") + version::kVersion + "\n", "Server:\n  Version:   "}},
      {{"version", "--format", "json"}, {"\"Client\"", "\"Server\""}, true},
      {{"info"}, {"Version:", "Root:         /", "overlayfs", "io.hullbay.content.v1"}},
      {{"info", "--format", "json"}, {"\"Snapshotters\"", "\"Plugins\""}, true},
      {{"namespaces", "create", other, "--label", "team=a"}, {other + "\n"}},
      {{"namespaces", "ls"}, {"NAME", other + "  ", "team=a"}},
      {{"namespaces", "ls", "--format", "json"}, {"\"" + other + "\""}, true},
      {{"namespaces", "rm", other}, {other + "\n"}},
      {{"leases", "ls"}, {"ID"}},
      {{"leases", "ls", "--format", "json"}, {"[]"}, true},
      {{"content", "ls"}, {"DIGEST", digest}},
      {{"content", "ls", "-q"}, {digest + "\n"}},
      {{"content", "get", digest}, {"\"layers\""}, true},
      {{"snapshots", "ls"}, {"KEY", "Committed"}},
      {{"snapshots", "--snapshotter", "overlayfs", "ls", "--format", "json"}, {"\"Kind\": \"Committed\""}, true},
      {{"snapshots", "usage"}, {"KEY", "SIZE", "INODES"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s << " in:\n" << r.out;
    if (c.json) {
      // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the
      // failure is reported for this row and the later rows still run.
      EXPECT_FALSE(Json::parse(r.out, nullptr, false).is_discarded()) << r.out;
    }
  }
  // The `namespaces rm` row only shows that the name was printed. This listing checks that the
  // namespace has really left the daemon.
  auto ns = Run({"namespaces", "ls", "-q"});
  EXPECT_EQ(ns.out.find(other + "\n"), std::string::npos) << ns.out;

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // Each text is matched as a prefix of stderr. One that ends in a newline fixes the whole
  // message, since exactly one newline is allowed below. The shorter ones leave the rest of the
  // line open.
  for (const auto& b : std::vector<Bad>{
           {{"content", "get", "sha256:nothex"}, "Error: invalid digest \"sha256:nothex\": "},
           {{"snapshots", "rm", "no-such-key"}, "Error: "},
           {{"leases", "ls", "--format", "yaml"}, "Error: unknown --format \"yaml\": want \"json\" or \"table\"\n"},
           {{"completion", "fish"}, "Error: no completion for \"fish\": only bash\n"},
       }) {
    SCOPED_TRACE(testing::PrintToString(b.args));
    auto r = Run(b.args);
    EXPECT_EQ(r.status, 125);
    EXPECT_TRUE(r.err.starts_with(b.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A line of stdout within the bound, or "".
std::string readLine(int fd, std::string& buf, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The buffer is searched before the clock is looked at, so a line that came in the same chunk
    // as an earlier one is returned without another read. What follows the newline stays in `buf`
    // for the next call, as does a partial line after a timeout.
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    // The time left is worked out anew each round, so output that trickles in without a newline
    // cannot stretch the bound.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // A negative timeout would make poll wait without end, so a passed deadline must return here.
    if (left <= 0) return "";
    struct pollfd p {
      .fd = fd, .events = POLLIN, .revents = 0
    };
    if (::poll(&p, 1, left) <= 0) return "";
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buf.append(chunk, static_cast<size_t>(n));
  }
}

TEST_F(CliSystem, EventsPrintsALinePerEvent) {
  ASSERT_EQ(Run({"pull", "-q", Image()}).status, 0);
  auto p = Start({"events", "--filter", "topic==\"/images/create\""});
  // The subscription is made after the start: tag until a line comes.
  std::string buf, line;
  // Each round tags a name not used before, as the filter lets through only the creation of an
  // image. With 40 rounds of at most 500 ms, the waiting alone is bounded at 20 seconds, besides
  // the time the tag commands take.
  for (int i = 0; i < 40 && line.empty(); ++i) {
    auto t = Run({"tag", Image(), RegistryAddr() + "/library/events:" + std::to_string(i)});
    ASSERT_EQ(t.status, 0) << t.err;
    line = readLine(p.out, buf, 500);
  }
  ASSERT_FALSE(line.empty()) << "no event came";
  // time, namespace, topic, the event as JSON
  auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1), sp3 = line.find(' ', sp2 + 1);
  ASSERT_NE(sp3, std::string::npos) << line;
  EXPECT_TRUE(Timestamp::Parse(line.substr(0, sp1))) << line;
  EXPECT_EQ(line.substr(sp1 + 1, sp2 - sp1 - 1), ns_);
  EXPECT_EQ(line.substr(sp2 + 1, sp3 - sp2 - 1), "/images/create");
  // The JSON is everything after the third space, so spaces inside it do no harm.
  auto ev = Json::parse(line.substr(sp3 + 1), nullptr, false);
  std::cerr << line << "\n";
  ASSERT_TRUE(ev.is_object()) << line;
  // Only the prefix is compared: the line may belong to an earlier round's tag than the last one
  // made.
  EXPECT_TRUE(ev["name"].get<std::string>().starts_with(RegistryAddr() + "/library/events:")) << line;
  // `events` streams until it is interrupted, and SIGINT is its normal end: exit status 0, not a
  // death by signal.
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(CliSystem, CompletionIsBashAndKnowsTheDaemonsNames) {
  ASSERT_EQ(Run({"pull", "-q", Image()}).status, 0);
  auto c = Client();
  auto img = c->GetImage(ctx_, Image());
  ASSERT_TRUE(img) << img.error().Text();
  const std::string name = "web-" + ns_;
  // Made through the client and never started. The name holds the test's namespace, and `rm`
  // completion has to offer it below.
  auto ctr = c->NewContainer(ctx_, name, {client::WithNewSpec({client::WithImageConfig(*img)})});
  ASSERT_TRUE(ctr) << ctr.error().Text();

  auto script = Run({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.err;
  testutil::TempDir dir("cli-completion");
  const std::string file = dir.File("hullbayctl.bash");
  std::ofstream(file) << script.out;
  // `bash -n` parses the script without running it, so a syntax error shows here and not as an
  // empty completion later.
  auto syntax = registrytest::RunTool({"bash", "-n", file});
  ASSERT_TRUE(syntax) << syntax.error().Text();

  // Calls the completion function as bash would, with the cursor on the last word, and returns one
  // candidate per line. An empty last word stands for a cursor after a blank: {"images", ""}
  // completes what may follow `images`.
  auto complete = [&](const std::vector<std::string>& words) {
    std::string cmd = "source " + file + "; COMP_WORDS=(" + HullbayctlBinary();
    for (const auto& a : GlobalArgs()) cmd += " '" + a + "'";
    // Single quotes hand each word over literally, backslashes included, so a word must not
    // contain a single quote itself.
    for (const auto& w : words) cmd += " '" + w + "'";
    cmd += "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _hullbayctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto r = registrytest::RunTool({"bash", "-c", cmd});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : "";
  };
  EXPECT_NE(complete({"ima"}).find("images\n"), std::string::npos);
  EXPECT_EQ(script.out.find("container-autoremove"), std::string::npos) << "a hidden command is listed";
  // With no candidates, printf still runs its format once, so a lone newline means that nothing
  // was offered.
  EXPECT_EQ(complete({"container-"}), "\n") << "a hidden command is completed";
  EXPECT_NE(complete({"images", ""}).find("inspect\n"), std::string::npos);
  EXPECT_NE(complete({"pull", "--pl"}).find("--platform\n"), std::string::npos);
  EXPECT_NE(complete({"rm", ""}).find(name + "\n"), std::string::npos) << "the daemon's containers";
  EXPECT_NE(complete({"images", "rm", ""}).find(Image() + "\n"), std::string::npos) << "the daemon's images";
  EXPECT_NE(complete({"--namespace", ns_, "tag", ""}).find(Image() + "\n"), std::string::npos);

  // A name is anyone's to choose (an imported archive's, an API caller's):
  // completion offers it quoted for the command line and never runs it.
  const std::string marker = dir.File("ran");
  // Holds both forms of command substitution. ${IFS} takes the place of a blank, so the name stays
  // one word, and evaluating either form would create the marker file.
  const std::string hostile = "x$(touch${IFS}" + marker + ")`touch${IFS}" + marker + "`";
  images::Image rec{.Name = hostile, .Target = (*img)->Target()};
  auto is = c->ImageService();
  ASSERT_TRUE(is) << is.error().Text();
  auto made = (*is)->Create(ctx_, rec);
  ASSERT_TRUE(made) << made.error().Text();
  // The same name with a backslash before each $, parenthesis, brace and backquote. The marker's
  // path goes in unchanged, so it must hold no character that the shell treats specially.
  const std::string quoted = "x\\$\\(touch\\$\\{IFS\\}" + marker + "\\)\\`touch\\$\\{IFS\\}" + marker + "\\`";
  // Nothing typed, a plain prefix, and a prefix that ends within the quoting: the last is x\$ on
  // the command line, and has to match the quoted form of the name.
  for (const std::string& typed : {std::string(), std::string("x"), std::string("x\\$")}) {
    SCOPED_TRACE(typed);
    std::string offered = complete({"images", "rm", typed});
    EXPECT_NE(offered.find(quoted + "\n"), std::string::npos) << offered;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "completion ran an image's name";
  }
  // What the line then holds is the name itself.
  auto back = registrytest::RunTool({"bash", "-c", "printf '%s' " + quoted});
  // Bash reads the quoted word as it would on a command line, and printf adds no newline, so the
  // output can be compared with the name byte for byte.
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, hostile);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// --timeout before the verb is the connection's; after `stop` it is stop's
// own grace time, the alias of --time.
TEST_F(CliSystem, StopTimeoutIsTheVerbsOwn) {
  PullImage();
  // The last row uses both flags at once: 30s, a duration, goes to the connection, and 1, in
  // seconds, to `stop`.
  const std::vector<std::vector<std::string>> stops = {
      {"stop", "--timeout=1"}, {"stop", "--timeout", "1"}, {"--timeout", "30s", "stop", "--timeout", "1"}};
  for (size_t i = 0; i < stops.size(); ++i) {
    // The stopped containers are not removed between rounds, so each round needs a name of its
    // own.
    const std::string name = "grace" + std::to_string(i);
    SCOPED_TRACE(testing::PrintToString(stops[i]));
    // The shell ignores SIGTERM and loops forever, so it does not end on the stop signal: `stop`
    // has to let the grace time run out and then kill it.
    auto run = Run({"run", "-d", "--name", name, Image(), "sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> args = stops[i];
    args.push_back(name);
    auto stop = Run(args);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, name + "\n");
    auto ps = Run({"ps", "-a", "--format", "json"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    bool stopped = false;
    for (const auto& c : Json::parse(ps.out, nullptr, false)) {
      // The whole list of names is compared, so only the container with exactly this name counts.
      // If it is not listed, `stopped` stays false and the check below fails, as it does for one
      // still running.
      if (c.value("Names", Json::array()) == Json::array({name})) stopped = c.value("State", "") == "exited";
    }
    EXPECT_TRUE(stopped) << ps.out;
  }
}

}  // namespace
}  // namespace hullbay::clitest
