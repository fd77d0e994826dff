// The runner against fake plug-ins (shell scripts in a temporary plug-in
// directory): what each plug-in receives (environment, configuration,
// runtimeConfig, prevResult), the order of a chain, the cache, and
// time-outs and cancellation of a plug-in that hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/cni/cni.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cni {
namespace {

using Json = nlohmann::json;

// A plug-in that records its standard input and environment and prints a
// result naming itself on ADD (with the address 10.9.9.<n>/24).
constexpr const char* kRecorder = R"(#!/bin/sh
d=$(dirname "$0"); n=$(basename "$0")
cat > "$d/log/$CNI_COMMAND-$n.stdin"
env | sort > "$d/log/$CNI_COMMAND-$n.env"
echo "$CNI_COMMAND $n" >> "$d/log/order"
if [ "$CNI_COMMAND" = VERSION ]; then
  if [ "$n" = rec-old ]; then v='"0.3.1","0.4.0"'; else v='"0.3.1","0.4.0","1.0.0"'; fi
  printf '{"cniVersion":"1.0.0","supportedVersions":[%s]}' "$v"
elif [ "$CNI_COMMAND" = ADD ]; then
  printf '{"cniVersion":"1.0.0","interfaces":[{"name":"%s"}],"ips":[{"address":"10.9.9.%s/24","interface":0}]}' "$n" "${#n}"
fi
)";

// Fails ADD with an error result; DEL succeeds unless log/fail-del exists.
constexpr const char* kFailer = R"(#!/bin/sh
d=$(dirname "$0"); n=$(basename "$0")
cat > /dev/null
echo "$CNI_COMMAND $n" >> "$d/log/order"
if [ "$CNI_COMMAND" = ADD ] || [ -e "$d/log/fail-del" ]; then
  echo '{"cniVersion":"1.0.0","code":7,"msg":"no good","details":"the subnet is full"}'
  exit 1
fi
)";

// Hangs on ADD in a child of its own (so that only killing the group ends
// it), after writing that child's pid.
constexpr const char* kSleeper = R"(#!/bin/sh
d=$(dirname "$0")
cat > /dev/null
if [ "$CNI_COMMAND" = ADD ]; then
  sleep 300 &
  echo $! > "$d/log/sleep.pid.tmp" && mv "$d/log/sleep.pid.tmp" "$d/log/sleep.pid"
  wait
fi
)";

// Each test gets a temporary directory of its own with freshly written plug-ins, so logs and cache
// entries never carry over between tests. A Runner takes its settings from opts_, so a test that
// wants other settings changes opts_ first and builds the Runner afterwards. Within one test the
// scripts overwrite their .stdin and .env files at every run, while log/order only grows.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripts redirect into log/ without creating it, and Install needs bin/, so both must be
    // there first. A failure here is fatal and keeps the test body from running.
    ASSERT_TRUE(sys::MkdirAll(dir_.File("bin/log"), 0755));
    Install("rec-a", kRecorder);
    Install("rec-b", kRecorder);
    Install("rec-old", kRecorder);
    Install("failer", kFailer);
    Install("sleeper", kSleeper);
    // The first directory is never created, so every lookup has to get past a missing directory to
    // reach bin. Tests also rely on this order in CNI_PATH and in the not-found message.
    opts_.plugin_dirs = {dir_.File("nowhere"), dir_.File("bin")};
    opts_.cache_dir = dir_.File("cache");
    // Long enough for the scripts that answer at once, yet shorter than the sleeper's 300 seconds,
    // so a plug-in that hangs by mistake still ends the test.
    opts_.timeout = std::chrono::seconds(60);
  }
  // The file name is the plug-in type a configuration asks for, and the scripts read it back from
  // $0. That is how one recorder script serves as three distinguishable plug-ins.
  void Install(const std::string& name, const char* script) {
    std::string p = dir_.File("bin/" + name);
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before anything can run it.
    std::ofstream(p) << script;
    ::chmod(p.c_str(), 0755);
  }
  // A log that does not exist reads as an empty string. Comparing "order" with "" therefore means
  // that no plug-in ran.
  std::string Log(const std::string& name) {
    auto d = sys::ReadFile(dir_.File("bin/log/" + name));
    return d ? *d : "";
  }
  // Gives a null Json when the plug-in has not run. contains() is false on null, so a check that a
  // key is absent proves something only beside evidence that the plug-in did run. Malformed input
  // throws and fails the test.
  Json Stdin(const std::string& name) {
    std::string s = Log(name);
    return s.empty() ? Json() : Json::parse(s);
  }
  // `plugins` is the inside of the JSON array: one or more objects separated by commas.
  NetworkConfigList Net(const std::string& plugins, const std::string& extra = "") {
    std::string json = R"({"cniVersion":"1.0.0","name":"testnet",)" + extra + R"("plugins":[)" + plugins + "]}";
    auto n = ParseConfigList(json, "");
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // A parse error is recorded here and the test goes on with an empty list.
    EXPECT_TRUE(n) << (n ? "" : n.error().Text());
    return n ? *n : NetworkConfigList{};
  }
  // The smallest valid request; tests add to it or spoil one field. The container ID and interface
  // name, together with the network name, are what a cached attachment is looked up by. The
  // scripts only record the namespace path and never open it.
  RuntimeConf Rt() {
    RuntimeConf rt;
    rt.container_id = "c1";
    rt.netns_path = "/run/netns/fake";
    rt.ifname = "eth1";
    return rt;
  }

  testutil::TempDir dir_{"cni-runner"};
  Options opts_;
};

