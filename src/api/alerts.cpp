// Alert routes: the front end lists and searches the alerts of the hosts the caller may see, one
// page or all at once, and marks alerts confirmed or completed.
#include "api/request.h"
#include "api/routes.h"
#include "http/envelope.h"
#include "logger/logger.h"
#include "model/records.h"
#include "service/alerts/alert_service.h"

namespace qpm::api {
namespace {

using service::AlertService;

// "start" and "end" of a range parameter; an empty parameter is a range with both ends empty.
Status ReadAlertTime(const std::string& text, model::AlertTime& out) {
  if (text.empty()) return Status::Ok();
  QPM_ASSIGN_OR_RETURN(model::Json json, model::ParseJson(text));
  return model::FromJson(json, out);
}

// The query of the alert list apart from paging. A range that does not decode is logged with its
// text and returned.
struct ListQuery {
  model::AlertSearch search;
  std::string search_flag;  // "true" searches
  std::string paged_flag;   // "false" reads the whole list
};

Status ReadListQuery(const http::Context& c, ListQuery& q) {
  model::AlertSearch& s = q.search;
  s.alert_name = c.Query("alertName");
  s.ip = c.Query("ip");
  s.level = c.Query("level");
  s.handle_state = c.Query("handleState");
  s.state_word = c.Query("state");
  q.search_flag = c.Query("search");
  q.paged_flag = c.Query("paged");
  logger::Debug(
      "QuerySearchAlerts params: alertName={}, ip={}, level={}, handleState={}, alertState={}, search={}, paged={}",
      s.alert_name, s.ip, s.level, s.handle_state, s.state_word, q.search_flag, q.paged_flag);
  const std::string alert_start = c.Query("alertStart");
  if (Status err = ReadAlertTime(alert_start, s.alert_time); !err.ok()) {
    logger::Error("Failed to unmarshal alertStart: {}, value: {}", err, alert_start);
    return err;
  }
  const std::string alert_end = c.Query("alertEnd");
  if (Status err = ReadAlertTime(alert_end, s.end_time); !err.ok()) {
    logger::Error("Failed to unmarshal alertEnd: {}, value: {}", err, alert_end);
    return err;
  }
  return Status::Ok();
}

const char* PathLine(bool searching, bool whole) {
  if (whole) return searching ? "Calling SearchAlerts with search=true" : "Calling QueryAlerts without search";
  return searching ? "Calling SearchAlerts with pagination" : "Calling QueryAlerts with pagination";
}

void ListAlerts(AlertService& alerts, http::Context& c) {
  logger::Debug("QuerySearchAlerts called");  // never with the token
  Result<base::PageRequest> page = ReadPage(c);
  if (!page.ok()) {
    logger::Error("Failed to bind query: {}", page.status());
    return http::Fail(c, nullptr, page.status().message());
  }
  ListQuery q;
  if (Status err = ReadListQuery(c, q); !err.ok()) return http::Fail(c, nullptr, err.message());
  logger::Debug("Processing with paged={}, search={}", q.paged_flag, q.search_flag);
  const bool searching = q.search_flag == "true";
  const bool whole = q.paged_flag == "false";
  logger::Debug("{}", PathLine(searching, whole));
  auto listed = alerts.ListAlerts(c.GetHeader(kTokenHeader), searching ? &q.search : nullptr, *page, whole);
  if (!listed.ok()) return http::Fail(c, nullptr, listed.status().message());
  http::DataPaginationEncoded(c, model::EncodeJsonList(listed->items), listed->total, listed->request);
}

void ChangeHandlingState(AlertService& alerts, http::Context& c) {
  model::StateChange change;
  auto decode = [](const model::Json& in, model::StateChange& out) { return model::FromJson(in, out); };
  if (Status bound = http::BindJSON(c, change, decode); !bound.ok()) {
    return http::Fail(c, nullptr, bound.message());
  }
  if (Status err = alerts.ChangeHandlingState(c.GetHeader(kTokenHeader), change); !err.ok()) {
    return http::Fail(c, nullptr, err.message());
  }
  http::Success(c, nullptr, "已更新处理状态");
}

}  // namespace

void AddAlertRoutes(http::Router::Group& api, std::shared_ptr<AlertService> alerts) {
  api.GET("/alert/list", Bind(alerts, ListAlerts));
  api.POST("/alert/updateState", Bind(alerts, ChangeHandlingState));
}

}  // namespace qpm::api
