/*
 * Compares the complete text of the metrics writer with the expected Prometheus exposition format,
 * so that line order, escaping and number formatting are all pinned. Every call on an Exposition
 * appends to the same text, which is read once at the end.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

namespace qpm::metrics {
namespace {

TEST(Exposition, HistogramBucketsAreCumulativeAndLabelValuesEscaped) {
  Histogram h({0.1, 1});
  // 0.05 and 0.1 give 2 under le 0.1, 0.5 raises the count to 3 under le 1, and 3.0 appears only
  // under +Inf, as 4. The sum is 3.65.
  for (double v : {0.05, 0.1, 0.5, 3.0}) h.Observe(v);  // a value on a bound falls in that bucket
  Exposition out;
  out.Family("t_seconds", "histogram", "Help with a \\ backslash\nand a line.");
  out.HistogramSamples("t_seconds", {{"route", "/a\"b\\c\nd"}}, h.Read());
  out.Sample("t_total", {}, uint64_t{7});
  EXPECT_EQ(out.Text(),
            "# HELP t_seconds Help with a \\\\ backslash\\nand a line.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"/a\\\"b\\\\c\\nd\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{route=\"/a\\\"b\\\\c\\nd\",le=\"1\"} 3\n"
            "t_seconds_bucket{route=\"/a\\\"b\\\\c\\nd\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{route=\"/a\\\"b\\\\c\\nd\"} 3.65\n"
            "t_seconds_count{route=\"/a\\\"b\\\\c\\nd\"} 4\n"
            "t_total 7\n");
}

TEST(Exposition, ByLabelWritesOneFamilyWithASamplePerLabelValueInOrder) {
  Exposition out;
  out.ByLabel("calls_total", "counter", "Calls by outcome.", "outcome", {{"success", 3}, {"fail\"ed", 0}});
  // This odd number lies above 2^53, so passing it through a double would change its last digits.
  out.Single("opened_total", "counter", "Opened.", uint64_t{12345678901234567});
  EXPECT_EQ(out.Text(),
            "# HELP calls_total Calls by outcome.\n"
            "# TYPE calls_total counter\n"
            "calls_total{outcome=\"success\"} 3\n"
            "calls_total{outcome=\"fail\\\"ed\"} 0\n"
            "# HELP opened_total Opened.\n"
            "# TYPE opened_total counter\n"
            "opened_total 12345678901234567\n");
}

}  // namespace
}  // namespace qpm::metrics