TEST_F(RunnerTest, RequestsFollowTheProtocol) {
  Runner runner(opts_);
  // The capabilities cover each case: mac is declared but gets no value, portMappings is filled
  // from the typed field, ipRanges from raw JSON, and bandwidth is given a value though declared
  // false.
  auto net = Net(R"({"type":"rec-a","keep":{"me":[1,2]},"capabilities":{"mac":true}},
                    {"type":"rec-b","capabilities":{"portMappings":true,"ipRanges":true,"bandwidth":false},
                     "runtimeConfig":{"stale":1}})");
  RuntimeConf rt = Rt();
  // CNI_ARGS must keep this order behind the leading IgnoreUnknown=1; it is not sorted by key.
  rt.args = {{"K8S_POD_NAME", "web"}, {"IP", "10.9.9.9"}};
  // The second mapping has an empty host address, which must leave hostIP out of the JSON rather
  // than pass an empty string.
  rt.port_mappings = {{8080, 80, "tcp", "127.0.0.1"}, {5353, 53, "udp", ""}};
  rt.capability_args_json = {{"ipRanges", R"([[{"subnet":"10.9.9.0/24"}]])"}, {"bandwidth", R"({"ingressRate":1})"}};
  auto res = runner.Add(Context(), net, rt);
  HB_ASSERT_OK(res);
  // The last plug-in's result is the attachment's.
  ASSERT_EQ(res->interfaces.size(), 1u);
  EXPECT_EQ(res->interfaces[0].name, "rec-b");
  // The recorder uses the length of its own name as the last byte: "rec-b" has five characters,
  // hence 10.9.9.5.
  EXPECT_EQ(res->ips[0].address, "10.9.9.5/24");

  std::string env = Log("ADD-rec-a.env");
  // The newline closing each expected string makes the match cover the whole value, so
  // CNI_IFNAME=eth10 would not pass for eth1.
  for (const char* want : {"CNI_COMMAND=ADD\n", "CNI_CONTAINERID=c1\n", "CNI_NETNS=/run/netns/fake\n", "CNI_IFNAME=eth1\n",
                           "CNI_ARGS=IgnoreUnknown=1;K8S_POD_NAME=web;IP=10.9.9.9\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << " in\n" << env;
  }
  EXPECT_NE(env.find("CNI_PATH=" + dir_.File("nowhere") + ":" + dir_.File("bin") + "\n"), std::string::npos) << env;
  // Nothing of ours leaks into the plug-in's environment.
  EXPECT_EQ(env.find("GTEST"), std::string::npos);

  // Indexing a missing key of a non-const Json adds it as null instead of failing. A missing value
  // thus shows up as a failed comparison, and the contains() checks must ask about keys not
  // indexed before.
  Json a = Stdin("ADD-rec-a.stdin");
  EXPECT_EQ(a["name"], "testnet");
  EXPECT_EQ(a["cniVersion"], "1.0.0");
  EXPECT_EQ(a["keep"], Json::parse(R"({"me":[1,2]})"));
  EXPECT_FALSE(a.contains("capabilities"));
  EXPECT_FALSE(a.contains("prevResult")) << "the first ADD of a chain has no prevResult";
  EXPECT_FALSE(a.contains("runtimeConfig")) << "no mac was given";

  Json b = Stdin("ADD-rec-b.stdin");
  // During ADD the result travels down the chain: each plug-in is given what the one before it
  // printed.
  EXPECT_EQ(b["prevResult"]["interfaces"][0]["name"], "rec-a");
  EXPECT_EQ(b["runtimeConfig"]["portMappings"],
            Json::parse(R"([{"hostPort":8080,"containerPort":80,"protocol":"tcp","hostIP":"127.0.0.1"},
                            {"hostPort":5353,"containerPort":53,"protocol":"udp"}])"));
  EXPECT_EQ(b["runtimeConfig"]["ipRanges"], Json::parse(R"([[{"subnet":"10.9.9.0/24"}]])"));
  // Declared false: not passed; the configuration's own runtimeConfig is
  // the runtime's to fill, so it goes.
  EXPECT_FALSE(b["runtimeConfig"].contains("bandwidth"));
  EXPECT_FALSE(b["runtimeConfig"].contains("stale"));

  HB_ASSERT_OK(runner.Check(Context(), net, rt));
  Json ca = Stdin("CHECK-rec-a.stdin");
  EXPECT_EQ(ca["prevResult"]["interfaces"][0]["name"], "rec-b") << "CHECK gets the final result";

  HB_ASSERT_OK(runner.Del(Context(), net, rt));
  // ADD and CHECK go through the chain forwards, DEL backwards, so what was set up last is taken
  // down first.
  EXPECT_EQ(Log("order"), "ADD rec-a\nADD rec-b\nCHECK rec-a\nCHECK rec-b\nDEL rec-b\nDEL rec-a\n");
  // Unlike ADD, DEL does not pass results from one plug-in to the next: both get the final result
  // of the ADD, even rec-a, which ran before that result existed.
  for (const char* name : {"DEL-rec-a.stdin", "DEL-rec-b.stdin"}) {
    Json d = Stdin(name);
    EXPECT_EQ(d["prevResult"]["interfaces"][0]["name"], "rec-b") << name;
  }
  EXPECT_EQ(Stdin("DEL-rec-b.stdin")["runtimeConfig"]["portMappings"][0]["hostPort"], 8080);
  // A missing entry is not an error: the call succeeds and the optional inside is empty.
  auto cached = runner.Cached("testnet", "c1", "eth1");
  HB_ASSERT_OK(cached);
  EXPECT_FALSE(cached->has_value());
}

TEST_F(RunnerTest, VersionsAreNegotiatedOnlyWhenThereIsAChoice) {
  Runner runner(opts_);
  // The recorder leaves 1.0.0 out of its VERSION answer when it is installed as rec-old.
  auto versions = runner.PluginVersions(Context(), "rec-old");
  HB_ASSERT_OK(versions);
  EXPECT_EQ(*versions, (std::vector<std::string>{"0.3.1", "0.4.0"}));
  struct Case {
    const char* what;
    const char* head;     // "cniVersion" (and "cniVersions") of the list
    const char* plugins;
    const char* want;     // the version the plug-ins are run with
    bool asked;           // whether VERSION ran
  } cases[] = {
      {"1.0.0 as given", R"("cniVersion":"1.0.0")", R"({"type":"rec-a"})", "1.0.0", false},
      {"a newer minor version falls back", R"("cniVersion":"1.1.0")", R"({"type":"rec-a"})", "1.0.0", true},
      {"the highest all plug-ins speak", R"("cniVersion":"0.4.0","cniVersions":["0.4.0","1.0.0"])",
       R"({"type":"rec-a"},{"type":"rec-old"})", "0.4.0", true},
      {"the highest offered", R"("cniVersion":"0.4.0","cniVersions":["0.4.0","1.0.0"])", R"({"type":"rec-a"})", "1.0.0",
       true},
  };
  for (const auto& c : cases) {
    std::string json = std::string("{") + c.head + R"(,"name":"testnet","plugins":[)" + c.plugins + "]}";
    auto net = ParseConfigList(json, "");
    HB_ASSERT_OK(net) << c.what;
    (void)::unlink(dir_.File("bin/log/order").c_str());
    // A runner that had already asked a plug-in could skip VERSION and spoil the `asked` check.
    Runner fresh(opts_);  // nothing remembered
    HB_ASSERT_OK(fresh.Add(Context(), *net, Rt())) << c.what;
    EXPECT_EQ(Stdin("ADD-rec-a.stdin")["cniVersion"], c.want) << c.what;
    // The order log is removed at the start of each case. Otherwise the VERSION run of the
    // PluginVersions call above would already count against the first case.
    EXPECT_EQ(Log("order").find("VERSION") != std::string::npos, c.asked) << c.what << ": " << Log("order");
    HB_ASSERT_OK(fresh.Del(Context(), *net, Rt())) << c.what;
    EXPECT_EQ(Stdin("DEL-rec-a.stdin")["cniVersion"], c.want) << c.what << ": DEL runs with the ADD's version";
  }
  // Nothing the plug-ins and the list share.
  auto net = ParseConfigList(R"({"cniVersion":"1.1.0","name":"testnet","plugins":[{"type":"rec-old"}]})", "");
  HB_ASSERT_OK(net);
  // rec-old goes up to 0.4.0 only. The fallback that turned 1.1.0 into 1.0.0 for rec-a does not
  // reach down to another major version, so the ADD fails.
  auto res = runner.Add(Context(), *net, Rt());
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("no version of the protocol"), std::string::npos) << res.error().Text();
  // CHECK came with 0.4.0.
  auto old = ParseConfigList(R"({"cniVersion":"0.3.1","name":"testnet","plugins":[{"type":"rec-a"}]})", "");
  HB_ASSERT_OK(old);
  HB_ASSERT_OK(runner.Add(Context(), *old, Rt()));
  // rec-a itself speaks 1.0.0; it is the list's 0.3.1 that rules CHECK out. ADD and DEL still work
  // at that version.
  auto check = runner.Check(Context(), *old, Rt());
  ASSERT_FALSE(check);
  EXPECT_TRUE(faultset::IsNotImplemented(check.error())) << check.error().Text();
  HB_ASSERT_OK(runner.Del(Context(), *old, Rt()));
  EXPECT_FALSE(Stdin("DEL-rec-a.stdin").contains("prevResult")) << "no prevResult on DEL before 0.4.0";
}

