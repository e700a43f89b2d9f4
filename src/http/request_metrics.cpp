/*
 * Measures requests as they pass through a middleware and writes the totals out as metric samples.
 * The middleware picks the series before running the chain, then adds status and elapsed time once
 * the answer is finished, either at once or from a callback. The lock guards the maps only; counts
 * inside a series are updated without holding it, so Render can see a request in one family and
 * not yet in the other.
 */
#include "http/request_metrics.h"

#include <chrono>
#include <mutex>

namespace qpm::http {
namespace {

constexpr const char* kUnmatched = "unmatched";

// The methods of paths that no route serves are only those HTTP defines; any other is "other".
const std::string& KnownMethod(const std::string& method) {
  // Static strings, so the returned reference stays valid after the call; PROPFIND, for example,
  // gives "other".
  static const std::string kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  static const std::string kOther = "other";
  for (const std::string& m : kMethods) {
    if (m == method) return m;
  }
  return kOther;
}

}  // namespace

// Slots fill from the front and are never released. With 200 in slot 0, the first 404 passes it
// and claims slot 1. Zero marks a free slot, so it cannot stand for a status.
void RequestMetrics::StatusCounts::Add(int code) {
  for (size_t i = 0; i < kSlots; ++i) {
    int seen = status[i].load(std::memory_order_acquire);
    // If another thread claims the slot first, the failed exchange loads its code into seen: the
    // same code is then still counted here, a different one moves on to the next slot.
    if (seen == 0 && status[i].compare_exchange_strong(seen, code, std::memory_order_acq_rel)) seen = code;
    if (seen == code) {
      count[i].Add();
      return;
    }
  }
  other.Add();
}

// Looked up without copying either text; a series is made once and never moves.
RequestMetrics::Series& RequestMetrics::SeriesFor(const std::string& method, const std::string& route) {
  {
    std::shared_lock<std::shared_mutex> reading(mu_);
    if (auto r = series_.find(route); r != series_.end()) {
      if (auto m = r->second.find(method); m != r->second.end()) return *m->second;
    }
  }
  std::unique_lock<std::shared_mutex> writing(mu_);
  // Another thread may have made the series between the two locks; this lookup then finds it and
  // the null test keeps it.
  auto& slot = series_[route][method];
  if (!slot) slot = std::make_unique<Series>();
  return *slot;
}

Handler RequestMetrics::Middleware() {
  // The object must be owned by a shared_ptr; otherwise this pointer is empty and requests pass
  // through uncounted.
  std::weak_ptr<RequestMetrics> weak = weak_from_this();
  return [weak](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    auto self = weak.lock();
    if (!self) return c.Next();
    // The router has named the route before the chain runs.
    Series& series = c.Route().empty() ? self->SeriesFor(KnownMethod(c.Req().method), kUnmatched)
                                       : self->SeriesFor(c.Req().method, c.Route());
    c.Next();
    // Holds self because series is a reference into it, and the answer may finish after the
    // middleware has returned.
    auto finish = [self, &series, start](int status) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      series.statuses.Add(status);
      series.duration.Observe(took.count());
    };
    if (c.AnsweredLater()) {
      c.OnAnswerFinished(std::move(finish));
    } else {
      finish(c.Status());
    }
  };
}

void RequestMetrics::Render(metrics::Exposition& out) const {
  std::shared_lock<std::shared_mutex> reading(mu_);
  out.Family("quor_monitor_http_requests_total", "counter", "HTTP requests answered, by route, method and status.");
  for (const auto& [route, methods] : series_) {
    for (const auto& [method, series] : methods) {
      const StatusCounts& s = series->statuses;
      for (size_t i = 0; i < StatusCounts::kSlots; ++i) {
        const int code = s.status[i].load(std::memory_order_acquire);
        // Slots are claimed in order, so the first free one ends the list.
        if (code == 0) break;
        const std::string status = std::to_string(code);
        out.Sample("quor_monitor_http_requests_total", {{"route", route}, {"method", method}, {"status", status}},
                   s.count[i].Value());
      }
      if (s.other.Value() > 0) {
        out.Sample("quor_monitor_http_requests_total", {{"route", route}, {"method", method}, {"status", "other"}},
                   s.other.Value());
      }
    }
  }
  out.Family("quor_monitor_http_request_duration_seconds", "histogram",
             "Time from the request's arrival at the router to its answer, by route and method.");
  // A second walk keeps each family's samples together under its own header.
  for (const auto& [route, methods] : series_) {
    for (const auto& [method, series] : methods) {
      out.HistogramSamples("quor_monitor_http_request_duration_seconds", {{"route", route}, {"method", method}},
                           series->duration.Read());
    }
  }
}

}  // namespace qpm::http
