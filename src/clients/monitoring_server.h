// The client of the Prometheus server beside this instance: its firing alerts and instant queries.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::clients {

// One alert as the monitoring server reports it (only the keys the collector reads).
struct ReportedAlert {
  std::string alert_name, group, user_name, department_name, instance, job, severity, metric;  // labels
  std::string description, summary;                                                            // annotations
  std::string state;
  std::string active_at;
  std::string value;
};

// The "instance" labels of an instant query's result; the reply's status tells whether it holds any.
struct InstantReply {
  std::string status;
  std::vector<std::string> instances;
};

inline constexpr size_t kDefaultMaxAlertsReply = size_t{512} << 20;

struct MonitoringServerSettings {
  std::string address;  // "ip:port"
  std::chrono::milliseconds query_timeout{std::chrono::seconds(60)};
  // Below the collection period, so that a hanging server does not stack up collections.
  std::chrono::milliseconds alerts_timeout{std::chrono::seconds(10)};
  // The largest reply of firing alerts read: a large outage must still be collected whole.
  size_t max_alerts_reply_bytes = kDefaultMaxAlertsReply;

  // Keys of the section monitor_server of config.yaml (the address is its ip and port).
  template <typename V>
  void Visit(V& v) {
    v.Duration("query_timeout", query_timeout);
    v.Count("max_alerts_reply", max_alerts_reply_bytes);
  }
};

class MonitoringServer {
 public:
  explicit MonitoringServer(MonitoringServerSettings settings);

  // GET /api/v1/alerts, decoded by DecodeAlerts; a transport failure is its error.
  Result<std::vector<ReportedAlert>> FiringAlerts() const;
  // GET /api/v1/query with the expression percent-encoded; the reply's HTTP status is not looked
  // at. A body of the wrong shape is the decoder's error (kInvalidInput).
  Result<InstantReply> InstantQuery(const std::string& expression) const;

  // GET /-/ready within the deadline: fails with the transport's error or "tamex-monitor is not
  // ready: HTTP <status>" (kUnavailable).
  Status CheckReady(std::chrono::milliseconds deadline) const;

  const MonitoringServerSettings& settings() const { return settings_; }

 private:
  MonitoringServerSettings settings_;
};

// Decodes an alert-list reply; only alerts in the state "firing" are kept. A reply that is not
// JSON, or whose status is not "success" ("tamex-monitor answered status \"error\""), is
// kUnavailable, and so is a successful one of the wrong shape, which would otherwise read as
// nothing firing: `tamex-monitor reply: field "data.alerts" is missing`, `tamex-monitor reply:
// field "data.alerts[0].labels": expected an object, got a string`.
Result<std::vector<ReportedAlert>> DecodeAlerts(const std::string& body);
Result<InstantReply> DecodeInstantReply(const std::string& body);

}  // namespace qpm::clients
