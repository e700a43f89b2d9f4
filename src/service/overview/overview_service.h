// The dashboard's figures for one caller: counters, two distributions of this month's alerts, a
// per-day chart by level and the latest alerts of each handling state, all limited to the hosts
// the caller may see; reachability comes from the monitoring server's instant queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <memory>
#include <optional>

#include "clients/monitoring_server.h"
#include "service/hosts/host_views.h"
#include "store/overview_store.h"
#include "model/records.h"
#include "base/status.h"

namespace qpm::service {

struct MonitorState {
  int64_t monitored = 0;  // reachable plus unreachable
  int64_t up = 0;
};

using model::AlertGroup;
using model::Distributions;
using model::Indicators;
using model::LatestAlerts;

class OverviewService {
 public:
  OverviewService(store::OverviewStore store, std::shared_ptr<const HostPermissions> permissions,
                  std::shared_ptr<const clients::MonitoringServer> monitor);

  // The dashboard always answers these two: the caller's permitted addresses are computed once,
  // and a part that fails is logged and shows zero or nothing.
  Indicators CountIndicators(const std::string& token) const;
  Distributions CountDistributions(const std::string& token) const;
  // `start` and `end` are unix milliseconds; either empty fails with "请检查时间戳是否正确".
  Result<std::vector<AlertGroup>> ChartLevelsPerDay(const std::string& token, const std::string& start,
                                                    const std::string& end) const;
  // At most 6 of each.
  Result<LatestAlerts> LatestOfEachState(const std::string& token) const;

  // The number of series the instant query returns whose "instance" host part is one of `ips`.
  // A reply whose status is not "success" counts 0.
  Result<int64_t> CountUp(const std::string& expression, const std::vector<std::string>& ips) const;

 private:
  Result<MonitorState> CountReachable(const std::vector<std::string>& ips) const;
  // The count before a failure stays with the failure.
  int64_t CountUnprocessed(const std::vector<std::string>& ips, Status& failure) const;

  store::OverviewStore store_;
  std::shared_ptr<const HostPermissions> permissions_;
  std::shared_ptr<const clients::MonitoringServer> monitor_;
};

// The chart's lines from the store's rows (day, level, count): the four level words keep their
// rows, every other level is summed per day into "其他".
std::vector<AlertGroup> ChartLines(const std::vector<store::AlertLine>& rows);

}  // namespace qpm::service
