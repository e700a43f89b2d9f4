#include "service/overview/overview_service.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "httpclient/http_client.h"
#include "model/json_read.h"
#include "model/vocabulary.h"
#include "service/hosts/host_views.h"
#include "base/time_stamp.h"

namespace qpm::service {
namespace {

constexpr int64_t kLatestAlerts = 6;

bool IsChartLevel(const std::string& level) {
  return level == model::kLevelUrgent || level == model::kLevelSevere || level == model::kLevelModerate ||
         level == model::kLevelWarning;
}

// The "instance" labels of an instant query's result; the reply's status tells whether it holds any.
struct InstantReply {
  std::string status;
  std::vector<std::string> instances;
};

Result<InstantReply> DecodeInstantReply(const std::string& body) {
  QPM_ASSIGN_OR_RETURN(model::Json json, model::ParseJson(body));
  if (!json.is_object()) return model::WrongKind(json, "an object");
  InstantReply reply;
  model::JsonReader top(json, "");
  top("status", reply.status);
  QPM_RETURN_IF_ERROR(top.Err());
  const model::Json* data = top.Find("data");
  if (!data || data->is_null()) return reply;
  if (!data->is_object()) return InvalidInputError("field \"data\": " + model::WrongKind(*data, "an object").message());
  model::JsonReader in_data(*data, "data");
  const model::Json* result = in_data.Find("result");
  if (!result || result->is_null()) return reply;
  if (!result->is_array()) {
    return InvalidInputError("field \"data.result\": " + model::WrongKind(*result, "an array").message());
  }
  for (size_t i = 0; i < result->size(); ++i) {
    const model::Json& element = (*result)[i];
    const std::string path = "data.result[" + std::to_string(i) + "]";
    if (!element.is_object()) {
      return InvalidInputError("field \"" + path + "\": " + model::WrongKind(element, "an object").message());
    }
    model::JsonReader in_element(element, path);
    const model::Json* metric = in_element.Find("metric");
    std::string instance;
    if (metric && !metric->is_null()) {
      if (!metric->is_object()) {
        return InvalidInputError("field \"" + path + ".metric\": " + model::WrongKind(*metric, "an object").message());
      }
      model::JsonReader in_metric(*metric, path + ".metric");
      in_metric("instance", instance);
      QPM_RETURN_IF_ERROR(in_metric.Err());
    }
    reply.instances.push_back(std::move(instance));
  }
  return reply;
}

}  // namespace

OverviewService::OverviewService(OverviewSettings settings, store::OverviewStore store)
    : settings_(std::move(settings)), store_(std::move(store)) {}

Result<int64_t> OverviewService::UpState(const std::string& expression, const std::vector<std::string>& ips) const {
  httpclient::Request req;
  req.url = "http://" + settings_.monitor_address + "/api/v1/query?query=" + httpclient::Escape(expression);
  req.timeout = settings_.query_timeout;
  QPM_ASSIGN_OR_RETURN(httpclient::Response response, httpclient::Do(req));  // the status is not looked at
  QPM_ASSIGN_OR_RETURN(InstantReply reply, DecodeInstantReply(response.body));
  if (reply.status != "success") return int64_t{0};
  const std::unordered_set<std::string> permitted(ips.begin(), ips.end());
  int64_t count = 0;
  for (const std::string& instance : reply.instances) {
    if (permitted.count(instance.substr(0, instance.find(':')))) ++count;
  }
  return count;
}

Result<int64_t> OverviewService::CurrentMonthAlertsSum(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, PermittedAddresses(token));
  return store_.CountThisMonth(ips);
}

// The group label is empty only on the group of every monitored host, so each host counts once
// whatever rules target it.
Result<MonitorState> OverviewService::GetMonitorState(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, PermittedAddresses(token));
  QPM_ASSIGN_OR_RETURN(int64_t up, UpState("up{group=''}==1", ips));
  QPM_ASSIGN_OR_RETURN(int64_t down, UpState("up{group=''}==0", ips));
  return MonitorState{up + down, up};
}

PartialCount OverviewService::UnprocessedAlerts(const std::string& token) const {
  Result<std::vector<std::string>> ips = PermittedAddresses(token);
  if (!ips.ok()) return {0, ips.status()};
  Result<int64_t> firing = store_.CountFiring(*ips);
  if (!firing.ok()) return {0, firing.status()};
  Result<int64_t> waiting = store_.CountWaiting(*ips);
  if (!waiting.ok()) return {*firing, waiting.status()};
  return {*firing + *waiting, Status::Ok()};
}

Result<std::vector<store::AlertCount>> OverviewService::CurrentMonthAlertsSumByMetric(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, PermittedAddresses(token));
  return store_.CountThisMonthByMetric(ips);
}

Result<std::vector<store::AlertCount>> OverviewService::CurrentMonthAlertsSumByLevel(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, PermittedAddresses(token));
  return store_.CountThisMonthByLevel(ips);
}

Result<std::vector<AlertGroup>> OverviewService::CurrentMonthAlertsLineChartByLevel(const std::string& token,
                                                                                    const std::string& start,
                                                                                    const std::string& end) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, PermittedAddresses(token));
  if (start.empty() || end.empty()) return InvalidInputError("请检查时间戳是否正确");
  QPM_ASSIGN_OR_RETURN(base::ZonedTime from, base::UnixTimeToShanghai(start));
  QPM_ASSIGN_OR_RETURN(base::ZonedTime to, base::UnixTimeToShanghai(end));
  QPM_ASSIGN_OR_RETURN(std::vector<store::AlertLine> rows, store_.CountDailyByLevel(from, to, ips));
  return JsonToFormat(rows);
}

Result<LatestAlerts> OverviewService::AlertStateCount(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> ips, PermittedAddresses(token));
  LatestAlerts latest;
  QPM_ASSIGN_OR_RETURN(latest.firing, store_.FiringAlerts(kLatestAlerts, ips));
  QPM_ASSIGN_OR_RETURN(latest.waiting, store_.WaitingAlerts(kLatestAlerts, ips));
  QPM_ASSIGN_OR_RETURN(latest.completed, store_.CompletedAlerts(kLatestAlerts, ips));
  return latest;
}

std::vector<AlertGroup> JsonToFormat(const std::vector<store::AlertLine>& rows) {
  std::vector<const store::AlertLine*> kept;
  std::vector<store::AlertLine> others;  // one per day, in the order the days first appear
  for (const store::AlertLine& row : rows) {
    if (IsChartLevel(row.Name)) {
      kept.push_back(&row);
      continue;
    }
    auto day = std::find_if(others.begin(), others.end(), [&](const store::AlertLine& o) { return o.Date == row.Date; });
    if (day == others.end()) {
      others.push_back({row.Date, model::kLevelOther, row.Count});
    } else {
      day->Count += row.Count;
    }
  }
  for (const store::AlertLine& other : others) kept.push_back(&other);

  std::vector<AlertGroup> series;
  for (const store::AlertLine* row : kept) {
    auto line = std::find_if(series.begin(), series.end(), [&](const AlertGroup& g) { return g.name == row->Name; });
    if (line == series.end()) line = series.insert(series.end(), AlertGroup{row->Name, {}});
    line->points.emplace_back(base::ShanghaiTimeToUnixMillis(row->Date), row->Count);
  }
  return series;
}

}  // namespace qpm::service
