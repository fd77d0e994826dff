// Parsing of configuration lists, single configurations, configuration
// directories and plug-in results (as Debian's plug-ins print them).
#include "pkg/cni/cni.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/testutil/testutil.h"

namespace hullbay::cni {
namespace {

// Exercises each top-level field at once. Three plug-ins give an order to check, "ipRanges" is
// declared false so that it must not turn up among the capabilities, and the line breaks and
// indentation matter because the parsed bytes are compared with this very text.
constexpr const char* kList = R"({
  "cniVersion": "1.0.0",
  "name": "hbnet",
  "disableCheck": true,
  "plugins": [
    {"type": "bridge", "bridge": "hb0", "ipam": {"type": "host-local", "subnet": "10.1.0.0/24"}},
    {"type": "portmap", "capabilities": {"portMappings": true, "ipRanges": false}},
    {"type": "tuning", "capabilities": {"mac": true}}
  ]
})";

TEST(CniConfig, ParsesAList) {
  auto net = ParseConfigList(kList, "/etc/x/10-hb.conflist");
  HB_ASSERT_OK(net);
  EXPECT_EQ(net->name, "hbnet");
  EXPECT_EQ(net->cni_version, "1.0.0");
  EXPECT_TRUE(net->disable_check);
  EXPECT_EQ(net->source_path, "/etc/x/10-hb.conflist");
  // The list keeps the text it was parsed from, white space included, not a re-serialized form of
  // it.
  EXPECT_EQ(net->bytes, kList);
  // Types come back in document order, one for each plug-in, so index i here is plugins[i].
  EXPECT_EQ(net->plugin_types, (std::vector<std::string>{"bridge", "portmap", "tuning"}));
  // Only capabilities that are true count.
  EXPECT_EQ(net->capabilities, (std::set<std::string>{"mac", "portMappings"}));
}

// Four versions are offered: 0.4.0, 0.3.1, 1.0.0 and 9.0.0. The last is the highest but not in
// SupportedVersions(), so 1.0.0 wins although "cniVersion" itself says 0.4.0.
TEST(CniConfig, VersionIsTheHighestOfferedThatIsSpoken) {
  auto net = ParseConfigList(
      R"({"cniVersion":"0.4.0","cniVersions":["0.3.1","1.0.0","9.0.0"],"name":"n","plugins":[{"type":"bridge"}]})", "");
  HB_ASSERT_OK(net);
  EXPECT_EQ(net->cni_version, "1.0.0");
}

// A lone plug-in object must come out in the same shape as a list, so that callers handle one type
// only. The type and the capability sit at the top level here and still have to land in
// plugin_types and capabilities.
TEST(CniConfig, WrapsASingleConfiguration) {
  auto net = ParseConfig(R"({"cniVersion":"0.4.0","name":"single","type":"bridge","capabilities":{"portMappings":true}})",
                         "/etc/x/a.conf");
  HB_ASSERT_OK(net);
  EXPECT_EQ(net->name, "single");
  EXPECT_EQ(net->cni_version, "0.4.0");
  EXPECT_EQ(net->plugin_types, std::vector<std::string>{"bridge"});
  EXPECT_EQ(net->capabilities, std::set<std::string>{"portMappings"});
  // The bytes are a list of one that parses back the same.
  auto again = ParseConfigList(net->bytes, "");
  HB_ASSERT_OK(again);
  // Holds only if the wrapping kept the whole object, "type" included, as the single member of
  // "plugins".
  EXPECT_EQ(again->plugin_types, net->plugin_types);
}

// One rejected document: `what` labels a failure, and `single` picks ParseConfig over
// ParseConfigList.
struct BadCase {
  const char* what;
  const char* json;
  bool single;
  const char* want;  // part of the error text
};