TEST_F(RunnerTest, DelUsesWhatTheCacheKeptAfterACrash) {
  auto net = Net(R"({"type":"rec-a"},{"type":"rec-b","capabilities":{"portMappings":true}})");
  RuntimeConf rt = Rt();
  rt.port_mappings = {{8080, 80, "tcp", ""}};
  {
    // The first runner is destroyed at the end of this block. The second shares nothing with it
    // but the options, and so the cache directory.
    Runner first(opts_);
    HB_ASSERT_OK(first.Add(Context(), net, rt));
  }
  // A new runner (a new process) finds the attachment with all it needs,
  // though the configuration file is long gone.
  Runner second(opts_);
  auto list = second.ListCached();
  HB_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  // Refers into `list`, so it must not be used once `list` is assigned again below.
  const CachedAttachment& att = (*list)[0];
  EXPECT_EQ(att.network, "testnet");
  EXPECT_EQ(att.container_id, "c1");
  EXPECT_EQ(att.ifname, "eth1");
  EXPECT_EQ(att.netns_path, "/run/netns/fake");
  // The whole configuration text is kept, which lets a DEL run without the caller supplying it.
  EXPECT_EQ(att.config.bytes, net.bytes);
  ASSERT_EQ(att.runtime.port_mappings.size(), 1u);
  EXPECT_EQ(att.runtime.port_mappings[0].host_port, 8080);
  ASSERT_TRUE(att.result);
  EXPECT_EQ(att.result->interfaces[0].name, "rec-b");

  // Neither `net` nor `rt` is passed: configuration, port mappings and prevResult all have to come
  // from the cached entry.
  HB_ASSERT_OK(second.DelCached(Context(), att));
  Json d = Stdin("DEL-rec-b.stdin");
  EXPECT_EQ(d["prevResult"]["interfaces"][0]["name"], "rec-b");
  EXPECT_EQ(d["runtimeConfig"]["portMappings"][0]["hostPort"], 8080);
  list = second.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
  // Again: nothing cached, the plug-ins are asked once more and agree.
  HB_ASSERT_OK(second.Del(Context(), net, rt));
  // The previous DEL left a file with a prevResult in it, so its absence also shows that the
  // plug-in ran again.
  EXPECT_FALSE(Stdin("DEL-rec-b.stdin").contains("prevResult"));
}

