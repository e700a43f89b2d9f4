// Dashboard routes: counters and distributions that always answer (a failed part is logged and
// shows zero or null), the per-day chart and the latest alerts of each handling state.
#include "api/request.h"
#include "api/routes.h"
#include "http/envelope.h"
#include "model/records.h"
#include "service/overview/overview_service.h"

namespace qpm::api {
namespace {

using service::OverviewService;

void CountIndicators(OverviewService& overview, http::Context& c) {
  http::Success(c, model::ToJson(overview.CountIndicators(c.GetHeader(kTokenHeader))), "获取到概览信息");
}

void CountDistributions(OverviewService& overview, http::Context& c) {
  http::Success(c, model::ToJson(overview.CountDistributions(c.GetHeader(kTokenHeader))), "获取到监控概览饼图数据");
}

void ChartLevelsPerDay(OverviewService& overview, http::Context& c) {
  auto series = overview.ChartLevelsPerDay(c.GetHeader(kTokenHeader), c.Query("start"), c.Query("end"));
  if (!series.ok()) return http::Fail(c, nullptr, "未获取到告警级别趋势分布：" + series.status().message());
  http::Success(c, model::ToJson(*series), "获取监控概览折线图数据");
}

void ListLatestAlerts(OverviewService& overview, http::Context& c) {
  auto latest = overview.LatestOfEachState(c.GetHeader(kTokenHeader));
  if (!latest.ok()) return http::Fail(c, nullptr, latest.status().message());
  http::Success(c, model::ToJson(*latest), "获取到各状态告警列表统计");
}

}  // namespace

void AddOverviewRoutes(http::Router::Group& api, std::shared_ptr<OverviewService> overview) {
  api.GET("/overview/count", Bind(overview, CountIndicators));
  api.GET("/overview/pie", Bind(overview, CountDistributions));
  api.GET("/overview/line", Bind(overview, ChartLevelsPerDay));
  api.GET("/overview/alert_count", Bind(overview, ListLatestAlerts));
}

}  // namespace qpm::api