// Each document has one defect, so the wanted text shows which check refused it. The parsers stop
// at the first problem, so a new case should be valid in everything that is checked earlier: name,
// then version, then "disableCheck", then the plug-ins.
TEST(CniConfig, RejectsBadDocuments) {
  const BadCase cases[] = {
      {"not JSON", "{", false, "invalid JSON"},
      {"not an object", "[]", false, "not a JSON object"},
      {"no name", R"({"cniVersion":"1.0.0","plugins":[{"type":"bridge"}]})", false, "no network \"name\""},
      {"name with a slash", R"({"cniVersion":"1.0.0","name":"a/b","plugins":[{"type":"bridge"}]})", false,
       "invalid network name \"a/b\""},
      {"name ..", R"({"cniVersion":"1.0.0","name":"..","plugins":[{"type":"bridge"}]})", false, "invalid network name"},
      {"no version", R"({"name":"n","plugins":[{"type":"bridge"}]})", false, "no \"cniVersion\""},
      {"old version", R"({"cniVersion":"0.2.0","name":"n","plugins":[{"type":"bridge"}]})", false,
       "unsupported cniVersion \"0.2.0\""},
      {"no plugins", R"({"cniVersion":"1.0.0","name":"n"})", false, "no \"plugins\" list"},
      {"empty plugins", R"({"cniVersion":"1.0.0","name":"n","plugins":[]})", false, "empty"},
      {"plugin without type", R"({"cniVersion":"1.0.0","name":"n","plugins":[{"bridge":"x"}]})", false,
       "plugins[0] has no \"type\""},
      {"type with a slash", R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"../../bin/sh"}]})", false,
       "invalid type"},
      {"ipam type with a slash",
       R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge","ipam":{"type":"/bin/sh"}}]})", false,
       "invalid ipam type"},
      {"capability not boolean",
       R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"portmap","capabilities":{"portMappings":"yes"}}]})", false,
       "not a boolean"},
      {"disableCheck not boolean",
       R"({"cniVersion":"1.0.0","name":"n","disableCheck":3,"plugins":[{"type":"bridge"}]})", false, "disableCheck"},
      {"single without type", R"({"cniVersion":"1.0.0","name":"n"})", true, "has no \"type\""},
      {"single that is a list", R"({"cniVersion":"1.0.0","name":"n","plugins":[{"type":"bridge"}]})", true,
       "a configuration list"},
  };
  for (const auto& c : cases) {
    auto r = c.single ? ParseConfig(c.json, "/etc/x/f") : ParseConfigList(c.json, "/etc/x/f");
    // Must be an ASSERT: the lines below call error(), which may be used only when there is no
    // value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << c.what;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.what << ": " << r.error().Text();
    // The file leads the text.
    EXPECT_EQ(r.error().Text().rfind("cni config \"/etc/x/f\": ", 0), 0u) << r.error().Text();
  }
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a test loads the directory.
void Write(const std::string& path, const std::string& data) {
  std::ofstream(path) << data;
}

