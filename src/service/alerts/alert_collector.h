// Keeps the alerts table in step with the monitoring server's firing alerts: every 30 seconds
// new occurrences are stored as "待确认" and occurrences no longer reported get their end time.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "model/records.h"
#include "base/status.h"

namespace qpm::service {

// One alert as the monitoring server reports it (only the keys the collector reads).
struct AlertResponse {
  std::string AlertName, Group, UserName, DepartmentName, Instance, Job, Severity, Metric;  // labels
  std::string Description, Summary;                                                         // annotations
  std::string State;
  std::string ActiveAt;
  std::string Value;
};

// An occurrence the collector knows to be stored and firing.
struct Occurrence {
  std::string key;
  std::string name, group, ip;
};

// Set right after the monitoring server was restarted: the collector skips its next tick.
extern std::atomic<bool> skip_next_collection;

// One complete collection, then the start of the periodic collector.
Status StartAlertCollection();
// The firing alerts of the monitoring server, with a deadline below the collection period.
Result<std::vector<AlertResponse>> FetchFiringAlerts();
// Ends the occurrences that stopped and stores the new ones. Returns the occurrences to compare
// with at the next tick: those known to be stored and firing, plus those whose end could not be
// written (so that it is written next time). A new occurrence that could not be converted or
// saved is left out, so that it is stored at the next tick.
std::vector<Occurrence> ReconcileOccurrences(const std::vector<Occurrence>& previous,
                                             const std::vector<AlertResponse>& current);

// "name--group--ip", the ip being the instance up to its first colon.
std::string AlertKey(const std::string& name, const std::string& group, const std::string& user_name,
                     const std::string& department_name, const std::string& instance);
// An RFC 3339 time as stored Asia/Shanghai time text; anything else is
// `invalid RFC 3339 time "..."` (kInvalidInput).
Result<std::string> UtcToShanghaiText(const std::string& time);

Occurrence OccurrenceOf(const model::Alert& stored);
Occurrence OccurrenceOf(const AlertResponse& reported);

// Decodes an alert-list reply; only alerts in the state "firing" are kept. A reply that is not
// JSON, or whose status is not "success" ("tamex-monitor answered status \"error\""), is
// kUnavailable, and so is a successful one of the wrong shape, which would otherwise read as
// nothing firing: `tamex-monitor reply: field "data.alerts" is missing`, `tamex-monitor reply:
// field "data.alerts[0].labels": expected an object, got a string`.
Result<std::vector<AlertResponse>> DecodeAlerts(const std::string& body);

// The collection period: monitor_server.pull_interval of config.yaml, 30 s when unset.
std::chrono::milliseconds CollectPeriod(const std::string& setting);

// The periodic collector (one per process). Stop is for tests and orderly shutdown.
void StartCollector(std::vector<Occurrence> previous, std::chrono::milliseconds period);
void StopCollector();

}  // namespace qpm::service
