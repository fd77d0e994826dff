// The texts hullbayctl prints for people and scripts.
#include "cmd/hullbayctl/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace hullbay::hullbayctl {
namespace {

using namespace std::chrono_literals;

TEST(HullbayctlOutput, HumanSize) {
  // 999'499 and 999'500 lie on either side of the point where three digits round up to 1000 and
  // the next unit takes over. INT64_MAX shows that the unit list covers the whole range, and -5
  // that negatives count as zero.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {999, "999 B"},           {1000, "1 kB"},          {1500, "1.5 kB"},
      {12'345'678, "12.3 MB"}, {999'499, "999 kB"},     {999'500, "1 MB"},       {1'000'000'000, "1 GB"},
      {-5, "0 B"},          {INT64_MAX, "9.22 EB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(HumanSize(bytes), want) << bytes;
}

TEST(HullbayctlOutput, HumanDuration) {
  // The values sit near the unit changes: 59 and 60 seconds, 59 and 60 minutes. 89 minutes rounds
  // down to one hour, and 47 hours is the last value before days. 15 days gives 15 / 7 = 2 weeks.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "Less than a second"}, {1s, "1 second"},       {59s, "59 seconds"},     {60s, "About a minute"},
      {3min, "3 minutes"},        {59min, "59 minutes"},  {60min, "About an hour"}, {89min, "About an hour"},
      {5h, "5 hours"},            {47h, "47 hours"},      {72h, "3 days"},          {24h * 15, "2 weeks"},
      {24h * 90, "3 months"},     {24h * 365 * 3, "3 years"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(HumanDuration(d), want) << d.count();
}

TEST(HullbayctlOutput, StatusText) {
  // A fixed clock passed to StatusText keeps the expected texts independent of when the test runs.
  const Timestamp now = Timestamp::FromUnix(1'700'000'000, 0);
  auto ago = [&](std::chrono::nanoseconds d) { return now.Add(-d); };
  // Fields not named keep their defaults, so the empty case has no status and both times are zero.
  // The stopped case with stopping set checks that the exit is shown once the task has ended, and
  // the one without an exit time that no age follows.
  struct Case {
    ContainerState st;
    const char* want;
  } cases[] = {
      {{}, "Created"},
      {{.status = "created"}, "Created"},
      {{.status = "running", .started = ago(3min)}, "Up 3 minutes"},
      {{.status = "paused", .started = ago(5s)}, "Paused"},
      {{.status = "pausing", .started = ago(5s)}, "Paused"},
      {{.status = "running", .started = ago(5s), .stopping = true}, "Stopping"},
      {{.status = "stopped", .exit_status = 143, .exited = ago(1s), .stopping = true}, "Exited (143) 1 second ago"},
      {{.status = "stopped", .exit_status = 0, .exited = ago(5s)}, "Exited (0) 5 seconds ago"},
      {{.status = "stopped", .exit_status = 137}, "Exited (137)"},
      {{.status = "unknown"}, "Unknown"},
      {{.status = "stopped", .exit_status = 1, .exited = ago(2s), .restarting = true, .restarts = 4},
       "Restarting (1) 2 seconds ago (4 restarts)"},
      {{.status = "running", .started = ago(5s), .restarts = 1}, "Up 5 seconds (1 restart)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.st, now), c.want) << c.st.status;
}

TEST(HullbayctlOutput, TableAlignsColumns) {
  Table t({"CONTAINER ID", "IMAGE", "STATUS"});
  // The longest name has 18 characters, so the first column is 20 wide; the image has 32, so the
  // second is 34.
  t.Add({"web", "docker.io/library/busybox:latest", "Up 3 minutes"});
  t.Add({"a-much-longer-name", "x", ""});
  // Missing cells count as empty, and neither this row nor the one with an empty status may leave
  // blanks at its end.
  t.Add({"short"});
  std::ostringstream out;
  t.Print(out);
  EXPECT_EQ(out.str(),
            "CONTAINER ID        IMAGE                             STATUS\n"
            "web                 docker.io/library/busybox:latest  Up 3 minutes\n"
            "a-much-longer-name  x\n"
            "short\n");
}

// A cell is outside text: nothing in it reaches the terminal as a control.
TEST(HullbayctlOutput, TableCellsCarryNoControls) {
  // Split literals such as "\x9b" "2J" stop the hex escape from swallowing the 2, and the explicit
  // length keeps the text after the NUL. U+009B is one valid character and gives one '?', whereas
  // each byte of a broken sequence gives its own. U+00A0, the first character after the C1 range,
  // must be kept.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b]0;owned\x07name", "?]0;owned?name"},          // OSC: retitles the window
      {"\x1b[2J\x1b[H", "?[2J?[H"},                       // CSI: clears the screen
      {"a\tb\nc\rd", "a?b?c?d"},                           // breaks the row
      {std::string("nul\0in", 6), "nul?in"},
      {"del\x7f", "del?"},
      {"c1\xc2\x9b" "2J", "c1?2J"},                         // U+009B, the one-byte CSI
      {"raw\x9b" "2J", "raw?2J"},                           // a lone C1 byte: not UTF-8
      {"cut\xe2\x82", "cut??"},                              // a sequence cut short
      {"long\xc0\xaf", "long??"},                            // an overlong '/'
      {"sur\xed\xa0\x80", "sur???"},                          // a surrogate
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3 \xc2\xa0"},  // kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TerminalSafe(in), want) << testing::PrintToString(in);

  // Widths must come from the filtered text, in characters: the first name becomes 8 characters
  // and gets 4 spaces, the second has 4 characters in 5 bytes and gets 8.
  Table t({"NAME", "COMMAND"});
  t.Add({"\x1b[31mred", "sh -c 'printf \x1b]52;c;cGF5bG9hZA==\x07'"});
  t.Add({"caf\xc3\xa9", "x"});
  std::ostringstream out;
  t.Print(out);
  EXPECT_EQ(out.str(),
            "NAME        COMMAND\n"
            "?[31mred    sh -c 'printf ?]52;c;cGF5bG9hZA==?'\n"
            "caf\xc3\xa9        x\n");
}

TEST(HullbayctlOutput, JsonArrayKeepsKeyOrder) {
  std::vector<JsonObject> rows;
  // Id is set first and again last, so the new value must appear in the old place. Unix time 0 is
  // a real time, unlike the zero Timestamp, which becomes null. The lone 0xFF byte must be
  // replaced for the output to parse.
  rows.emplace_back()
      .Set("Id", "web")
      .Set("Pid", 42)
      .Set("Names", std::vector<std::string>{"a"})
      .Set("Labels", std::map<std::string, std::string>{{"k", "v"}})
      .Set("Created", Timestamp::FromUnix(0, 0))
      .Set("Exited", Timestamp())
      .SetRaw("Spec", "{\"z\":1,\"a\":2}")
      .Set("Bad", std::string("\xff"))
      .Set("Esc", std::string("\x1b[2J"))
      .Set("Id", "web2");
  std::ostringstream out;
  PrintJSONArray(out, rows);
  auto j = nlohmann::ordered_json::parse(out.str());
  ASSERT_TRUE(j.is_array());
  // The checks below index j[0], so a wrong size has to end the test here.
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "Pid", "Names", "Labels", "Created", "Exited", "Spec", "Bad", "Esc"}));
  EXPECT_EQ(j[0]["Id"], "web2");
  EXPECT_EQ(j[0]["Pid"], 42);
  EXPECT_EQ(j[0]["Created"], "1970-01-01T00:00:00Z");
  EXPECT_TRUE(j[0]["Exited"].is_null());
  // With z before a in the input, a sorting JSON type would put a first.
  EXPECT_EQ(j[0]["Spec"].begin().key(), "z");
  // JSON is for programs: the exact text, escaped by JSON itself.
  EXPECT_EQ(j[0]["Esc"], "\x1b[2J");
  // Searches the raw output, because parsing has already turned the escape back into the control
  // character.
  EXPECT_NE(out.str().find("\\u001b[2J"), std::string::npos) << out.str();

  std::ostringstream empty;
  PrintJSONArray(empty, {});
  EXPECT_EQ(empty.str(), "[]\n");
}

}  // namespace
}  // namespace hullbay::hullbayctl
