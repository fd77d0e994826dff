/*
 * Drives the logger through entries and compares whole output lines byte for byte. The fixture
 * gives its tests a private logger that writes to memory with a pinned clock and zone, so the
 * expected text can be spelled out. LogSettings works on the process-wide logger instead, and so
 * puts the level and text format back before it ends. The death tests log from a child process,
 * because Fatal and Panic end the process they run in.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace hullbay::log {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T10:00:00.000000123Z
const Timestamp kFixed = Timestamp::FromUnix(1714557600, 123);
// kFixed as printed at offset zero; change the two together. The 123 nanoseconds come out as
// .000000123, padded to nine digits.
constexpr const char* kTime = "2024-05-01T10:00:00.000000123Z";

// gtest builds a new fixture object per test, so a level, hook or format set in one test does not
// reach the next.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = Logger::New();
    sink_ = std::make_shared<StringSink>();
    logger_->SetOutput(sink_);
    logger_->SetClock([] { return kFixed; });
    // The default zone is the machine's local one, which would make the expected times differ
    // between hosts.
    logger_->SetZone(0);
  }
  // The entry shares the logger, so level or output changes made after this call still apply to
  // it.
  Entry E() { return logger_->NewEntry(); }
  std::string Out() { return sink_->Contents(); }

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<StringSink> sink_;
};

TEST_F(LogTest, TextLines) {
  // Edge cases here: an empty message drops the msg pair, while an empty field value stays as a
  // bare v=. An absent error prints as "<nil>", quoted because < is outside the bare set. When
  // "time" is renamed to fields.time and that key already exists, the renamed value wins.
  struct Case {
    std::function<void(const Entry&)> log;
    std::string want;  // after the time and level pairs
  } cases[] = {
      {[](const Entry& e) { e.WithField("id", "c1").Info("hello"); }, "level=info msg=hello id=c1"},
      {[](const Entry& e) { e.Info("hello world"); }, "level=info msg=\"hello world\""},
      {[](const Entry& e) { e.WithField("k", "v").Info(""); }, "level=info k=v"},
      {[](const Entry& e) { e.WithField("b", 2).WithField("a", 1).Warn("w"); },
       "level=warning msg=w a=1 b=2"},
      {[](const Entry& e) { e.WithField("v", "1.2.3-rc_1").Info("m"); }, "level=info msg=m v=1.2.3-rc_1"},
      {[](const Entry& e) { e.WithField("p", "/a/b@c^d+e").Info("m"); }, "level=info msg=m p=/a/b@c^d+e"},
      {[](const Entry& e) { e.WithField("v", "a b").Info("m"); }, "level=info msg=m v=\"a b\""},
      {[](const Entry& e) { e.WithField("v", "say \"hi\"\n").Info("m"); },
       R"(level=info msg=m v="say \"hi\"\n")"},
      {[](const Entry& e) { e.WithField("v", "").Info("m"); }, "level=info msg=m v="},
      {[](const Entry& e) { e.WithField("v", "a=b").Info("m"); }, "level=info msg=m v=\"a=b\""},
      {[](const Entry& e) { e.WithError(Error::New("open /x: no such file")).Error("failed"); },
       "level=error msg=failed error=\"open /x: no such file\""},
      {[](const Entry& e) { e.WithError(Error()).Error("failed"); },
       "level=error msg=failed error=\"<nil>\""},
      {[](const Entry& e) {
         // The big value is 2^64-1, which fits only the unsigned alternative of Value. Output
         // follows key order, not the order given here.
         e.WithFields({{"pid", 42}, {"ok", true}, {"took", 1500ms}, {"ratio", 0.5}, {"neg", -3},
                       {"big", uint64_t{18446744073709551615ULL}}})
             .Debug("d");
       },
       "level=debug msg=d big=18446744073709551615 neg=-3 ok=true pid=42 ratio=0.5 took=1.5s"},
      {[](const Entry& e) {
         // Both texts need quotes: brackets, spaces and colons are not bare characters.
         e.WithField("l", Value::StringList{"a", "b"}).WithField("m", Value::StringMap{{"k", "v"}})
             .Info("x");
       },
       "level=info msg=x l=\"[a b]\" m=\"map[k:v]\""},
      {[](const Entry& e) { e.WithField("t", Timestamp::FromUnix(0, 500000000)).Info("x"); },
       "level=info msg=x t=\"1970-01-01 00:00:00.5 +0000 UTC\""},
      {[](const Entry& e) { e.WithField("t", Timestamp::FromUnix(253402300800, 0)).Info("x"); },
       "level=info msg=x t=\"10000-01-01 00:00:00 +0000 UTC\""},
      {[](const Entry& e) { e.WithField("time", "x").WithField("msg", "m").WithField("level", 1).Info("y"); },
       "level=info msg=y fields.level=1 fields.msg=m fields.time=x"},
      {[](const Entry& e) { e.WithField("fields.time", "old").WithField("time", "new").Info("y"); },
       "level=info msg=y fields.time=new"},
      {[](const Entry& e) { e.WithField("caf\xc3\xa9", "\xe2\x98\xba").Info("m"); },
       "level=info msg=m caf\xc3\xa9=\"\xe2\x98\xba\""},
      {[](const Entry& e) { e.Tracef("n={} s={}", 3, "x"); }, "level=trace msg=\"n=3 s=x\""},
  };
  // Some cases log at debug and trace, which the default info level would drop.
  logger_->SetLevel(Level::kTrace);
  for (const auto& c : cases) {
    // The sink accumulates, so it is emptied to leave just this case's line for the comparison.
    sink_->Clear();
    c.log(E());
    EXPECT_EQ(Out(), std::string("time=\"") + kTime + "\" " + c.want + "\n");
  }
}

TEST_F(LogTest, JSONLines) {
  logger_->SetFormat(Format::kJSON);
  // In JSON the level, msg and time keys are sorted in among the fields, so error and id come
  // before level here; in text the three lead the line.
  E().WithField("id", "c1").WithError(Error::New("boom")).Error("failed");
  EXPECT_EQ(Out(), std::string(R"({"error":"boom","id":"c1","level":"error","msg":"failed","time":")") +
                       kTime + "\"}\n");
  sink_->Clear();
  // Values whose JSON form differs from their text: 1500ms becomes the number 1500000000, NaN
  // becomes a string since JSON has no such number, and angle brackets are escaped. "A" sorts
  // ahead of "l" because keys compare by byte.
  E().WithFields({{"pid", 42}, {"ok", false}, {"took", 1500ms}, {"ratio", 0.25},
                  {"l", Value::StringList{"a", "<b>"}}, {"m", Value::StringMap{{"k", "v"}}},
                  {"nil", nullptr}, {"A", "upper"}, {"t", Timestamp::FromUnix(1, 5)},
                  {"nan", std::nan("")}})
      .Warn("w \"q\"\n");
  EXPECT_EQ(Out(), std::string(R"({"A":"upper","l":["a","\u003cb\u003e"],"level":"warning",)"
                               R"("m":{"k":"v"},"msg":"w \"q\"\n","nan":"NaN","nil":null,"ok":false,)"
                               R"("pid":42,"ratio":0.25,"t":"1970-01-01T00:00:01.000000005Z",)"
                               R"("time":")") +
                       kTime + R"(","took":1500000000})" + "\n");
  sink_->Clear();
  // An empty message is still written in JSON; clashing fields move.
  E().WithField("msg", "mine").WithField("time", 7).Info("");
  EXPECT_EQ(Out(), std::string(R"({"fields.msg":"mine","fields.time":7,"level":"info","msg":"","time":")") +
                       kTime + "\"}\n");
}

TEST_F(LogTest, ZoneOffsetAndFixedNanos) {
  logger_->SetZone(3600);
  // Zero nanoseconds show that the fraction keeps its nine digits instead of being trimmed.
  logger_->SetClock([] { return Timestamp::FromUnix(1714557600, 0); });
  E().Info("x");
  EXPECT_EQ(Out(), "time=\"2024-05-01T11:00:00.000000000+01:00\" level=info msg=x\n");
  sink_->Clear();
  // This is -19800 seconds, so 10:00 UTC prints as 04:30 with the suffix -05:30; the half hour
  // checks the minutes of a negative offset.
  logger_->SetZone(-(5 * 3600 + 1800));
  E().Info("x");
  EXPECT_EQ(Out(), "time=\"2024-05-01T04:30:00.000000000-05:30\" level=info msg=x\n");
  sink_->Clear();
  // The entry's own time replaces the clock's but is still shifted by the zone, which moves the
  // epoch back into the previous day.
  E().WithTime(Timestamp::FromUnix(0, 0)).Info("x");
  EXPECT_EQ(Out(), "time=\"1969-12-31T18:30:00.000000000-05:30\" level=info msg=x\n");
  // A default Timestamp is the start of year 1, not the Unix epoch.
  EXPECT_EQ(FormatTimestamp(Timestamp(), 0), "0001-01-01T00:00:00.000000000Z");
}

// Counts how often fmt really renders an argument, which the output alone cannot show for a
// dropped line.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace hullbay::log

// A specialisation of fmt::formatter cannot be declared inside hullbay::log, so both namespaces
// are closed above and reopened below. It has to come before the first call that formats a
// Counted.
template <>
struct fmt::formatter<hullbay::log::Counted> {
  // Returning the start consumes no format spec, so only a plain {} is accepted.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const hullbay::log::Counted&, Ctx& ctx) const {
    ++hullbay::log::Counted::formatted;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace hullbay::log {
namespace {

TEST_F(LogTest, DisabledLevelsDoNotFormat) {
  EXPECT_EQ(logger_->GetLevel(), Level::kInfo);
  Counted c;
  E().Debugf("{}", c);
  E().Tracef("{}", c);
  E().Debug("no");
  // Still zero because Logf returns on the level check before it calls fmt::format.
  EXPECT_EQ(Counted::formatted.load(), 0);
  EXPECT_EQ(Out(), "");
  E().Infof("{}", c);
  EXPECT_EQ(Counted::formatted.load(), 1);
  // Lower numbers are more severe: kWarn (3) is above kError (2) and is dropped, while kError
  // itself passes.
  logger_->SetLevel(Level::kError);
  E().Warn("no");
  E().Error("yes");
  EXPECT_EQ(Out(), std::string("time=\"") + kTime + "\" level=info msg=counted\ntime=\"" + kTime +
                       "\" level=error msg=yes\n");
}

TEST_F(LogTest, TerminalFormat) {
  class TtySink : public StringSink {
   public:
    // Overriding this alone makes the in-memory sink count as a terminal.
    bool IsTerminal() const override { return true; }
  };
  auto tty = std::make_shared<TtySink>();
  logger_->SetOutput(tty);
  E().WithField("b", "x y").WithField("a", 1).Warn("hello");
  // "hello" takes 5 columns and the 39 spaces pad it to 44; two more precede the first field. The
  // colour codes wrap the level and the keys, not the values.
  EXPECT_EQ(tty->Contents(), std::string("\x1b[33mWARN\x1b[0m[") + kTime + "] hello" +
                                 std::string(39, ' ') + "  \x1b[33ma\x1b[0m=1 \x1b[33mb\x1b[0m=\"x y\"\n");
  // The sink still reports a terminal, yet with colours off it gets the ordinary text line.
  logger_->SetColors(false);
  StringSink* plain = tty.get();
  plain->Clear();
  E().Info("m");
  EXPECT_EQ(plain->Contents(), std::string("time=\"") + kTime + "\" level=info msg=m\n");
}

TEST(LogSettings, LevelAndFormatNames) {
  // Saved because this level belongs to the whole process and later tests would inherit a change.
  Level before = GetLevel();
  ASSERT_TRUE(SetLevel("WARNING").has_value());
  EXPECT_EQ(GetLevel(), Level::kWarn);
  ASSERT_TRUE(SetLevel("Debug").has_value());
  EXPECT_EQ(GetLevel(), Level::kDebug);
  auto r = SetLevel("verbose");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "not a valid log level: \"verbose\"");
  EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
  EXPECT_EQ(GetLevel(), Level::kDebug);
  // Spelling out std::pair in the first element lets the list's type be deduced; the other braces
  // convert to it.
  for (auto [name, lvl] : {std::pair{"panic", Level::kPanic}, {"FATAL", Level::kFatal},
                           {"error", Level::kError}, {"warn", Level::kWarn}, {"info", Level::kInfo},
                           {"trace", Level::kTrace}}) {
    EXPECT_EQ(ParseLevel(name).value(), lvl) << name;
  }
  // The round trip works for warn too: LevelName gives "warning", which the parser accepts.
  ASSERT_TRUE(SetLevel(LevelName(before)).has_value());

  ASSERT_TRUE(SetFormat("json").has_value());
  EXPECT_EQ(StandardLogger().GetFormat(), Format::kJSON);
  auto f = SetFormat("xml");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "unknown log format: xml");
  EXPECT_EQ(StandardLogger().GetFormat(), Format::kJSON);
  ASSERT_TRUE(SetFormat("text").has_value());
  EXPECT_EQ(StandardLogger().GetFormat(), Format::kText);
}

TEST_F(LogTest, ContextBinding) {
  Context bg;
  EXPECT_TRUE(GetLogger(bg).Data().empty());
  Context ctx = WithLogger(bg, E().WithField("namespace", "default"));
  auto [child, cancel] = ctx.WithCancel();
  context::ScopedCancel sc(cancel);
  // The entry was stored on ctx and is found through its child. The id goes on a derived entry, so
  // the next line, logged from ctx, lacks it.
  G(child).WithField("id", "c1").Info("created");
  G(ctx).Info("again");
  EXPECT_EQ(Out(), std::string("time=\"") + kTime + "\" level=info msg=created id=c1 namespace=default\n" +
                       "time=\"" + kTime + "\" level=info msg=again namespace=default\n");
  // The parent is unchanged; the entry taken is bound to the context asked.
  EXPECT_TRUE(GetLogger(bg).Data().empty());
  auto [c2, cancel2] = child.WithCancel();
  cancel2();
  // Only c2 was cancelled, so a Done context here shows that the entry is bound to c2 and not to
  // the ctx where it was stored.
  EXPECT_TRUE(G(c2).Ctx().Done());
  EXPECT_FALSE(G(child).Ctx().Done());
  // A nested WithLogger replaces the entry for everything below.
  Context inner = WithLogger(child, G(child).WithField("id", "c2"));
  // The inner entry has namespace and id; child's still has namespace alone.
  EXPECT_EQ(G(inner).Data().size(), 2u);
  EXPECT_EQ(G(child).Data().size(), 1u);
  // The standard entry writes to the process-wide logger.
  EXPECT_EQ(&L().GetLogger(), &StandardLogger());
}

TEST_F(LogTest, HooksSeeAndExtendRecords) {
  // Static because a local struct such as TraceHook cannot use the function's automatic variables.
  static constexpr context::Key<std::string> kSpanKey{"test-span"};
  struct TraceHook : Hook {
    std::vector<std::string> seen;
    // Severity falls as the number grows, so this covers panic through info.
    bool Wants(Level l) const override { return l <= Level::kInfo; }
    void Fire(Record& r) override {
      seen.push_back(std::string(LevelName(r.level)) + ":" + r.message);
      // Value gives a pointer that is tested first, so a context without the key leaves the record
      // as it was.
      if (const std::string* span = r.ctx.Value(kSpanKey)) r.fields["trace_id"] = *span;
    }
  };
  auto hook = std::make_shared<TraceHook>();
  logger_->AddHook(hook);
  logger_->SetLevel(Level::kDebug);
  Context ctx = Context().WithValue(kSpanKey, std::string("4bf92f3577b34da6a3ce929d0e0e4736"));
  // The hook reads the span from the record's context, so the entry must be bound to ctx before
  // logging.
  Entry e = E().WithContext(ctx);
  e.Info("one");
  e.Debug("two");  // written, but the hook does not want debug
  EXPECT_EQ(hook->seen, (std::vector<std::string>{"info:one"}));
  EXPECT_EQ(Out(), std::string("time=\"") + kTime +
                       "\" level=info msg=one trace_id=4bf92f3577b34da6a3ce929d0e0e4736\n" +
                       "time=\"" + kTime + "\" level=debug msg=two\n");
  // The entry itself was not changed by the hook.
  EXPECT_TRUE(e.Data().empty());
  logger_->ClearHooks();
  sink_->Clear();
  e.Info("three");
  EXPECT_EQ(Out(), std::string("time=\"") + kTime + "\" level=info msg=three\n");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  // A writable array, since mkstemp replaces the X's in place and the cleanup unlinks the
  // resulting name.
  char path[] = "/tmp/hullbay-log-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A destructor does the clean-up so that it also runs when an ASSERT returns early. FdSink does
  // not own the descriptor, so closing it falls to the test.
  struct Cleanup {
    int fd;
    const char* path;
    ~Cleanup() {
      close(fd);
      unlink(path);
    }
  } cleanup{fd, path};
  logger_->SetOutput(FdSink(fd));
  constexpr int kThreads = 8, kLines = 300;
  // Long lines make a split write easier to catch, and plain x's are printed without quotes, as
  // the prefix below expects.
  const std::string payload(3000, 'x');
  {
    // Leaving this scope joins the jthreads, so the file is read only after the last line is
    // written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Entry e = E().WithField("thread", t);
        for (int i = 0; i < kLines; ++i) e.WithField("i", i).Info(payload);
      });
    }
  }
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // Fields are sorted, so i comes directly after the message and thread follows it.
  const std::string prefix = std::string("time=\"") + kTime + "\" level=info msg=" + payload + " i=";
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 200);
    ASSERT_NE(line.find(" thread="), std::string::npos);
  }
  // 8 threads times 300 lines gives 2400; a lost or broken line would change the count.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalWritesThenExits) {
  // In this style the child re-executes the test binary instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](Level level) {
    auto logger = Logger::New();
    // gtest matches its pattern against the child's stderr, so the line has to go there.
    logger->SetOutput(FdSink(STDERR_FILENO));
    logger->SetLevel(level);
    logger->NewEntry().WithField("error", "listen failed").Fatalf("serve {}", "failure");
  };
  EXPECT_EXIT(run(Level::kInfo), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"serve failure\" error=\"listen failed\"");
  // Filtered out: nothing written, still exits with status 1.
  EXPECT_EXIT(run(Level::kPanic), ::testing::ExitedWithCode(1), "^$");
}

TEST(LogDeathTest, PanicWritesThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    auto logger = Logger::New();
    logger->SetOutput(FdSink(STDERR_FILENO));
    // No level is set: panic is the lowest value and is enabled at any level.
    logger->NewEntry().Panic("registered twice");
  };
  EXPECT_DEATH(run(), "level=panic msg=\"registered twice\"");
}

}  // namespace
}  // namespace hullbay::log
