/*
 * Pins down the policy grammar, the label booleans and integers, and the restart decisions built
 * on them. The first two tests call the parsers directly. The Reconcile tests build label maps and
 * also read the log, which their fixture diverts into memory, because a refused restart and an
 * unparsable label both return false and differ only in what is logged.
 */
#include "core/runtime/restart/restart.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace hullbay::runtime::restart {
namespace {

TEST(PolicyTest, Grammar) {
  struct Case {
    std::string_view text;
    std::string_view name;  // empty: an error is expected
    int64_t max;
    std::string_view error;
  };
  // The limit is compared only in rows with a name, the error text only in rows without one. Signs
  // are legal in a limit, so "+3" gives 3 and "-1" stays -1, while a bare trailing colon is an
  // error and not a limit of 0.
  const Case cases[] = {
      {"", "always", 0, ""},
      {"always", "always", 0, ""},
      {"no", "no", 0, ""},
      {"unless-stopped", "unless-stopped", 0, ""},
      {"on-failure", "on-failure", 0, ""},
      {"on-failure:0", "on-failure", 0, ""},
      {"on-failure:3", "on-failure", 3, ""},
      {"on-failure:+3", "on-failure", 3, ""},
      {"on-failure:3:x", "on-failure", 3, ""},
      {"on-failure:-1", "on-failure", -1, ""},
      {"always:3", "", 0, "restart policy \"always\" not support max retry count"},
      {"no:1", "", 0, "restart policy \"no\" not support max retry count"},
      {"unless-stopped:2", "", 0, "restart policy \"unless-stopped\" not support max retry count"},
      {":5", "", 0, "restart policy \"\" not support max retry count"},
      {"on-failure:abc", "", 0, "invalid max retry count: abc"},
      {"on-failure:", "", 0, "invalid max retry count: "},
      {"on-failure:1-2", "", 0, "invalid max retry count: 1-2"},
      {"on-failure:99999999999999999999", "", 0, "invalid max retry count: 99999999999999999999"},
      {"On-Failure", "", 0, "restart policy \"On-Failure\" not supported"},
      {"restart", "", 0, "restart policy \"restart\" not supported"},
      {"bad\"name:1", "", 0, "restart policy \"bad\\\"name:1\" not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = NewPolicy(c.text);
    if (c.name.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Text(), c.error);
      // A failed parse holds no policy, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->Name(), c.name);
    EXPECT_EQ(p->MaximumRetryCount(), c.max);
  }
  EXPECT_EQ(NewPolicy("on-failure:3")->String(), "on-failure:3");
  // The empty text is not kept: the policy prints the name it stands for.
  EXPECT_EQ(NewPolicy("")->String(), "always");
}

TEST(LabelTextTest, BoolsAndCounts) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t)) << t;
  // Matching is exact, so mixed case such as "tRUE" or a trailing space reads as false, and no
  // text is an error.
  for (std::string_view t : {"", "0", "yes", "tRUE", "true ", "on"}) EXPECT_FALSE(ParseBool(t)) << t;
  EXPECT_EQ(*ParseCount(""), 0);
  EXPECT_EQ(*ParseCount("-7"), -7);
  EXPECT_EQ(*ParseCount("+7"), 7);
  // The magnitude is one above INT64_MAX, so it is accepted only with the minus sign; the same
  // digits unsigned must fail in the list below.
  EXPECT_EQ(*ParseCount("-9223372036854775808"), INT64_MIN);
  for (std::string_view t : {"x", "+", "-", " 1", "1 ", "0x10", "+-1", "9223372036854775808"}) {
    EXPECT_FALSE(ParseCount(t).has_value()) << t;
  }
}

// Captures log output for each test. The standard logger is shared by the whole process, so tests
// using this fixture must not run in parallel threads.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::StringSink>();
    log::StandardLogger().SetOutput(sink_);
  }
  // Points the logger back at standard error; otherwise later tests would go on writing to this
  // test's sink.
  void TearDown() override { log::StandardLogger().SetOutput(log::FdSink(2)); }

  std::shared_ptr<log::StringSink> sink_;
};

TEST_F(ReconcileTest, Decisions) {
  struct Case {
    std::string_view policy;  // "-" leaves the label out
    std::string_view count;   // "-" leaves the label out
    std::string_view stopped;
    uint32_t exit;
    bool restart;
  };
  // The "on-failure:3" rows walk the limit: counts 0 and 2 restart, 3 and 7 do not, and exit
  // status 0 refuses whatever the count. A limit of 0 has no bound, so count 5 still restarts.
  const Case cases[] = {
      {"-", "-", "", 0, true},  // no policy label: "always"
      {"always", "-", "", 0, true},
      {"unless-stopped", "-", "", 0, true},
      {"no", "-", "", 1, false},
      {"on-failure", "-", "", 1, true},
      {"on-failure", "100", "", 1, true},
      {"on-failure:0", "5", "", 1, true},
      {"on-failure:3", "-", "", 1, true},
      {"on-failure:3", "", "", 1, true},
      {"on-failure:3", "0", "", 1, true},
      {"on-failure:3", "2", "", 1, true},
      {"on-failure:3", "3", "", 1, false},
      {"on-failure:3", "7", "", 1, false},
      {"on-failure:3", "-", "", 0, false},
      {"on-failure:-1", "0", "", 1, false},
      {"always", "-", "TRUE", 0, false},
      {"on-failure", "-", "1", 1, false},
      {"always", "-", "yes", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("policy={} count={} stopped={} exit={}", c.policy, c.count, c.stopped, c.exit));
    Labels labels;
    if (c.policy != "-") labels[std::string(kPolicyLabel)] = c.policy;
    // An empty count still sets the label, which covers the empty value apart from the missing
    // one.
    if (c.count != "-") labels[std::string(kCountLabel)] = c.count;
    // Here the empty text leaves the label out, unlike the "-" of the other two columns.
    if (!c.stopped.empty()) labels[std::string(kExplicitlyStoppedLabel)] = c.stopped;
    EXPECT_EQ(Reconcile(c.exit, labels), c.restart);
  }
  // Refusals in the table are ordinary decisions, so not one row may have logged anything.
  EXPECT_EQ(sink_->Contents(), "");
}

TEST_F(ReconcileTest, UnparsableLabelsAreLoggedAndRefused) {
  Labels bad_count{{std::string(kPolicyLabel), "on-failure"}, {std::string(kCountLabel), "x"}};
  // Exit status 0 would be refused under "on-failure" anyway; the log check shows that the count
  // is parsed before the status matters.
  for (uint32_t exit : {0u, 1u}) {
    // Cleared on each pass so that the second cannot match text logged by the first.
    sink_->Clear();
    EXPECT_FALSE(Reconcile(exit, bad_count));
    EXPECT_NE(sink_->Contents().find("policy reconcile"), std::string::npos) << sink_->Contents();
    EXPECT_NE(sink_->Contents().find("level=error"), std::string::npos) << sink_->Contents();
  }
  sink_->Clear();
  EXPECT_FALSE(Reconcile(1, Labels{{std::string(kPolicyLabel), "sometimes"}}));
  EXPECT_NE(sink_->Contents().find("policy reconcile"), std::string::npos);
  EXPECT_NE(sink_->Contents().find("not supported"), std::string::npos) << sink_->Contents();
}

}  // namespace
}  // namespace hullbay::runtime::restart
