// Requests counted by route, method and status, and their durations by route and method, for
// the metrics page. A path that no route serves counts under the route "unmatched", so that
// whatever paths clients send, the series stay few.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "http/context.h"
#include "metrics/exposition.h"
#include "metrics/metric_types.h"

namespace qpm::http {

class RequestMetrics : public std::enable_shared_from_this<RequestMetrics> {
 public:
  // The middleware that counts; install it first, so that it sees the answer every other
  // middleware settled on (a recovered failure's 500 included).
  Handler Middleware();
  // The families quor_monitor_http_requests_total and quor_monitor_http_request_duration_seconds.
  void Render(metrics::Exposition& out) const;

 private:
  // Counts by status in a few slots claimed on first use; a route answers with a handful of
  // statuses; any beyond the slots count as the status "other".
  struct StatusCounts {
    static constexpr size_t kSlots = 12;
    std::array<std::atomic<int>, kSlots> status{};
    std::array<metrics::Counter, kSlots> count;
    metrics::Counter other;
    void Add(int code);
  };
  struct Series {
    StatusCounts statuses;
    metrics::Histogram duration{metrics::DurationBuckets()};
  };
  Series& SeriesFor(const std::string& method, const std::string& route);

  mutable std::shared_mutex mu_;
  // By route, then method; the transparent comparison finds a series without copying the texts.
  std::map<std::string, std::map<std::string, std::unique_ptr<Series>, std::less<>>, std::less<>> series_;
};

}  // namespace qpm::http
