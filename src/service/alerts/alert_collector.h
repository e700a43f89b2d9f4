// Keeps the alerts table in step with the monitoring server's firing alerts: every period (30 s
// by default) new occurrences are stored as "待确认" and occurrences no longer reported get their
// end time. After a restart of the monitoring server the next tick is skipped, since the server
// reports nothing until its rules have been evaluated again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "clients/monitoring_server.h"
#include "metrics/metric_types.h"
#include "model/records.h"
#include "store/alert_store.h"

namespace qpm::service {

// An occurrence the collector knows to be stored and firing.
struct Occurrence {
  std::string key;
  std::string name, group, ip;
};

// What the collector has done since the start, for the metrics page.
struct CollectorStats {
  metrics::Counter cycles;    // collections that asked the monitoring server (skipped ticks are not)
  metrics::Counter failures;  // of those, the ones whose fetch failed
  metrics::Histogram duration{metrics::DurationBuckets()};  // of each collection, fetch included
  metrics::Counter opened;    // occurrences stored
  metrics::Counter closed;    // occurrences given their end time
  metrics::Gauge last_success;  // Unix time of the last successful fetch; 0 before the first
};

class AlertCollector {
 public:
  AlertCollector(store::AlertStore alerts, std::shared_ptr<const clients::MonitoringServer> monitor,
                 std::chrono::milliseconds period);
  // Stops the periodic collection.
  ~AlertCollector();
  AlertCollector(const AlertCollector&) = delete;
  AlertCollector& operator=(const AlertCollector&) = delete;

  // One complete collection against the stored firing alerts, then the periodic collection on a
  // thread of its own. Fails with the store's or the monitoring server's error, starting nothing.
  Status Start();
  // The periodic collection alone, comparing its first tick with `previous`.
  void StartTicking(std::vector<Occurrence> previous);
  // Ends the periodic collection; waits for a running tick.
  void Stop();
  // The next tick does nothing (called after the monitoring server restarted).
  void SkipNextTick() { skip_next_tick_.store(true); }
  const CollectorStats& Stats() const { return stats_; }

  // Ends the occurrences that stopped and stores the new ones. Returns the occurrences to compare
  // with at the next tick: those known to be stored and firing, plus those whose end could not be
  // written (so that it is written next time). A new occurrence that could not be converted or
  // saved is left out, so that it is stored at the next tick.
  std::vector<Occurrence> Reconcile(const std::vector<Occurrence>& previous,
                                    const std::vector<clients::ReportedAlert>& current) const;

 private:
  void Tick(std::vector<Occurrence>& previous);
  // Fetches the firing alerts, counting the cycle and its outcome.
  Result<std::vector<clients::ReportedAlert>> Fetch();
  void EndOccurrences(const std::vector<Occurrence>& ended, std::vector<Occurrence>& carry) const;
  void StoreOccurrences(std::vector<model::Alert>& fresh, const std::vector<Occurrence>& keys,
                        std::vector<Occurrence>& carry) const;

  store::AlertStore alerts_;
  std::shared_ptr<const clients::MonitoringServer> monitor_;
  std::chrono::milliseconds period_;
  std::atomic<bool> skip_next_tick_{false};
  mutable CollectorStats stats_;  // counted by the const reconciliation too
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// "name--group--ip", the ip being the instance up to its first colon.
std::string AlertKey(const std::string& name, const std::string& group, const std::string& instance);
// An RFC 3339 time as stored Asia/Shanghai time text; anything else is
// `invalid RFC 3339 time "..."` (kInvalidInput).
Result<std::string> UtcToShanghaiText(const std::string& time);

Occurrence OccurrenceOf(const model::Alert& stored);
Occurrence OccurrenceOf(const clients::ReportedAlert& reported);

// The collection period: monitor_server.pull_interval of config.yaml, 30 s when unset.
std::chrono::milliseconds CollectPeriod(const std::string& setting);

}  // namespace qpm::service
