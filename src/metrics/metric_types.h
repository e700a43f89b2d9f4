// The values the service counts about itself, kept in atomics so that the code that counts never
// waits: counters that only grow and histograms of observed values (durations in seconds). The
// owner of an event keeps its own counters; the metrics page reads them when it is scraped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qpm::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that is set rather than counted (a time stamp, a size).
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `upper_bounds` ascending; the +Inf bucket is added.
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<double> upper_bounds;
    std::vector<uint64_t> cumulative;  // per upper bound, then +Inf
    double sum = 0;
  };
  // The counts as the exposition wants them: cumulative per bound. Read while observations
  // continue, so the count may trail the sum by the observations in flight.
  Snapshot Read() const;

 private:
  std::vector<double> upper_bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

// Bounds for durations in seconds, from 5 ms to a minute.
std::vector<double> DurationBuckets();

}  // namespace qpm::metrics
