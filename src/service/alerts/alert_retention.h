// Keeps the alerts table from growing without end: every interval, ended alerts whose end is
// older than the retention are deleted, a batch per statement with a pause between batches, so
// that the collector's writes never wait long behind them. Firing alerts stay whatever their age.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/background_loop.h"
#include "base/status.h"
#include "store/alert_store.h"

namespace qpm::service {

// The retention's text: a duration ("2160h") or whole days ("90d"), "0" for none; anything else
// is kInvalidInput.
Result<std::chrono::milliseconds> ParseRetention(const std::string& text);

// The retention and its interval of the section alerts of config.yaml.
struct RetentionSettings {
  std::chrono::milliseconds retention{0};  // zero: nothing is deleted
  std::chrono::milliseconds interval{std::chrono::hours(1)};
  size_t batch = 1000;
  std::chrono::milliseconds pause{std::chrono::milliseconds(50)};  // between two batches

  template <typename V>
  void Visit(V& v) {
    v.Duration("retention", retention, ParseRetention, "keeping every alert");
    v.Duration("retention_interval", interval);
  }
};

class AlertRetention {
 public:
  AlertRetention(store::AlertStore alerts, RetentionSettings settings);
  ~AlertRetention();
  AlertRetention(const AlertRetention&) = delete;
  AlertRetention& operator=(const AlertRetention&) = delete;

  // Deletes now, then every interval on a thread of its own; nothing when the retention is off.
  void Start();
  // Ends the thread; a deletion running ends after its batch.
  void Stop();
  // One pass: deletes the ended alerts older than the retention, batch after batch, and returns
  // how many went. A failed batch ends the pass with the database's error.
  Result<size_t> DeleteExpired();

 private:
  // One pass of the thread, its outcome logged.
  void Run();

  store::AlertStore alerts_;
  RetentionSettings settings_;
  base::BackgroundLoop loop_;
};

}  // namespace qpm::service
