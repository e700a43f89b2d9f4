/*
 * Fetches alerts, query results and readiness from the monitoring server over HTTP. FiringAlerts
 * and InstantQuery pass the body to their decoders whatever the HTTP status, while CheckReady
 * judges by the status alone. DecodeAlerts works during parsing: a callback follows the nesting,
 * hands each finished list element to TakeAlert and drops it, and the checks on the rest of the
 * reply come afterwards. DecodeInstantReply parses the whole document first and then walks it. The
 * alert decoder reports bad replies as unavailable, the query decoder mostly as invalid input.
 */
#include "clients/monitoring_server.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "httpclient/http_client.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::clients {
namespace {

// A missing key and a value that is not a string both read as empty, so a number under "value" is
// lost without an error. The argument must be an object.
std::string Str(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

MonitoringServer::MonitoringServer(MonitoringServerSettings settings) : settings_(std::move(settings)) {}

Result<std::vector<ReportedAlert>> MonitoringServer::FiringAlerts() const {
  httpclient::Request req;
  req.url = "http://" + settings_.address + "/api/v1/alerts";
  req.timeout = settings_.alerts_timeout;
  req.max_body_bytes = settings_.max_alerts_reply_bytes;
  QPM_ASSIGN_OR_RETURN(auto reply, httpclient::Do(req));
  return DecodeAlerts(reply.body);
}

Result<InstantReply> MonitoringServer::InstantQuery(const std::string& expression) const {
  httpclient::Request req;
  req.url = "http://" + settings_.address + "/api/v1/query?query=" + httpclient::Escape(expression);
  req.timeout = settings_.query_timeout;
  QPM_ASSIGN_OR_RETURN(httpclient::Response response, httpclient::Do(req));  // the status is not looked at
  return DecodeInstantReply(response.body);
}

Status MonitoringServer::CheckReady(std::chrono::milliseconds deadline) const {
  httpclient::Request req;
  req.url = "http://" + settings_.address + "/-/ready";
  req.timeout = deadline;
  // The body is not looked at, so a small limit is enough.
  req.max_body_bytes = 4096;
  QPM_ASSIGN_OR_RETURN(httpclient::Response response, httpclient::Do(req));
  if (response.status != 200) return UnavailableError(fmt::format("tamex-monitor is not ready: HTTP {}", response.status));
  return Status::Ok();
}

namespace {

// A reply of the wrong shape is a failed fetch, never an empty list: an empty list ends every
// open occurrence.
Status WrongShape(const std::string& path, const nlohmann::json& value, const char* expected) {
  return UnavailableError(fmt::format("tamex-monitor reply: field \"{}\": expected {}, got {}", path, expected,
                                      model::DescribeJson(value)));
}

// One element of data.alerts: appended to `firing` when it fires.
Status TakeAlert(const nlohmann::json& a, size_t index, std::vector<ReportedAlert>& firing) {
  // Stands in for missing labels or annotations, so that every Str below finds nothing and yields
  // an empty string. It is static because the references l and n may be bound to it.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const std::string path = fmt::format("data.alerts[{}]", index);
  if (!a.is_object()) return WrongShape(path, a, "an object");
  auto labels = a.find("labels");
  auto notes = a.find("annotations");
  // The shapes are checked before the state, so malformed labels fail the fetch even on an alert
  // that is not firing.
  if (labels != a.end() && !labels->is_object()) return WrongShape(path + ".labels", *labels, "an object");
  if (notes != a.end() && !notes->is_object()) return WrongShape(path + ".annotations", *notes, "an object");
  if (Str(a, "state") != "firing") return Status::Ok();
  const nlohmann::json& l = labels != a.end() ? *labels : kEmpty;
  const nlohmann::json& n = notes != a.end() ? *notes : kEmpty;
  firing.push_back(ReportedAlert{Str(l, "alertname"), Str(l, "group"), Str(l, "userName"), Str(l, "departmentName"),
                                 Str(l, "instance"), Str(l, "job"), Str(l, "severity"), Str(l, "metric"),
                                 Str(n, "description"), Str(n, "summary"), "firing", Str(a, "activeAt"),
                                 Str(a, "value")});
  return Status::Ok();
}

}  // namespace

Result<std::vector<ReportedAlert>> DecodeAlerts(const std::string& body) {
  // Comes before the parser runs, and a refusal is reported as unavailable like the other bad
  // replies.
  if (Status deep = model::CheckJsonDepth(body); !deep.ok()) return UnavailableError(deep.message());
  // The reply is parsed in one pass and each element of data.alerts is decoded as soon as it is
  // complete and then dropped: a reply of tens of thousands of alerts never exists as a whole
  // document, only the one alert being read and the records taken so far.
  struct Level {
    bool object;
    std::string key;  // objects: the key of the value being read
  };
  std::vector<Level> open;
  // True when the innermost open container is the array at data.alerts: open then holds the root
  // with key "data", the data object with key "alerts", and the array itself. Inside an alert
  // there are four or more levels, so its labels and fields do not match.
  auto in_alert_list = [&open] {
    return open.size() == 3 && open[0].object && open[0].key == "data" && open[1].object && open[1].key == "alerts" &&
           !open[2].object;
  };
  std::vector<ReportedAlert> firing;
  Status element_error;
  size_t index = 0;
  // Only the first element error is kept, and later elements are not decoded, but parsing goes on.
  // The index also counts alerts that are not firing, so data.alerts[7] names the eighth element
  // of the reply.
  auto take = [&](const nlohmann::json& element) {
    if (element_error.ok()) element_error = TakeAlert(element, index, firing);
    ++index;
    return false;  // dropped from the document
  };
  using Event = nlohmann::json::parse_event_t;
  auto on_event = [&](int, Event event, nlohmann::json& parsed) -> bool {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        open.push_back(Level{event == Event::object_start, {}});
        return true;
      case Event::key:
        // The key is stored on the enclosing object and stays there while its value is read, which
        // is what in_alert_list compares.
        open.back().key = parsed.get<std::string>();
        return true;
      case Event::object_end:
      case Event::array_end:
        // The pop comes before the test. When an alert's object closes, four levels become three
        // and the alert is taken; when the list closes, three become two, so the array itself
        // stays in the document for the check below.
        open.pop_back();
        return in_alert_list() ? take(parsed) : true;
      case Event::value:
        // A scalar directly in the list also goes to take, where TakeAlert rejects it as not an
        // object.
        return in_alert_list() ? take(parsed) : true;
    }
    return true;
  };
  nlohmann::json reply;
  try {
    // Afterwards the document holds the outer fields and an emptied alerts array; the records are
    // already in firing.
    reply = nlohmann::json::parse(body, on_event);
  } catch (const nlohmann::json::exception& e) {
    return UnavailableError(model::JsonErrorText(e));  // the server is failing
  }
  // The status is checked before the shape of the data, so a reply that announces an error is
  // reported with that status and not as a missing field.
  if (!reply.is_object() || Str(reply, "status") != "success") {
    return UnavailableError("tamex-monitor answered status \"" + (reply.is_object() ? Str(reply, "status") : "") +
                            "\"");
  }
  auto data = reply.find("data");
  if (data == reply.end()) return UnavailableError("tamex-monitor reply: field \"data\" is missing");
  if (!data->is_object()) return WrongShape("data", *data, "an object");
  auto alerts = data->find("alerts");
  if (alerts == data->end()) return UnavailableError("tamex-monitor reply: field \"data.alerts\" is missing");
  if (!alerts->is_array()) return WrongShape("data.alerts", *alerts, "an array");
  // Held back until here so that a syntax error, a bad status or a wrong outer shape is reported
  // first. Alerts already taken are discarded with it, since a partial list would look like the
  // missing ones had ended.
  if (!element_error.ok()) return element_error;
  return firing;
}

Result<InstantReply> DecodeInstantReply(const std::string& body) {
  QPM_ASSIGN_OR_RETURN(model::Json json, model::ParseJson(body));
  InstantReply reply;
  // Points into json, which therefore has to live until the walk below is done.
  const model::Json* data = nullptr;
  QPM_RETURN_IF_ERROR(model::ReadObject(json, [&](model::JsonReader& top) {
    top("status", reply.status);
    data = top.Find("data");
  }));
  // Missing or null data is not an error: the caller gets the status with no instances and has to
  // look at the status. The same holds for "result".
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
    // Starts empty for each element and is pushed even when "metric" is missing or null, so
    // instances has one entry per result element, in the same order, some possibly empty.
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

}  // namespace qpm::clients
