// The container commands' small parsers.
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/containers_logs.h"

#include "cmd/hullbayctl/container_names.h"

#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace hullbay::hullbayctl {
namespace {

// Checks the container commands' text parsers and name helpers against fixed tables of inputs,
// comparing exact results and, for most refusals, the exact error text. ASSERT guards the rows
// whose result is dereferenced afterwards and ends the test, while EXPECT lets the remaining rows
// run. The name tests share record(), which builds a container with or without a name label. They
// pass such lists to ResolveContainerRef, NameHolder and GenerateContainerName, so no daemon is
// involved.
TEST(HullbayctlContainers, ParseSignal) {
  // The real-time rows are computed from SIGRTMIN and SIGRTMAX because glibc settles those at run
  // time, so they are not compile-time constants.
  const std::pair<const char*, int> good[] = {
      {"KILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"term", SIGTERM}, {"9", 9}, {"HUP", SIGHUP},
      {"RTMIN+1", SIGRTMIN + 1}, {"sigusr1", SIGUSR1},
      // podman's other forms: one leading dash, a sign, aliases.
      {"-1", SIGHUP}, {"-INT", SIGINT}, {"-9", 9}, {"-SIGRTMIN+1", SIGRTMIN + 1}, {"+2", 2}, {"02", 2},
      {"CLD", SIGCHLD}, {"IOT", SIGABRT}, {"RTMAX-1", SIGRTMAX - 1}, {"RTMAX", SIGRTMAX}, {"64", 64},
  };
  for (const auto& [text, want] : good) {
    auto s = ParseSignal(text);
    ASSERT_TRUE(s) << text << ": " << s.error().Text();
    EXPECT_EQ(*s, want) << text;
  }
  // podman's words for each.
  for (const char* bad : {"", "SIG", "NOPE", "0", "RTMIN+99", "RTMIN+16", "rtmin+0", "UNUSED", "1e1", " 2", "+0",
                          "100000000000000000000"}) {
    // "RTMIN+16" is refused for its spelling, not its number: with glibc's SIGRTMIN of 34 it would
    // be 50, well below 64. "0" and "+0" also get this message and not the range message tested
    // further down.
    auto s = ParseSignal(bad);
    EXPECT_FALSE(s) << bad;
    if (!s) {
      EXPECT_EQ(s.error().Text(), "invalid signal: " + std::string(bad));
    }
  }
  // The dash is dropped before the word is read, and from its text.
  for (const auto& [bad, text] : std::vector<std::pair<const char*, const char*>>{
           {"-9x", "invalid signal: 9x"}, {"-0", "invalid signal: 0"}, {"-", "invalid signal: "}}) {
    auto s = ParseSignal(bad);
    EXPECT_FALSE(s) << bad;
    if (!s) {
      EXPECT_EQ(s.error().Text(), text);
    }
  }
  // Text that reads as a whole number outside 1 to 64 gets the range message. "--5" belongs here
  // because one dash is dropped and the remaining "-5" is a number, and 2147483648 is one more
  // than a 32-bit int holds. The 21-digit number in the earlier table is too long for this and
  // counts as an invalid signal.
  for (const char* big : {"65", "99999", "--5", "2147483648"}) {
    auto s = ParseSignal(big);
    EXPECT_FALSE(s) << big;
    if (!s) {
      EXPECT_EQ(s.error().Text(), "valid signals are 1 through 64");
    }
  }
}

TEST(HullbayctlContainers, StartFailureCode) {
  // These follow the shell's convention: 127 when the command does not exist, 126 when it exists
  // but cannot be run, and 125 for a failure that is not the command's own. The errors are built
  // from text alone, so the code has to come from the wording.
  const std::pair<const char*, int> cases[] = {
      {"exec: \"nosuch\": executable file not found in $PATH", 127},
      {"exec: \"/no/such\": stat /no/such: no such file or directory", 127},
      {"exec: \"/bin\": permission denied", 126},
      {"exec format error", 126},
      {"failed to create shim task: connection refused", 125},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StartFailureCode(Error::New(text)), want) << text;
}

// --since and --until in podman's forms.
TEST(HullbayctlContainers, ParseLogTime) {
  // A fixed "now" makes the relative forms exact, so "10m" has to give precisely 600 seconds less
  // than this value.
  constexpr int64_t kNow = 1798593590921953657;  // 2026-12-30T01:19:50.921953657Z
  // A time without a zone is read in the machine's local zone, so its expected value must be
  // worked out at run time. tm counts years from 1900 and months from 0, and tm_isdst = -1 leaves
  // it to mktime to decide whether daylight saving applies on that date.
  auto local = [](int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&t)) * 1000000000;
  };
  // A duration is subtracted from now, so "-5m" lands five minutes after it. A zone may follow a
  // bare date: "2026-12-31+01:00" is midnight one hour east of UTC, which is 1798588800 + 86400 -
  // 3600 = 1798671600 seconds.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},
      {"1798593590", 1798593590000000000},
      {"1798593590.922", 1798593590922000000},
      {"10m", kNow - 600000000000},
      {"1h30m", kNow - 5400000000000},
      {"-5m", kNow + 300000000000},
      {"2026-12-30T01:19:50.921953657Z", kNow},
      {"2026-12-30T02:19:50+01:00", 1798593590000000000},
      {"2026-12-30Z", 1798588800000000000},
      {"2026-12-31+01:00", 1798588800000000000 + 86400000000000 - 3600000000000},
      {"2026-12-30T01:19:50", local(2026, 12, 30, 1, 19, 50)},
      {"2026-12-30T01:19:50.5", local(2026, 12, 30, 1, 19, 50) + 500000000},
      {"2026-12-30", local(2026, 12, 30, 0, 0, 0)},
  };
  for (const auto& [text, want] : good) {
    auto t = ParseLogTime(text, kNow);
    ASSERT_TRUE(t) << text << ": " << t.error().Text();
    EXPECT_EQ(*t, want) << text;
  }
  for (const char* bad : {"", "yesterday", "1.2.3", "2026-13-01", "2026-12-30T25:00:00", "2026-12-30T01:19",
                          "2026-12-30 01:19:50", "10x", "1798593590.", "2026-12-30T01:19:50.5x"}) {
    auto t = ParseLogTime(bad, kNow);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      // The message does not repeat the input, unlike the one for signals, so the row is named in
      // the failure output instead.
      EXPECT_EQ(t.error().Text(), "unable to interpret time value") << bad;
    }
  }
}

