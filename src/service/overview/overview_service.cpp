/*
 * Gathers the overview's alert counts, distributions, daily chart and latest alerts. Each request
 * first turns the caller's token into the host addresses it may see, and every count or list is
 * limited to them. Reachability comes from the monitoring server, the rest from the database. The
 * indicators and distributions log a failed part and still return the others, while the chart and
 * the latest alerts return the first error instead.
 */
#include "service/overview/overview_service.h"

#include <algorithm>
#include <future>
#include <map>
#include <unordered_set>

#include "logger/logger.h"
#include "model/vocabulary.h"
#include "base/time_stamp.h"

namespace qpm::service {
namespace {

constexpr int64_t kLatestAlerts = 6;

// The levels that get a chart line of their own; ChartLines adds up the rest under one name.
bool IsChartLevel(const std::string& level) {
  return level == model::kLevelUrgent || level == model::kLevelSevere || level == model::kLevelModerate ||
         level == model::kLevelWarning;
}

}  // namespace

OverviewService::OverviewService(store::OverviewStore store, std::shared_ptr<const HostPermissions> permissions,
                                 std::shared_ptr<const clients::MonitoringServer> monitor)
    : store_(std::move(store)), permissions_(std::move(permissions)), monitor_(std::move(monitor)) {}

Result<int64_t> OverviewService::CountUp(const std::string& expression, const std::vector<std::string>& ips) const {
  QPM_ASSIGN_OR_RETURN(clients::InstantReply reply, monitor_->InstantQuery(expression));
  if (reply.status != "success") return int64_t{0};
  const std::unordered_set<std::string> permitted(ips.begin(), ips.end());
  int64_t count = 0;
  for (const std::string& instance : reply.instances) {
    if (permitted.count(instance.substr(0, instance.find(':')))) ++count;
  }
  return count;
}

// The group label is empty only on the group of every monitored host, so each host counts once
// whatever rules target it.
Result<MonitorState> OverviewService::CountReachable(const std::vector<std::string>& ips) const {
  QPM_ASSIGN_OR_RETURN(int64_t up, CountUp("up{group=''}==1", ips));
  QPM_ASSIGN_OR_RETURN(int64_t down, CountUp("up{group=''}==0", ips));
  // The total is the sum of both answers: 7 up and 2 down give 9 monitored, 7 up.
  return MonitorState{up + down, up};
}

// Returns what could be counted and reports the error through `failure`, which stays untouched on
// success. With 4 firing alerts and a failed count of the waiting ones, the result is 4 and
// `failure` is set.
int64_t OverviewService::CountUnprocessed(const std::vector<std::string>& ips, Status& failure) const {
  Result<int64_t> firing = store_.CountFiring(ips);
  if (!firing.ok()) return failure = firing.status(), 0;
  Result<int64_t> waiting = store_.CountWaiting(ips);
  if (!waiting.ok()) return failure = waiting.status(), *firing;
  return *firing + *waiting;
}

// The caller's addresses are asked of the hosts service once for all the parts; when that fails,
// every part fails with its error. The monitoring server is asked while the database counts; the
// parts' failures are logged afterwards, in the order of the parts.
Indicators OverviewService::CountIndicators(const std::string& token) const {
  Indicators out;
  const Result<std::vector<std::string>> ips = permissions_->PermittedAddresses(token);
  std::future<Result<MonitorState>> reachable;
  // The task reads `ips` by reference. That holds on every way out, because the future is declared
  // after `ips`, so it is destroyed first, and the destructor of a std::async future waits for its
  // task.
  if (ips.ok()) reachable = std::async(std::launch::async, [this, &ips] { return CountReachable(*ips); });
  Result<int64_t> month = ips.ok() ? store_.CountThisMonth(*ips) : Result<int64_t>(ips.status());
  // Starts as the status of the address lookup, so a failed lookup is logged for this part too;
  // otherwise it is ok until CountUnprocessed sets it.
  Status unprocessed_failure = ips.status();
  if (ips.ok()) out.unprocessed = CountUnprocessed(*ips, unprocessed_failure);
  // get() is called only when the task was started, since a default-made future has no result to
  // wait for.
  Result<MonitorState> state = ips.ok() ? reachable.get() : Result<MonitorState>(ips.status());
  if (!month.ok()) logger::Error("未获取到本月告警数目：{}", month.status());
  if (!state.ok()) logger::Error("未获取到在线/监控机器统计：{}", state.status());
  if (!unprocessed_failure.ok()) logger::Error("未获取到未处理告警统计：{}", unprocessed_failure);
  // A failed part shows as 0, the same as a true zero; only the log tells them apart.
  out.current_month = month.ok() ? *month : 0;
  out.monitored = state.ok() ? state->monitored : 0;
  out.up = state.ok() ? state->up : 0;
  return out;
}

Distributions OverviewService::CountDistributions(const std::string& token) const {
  Distributions out;
  const Result<std::vector<std::string>> ips = permissions_->PermittedAddresses(token);
  // Runs one of the store's counts, passed as a member pointer, and logs its failure under the
  // given text. A failed count gives nullopt, which a caller can tell from an empty list, the sign
  // of a month without alerts.
  auto read = [&](auto count, const char* failed) -> std::optional<std::vector<model::AlertCount>> {
    Result<std::vector<model::AlertCount>> counts =
        ips.ok() ? (store_.*count)(*ips) : Result<std::vector<model::AlertCount>>(ips.status());
    if (!counts.ok()) {
      logger::Error("{}{}", failed, counts.status());
      return std::nullopt;
    }
    return std::move(*counts);
  };
  out.levels = read(&store::OverviewStore::CountThisMonthByLevel, "未获取到告警级别分布：");
  out.metrics = read(&store::OverviewStore::CountThisMonthByMetric, "未获取到告警指标分布：");
  return out;
}

Result<std::vector<AlertGroup>> OverviewService::ChartLevelsPerDay(const std::string& token, const std::string& start,
                                                                  const std::string& end) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, permissions_->PermittedAddresses(token));
  // Checked before the conversion, so a missing time gets this message and not the converter's own
  // error.
  if (start.empty() || end.empty()) return InvalidInputError("请检查时间戳是否正确");
  QPM_ASSIGN_OR_RETURN(base::ZonedTime from, base::UnixTimeToShanghai(start));
  QPM_ASSIGN_OR_RETURN(base::ZonedTime to, base::UnixTimeToShanghai(end));
  QPM_ASSIGN_OR_RETURN(std::vector<store::AlertLine> rows, store_.CountDailyByLevel(from, to, ips));
  return ChartLines(rows);
}