// The files are written out of order, 20 before 10, so that the expected order can't come from the
// order of creation.
TEST(CniConfig, LoadsADirectoryInFileNameOrder) {
  testutil::TempDir dir("cni-conf");
  Write(dir.File("20-b.conflist"), R"({"cniVersion":"1.0.0","name":"b","plugins":[{"type":"bridge"}]})");
  Write(dir.File("10-a.conf"), R"({"cniVersion":"0.4.0","name":"a","type":"bridge"})");
  // A .json file may hold either form. This one has "plugins" and is read as a list, while
  // 40-d.json has a top-level "type" and is read as a single configuration.
  Write(dir.File("30-c.json"), R"({"cniVersion":"1.0.0","name":"c","plugins":[{"type":"bridge"},{"type":"portmap"}]})");
  Write(dir.File("40-d.json"), R"({"cniVersion":"1.0.0","name":"d","type":"macvlan"})");
  // Same name as 20-b: the earlier file defines the network.
  Write(dir.File("50-b.conflist"), R"({"cniVersion":"1.0.0","name":"b","plugins":[{"type":"ptp"}]})");
  // Neither a configuration file nor visible.
  Write(dir.File("README"), "not json");
  // Broken JSON on purpose: if the hidden file were read, the whole load would fail instead of
  // returning one network too many.
  Write(dir.File(".10-a.conf.tmp-123"), "{");
  auto nets = LoadConfigDir(dir.path());
  HB_ASSERT_OK(nets);
  // Seven files give four networks: the duplicate, the README and the dot file drop out. An
  // ASSERT, since the lines below index the vector.
  ASSERT_EQ(nets->size(), 4u);
  EXPECT_EQ((*nets)[0].name, "a");
  EXPECT_EQ((*nets)[0].source_path, dir.File("10-a.conf"));
  EXPECT_EQ((*nets)[1].name, "b");
  // "bridge" shows that 20-b.conflist won; 50-b.conflist would have given "ptp".
  EXPECT_EQ((*nets)[1].plugin_types, std::vector<std::string>{"bridge"});
  EXPECT_EQ((*nets)[2].plugin_types, (std::vector<std::string>{"bridge", "portmap"}));
  EXPECT_EQ((*nets)[3].plugin_types, std::vector<std::string>{"macvlan"});
}

TEST(CniConfig, ACorruptFileNamesTheFile) {
  testutil::TempDir dir("cni-conf");
  Write(dir.File("10-good.conflist"), R"({"cniVersion":"1.0.0","name":"good","plugins":[{"type":"bridge"}]})");
  // The closing "]}" is missing. The good file sorts first and parses, yet the load as a whole
  // fails rather than returning a partial set.
  Write(dir.File("20-bad.conflist"), R"({"cniVersion":"1.0.0","name":"bad","plugins":[{"type":"bridge"})");
  auto nets = LoadConfigDir(dir.path());
  ASSERT_FALSE(nets);
  EXPECT_NE(nets.error().Text().find("\"" + dir.File("20-bad.conflist") + "\""), std::string::npos) << nets.error().Text();
}

TEST(CniConfig, AMissingDirectoryHasNoNetworks) {
  testutil::TempDir dir("cni-conf");
  // The path is inside the temporary directory but is never created, so opening it gives ENOENT.
  auto nets = LoadConfigDir(dir.File("none"));
  HB_ASSERT_OK(nets);
  EXPECT_TRUE(nets->empty());
}

// What bridge (with host-local) printed for ADD, versions 0.4.0 and 1.0.0.
constexpr const char* kResult040 = R"({
    "cniVersion": "0.4.0",
    "interfaces": [
        {"name": "hbtman0", "mac": "a6:38:89:52:2a:83"},
        {"name": "vethb81e4cf7", "mac": "ae:d5:7a:fa:1f:19"},
        {"name": "eth0", "mac": "ee:7d:44:b2:0c:83", "sandbox": "/run/netns/hbtman1"}
    ],
    "ips": [
        {"version": "4", "interface": 2, "address": "10.231.77.2/24", "gateway": "10.231.77.1"}
    ],
    "routes": [{"dst": "0.0.0.0/0"}],
    "dns": {}
})";
// Unlike the 0.4.0 text, the address has no "version" member, the route has a gateway and "dns" is
// filled in.
constexpr const char* kResult100 = R"({
    "cniVersion": "1.0.0",
    "interfaces": [
        {"name": "hbtman0", "mac": "a6:38:89:52:2a:83"},
        {"name": "vethf569aa8c", "mac": "0a:6c:0a:c0:54:34"},
        {"name": "eth0", "mac": "6e:c8:92:ea:7f:2d", "sandbox": "/run/netns/hbtman1"}
    ],
    "ips": [
        {"interface": 2, "address": "10.231.77.3/24", "gateway": "10.231.77.1"}
    ],
    "routes": [{"dst": "0.0.0.0/0", "gw": "10.231.77.1"}],
    "dns": {"nameservers": ["10.231.77.1"], "search": ["dns.podman"], "options": ["ndots:1"], "domain": "dns.podman"}
})";

