// The parsers of what podman users type: flags with values, sizes, -v,
// --ulimit; each case as podman answers it (compared by running podman).
#include "cmd/hullbayctl/run_options.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cmd/hullbayctl/app.h"

namespace hullbay::hullbayctl {
namespace {

// The words CLI11 gets for a command line, through the real command tree.
Result<std::vector<std::string>> normalized(const std::vector<std::string>& args) {
  // One Env serves every call, while the command tree is built anew each time. It is on the heap
  // and not freed, so it is also there for whatever the exit handlers run.
  static Env* env = new Env();  // outlives the tree's callbacks, which hold it
  CLI::App app{"hullbayctl", "hullbayctl"};
  // Set before the commands are added, because a CLI11 subcommand takes its parent's fallthrough
  // setting at the moment it is created.
  app.fallthrough();
  // The global options must be in the tree too: in "-n ns stop -t 5 c" the word after -n is a
  // value, and without the option "ns" would stand where a command is looked for.
  app.add_option("--address", env->globals.address);
  app.add_option("-n,--namespace", env->globals.ns);
  AddContainerCommands(app, *env);
  // Points into app after the call, and app ends with this function; so the pointer stays here and
  // just the words, which are plain strings, are returned.
  const CLI::App* at = nullptr;
  return NormalizeFlagValues(app, args, &at);
}

using Words = std::vector<std::string>;

// Each case pairs the typed words with the words expected, and the whole vectors are compared, so
// words that must stay as they are get checked as well. A flag given a value comes back under its
// long name with true or false: "-a=1" of ps becomes "--all=true", while "-it" without a value is
// unchanged.
TEST(HullbayctlRunOptions, BooleanFlagsTakeGoValues) {
  const std::pair<Words, Words> cases[] = {
      {{"run", "-t=true", "img"}, {"run", "--tty=true", "img"}},
      {{"run", "-i=false", "img"}, {"run", "--interactive=false", "img"}},
      {{"run", "--rm=T", "img"}, {"run", "--rm=true", "img"}},
      {{"run", "--detach=0", "img"}, {"run", "--detach=false", "img"}},
      {{"run", "--privileged=False", "img"}, {"run", "--privileged=false", "img"}},
      // The last of several short flags takes the value, as podman's.
      {{"run", "-dit=false", "img"}, {"run", "-d", "-i", "--tty=false", "img"}},
      {{"run", "-it", "img"}, {"run", "-it", "img"}},
      {{"ps", "-a=1"}, {"ps", "--all=true"}},
      {{"container", "ls", "-a=false"}, {"container", "ls", "--all=false"}},
      // A short option's "=VALUE", and a value that begins with "-".
      {{"run", "-e=K=V", "img"}, {"run", "-e", "K=V", "img"}},
      {{"kill", "-s", "-INT", "c"}, {"kill", "--signal=-INT", "c"}},
      {{"kill", "--signal", "-9", "c"}, {"kill", "--signal=-9", "c"}},
      {{"-n", "ns", "stop", "-t", "5", "c"}, {"-n", "ns", "stop", "-t", "5", "c"}},
      // The container's own command is left as typed.
      {{"run", "img", "sh", "-t=1", "--rm=x"}, {"run", "img", "sh", "-t=1", "--rm=x"}},
      {{"run", "--name", "x", "img", "ls", "-a=1"}, {"run", "--name", "x", "img", "ls", "-a=1"}},
      {{"exec", "-t=true", "c", "ls", "-l"}, {"exec", "--tty=true", "c", "ls", "-l"}},
  };
  // The failure text uses in[1], so a case needs at least two words.
  for (const auto& [in, want] : cases) {
    auto got = normalized(in);
    // ASSERT rather than EXPECT, since the next line dereferences the result, which a failed one
    // does not allow.
    ASSERT_TRUE(got) << in[1] << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << ::testing::PrintToString(in);
  }
  // The message names the flag by all its forms, "-t, --tty" but just "--rm" where there is no
  // short one. An empty value ("--rm=") is an error of its own and is not read as the bare flag.
  for (const auto& [in, text] : std::vector<std::pair<Words, std::string>>{
           {{"run", "-t=yes", "img"},
            "invalid argument \"yes\" for \"-t, --tty\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax"},
           {{"run", "--rm=", "img"},
            "invalid argument \"\" for \"--rm\" flag: strconv.ParseBool: parsing \"\": invalid syntax"},
           {{"ps", "--all=on"},
            "invalid argument \"on\" for \"-a, --all\" flag: strconv.ParseBool: parsing \"on\": invalid syntax"},
       }) {
    auto got = normalized(in);
    ASSERT_FALSE(got) << ::testing::PrintToString(in);
    EXPECT_EQ(got.error().Text(), text);
  }
}

TEST(HullbayctlRunOptions, Sizes) {
  // The units are powers of 1024: "1.5g" is 1.5 * 2^30, written 3 * 2^29 to stay in integers, or
  // 1610612736. 1LL << 40 needs the 64-bit literal, as a shift by 40 does not fit an int.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},          {"512", 512},           {"512b", 512},       {"64k", 64 << 10},
      {"64m", 64 << 20}, {"64M", 64 << 20},      {"64mb", 64 << 20},  {"64MiB", 64 << 20},
      {"64 m", 64 << 20}, {"1.5g", 3LL << 29},   {"1t", 1LL << 40},
  };
  for (const auto& [text, want] : good) {
    auto v = ParseSize(text);
    ASSERT_TRUE(v) << text << ": " << v.error().Text();
    EXPECT_EQ(*v, want) << text;
  }
  // One space may stand before the unit, two may not. A sign, an exponent, a fraction without a
  // leading digit and a unit without a number are refused as well, all with the same message
  // around the text as typed.
  for (const char* bad : {"", "-1", "abc", "1.2.3", "64x", "m", "64  m", ".5g", "1e3"}) {
    auto v = ParseSize(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Text(), "invalid size: '" + std::string(bad) + "'");
  }
}

// Cases run against the working directory /work/here. Without ro or rw the options begin with
// "rw"; z and Z are accepted but leave nothing in the options.
TEST(HullbayctlRunOptions, Volumes) {
  struct Case {
    const char* text;
    const char* src;
    const char* dst;
    Words options;
  } good[] = {
      {"/h:/c", "/h", "/c", {"rw"}},
      {"/h:/c:ro", "/h", "/c", {"ro"}},
      {"/h:/c:Z", "/h", "/c", {"rw"}},
      {"/h:/c:ro,z", "/h", "/c", {"ro"}},
      {"/h:/c:z,nosuid,noexec,rprivate", "/h", "/c", {"rw", "nosuid", "noexec", "rprivate"}},
      {"./d:/c", "/work/here/d", "/c", {"rw"}},
      {".:/c", "/work/here", "/c", {"rw"}},
      {"../x/:/c/", "/work/x", "/c", {"rw"}},
  };
  // Relative sources are made absolute and tidied: "../x/" under /work/here gives /work/x, the
  // ".." taking away "here" and the last slash dropped. The container path "/c/" loses its slash
  // in the same way.
  for (const auto& c : good) {
    auto v = ParseVolume(c.text, "/work/here");
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ(v->src, c.src) << c.text;
    EXPECT_EQ(v->dst, c.dst) << c.text;
    EXPECT_EQ(v->options, c.options) << c.text;
  }
  // Each text is looked for within the message, not compared with all of it. "~/x" counts as a
  // name because it begins with neither "/" nor ".", and a fourth field as in "/h:/c:ro:z" spoils
  // the whole format.
  const std::pair<const char*, const char*> bad[] = {
      {"data:/c", "named volumes are not supported"},
      {"~/x:/c", "named volumes are not supported"},
      {"/c", "volumes are not supported"},
      {"/h:c", "invalid container path \"c\", must be an absolute path"},
      {"/h:/c:ro,rw", "invalid options \"ro, rw\", can only specify 1 'rw' or 'ro' option"},
      {"/h:/c:Z,z", "invalid options \"Z, z\", can only specify 1 'z', 'Z', or 'O' option"},
      {"/h:/c:bogus", "invalid option type \"bogus\""},
      {"/h:/c:O", "is not supported"},
      {"/h:/c:ro:z", "incorrect volume format, should be [host-dir:]ctr-dir[:option]"},
  };
  for (const auto& [text, want] : bad) {
    auto v = ParseVolume(text, "/work/here");
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().Text().find(want), std::string::npos) << text << ": " << v.error().Text();
  }
}

