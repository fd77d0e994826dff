/*
 * Runs the v1 and v2 collectors against fake tasks with canned stats and checks the text that the
 * namespace writes, or the descriptors and samples taken from a collector directly. Each test adds
 * its tasks first and then calls Write, which is when the collector asks the tasks for their
 * stats. Rows are expected just for the records a payload carries, so the tests look for missing
 * rows as well as present ones. A task that fails, hangs or returns the wrong payload type has to
 * drop out without disturbing the others.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/metrics/cgroups/fake_task_test.h"
#include "core/metrics/cgroups/tables.h"
#include "core/metrics/metrics.h"
#include "pkg/testutil/testutil.h"
#include "pkg/timeout/timeout.h"

namespace hullbay::cgroupmetrics {
namespace {

using testing::FakeTask;

// Packs the message once and lets the lambda own the packed copy, so the message need only live
// for this call and later changes to it don't reach the task. The result of MarshalAny is
// dereferenced unchecked, so the message must be one that can be packed.
std::function<Result<anykind::Any>(const Context&)> Returns(const google::protobuf::Message& m) {
  anykind::Any a = *anykind::MarshalAny(m);
  return [a](const Context&) -> Result<anykind::Any> { return a; };
}

// Fills only some parts of the v1 message. Throttling and swap stay unset on purpose of the checks
// below, which expect no rows for them; setting them here would break those checks. The per-CPU
// values are 10, 11, 12 and 13, so each row can be told from its neighbours.
v1stats::Metrics FullV1() {
  v1stats::Metrics m;
  m.mutable_pids()->set_current(3);
  m.mutable_pids()->set_limit(100);
  auto* u = m.mutable_cpu()->mutable_usage();
  u->set_total(1000);
  for (int i = 0; i < 4; ++i) u->add_per_cpu(10 + i);
  m.mutable_memory()->set_cache(4096);
  m.mutable_memory()->set_total_pg_fault(7);
  m.mutable_memory()->mutable_usage()->set_usage(123456);
  m.mutable_memory()->mutable_usage()->set_failcnt(2);
  auto* h = m.add_hugetlb();
  h->set_pagesize("2MB");
  h->set_usage(5);
  auto* b = m.mutable_blkio()->add_io_service_bytes_recursive();
  b->set_op("Read");
  b->set_device("sda");
  b->set_major(8);
  b->set_minor(0);
  b->set_value(512);
  return m;
}

// The added newline pins the end of the line: a search for a row ending in "} 10" does not match
// one ending in "} 100".
bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

// A row added to or dropped from a table must be matched by a new count here. Uniqueness is
// checked on the full name that NewDesc builds, since prefix and unit are part of it; insert
// reports false in its second member for a name already in the set.
TEST(Tables, RowCountsAndDistinctNames) {
  EXPECT_EQ(V1Table().size(), 67u);
  EXPECT_EQ(V2Table().size(), 48u);
  Namespace ns("container");
  std::set<std::string> names;
  for (const auto& m : V1Table()) {
    EXPECT_EQ(m.vt, metrics::Type::kGauge);
    EXPECT_TRUE(names.insert(ns.NewDesc(m.name, m.help, m.unit, m.vt, {})->fq_name).second) << m.name;
  }
  // The tables are checked separately because they share names: container_pids_current is expected
  // from both collectors.
  names.clear();
  for (const auto& m : V2Table()) {
    EXPECT_TRUE(names.insert(ns.NewDesc(m.name, m.help, m.unit, m.vt, {})->fq_name).second) << m.name;
  }
}

TEST(V1Collector, RowsLabelsAndConstantLabels) {
  auto ns = std::make_shared<Namespace>("container");
  auto c = V1Collector::New(ns, &V1Table());
  auto full = FullV1();
  // Only this task carries a runtime label, so the two tasks' rows also show that such labels stay
  // with their own task.
  HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("t1", "ns1", Returns(full)), {{"runtime", "io.hullbay.runc.v2"}}));
  // Reloaded tasks come without labels; a later Add with labels does not
  // replace the first entry.
  auto t2 = std::make_shared<FakeTask>("t2", "ns1", Returns(full));
  HB_ASSERT_OK(c->Add(t2, {}));
  HB_ASSERT_OK(c->Add(t2, {{"runtime", "x"}}));
  std::string text = ns->Write();
  EXPECT_TRUE(Has(text, "# HELP container_pids_current The current number of pids")) << text;
  EXPECT_TRUE(Has(text, "# TYPE container_pids_current gauge"));
  EXPECT_TRUE(Has(text, "container_pids_current{container_id=\"t1\",namespace=\"ns1\",runtime=\"io.hullbay.runc.v2\"} 3"));
  EXPECT_TRUE(Has(text, "container_pids_current{container_id=\"t2\",namespace=\"ns1\"} 3"));
  // Had the second Add replaced the entry or created another, the label value "x" would appear in
  // some row.
  EXPECT_EQ(text.find("runtime=\"x\""), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    // Labels come out in alphabetical order, whatever their order in the descriptor: cpu is
    // declared after namespace but printed before it. For i = 2 the row has cpu="2" and the value
    // 12.
    EXPECT_TRUE(Has(text, "container_per_cpu_nanoseconds{container_id=\"t2\",cpu=\"" + std::to_string(i) +
                              "\",namespace=\"ns1\"} " + std::to_string(10 + i)));
  }
  EXPECT_TRUE(Has(text, "container_cpu_total_nanoseconds{container_id=\"t2\",namespace=\"ns1\"} 1000"));
  // No throttling record: no throttling rows.
  EXPECT_EQ(text.find("container_cpu_throttle_periods_total"), std::string::npos);
  EXPECT_TRUE(Has(text, "# HELP container_memory_cache_bytes The cache amount used"));
  EXPECT_TRUE(Has(text, "container_memory_total_pgfault_bytes{container_id=\"t2\",namespace=\"ns1\"} 7"));
  EXPECT_TRUE(Has(text, "container_memory_usage_usage_bytes{container_id=\"t2\",namespace=\"ns1\"} 123456"));
  EXPECT_TRUE(Has(text, "# HELP container_memory_usage_failcnt_total The usage failcnt"));
  EXPECT_TRUE(Has(text, "# HELP container_memory_usage_limit_bytes The memory limit"));
  // FullV1 sets the usage record of the memory part but no swap record, so even the name prefix
  // must be missing.
  EXPECT_EQ(text.find("container_memory_swap_"), std::string::npos);
  EXPECT_TRUE(Has(text, "container_hugetlb_usage_bytes{container_id=\"t2\",namespace=\"ns1\",page=\"2MB\"} 5"));
  // Device numbers are printed as decimal label text. The minor number 0 still gives minor="0", so
  // a zero label value is not dropped.
  EXPECT_TRUE(Has(text, "container_blkio_io_service_bytes_recursive_bytes{container_id=\"t2\",device=\"sda\",major=\"8\","
                        "minor=\"0\",namespace=\"ns1\",op=\"Read\"} 512"));

  c->Remove(*t2);
  text = ns->Write();
  EXPECT_EQ(text.find("container_id=\"t2\""), std::string::npos);
  c->RemoveAll();
  // With no samples left, the HELP and TYPE lines disappear too, and the output is the empty
  // string rather than bare headers.
  EXPECT_EQ(ns->Write(), "");
}

// Descriptors depend on the table alone, so they are complete before any task is added. The row's
// own label, cpu, follows the two that identify the task. Labels given to Add differ from task to
// task and therefore can't be constant labels of the shared descriptor. Index 5 ties this test to
// the order of the table's rows.
TEST(V1Collector, DescribesEveryRowWithoutTaskLabels) {
  auto ns = std::make_shared<Namespace>("container");
  auto c = V1Collector::New(ns, &V1Table());
  std::vector<std::shared_ptr<const Desc>> descs;
  c->Describe(&descs);
  ASSERT_EQ(descs.size(), 67u);
  EXPECT_EQ(descs[5]->fq_name, "container_per_cpu_nanoseconds");
  EXPECT_EQ(descs[5]->variable_labels, (std::vector<std::string>{"container_id", "namespace", "cpu"}));
  EXPECT_TRUE(descs[5]->const_labels.empty());
  EXPECT_EQ(ns->Write(), "");  // no task: no samples
}

// Three tasks fail in different ways, by payload type, by payload content and by not answering in
// time, next to one healthy task whose row must still appear.
TEST(V1Collector, FailingTasksContributeNothingOthersStill) {
  auto ns = std::make_shared<Namespace>("container");
  auto c = V1Collector::New(ns, &V1Table());
  v2stats::Metrics v2;
  v2.mutable_pids()->set_current(9);
  // Written by the hung task's function, which may run on a different thread from the test, hence
  // atomic. That function captures it by reference, so it has to outlive Write.
  std::atomic<bool> hung_saw_deadline{false};
  // The setting is global. A short limit keeps the hung task from holding up the test, and the Set
  // after Write keeps the 200 ms from leaking into later tests.
  timeout::Set(metrics::kShimStatsTimeout, std::chrono::milliseconds(200));
  HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("wrongtype", "n", Returns(v2)), {}));
  HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("bad", "n",
                                                 [](const Context&) -> Result<anykind::Any> {
                                                   // The type name is that of the v1 message but the
                                                   // bytes don't parse, so this task fails at decoding,
                                                   // one step later than the one with the wrong type.
                                                   return anykind::Any{"io.hullbay.cgroups.v1.Metrics", "\xff\xff"};
                                                 }),
                      {}));
  HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("hung", "n",
                                                 [&](const Context& ctx) -> Result<anykind::Any> {
                                                   (void)ctx.Sleep(std::chrono::seconds(60));
                                                   // Sleep returns early when the context ends. Without
                                                   // a deadline the full 60 seconds would pass and Done
                                                   // would be false, which the check on the flag would
                                                   // catch.
                                                   hung_saw_deadline = ctx.Done();
                                                   return Fail(ctx.Err());
                                                 }),
                      {}));
  HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("good", "n", Returns(FullV1())), {}));
  std::string text = ns->Write();
  timeout::Set(metrics::kShimStatsTimeout, std::chrono::seconds(2));
  EXPECT_TRUE(hung_saw_deadline);
  EXPECT_TRUE(Has(text, "container_pids_current{container_id=\"good\",namespace=\"n\"} 3")) << text;
  for (const char* id : {"wrongtype", "bad", "hung"}) {
    EXPECT_EQ(text.find(std::string("container_id=\"") + id), std::string::npos) << id;
  }
}

// Three times the limit plus one makes tasks queue for the pool and leaves a last round that isn't
// full. With a limit of 8, for example, that would be 25 tasks. Every one must still deliver its
// row.
TEST(V1Collector, ManyTasksOnTheBoundedPool) {
  auto ns = std::make_shared<Namespace>("container");
  auto c = V1Collector::New(ns, &V1Table());
  auto full = FullV1();
  constexpr int kTasks = 3 * static_cast<int>(kMaxParallelStats) + 1;
  for (int i = 0; i < kTasks; ++i) {
    HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("t" + std::to_string(i), "n", Returns(full)), {}));
  }
  std::string text = ns->Write();
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_TRUE(Has(text, "container_pids_limit{container_id=\"t" + std::to_string(i) + "\",namespace=\"n\"} 100"));
  }
}

// A null namespace turns metrics off: Add still succeeds, so callers need no special case.
// Describe and Collect are called directly because there is no namespace to write through.
TEST(V1Collector, WithoutNamespaceDoesNothing) {
  auto c = V1Collector::New(nullptr, &V1Table());
  HB_EXPECT_OK(c->Add(std::make_shared<FakeTask>("t", "n", Returns(FullV1())), {}));
  std::vector<std::shared_ptr<const Desc>> descs;
  c->Describe(&descs);
  EXPECT_TRUE(descs.empty());
  SampleQueue q;
  c->Collect(q);
  EXPECT_TRUE(q.Take().empty());
}

TEST(V2Collector, RowsAndAbsentParts) {
  auto ns = std::make_shared<Namespace>("container");
  auto c = V2Collector::New(ns, &V2Table());
  v2stats::Metrics m;
  m.mutable_pids()->set_current(2);
  m.mutable_cpu()->set_usage_usec(77);
  m.mutable_memory()->set_usage(4096);
  m.mutable_memory()->set_file_mapped(8);
  // Both devices have major number 8 and differ only in the minor one. The values 100 and 116 show
  // that each gets its own row and that neither overwrites the other.
  for (uint64_t minor : {0, 16}) {
    auto* e = m.mutable_io()->add_usage();
    e->set_major(8);
    e->set_minor(minor);
    e->set_rbytes(100 + minor);
  }
  HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("t", "n", Returns(m)), {{"runtime", "r"}}));
  HB_ASSERT_OK(c->Add(std::make_shared<FakeTask>("v1", "n", Returns(FullV1())), {}));
  std::string text = ns->Write();
  EXPECT_TRUE(Has(text, "container_pids_current{container_id=\"t\",namespace=\"n\",runtime=\"r\"} 2")) << text;
  EXPECT_TRUE(Has(text, "# HELP container_cpu_usage_usec_microseconds Total cpu usage (cgroup v2)"));
  EXPECT_TRUE(Has(text, "container_memory_usage_bytes{container_id=\"t\",namespace=\"n\",runtime=\"r\"} 4096"));
  EXPECT_TRUE(Has(text, "# HELP container_memory_file_mapped_bytes The file_mapped amount"));
  EXPECT_EQ(text.find("container_memory_oom_total"), std::string::npos);  // no memory events
  EXPECT_TRUE(Has(text, "container_io_rbytes_bytes{container_id=\"t\",major=\"8\",minor=\"0\",namespace=\"n\",runtime=\"r\"} 100"));
  EXPECT_TRUE(Has(text, "container_io_rbytes_bytes{container_id=\"t\",major=\"8\",minor=\"16\",namespace=\"n\",runtime=\"r\"} 116"));
  EXPECT_EQ(text.find("container_id=\"v1\""), std::string::npos);  // a v1 payload decodes to nothing here

  // The first task keeps the bytes packed earlier, so this change is seen only by tasks made from
  // here on. A fresh namespace and collector keep the old task out of the second output.
  m.mutable_memory_events()->set_oom(3);
  auto ns2 = std::make_shared<Namespace>("container");
  auto c2 = V2Collector::New(ns2, &V2Table());
  HB_ASSERT_OK(c2->Add(std::make_shared<FakeTask>("t", "n", Returns(m)), {}));
  EXPECT_TRUE(Has(ns2->Write(), "container_memory_oom_total{container_id=\"t\",namespace=\"n\"} 3"));
}

}  // namespace
}  // namespace hullbay::cgroupmetrics
