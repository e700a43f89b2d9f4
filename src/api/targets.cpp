// The monitoring server's scrape targets: its HTTP service discovery reads this list.
#include "api/routes.h"
#include "http/envelope.h"
#include "logger/logger.h"
#include "model/platform.h"
#include "model/records.h"
#include "service/agent_ops.h"

namespace qpm::api {
namespace {

void Targets(http::Context& c) {
  std::vector<model::MonitorObject> groups;
  if (Status err = service::MonitorTargetsUpdate(groups); !err.ok()) {
    logger::Error("{}", err.message());
    return http::Fail(c, nullptr, err.message());
  }
  model::OrderedJson list = model::OrderedJson::array();
  for (const auto& group : groups) list.push_back(model::ToJson(group));
  http::WriteJson(c, 200, list);
}

}  // namespace

void AddTargetRoutes(http::Router::Group& api) { api.GET("/monitor/targets", Targets); }

}  // namespace qpm::api
