// Dashboard routes: counters and distributions that always answer (a failed part is logged and
// shows zero or null), the per-day chart and the latest alerts of each handling state.
#include "api/request.h"
#include "api/routes.h"
#include "http/envelope.h"
#include <optional>

#include "model/records.h"
#include "service/overview/overview_service.h"

namespace qpm::api {
namespace {

using service::OverviewService;

model::OrderedJson CountsOrNull(const std::optional<std::vector<store::AlertCount>>& counts) {
  if (!counts) return nullptr;
  model::OrderedJson list = model::OrderedJson::array();
  for (const auto& c : *counts) list.push_back(store::ToJson(c));
  return list;
}

void CountIndicators(OverviewService& overview, http::Context& c) {
  service::Indicators counts = overview.CountIndicators(c.GetHeader(kTokenHeader));
  model::OrderedJson data = {{"currentMonthSum", counts.current_month},
                             {"monitorSum", counts.monitored},
                             {"upSum", counts.up},
                             {"unProcess", counts.unprocessed}};
  http::Success(c, data, "获取到概览信息");
}

void CountDistributions(OverviewService& overview, http::Context& c) {
  service::Distributions counts = overview.CountDistributions(c.GetHeader(kTokenHeader));
  http::Success(c, {{"metric", CountsOrNull(counts.metrics)}, {"level", CountsOrNull(counts.levels)}},
                "获取到监控概览饼图数据");
}

void ChartLevelsPerDay(OverviewService& overview, http::Context& c) {
  auto series = overview.ChartLevelsPerDay(c.GetHeader(kTokenHeader), c.Query("start"), c.Query("end"));
  if (!series.ok()) return http::Fail(c, nullptr, "未获取到告警级别趋势分布：" + series.status().message());
  model::OrderedJson lines = model::OrderedJson::array();
  for (const auto& s : *series) {
    model::OrderedJson points = model::OrderedJson::array();
    for (const auto& [day, count] : s.points) points.push_back({day, count});
    lines.push_back({{"name", s.name}, {"data", std::move(points)}});
  }
  http::Success(c, lines, "获取监控概览折线图数据");
}

void ListLatestAlerts(OverviewService& overview, http::Context& c) {
  auto latest = overview.LatestOfEachState(c.GetHeader(kTokenHeader));
  if (!latest.ok()) return http::Fail(c, nullptr, latest.status().message());
  http::Success(c,
                {{"alert", model::ToJson(latest->firing)},
                 {"confirm", model::ToJson(latest->waiting)},
                 {"complete", model::ToJson(latest->completed)}},
                "获取到各状态告警列表统计");
}

}  // namespace

void AddOverviewRoutes(http::Router::Group& api, std::shared_ptr<OverviewService> overview) {
  api.GET("/overview/count", Bind(overview, CountIndicators));
  api.GET("/overview/pie", Bind(overview, CountDistributions));
  api.GET("/overview/line", Bind(overview, ChartLevelsPerDay));
  api.GET("/overview/alert_count", Bind(overview, ListLatestAlerts));
}

}  // namespace qpm::api
