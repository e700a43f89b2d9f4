// Alert routes: the front end lists and searches the alerts of the hosts the caller may see, one
// page or all at once, and marks alerts confirmed or completed.
#include <fmt/format.h>

#include "api/request.h"
#include "api/routes.h"
#include "http/envelope.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "model/records.h"
#include "service/alert_service.h"

namespace qpm::api {
namespace {

using service::AlertService;

// The body of a handling-state change: {"ids": [integers], "state": text}.
struct StateChange {
  std::vector<int64_t> ids;
  std::string state;
};

// Decodes with the binding rules of the records: null leaves a value as it is, the first value
// of the wrong kind is the error, as `field "ids[1]": expected an integer, got a string`.
Status DecodeStateChange(const model::Json& in, StateChange& out) {
  if (in.is_null()) return Status::Ok();
  if (!in.is_object()) return model::WrongKind(in, "an object");
  model::JsonReader r(in, "");
  if (const model::Json* ids = r.Find("ids"); ids && !ids->is_null()) {
    if (!ids->is_array()) {
      r.Mismatch(*ids, "ids", "an array");
      return r.Err();
    }
    out.ids.assign(ids->size(), 0);
    for (size_t i = 0; i < ids->size(); ++i) {
      const model::Json& id = (*ids)[i];
      if (id.is_null()) continue;
      if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<uint64_t>() > INT64_MAX)) {
        return InvalidInputError(
            fmt::format("field \"ids[{}]\": {}", i, model::WrongKind(id, "an integer").message()));
      }
      out.ids[i] = id.get<int64_t>();
    }
  }
  r("state", out.state);
  return r.Err();
}

// "start" and "end" of a range parameter; an empty parameter is a range with both ends empty.
Status ReadAlertTime(const std::string& text, model::AlertTime& out) {
  if (text.empty()) return Status::Ok();
  QPM_ASSIGN_OR_RETURN(model::Json json, model::ParseJson(text));
  return model::FromJson(json, out);
}

void QuerySearchAlerts(AlertService& alerts, http::Context& c) {
  const std::string token = c.GetHeader(kTokenHeader);
  logger::Debug("QuerySearchAlerts called");  // never with the token
  Result<utils::PaginationQ> page = ReadPage(c);
  if (!page.ok()) {
    logger::Error("Failed to bind query: {}", page.status());
    return http::Fail(c, nullptr, page.status().message());
  }
  service::AlertSearch search;
  search.alert_name = c.Query("alertName");
  search.ip = c.Query("ip");
  search.level = c.Query("level");
  search.handle_state = c.Query("handleState");
  search.state = c.Query("state");
  const std::string search_flag = c.Query("search");
  const std::string paged_flag = c.Query("paged");
  logger::Debug(
      "QuerySearchAlerts params: alertName={}, ip={}, level={}, handleState={}, alertState={}, search={}, paged={}",
      search.alert_name, search.ip, search.level, search.handle_state, search.state, search_flag, paged_flag);

  const std::string alert_start = c.Query("alertStart");
  if (Status err = ReadAlertTime(alert_start, search.alert_time); !err.ok()) {
    logger::Error("Failed to unmarshal alertStart: {}, value: {}", err, alert_start);
    return http::Fail(c, nullptr, err.message());
  }
  const std::string alert_end = c.Query("alertEnd");
  if (Status err = ReadAlertTime(alert_end, search.end_time); !err.ok()) {
    logger::Error("Failed to unmarshal alertEnd: {}, value: {}", err, alert_end);
    return http::Fail(c, nullptr, err.message());
  }
  logger::Debug("Processing with paged={}, search={}", paged_flag, search_flag);

  const bool searching = search_flag == "true";
  const bool whole = paged_flag == "false";
  const char* operation = searching ? "SearchAlerts" : "QueryAlerts";
  if (whole) {
    logger::Debug("{}", searching ? "Calling SearchAlerts with search=true" : "Calling QueryAlerts without search");
  } else {
    logger::Debug("{}", searching ? "Calling SearchAlerts with pagination" : "Calling QueryAlerts with pagination");
  }
  utils::PaginationQ* window = whole ? nullptr : &*page;
  Result<service::AlertList> listed =
      searching ? alerts.SearchAlerts(token, search, window) : alerts.QueryAlerts(token, window);
  if (!listed.ok()) {
    if (whole) {
      logger::Error("{} failed: {}", operation, listed.status());
    } else {
      logger::Error("{} with pagination failed: {}", operation, listed.status());
    }
    return http::Fail(c, nullptr, listed.status().message());
  }
  if (whole) {
    logger::Debug("{} returned {} alerts", operation, listed->total);
  } else if (!listed->page_error.ok()) {
    logger::Error("DataPaging failed: {}", listed->page_error);
    return http::Fail(c, nullptr, listed->page_error.message());
  }
  http::DataPagination(c, model::ToJson(listed->items), listed->total, *page);
}

void UpdateHandleState(AlertService& alerts, http::Context& c) {
  StateChange change;
  if (Status bound = http::BindJSON(c, change, DecodeStateChange); !bound.ok()) {
    return http::Fail(c, nullptr, bound.message());
  }
  for (int64_t id : change.ids) {
    if (Status err = alerts.UpdateHandleState(id, change.state); !err.ok()) {
      logger::Error("id={} 更新处理状态失败：{}", id, err);
    }
  }
  http::Success(c, nullptr, "已更新处理状态");
}

// A handler bound to the service it calls.
template <typename F>
http::Handler With(std::shared_ptr<AlertService> alerts, F handler) {
  return [alerts = std::move(alerts), handler](http::Context& c) { handler(*alerts, c); };
}

}  // namespace

void AddAlertRoutes(http::Router::Group& api, std::shared_ptr<AlertService> alerts) {
  api.GET("/alert/list", With(alerts, QuerySearchAlerts));
  api.POST("/alert/updateState", With(alerts, UpdateHandleState));
}

}  // namespace qpm::api
