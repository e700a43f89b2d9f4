// The Prometheus text exposition format (version 0.0.4): one family after the other, each with
// its HELP and TYPE lines and then its samples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metric_types.h"

namespace qpm::metrics {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Exposition {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  // The _bucket, _sum and _count samples of one histogram.
  void HistogramSamples(std::string_view name, const Labels& labels, const Histogram::Snapshot& snapshot);

  // One family with one unlabelled sample.
  void Single(std::string_view name, std::string_view type, std::string_view help, double value);
  void Single(std::string_view name, std::string_view type, std::string_view help, uint64_t value);
  // One family whose samples differ in one label, in the order given:
  //   ByLabel("x_calls_total", "counter", "…", "outcome", {{"success", 3}, {"failure", 1}})
  void ByLabel(std::string_view name, std::string_view type, std::string_view help, std::string_view label,
               std::initializer_list<std::pair<std::string_view, uint64_t>> samples);

  const std::string& Text() const { return out_; }

 private:
  void Head(std::string_view name, const Labels& labels, std::string_view le = {});

  std::string out_;
};

}  // namespace qpm::metrics
