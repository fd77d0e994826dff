/*
 * Checks the text that a Registry gathers, character by character for one family of each kind,
 * then concurrent updates of one series and the presence of process families in Default(). The
 * first two tests use a local Registry, so their names cannot clash with those in the shared one.
 */
#include "pkg/metrics/metrics.h"

#include <thread>

#include <gtest/gtest.h>

namespace hullbay::metrics {
namespace {

TEST(Metrics, TextExposition) {
  Registry reg;
  auto* c = reg.MustRegister(NewCounterVec("test_requests_total", "Requests\nserved.", {"method", "code"}));
  auto* g = reg.MustRegister(NewGaugeVec("test_in_flight", "In flight."));
  auto* h = reg.MustRegister(NewHistogramVec("test_seconds", "Latency.", {"m"}, {0.1, 1}));
  c->WithLabelValues({"Get", "OK"}).Inc();
  c->WithLabelValues({"Get", "OK"}).Add(2);
  c->WithLabelValues({"Pu\"t", "a\\b"}).Inc();
  g->WithLabelValues({}).Set(-3);
  // Each value lands in a different slot, so the cumulative counts below read 1, 2, 3 and the sum
  // is 5.55.
  h->WithLabelValues({"x"}).Observe(0.05);
  h->WithLabelValues({"x"}).Observe(0.5);
  h->WithLabelValues({"x"}).Observe(5);
  EXPECT_EQ(reg.Gather(),
            "# HELP test_in_flight In flight.\n"
            "# TYPE test_in_flight gauge\n"
            "test_in_flight -3\n"
            "# HELP test_requests_total Requests\\nserved.\n"
            "# TYPE test_requests_total counter\n"
            "test_requests_total{method=\"Get\",code=\"OK\"} 3\n"
            "test_requests_total{method=\"Pu\\\"t\",code=\"a\\\\b\"} 1\n"
            "# HELP test_seconds Latency.\n"
            "# TYPE test_seconds histogram\n"
            "test_seconds_bucket{m=\"x\",le=\"0.1\"} 1\n"
            "test_seconds_bucket{m=\"x\",le=\"1\"} 2\n"
            "test_seconds_bucket{m=\"x\",le=\"+Inf\"} 3\n"
            "test_seconds_sum{m=\"x\"} 5.55\n"
            "test_seconds_count{m=\"x\"} 3\n");
  // The name alone decides; a different help text does not make it a new family.
  EXPECT_FALSE(reg.Register(NewGaugeVec("test_in_flight", "again")));
}

TEST(Metrics, ConcurrentCounts) {
  Registry reg;
  auto* c = reg.MustRegister(NewCounterVec("n_total", "n", {"t"}));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([c] {
      for (int i = 0; i < 10000; ++i) c->WithLabelValues({"a"}).Inc();
    });
  }
  // Destroying a jthread joins it, so all 4 * 10000 increments are finished before the value is
  // read.
  threads.clear();
  EXPECT_EQ(c->WithLabelValues({"a"}).Value(), 40000);
}

TEST(Metrics, ProcessSeries) {
  std::string text = Default().Gather();
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                           "process_start_time_seconds "}) {
    // The leading newline and the trailing space in the name match a sample line, not its "# HELP"
    // or "# TYPE" line.
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << "\n" << text;
  }
}

}  // namespace
}  // namespace hullbay::metrics