// All or nothing: an error in the last query drops the lists already read. The limit of six goes
// to each state's query separately, so one busy state does not crowd out the others.
Result<LatestAlerts> OverviewService::LatestOfEachState(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, permissions_->PermittedAddresses(token));
  LatestAlerts latest;
  QPM_ASSIGN_OR_RETURN(latest.firing, store_.FiringAlerts(kLatestAlerts, ips));
  QPM_ASSIGN_OR_RETURN(latest.waiting, store_.WaitingAlerts(kLatestAlerts, ips));
  QPM_ASSIGN_OR_RETURN(latest.completed, store_.CompletedAlerts(kLatestAlerts, ips));
  return latest;
}

// Turns rows of day, level and count into one line per level. If a day has 2 urgent alerts and two
// levels outside the chart's own with 3 and 1, the urgent line gets a point of 2 and the line for
// the others a point of 4.
std::vector<AlertGroup> ChartLines(const std::vector<store::AlertLine>& rows) {
  std::vector<const store::AlertLine*> kept;
  std::vector<store::AlertLine> others;  // one per day, in the order the days first appear
  for (const store::AlertLine& row : rows) {
    if (IsChartLevel(row.name)) {
      kept.push_back(&row);
      continue;
    }
    auto day = std::find_if(others.begin(), others.end(), [&](const store::AlertLine& o) { return o.date == row.date; });
    if (day == others.end()) {
      others.push_back({row.date, model::kLevelOther, row.count});
    } else {
      day->count += row.count;
    }
  }
  // Pointers into `others` are taken only now that it is complete, since a further push_back could
  // move its elements. Adding them last also puts their line after those of the chart's own
  // levels.
  for (const store::AlertLine& other : others) kept.push_back(&other);

  std::vector<AlertGroup> series;
  for (const store::AlertLine* row : kept) {
    auto line = std::find_if(series.begin(), series.end(), [&](const AlertGroup& g) { return g.name == row->name; });
    // Lines keep the order in which their names first appear. The iterator is taken from insert
    // because growing the vector makes the old one invalid.
    if (line == series.end()) line = series.insert(series.end(), AlertGroup{row->name, {}});
    // Points follow the order of the rows, and a day without a row for a level gets no point, not
    // a zero.
    line->points.emplace_back(base::UtcMidnightMillis(row->date), row->count);
  }
  return series;
}

}  // namespace qpm::service
