// Keeps the alerts table in step with the monitoring server's firing alerts: every period (30 s
// by default) new occurrences are stored as "待确认" and occurrences no longer reported get their
// end time. A restarted monitoring server reports nothing until it has evaluated its rules
// again, which would read as every alert having ended: no fetch comes within a pause after a
// restart (one period by default). A tick that falls in that pause waits for its end and then
// collects, so under rule changes in quick succession collection goes on, at most one pause late
// each time, and no tick is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/background_loop.h"
#include "base/status.h"
#include "clients/monitoring_server.h"
#include "metrics/metric_types.h"
#include "model/records.h"
#include "store/alert_store.h"

namespace qpm::service {

// An alert the collector knows to be stored and firing: its name, group and address, and the key
// they form.
struct FiringAlert {
  std::string key;
  std::string name, group, ip;
};

// What the collector has done since the start, for the metrics page.
struct CollectorStats {
  metrics::Counter cycles;    // collections that asked the monitoring server
  metrics::Counter failures;  // of those, the ones whose fetch failed
  metrics::Histogram duration{metrics::DurationBuckets()};  // of each collection, fetch included
  metrics::Counter opened;    // occurrences stored
  metrics::Counter closed;    // occurrences given their end time
  metrics::Gauge last_success;  // Unix time of the last successful fetch; 0 before the first
};

// The collection's part of the section monitor_server of config.yaml.
struct CollectorSettings {
  std::chrono::milliseconds period{std::chrono::seconds(30)};  // pull_interval
  // restart_pause: how long after a restart of the monitoring server no fetch is made (a
  // collection due meanwhile waits for its end); one period unless set, none when "0", never
  // longer than the period.
  std::chrono::milliseconds restart_pause = period;

  template <typename V>
  void Visit(V& v) {
    v.Duration("pull_interval", period, "using 30s");
    restart_pause = period;  // the default follows the period as read
    v.DurationOrOff("restart_pause", restart_pause, "using the collection period", period, "the collection period");
  }
};

class AlertCollector {
 public:
  // Collects every `settings.period`; the pause after a restart is cut to the period.
  AlertCollector(store::AlertStore alerts, std::shared_ptr<const clients::MonitoringServer> monitor,
                 const CollectorSettings& settings);
  // Stops the periodic collection.
  ~AlertCollector();
  AlertCollector(const AlertCollector&) = delete;
  AlertCollector& operator=(const AlertCollector&) = delete;

  // One complete collection against the stored firing alerts, then the periodic collection on a
  // thread of its own. Fails with the store's or the monitoring server's error, starting nothing.
  Status Start();
  // The periodic collection alone, comparing its first tick with `previous`.
  void StartTicking(std::vector<FiringAlert> previous);
  // Ends the periodic collection; waits for a running tick.
  void Stop();
  // Called after each restart of the monitoring server: the next tick that falls within the
  // pause after it waits until the pause is over (or the collector stops) before it fetches.
  void NoteRestart();
  const CollectorStats& Stats() const { return stats_; }

  // Ends the occurrences that stopped and stores the new ones. Returns the occurrences to compare
  // with at the next tick: those known to be stored and firing, plus those whose end could not be
  // written (so that it is written next time). A new occurrence that could not be converted or
  // saved is left out, so that it is stored at the next tick.
  std::vector<FiringAlert> Reconcile(const std::vector<FiringAlert>& previous,
                                    const std::vector<clients::ReportedAlert>& current) const;

 private:
  void Tick(std::vector<FiringAlert>& previous);
  // Waits out the pause after the latest restart noted; false when the collector stops meanwhile.
  bool WaitOutRestartPause();
  // Fetches the firing alerts, counting the cycle and its outcome.
  Result<std::vector<clients::ReportedAlert>> Fetch();
  void EndOccurrences(const std::vector<FiringAlert>& ended, std::vector<FiringAlert>& carry) const;
  void StoreOccurrences(std::vector<model::Alert>& fresh, const std::vector<FiringAlert>& keys,
                        std::vector<FiringAlert>& carry) const;

  store::AlertStore alerts_;
  std::shared_ptr<const clients::MonitoringServer> monitor_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds restart_pause_;
  // Set by NoteRestart, taken by the next tick; the time is of the latest restart noted.
  std::atomic<bool> restarted_{false};
  std::atomic<std::chrono::steady_clock::rep> restarted_at_{0};
  mutable CollectorStats stats_;  // counted by the const reconciliation too
  std::mutex start_mu_;  // one start at a time
  // Written before the ticking starts, then by the ticks alone.
  std::vector<FiringAlert> firing_;
  base::BackgroundLoop loop_;
};

// "name--group--ip", the ip being the instance up to its first colon.
std::string AlertKey(const std::string& name, const std::string& group, const std::string& instance);
// An RFC 3339 time as stored Asia/Shanghai time text; anything else is
// `invalid RFC 3339 time "..."` (kInvalidInput).
Result<std::string> UtcToShanghaiText(const std::string& time);

FiringAlert FiringAlertOf(const model::Alert& stored);
FiringAlert FiringAlertOf(const clients::ReportedAlert& reported);

}  // namespace qpm::service