TEST(HullbayctlRunOptions, Ulimits) {
  const struct {
    const char* text;
    const char* type;
    uint64_t soft, hard;
  } good[] = {
      {"nofile=1024:2048", "RLIMIT_NOFILE", 1024, 2048},
      {"nofile=512", "RLIMIT_NOFILE", 512, 512},
      {"core=-1", "RLIMIT_CORE", RLIM_INFINITY, RLIM_INFINITY},
      {"nproc=10:-1", "RLIMIT_NPROC", 10, RLIM_INFINITY},
  };
  for (const auto& c : good) {
    auto r = ParseUlimit(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->soft, c.soft) << c.text;
    EXPECT_EQ(r->hard, c.hard) << c.text;
  }
  // podman's words after "ulimit option X requires name=SOFT:HARD, failed to be parsed: ".
  const std::pair<const char*, const char*> bad[] = {
      {"nofile=1024:512", "ulimit soft limit must be less than or equal to hard limit: 1024 > 512"},
      {"bogus=1", "invalid ulimit type: bogus"},
      {"NOFILE=1", "invalid ulimit type: NOFILE"},
      {"nofile", "invalid ulimit argument: nofile"},
      {"nofile=abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"nofile=1:2:3", "too many limit value arguments - 1:2:3, can only have up to two, `soft[:hard]`"},
  };
  // Here the whole message is compared, the option repeated as typed in front. The type's name is
  // matched by case, unlike a size's unit: "NOFILE" is refused where "nofile" is taken.
  for (const auto& [text, want] : bad) {
    auto r = ParseUlimit(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "ulimit option \"" + std::string(text) +
                                    "\" requires name=SOFT:HARD, failed to be parsed: " + want);
  }
}

}  // namespace
}  // namespace hullbay::hullbayctl