// podman's rule: a letter or digit, then letters, digits, '_', '.', '-'.
TEST(HullbayctlContainers, NameRule) {
  for (const char* good : {"c---x", "a", "9", "web.1_x-y", "A_B", "x..y"}) {
    EXPECT_TRUE(ValidateContainerName(good)) << good;
  }
  // Letters are ASCII only: the last entry is a single accented letter written as its two UTF-8
  // bytes, and it is refused.
  for (const char* bad : {"", "-x", "_x", ".x", "a/b", "a b", "a:b", "\xc3\xa9"}) {
    auto r = ValidateContainerName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "names must match [a-zA-Z0-9][a-zA-Z0-9_.-]*: invalid argument");
  }
}

// An empty name leaves the label out altogether, which is how a container of the old kind looks:
// its ID serves as its name.
containers::Container record(const std::string& id, const std::string& name = "") {
  containers::Container c;
  c.ID = id;
  if (!name.empty()) c.Labels[kNameLabel] = name;
  return c;
}

// A full ID first, then an exact name (or the ID of a container of the old
// kind, which is its name), then a unique prefix of a generated ID.
TEST(HullbayctlContainers, ReferencesResolve) {
  // a and b share their first four characters, so "abcd" fits both and one more character decides
  // between them. The name given to b, "eeee", is also a prefix of c's ID, which sets a name
  // against a prefix.
  const std::string a = "abcd" + std::string(60, '0'), b = "abcd" + std::string(60, '1'), c = std::string(64, 'e');
  const std::vector<containers::Container> all{record(a, "web"), record(b, "eeee"), record(c, "db-prod"),
                                               record("legacy")};
  const std::pair<std::string, std::string> cases[] = {
      {a, a}, {"web", a}, {"abcd0", a}, {"abcd1", b}, {"legacy", "legacy"},
      // A name wins over the prefix of another's ID.
      {"eeee", b}, {"eee", c},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ResolveContainerRef(all, ref);
    ASSERT_TRUE(r) << ref << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << ref;
  }
  // "leg" finds nothing although "legacy" exists, because prefixes count for generated IDs only.
  // "db" shows that names are not matched by prefix either, and "ABCD" that case matters.
  for (const char* missing : {"", "db", "leg", "webx", "ABCD"}) {
    auto r = ResolveContainerRef(all, missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().Text(), "no container with name or ID \"" + std::string(missing) + "\" found: no such container");
  }
  // An ambiguous prefix is an invalid argument, not a missing container, so callers can tell the
  // two apart.
  auto several = ResolveContainerRef(all, "abcd");
  ASSERT_FALSE(several);
  EXPECT_TRUE(faultset::IsInvalidArgument(several.error())) << several.error().Text();

  // NameHolder answers with the ID of the container that holds the name. The answer for a free
  // name is an empty string, which GeneratedNames relies on.
  EXPECT_EQ(NameHolder(all, "legacy"), "legacy");
  EXPECT_EQ(NameHolder(all, "db-prod"), c);
  EXPECT_EQ(NameHolder(all, a), a) << "another's ID is no free name";
}

// The namespace becomes a file name: one the daemon would refuse never does.
TEST(HullbayctlContainers, NameLockRefusesAPathForANamespace) {
  for (const char* ns : {"../etc", "a/b", "", ".."}) {
    auto l = NameLock::Take(ns);
    ASSERT_FALSE(l) << ns;
    EXPECT_TRUE(faultset::IsInvalidArgument(l.error())) << l.error().Text();
  }
}

// Made-up names are readable, follow the rule, and are none of the taken
// ones.
TEST(HullbayctlContainers, GeneratedNames) {
  std::vector<containers::Container> all;
  for (int i = 0; i < 300; ++i) {
    auto name = GenerateContainerName(all);
    ASSERT_TRUE(name) << name.error().Text();
    EXPECT_TRUE(ValidateContainerName(*name)) << *name;
    EXPECT_NE(name->find('_'), std::string::npos) << *name;
    // This has to run before the name is added to the list, or the name would be found held by its
    // own record. Adding it afterwards makes every later round avoid it.
    EXPECT_EQ(NameHolder(all, *name), "") << *name << " given twice";
    all.push_back(record(std::to_string(i), *name));
  }
}

}  // namespace
}  // namespace hullbay::hullbayctl