TEST_F(RunnerTest, AFailedAddIsUndoneAndNamesNetworkPluginAndMessage) {
  Runner runner(opts_);
  auto net = Net(R"({"type":"rec-a"},{"type":"failer"},{"type":"rec-b"})");
  auto res = runner.Add(Context(), net, Rt());
  ASSERT_FALSE(res);
  // The end of the text is the plug-in's own "msg" and "details", joined by a colon.
  EXPECT_EQ(res.error().Text(), "network \"testnet\": plugin type=\"failer\" failed (add): no good: the subnet is full");
  EXPECT_TRUE(faultset::IsInvalidArgument(res.error())) << "code 7 is an invalid configuration";
  // The plug-in's error stays reachable beneath the added network and plug-in names, so callers
  // can read its code without parsing text.
  const PluginError* pe = faultset::As<PluginError>(res.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->code, 7);
  EXPECT_EQ(pe->msg, "no good");
  // The chain is deleted again, all of it, and nothing stays cached.
  EXPECT_EQ(Log("order"), "ADD rec-a\nADD failer\nDEL rec-b\nDEL failer\nDEL rec-a\n");
  // rec-a's ADD is the only one that succeeded, so its result is what the undo hands out as
  // prevResult.
  EXPECT_EQ(Stdin("DEL-rec-a.stdin")["prevResult"]["interfaces"][0]["name"], "rec-a");
  auto list = runner.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(RunnerTest, AnAttachmentWhoseDelFailsStaysCachedUntilForgotten) {
  Runner runner(opts_);
  // The failer only tests whether this file exists; being empty is enough. It has to be there
  // before the ADD, whose undo already runs DEL.
  std::ofstream(dir_.File("bin/log/fail-del")) << "";
  auto net = Net(R"({"type":"rec-a"},{"type":"failer"})");
  auto res = runner.Add(Context(), net, Rt());
  ASSERT_FALSE(res);
  // The ADD's error leads; every DEL of the undo was tried.
  EXPECT_EQ(res.error().Text(), "network \"testnet\": plugin type=\"failer\" failed (add): no good: the subnet is full");
  EXPECT_EQ(Log("order"), "ADD rec-a\nADD failer\nDEL failer\nDEL rec-a\n");
  auto list = runner.ListCached();
  HB_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u) << "kept for a later DEL";
  // rec-a did print a result, but an entry gets one only when the whole chain has succeeded.
  EXPECT_FALSE((*list)[0].result) << "the ADD never finished";
  auto del = runner.Del(Context(), net, Rt());
  ASSERT_FALSE(del);
  EXPECT_NE(del.error().Text().find("plugin type=\"failer\" failed (del)"), std::string::npos) << del.error().Text();
  // A new ADD first tries to delete the old one, and says why it cannot.
  auto again = runner.Add(Context(), net, Rt());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("failed to delete the earlier attachment"), std::string::npos) << again.error().Text();
  // The fail-del file is still in place, so a DEL could not succeed now. Forget drops the entry
  // regardless.
  HB_ASSERT_OK(runner.Forget(Context(), "testnet", "c1", "eth1"));
  list = runner.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(RunnerTest, BadInputIsRefusedBeforeAnythingRuns) {
  Runner runner(opts_);
  auto net = Net(R"({"type":"rec-a"})");
  // Each case spoils one field of a valid request, so the error can only come from that field.
  // Port 70000 is above the limit of 65535, and the interface name has 19 characters where Linux
  // allows 15.
  struct Case {
    const char* what;
    std::function<void(RuntimeConf&)> change;
    const char* want;
  } cases[] = {
      {"';' in a CNI_ARGS value", [](RuntimeConf& r) { r.args = {{"K", "a;b"}}; }, "invalid CNI_ARGS value"},
      {"'=' in a CNI_ARGS key", [](RuntimeConf& r) { r.args = {{"K=", "a"}}; }, "invalid CNI_ARGS key"},
      {"container ID with a slash", [](RuntimeConf& r) { r.container_id = "../x"; }, "invalid container ID"},
      {"interface name too long", [](RuntimeConf& r) { r.ifname = "eth0123456789abcdef"; }, "invalid interface name"},
      {"no namespace", [](RuntimeConf& r) { r.netns_path.clear(); }, "no network namespace path"},
      {"port out of range", [](RuntimeConf& r) { r.port_mappings = {{70000, 80, "tcp", ""}}; }, "invalid port mapping"},
      {"bad protocol", [](RuntimeConf& r) { r.port_mappings = {{8080, 80, "icmp", ""}}; }, "protocol"},
      {"capability argument not JSON", [](RuntimeConf& r) { r.capability_args_json = {{"mac", "{"}}; }, "capability argument"},
  };
  for (const auto& c : cases) {
    RuntimeConf rt = Rt();
    c.change(rt);
    auto res = runner.Add(Context(), net, rt);
    ASSERT_FALSE(res) << c.what;
    EXPECT_TRUE(faultset::IsInvalidArgument(res.error())) << c.what;
    EXPECT_NE(res.error().Text().find(c.want), std::string::npos) << c.what << ": " << res.error().Text();
  }
  // Looked at once after all the cases: a single plug-in run by any of them would have left a
  // line.
  EXPECT_EQ(Log("order"), "");
}

