// The dashboard's figures for one caller: counters, two distributions of this month's alerts, a
// per-day chart by level and the latest alerts of each handling state, all limited to the hosts
// the caller may see; reachability comes from the monitoring server's instant queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/overview_store.h"
#include "model/records.h"
#include "base/status.h"

namespace qpm::service {

struct OverviewSettings {
  std::string monitor_address;  // "ip:port" of the monitoring server
  std::chrono::milliseconds query_timeout{std::chrono::seconds(10)};
};

struct MonitorState {
  int64_t monitored = 0;  // reachable plus unreachable
  int64_t up = 0;
};

// A count that may come with an error: the part that was counted before the error stays.
struct PartialCount {
  int64_t value = 0;
  Status err;
};

// One line of the chart: a level ("其他" for the rest) and its (day in unix ms, count) points.
struct AlertGroup {
  std::string name;
  std::vector<std::pair<int64_t, int64_t>> points;
};

struct LatestAlerts {
  std::vector<model::Alert> firing, waiting, completed;
};

class OverviewService {
 public:
  explicit OverviewService(OverviewSettings settings, store::OverviewStore store = {});

  // Each first computes the caller's permitted addresses and fails with that error.
  Result<int64_t> CurrentMonthAlertsSum(const std::string& token) const;
  Result<MonitorState> GetMonitorState(const std::string& token) const;
  PartialCount UnprocessedAlerts(const std::string& token) const;
  Result<std::vector<store::AlertCount>> CurrentMonthAlertsSumByMetric(const std::string& token) const;
  Result<std::vector<store::AlertCount>> CurrentMonthAlertsSumByLevel(const std::string& token) const;
  // `start` and `end` are unix milliseconds; either empty fails with "请检查时间戳是否正确".
  Result<std::vector<AlertGroup>> CurrentMonthAlertsLineChartByLevel(const std::string& token,
                                                                     const std::string& start,
                                                                     const std::string& end) const;
  // At most 6 of each.
  Result<LatestAlerts> AlertStateCount(const std::string& token) const;

  // The number of series the instant query returns whose "instance" host part is one of `ips`.
  // A reply whose status is not "success" counts 0.
  Result<int64_t> UpState(const std::string& expression, const std::vector<std::string>& ips) const;

 private:
  OverviewSettings settings_;
  store::OverviewStore store_;
};

// The chart's lines from the store's rows (day, level, count): the four level words keep their
// rows, every other level is summed per day into "其他".
std::vector<AlertGroup> JsonToFormat(const std::vector<store::AlertLine>& rows);

}  // namespace qpm::service