// Both versions must give the same structure, so one loop checks what they share, and only the
// address and the host's veth name differ.
TEST(CniResult, ParsesWhatThePluginsPrint) {
  struct Case {
    const char* json;
    const char* version;
    const char* address;
    const char* veth;
  } cases[] = {{kResult040, "0.4.0", "10.231.77.2/24", "vethb81e4cf7"}, {kResult100, "1.0.0", "10.231.77.3/24", "vethf569aa8c"}};
  for (const auto& c : cases) {
    auto r = ParseResult(c.json);
    HB_ASSERT_OK(r) << c.version;
    EXPECT_EQ(r->cni_version, c.version);
    ASSERT_EQ(r->interfaces.size(), 3u);
    EXPECT_EQ(r->interfaces[1].name, c.veth);
    EXPECT_EQ(r->interfaces[2].name, "eth0");
    EXPECT_EQ(r->interfaces[2].sandbox, "/run/netns/hbtman1");
    // The bridge entry has no "sandbox" member, which reads as an empty string: the interface is
    // on the host.
    EXPECT_EQ(r->interfaces[0].sandbox, "");
    ASSERT_EQ(r->ips.size(), 1u);
    EXPECT_EQ(r->ips[0].address, c.address);
    EXPECT_EQ(r->ips[0].gateway, "10.231.77.1");
    // An index into interfaces: entry 2 is eth0, the end inside the namespace.
    EXPECT_EQ(r->ips[0].interface, 2);
    ASSERT_EQ(r->routes.size(), 1u);
    EXPECT_EQ(r->routes[0].dst, "0.0.0.0/0");
    EXPECT_EQ(r->json, c.json);
  }
  // Parsed once more outside the loop for the fields that only this text fills: the route's
  // gateway and the DNS settings.
  auto r = ParseResult(kResult100);
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->routes[0].gw, "10.231.77.1");
  EXPECT_EQ(r->dns.nameservers, std::vector<std::string>{"10.231.77.1"});
  EXPECT_EQ(r->dns.search, std::vector<std::string>{"dns.podman"});
  EXPECT_EQ(r->dns.options, std::vector<std::string>{"ndots:1"});
  EXPECT_EQ(r->dns.domain, "dns.podman");
  // An IPAM plug-in's abbreviated result: no interfaces, no index.
  auto ipam = ParseResult(R"({"cniVersion":"1.0.0","ips":[{"address":"10.1.0.5/16","gateway":"10.1.0.1"}]})");
  HB_ASSERT_OK(ipam);
  // -1 stands for "no interface given", because 0 is a valid index.
  EXPECT_EQ(ipam->ips[0].interface, -1);
}

// Pairs of a document and a part of its error. Among them are an address without a prefix length
// and an interface index of 0 into an empty list, which is already out of range.
TEST(CniResult, RejectsBadResults) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", "invalid JSON"},
      {R"({"ips":[]})", "no \"cniVersion\""},
      {R"({"cniVersion":"0.2.0","ip4":{"ip":"10.0.0.2/24"}})", "unsupported result version"},
      {R"({"cniVersion":"1.0.0","ips":[{"address":"10.0.0.2"}]})", "not in CIDR form"},
      {R"({"cniVersion":"1.0.0","interfaces":[],"ips":[{"address":"10.0.0.2/24","interface":0}]})", "not an index"},
      {R"({"cniVersion":"1.0.0","interfaces":{}})", "\"interfaces\" is not a list"},
      {R"({"cniVersion":"1.0.0","dns":{"nameservers":[1]}})", "not a string"},
  };
  for (const auto& [json, want] : cases) {
    auto r = ParseResult(json);
    // Ends the test at the first document that is wrongly accepted, as there is no error to look
    // at then.
    ASSERT_FALSE(r) << json;
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << json;
    EXPECT_NE(r.error().Text().find(want), std::string::npos) << json << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace hullbay::cni
