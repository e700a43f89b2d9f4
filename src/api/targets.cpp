// The monitoring server's scrape targets: its HTTP service discovery reads this list.
#include "api/routes.h"
#include "http/envelope.h"
#include "http/json_text.h"
#include "logger/logger.h"
#include "model/platform.h"
#include "service/hosts/scrape_targets.h"

namespace qpm::api {
namespace {

// The list as EncodeJson writes the groups' ToJson values, written straight into one string: a
// list of thousands of targets would otherwise become as many JSON values first.
std::string EncodeGroups(const std::vector<model::MonitorObject>& groups) {
  constexpr size_t kGroupFrame = 80;  // the keys and punctuation of one group
  size_t size = 2;
  for (const auto& g : groups) {
    size += kGroupFrame + g.Group.size() + g.UserName.size() + g.DepartmentName.size();
    for (const auto& target : g.Targets) size += target.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    if (i > 0) out += ',';
    out += "{\"targets\":";
    if (g.Targets.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t j = 0; j < g.Targets.size(); ++j) {
        if (j > 0) out += ',';
        http::AppendJsonString(out, g.Targets[j]);
      }
      out += ']';
    }
    out += ",\"labels\":{\"group\":";
    http::AppendJsonString(out, g.Group);
    out += ",\"userName\":";
    http::AppendJsonString(out, g.UserName);
    out += ",\"departmentName\":";
    http::AppendJsonString(out, g.DepartmentName);
    out += "}}";
  }
  out += ']';
  return out;
}

void ListTargets(service::ScrapeTargets& targets, http::Context& c) {
  auto groups = targets.List();
  if (!groups.ok()) {
    logger::Error("{}", groups.status().message());
    return http::Fail(c, nullptr, groups.status().message());
  }
  c.Data(200, http::kJsonContentType, EncodeGroups(*groups));
}

}  // namespace

void AddTargetRoutes(http::Router::Group& api, std::shared_ptr<service::ScrapeTargets> targets) {
  api.GET("/monitor/targets", Bind(targets, ListTargets));
}

}  // namespace qpm::api
