// Dashboard routes: counters and distributions that always answer (a failed part is logged and
// shows zero or null), the per-day chart and the latest alerts of each handling state.
#include "api/request.h"
#include "api/routes.h"
#include "http/envelope.h"
#include "logger/logger.h"
#include "model/records.h"
#include "service/overview/overview_service.h"

namespace qpm::api {
namespace {

using service::OverviewService;

model::OrderedJson CountsOrNull(const Result<std::vector<store::AlertCount>>& counts) {
  if (!counts.ok()) return nullptr;
  model::OrderedJson list = model::OrderedJson::array();
  for (const auto& c : *counts) list.push_back(store::ToJson(c));
  return list;
}

void IndicatorCount(OverviewService& overview, http::Context& c) {
  const std::string token = c.GetHeader(kTokenHeader);
  Result<int64_t> month = overview.CurrentMonthAlertsSum(token);
  if (!month.ok()) logger::Error("未获取到本月告警数目：{}", month.status());
  Result<service::MonitorState> state = overview.GetMonitorState(token);
  if (!state.ok()) logger::Error("未获取到在线/监控机器统计：{}", state.status());
  service::PartialCount unprocessed = overview.UnprocessedAlerts(token);
  if (!unprocessed.err.ok()) logger::Error("未获取到未处理告警统计：{}", unprocessed.err);
  model::OrderedJson data = {{"currentMonthSum", month.ok() ? *month : 0},
                             {"monitorSum", state.ok() ? state->monitored : 0},
                             {"upSum", state.ok() ? state->up : 0},
                             {"unProcess", unprocessed.value}};
  http::Success(c, data, "获取到概览信息");
}

void PieCount(OverviewService& overview, http::Context& c) {
  const std::string token = c.GetHeader(kTokenHeader);
  auto levels = overview.CurrentMonthAlertsSumByLevel(token);
  if (!levels.ok()) logger::Error("未获取到告警级别分布：{}", levels.status());
  auto metrics = overview.CurrentMonthAlertsSumByMetric(token);
  if (!metrics.ok()) logger::Error("未获取到告警指标分布：{}", metrics.status());
  http::Success(c, {{"metric", CountsOrNull(metrics)}, {"level", CountsOrNull(levels)}}, "获取到监控概览饼图数据");
}

void LineChartCount(OverviewService& overview, http::Context& c) {
  auto series = overview.CurrentMonthAlertsLineChartByLevel(c.GetHeader(kTokenHeader), c.Query("start"),
                                                            c.Query("end"));
  if (!series.ok()) return http::Fail(c, nullptr, "未获取到告警级别趋势分布：" + series.status().message());
  model::OrderedJson lines = model::OrderedJson::array();
  for (const auto& s : *series) {
    model::OrderedJson points = model::OrderedJson::array();
    for (const auto& [day, count] : s.points) points.push_back({day, count});
    lines.push_back({{"name", s.name}, {"data", std::move(points)}});
  }
  http::Success(c, lines, "获取监控概览折线图数据");
}

void AlertListCount(OverviewService& overview, http::Context& c) {
  auto latest = overview.AlertStateCount(c.GetHeader(kTokenHeader));
  if (!latest.ok()) return http::Fail(c, nullptr, latest.status().message());
  http::Success(c,
                {{"alert", model::ToJson(latest->firing)},
                 {"confirm", model::ToJson(latest->waiting)},
                 {"complete", model::ToJson(latest->completed)}},
                "获取到各状态告警列表统计");
}

}  // namespace

void AddOverviewRoutes(http::Router::Group& api, std::shared_ptr<OverviewService> overview) {
  api.GET("/overview/count", Bind(overview, IndicatorCount));
  api.GET("/overview/pie", Bind(overview, PieCount));
  api.GET("/overview/line", Bind(overview, LineChartCount));
  api.GET("/overview/alert_count", Bind(overview, AlertListCount));
}

}  // namespace qpm::api