TEST_F(RunnerTest, AMissingPluginNamesThePluginAndTheDirectories) {
  Runner runner(opts_);
  // The missing plug-in is once a member of the chain and once the address plug-in that rec-a
  // would call itself. The runner has to look up both before it starts rec-a.
  for (const char* plugins : {R"({"type":"rec-a"},{"type":"hbt-missing"})",
                              R"({"type":"rec-a","ipam":{"type":"hbt-missing"}})"}) {
    auto res = runner.Add(Context(), Net(plugins), Rt());
    ASSERT_FALSE(res);
    EXPECT_TRUE(faultset::IsNotFound(res.error())) << res.error().Text();
    const std::string& t = res.error().Text();
    EXPECT_NE(t.find("network \"testnet\""), std::string::npos) << t;
    EXPECT_NE(t.find("type=\"hbt-missing\" not found"), std::string::npos) << t;
    // The message lists the directories in search order, separated by a comma and a space, not by
    // the colon of CNI_PATH.
    EXPECT_NE(t.find(dir_.File("nowhere") + ", " + dir_.File("bin")), std::string::npos) << t;
  }
  // Found before anything ran.
  EXPECT_EQ(Log("order"), "");
  auto list = runner.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(RunnerTest, ParallelAttachmentsOfOneRunner) {
  Runner runner(opts_);
  auto net = Net(R"({"type":"rec-a"},{"type":"rec-b"})");
  constexpr int kThreads = 8;
  // One slot per thread and no resizing while the threads run, so the slots need no lock.
  std::vector<std::string> errors(kThreads);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so `errors` is read
    // only after all of them have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        RuntimeConf rt = Rt();
        // Every thread has its own container and so its own cache entry, though network and
        // interface are the same. The plug-ins' log files are shared by all threads, so this test
        // does not look at them.
        rt.container_id = "c" + std::to_string(i);
        // The same container twice on one interface is serialised; every
        // other attachment runs beside it.
        for (int round = 0; round < 3; ++round) {
          auto a = runner.Add(Context(), net, rt);
          if (!a) errors[i] += a.error().Text() + "\n";
          // Checked between this thread's ADD and DEL: the entry must survive the DELs other
          // threads run meanwhile.
          auto c = runner.Cached("testnet", rt.container_id, rt.ifname);
          if (!c || !c->has_value()) errors[i] += "not cached after ADD\n";
          auto d = runner.Del(Context(), net, rt);
          if (!d) errors[i] += d.error().Text() + "\n";
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << i;
  auto list = runner.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

// The pid the sleeper's child wrote, once it is there.
int WaitForPid(const std::string& path) {
  // Waits up to about ten seconds, then gives -1. The sleeper writes a temporary file and renames
  // it, so the pid is never seen half-written.
  for (int i = 0; i < 1000; ++i) {
    auto d = sys::ReadFile(path);
    if (d && !d->empty()) return std::stoi(*d);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// True once `pid` is gone (or a zombie nobody of ours waits for).
bool Gone(int pid) {
  for (int i = 0; i < 1000; ++i) {
    auto stat = sys::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The line reads "pid (name) state ...", and the name may itself contain parentheses, so the
    // last one is taken. In "4711 (sleep) Z 1" it is at index 11 and the state at 13.
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(RunnerTest, AHangingPluginIsKilledAtTheTimeOut) {
  // Has to come before the Runner is built from opts_.
  opts_.timeout = std::chrono::milliseconds(300);
  Runner runner(opts_);
  auto res = runner.Add(Context(), Net(R"({"type":"sleeper"})"), Rt());
  ASSERT_FALSE(res);
  EXPECT_TRUE(faultset::IsKind(res.error(), faultset::Kind::kDeadlineExceeded)) << res.error().Text();
  EXPECT_NE(res.error().Text().find("plugin type=\"sleeper\" (add)"), std::string::npos) << res.error().Text();
  int pid = WaitForPid(dir_.File("bin/log/sleep.pid"));
  ASSERT_GT(pid, 0);
  // The sleep is a background child of the script's shell. Killing the shell alone would leave it
  // running, and Gone would give up after about ten seconds.
  EXPECT_TRUE(Gone(pid)) << "the plug-in's child " << pid << " outlived it";
  // Reached with a live process only when the check above has failed; it keeps the sleep from
  // outliving the test.
  if (!Gone(pid)) ::kill(pid, SIGKILL);
}

TEST_F(RunnerTest, ACancelledCallKillsThePlugin) {
  Runner runner(opts_);
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the pid makes the cancel hit a plug-in that is already hanging, not one yet to
    // start. If no pid appears the wait ends anyway, and the cancel still releases the ADD.
    WaitForPid(dir_.File("bin/log/sleep.pid"));
    cancel();
  });
  auto res = runner.Add(ctx, Net(R"({"type":"sleeper"})"), Rt());
  // Joined before the first ASSERT, which may return from the test: destroying a std::thread that
  // is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(faultset::IsKind(res.error(), faultset::Kind::kCanceled)) << res.error().Text();
  int pid = WaitForPid(dir_.File("bin/log/sleep.pid"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid)) << "the plug-in's child " << pid << " outlived it";
  if (!Gone(pid)) ::kill(pid, SIGKILL);
  // The DEL that undid the ADD ran although the caller had cancelled.
  auto list = runner.ListCached();
  // An entry whose DEL failed would still be listed, so an empty list shows that the undo went
  // through.
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace hullbay::cni
