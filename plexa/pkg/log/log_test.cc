// The library logger: the fallback writes to the context's logger at the
// matching level; a logger set in its place gets the formatted texts.
#include "plexa/pkg/log/log.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::plexa::plexalog {
namespace {

TEST(PlexaLog, FallbackAndReplacement) {
  auto sink = std::make_shared<log::StringSink>();
  auto logger = log::Logger::New();
  logger->SetOutput(sink);
  logger->SetLevel(log::Level::kDebug);
  Context ctx = log::WithLogger(Context(), logger->NewEntry());
  Infof(ctx, "plugin {} registered", gofmt::Quote("10-a"));
  Debugf(ctx, "d{}", 1);
  Warnf(ctx, "w");
  Errorf(ctx, "e");
  std::string out = sink->Contents();
  // The name is quoted twice: Quote puts quotes around 10-a, and the sink's msg field, itself
  // quoted, escapes them with backslashes.
  EXPECT_NE(out.find("level=info msg=\"plugin \\\"10-a\\\" registered\""), std::string::npos) << out;
  EXPECT_NE(out.find("level=debug msg=d1"), std::string::npos) << out;
  EXPECT_NE(out.find("level=warning msg=w"), std::string::npos) << out;
  EXPECT_NE(out.find("level=error msg=e"), std::string::npos) << out;

  // The letter before each text records which level's method was called, so a mix-up of levels
  // would show in the comparison below.
  struct Keep : Logger {
    std::vector<std::string> lines;
    void Debug(const Context&, std::string_view m) override { lines.push_back("D " + std::string(m)); }
    void Info(const Context&, std::string_view m) override { lines.push_back("I " + std::string(m)); }
    void Warn(const Context&, std::string_view m) override { lines.push_back("W " + std::string(m)); }
    void Error(const Context&, std::string_view m) override { lines.push_back("E " + std::string(m)); }
  };
  // The test holds its own reference, so the lines can still be read after Set(nullptr) drops the
  // process's one.
  auto keep = std::make_shared<Keep>();
  Set(keep);
  Warnf(ctx, "x {}", 2);
  // Also keeps the replacement from staying in force for later tests in the same process.
  Set(nullptr);
  Warnf(ctx, "back");
  EXPECT_EQ(keep->lines, (std::vector<std::string>{"W x 2"}));
  // Contents is read again because `out` was taken before this message was logged.
  EXPECT_NE(sink->Contents().find("msg=back"), std::string::npos);
}

}  // namespace
}  // namespace hullbay::plexa::plexalog
