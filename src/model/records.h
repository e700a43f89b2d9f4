// The stored records (each the image of one table and the JSON body of the API), the
// caller's identity and the alert search. JSON keys are written in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace qpm::model {

using Json = nlohmann::json;               // input: any order
using OrderedJson = nlohmann::ordered_json;  // output: field order

struct RuleTarget {
  int64_t id = 0;       // "id"
  int64_t rule_id = 0;  // "ruleId"
  std::string ip;       // "ip"
  int64_t host_id = 0;  // "hostId"
};

// A list that tells "absent" (JSON null) from "empty" ([]).
using TargetList = std::optional<std::vector<RuleTarget>>;

struct Rule {
  int64_t id = 0;               // "id"
  std::string alert_name;       // "alertName"
  std::string custom_desc;      // "desc"
  std::string monitor_metrics;  // "metrics"
  std::string alarm_threshold;  // "threshold"
  std::string for_duration;     // "duration": seconds the condition must hold before the rule fires
  std::string severity;         // "severity"
  std::string alert_label;      // "alertLabel"
  TargetList alert_targets;     // "alertTargets", rows of rule_targets
  TargetList abnormal_targets;  // "abnormalTargets", in memory only, never stored or loaded
  std::string batches;          // "batches_str"
  int64_t user_id = 0;          // "userId"
  std::string user_name;        // "userName"
  int64_t department_id = 0;    // "departmentId"
  std::string department_name;  // "departmentName"
};

struct Alert {
  int64_t id = 0;               // "id"
  std::string alert_name;       // "alertName"
  std::string group_id;         // "groupId"
  std::string ip;               // "ip"
  std::string user_name;        // "userName"
  std::string department_name;  // "departmentName"
  std::string alert_level;      // "level"
  std::string summary;          // "summary"
  std::string metric;           // "metric"
  std::string description;      // "description"
  std::string alert_time;       // "alertTime"
  std::string alert_end_time;   // "alertEndTime"
  std::string confirm_time;     // "confirmTime"
  std::string complete_time;    // "completeTime"
  std::string handle_state;     // "handleState"
};

// One row of monitor_host_lists: a host whose agent is registered.
struct MonitorHost {
  int64_t id = 0;                   // "id"
  int64_t host_id = 0;              // "hostId"
  std::string ip;                   // "ip"
  std::string monitor_version;      // "monitorVersion"
  std::string monitor_regist_time;  // "registTime"
};

struct UserInfo {
  int64_t user_id = 0;          // "userId"
  std::string user_name;        // "userName"
  int64_t department_id = 0;    // "departmentId"
  std::string department_name;  // "departmentName"
};

// A search range of two unix-time texts; it applies only when both are non-empty.
struct AlertTime {
  std::string start;  // "start"
  std::string end;    // "end"
};

// The search of the alert list as its query gives it, handed as it is from the route to the
// store, which alone turns it into conditions.
struct AlertSearch {
  std::string alert_name;    // "alertName": part of the name
  std::string ip;            // "ip": part of the address
  std::string level;         // "level": exact level
  std::string handle_state;  // "handleState": exact handling state
  std::string state_word;    // "state": "活跃", "待处理", "已处理"; any other text searches alerts of any state
  AlertTime alert_time;      // "alertStart": range of alert_time, unix milliseconds
  AlertTime end_time;        // "alertEnd": range of alert_end_time, likewise
};

// A handling-state change of several alerts, the body of POST /alert/updateState. A null id reads
// as 0 (it names no alert); everything else follows the binding rules below.
struct StateChange {
  std::vector<int64_t> ids;  // "ids"
  std::string state;         // "state"
};

// The dashboard's replies. Their fields follow the naming rule of records, snake_case, the JSON
// key written beside each field and in its field list.
struct AlertCount {
  std::string name;   // "name"
  int64_t count = 0;  // "value"
};

// The counters; a part that could not be counted is 0 (and logged).
struct Indicators {
  int64_t current_month = 0;  // "currentMonthSum"
  int64_t monitored = 0;      // "monitorSum": reachable plus unreachable
  int64_t up = 0;             // "upSum"
  int64_t unprocessed = 0;    // "unProcess": firing plus waiting; what was counted before a failure stays
};

// This month's alerts per metric and per level; a distribution that could not be read is null
// (and logged).
struct Distributions {
  std::optional<std::vector<AlertCount>> metrics;  // "metric"
  std::optional<std::vector<AlertCount>> levels;   // "level"
};

// One line of the chart: a level ("其他" for the rest) and its [day in unix ms, count] points.
struct AlertGroup {
  std::string name;                                 // "name"
  std::vector<std::pair<int64_t, int64_t>> points;  // "data"
};

struct LatestAlerts {
  std::vector<Alert> firing;     // "alert"
  std::vector<Alert> waiting;    // "confirm"
  std::vector<Alert> completed;  // "complete"
};

OrderedJson ToJson(const RuleTarget& v);
OrderedJson ToJson(const Rule& v);
OrderedJson ToJson(const Alert& v);
OrderedJson ToJson(const MonitorHost& v);
OrderedJson ToJson(const UserInfo& v);
OrderedJson ToJson(const AlertTime& v);
OrderedJson ToJson(const AlertCount& v);
OrderedJson ToJson(const Indicators& v);
OrderedJson ToJson(const Distributions& v);
OrderedJson ToJson(const AlertGroup& v);
OrderedJson ToJson(const LatestAlerts& v);

// The JSON text of a list of alerts, byte for byte as EncodeJson(ToJson(list)) writes it, written
// straight from the records: a long list costs a JSON value of its own three times over (built,
// written, freed) otherwise.
std::string EncodeJsonList(const std::vector<Alert>& list);

template <typename T>
OrderedJson ToJson(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : list) out.push_back(ToJson(v));
  return out;
}

// Decoding follows the usual JSON binding rules: keys matched exactly or else without regard
// to case, unknown keys ignored, null leaves a field as it is, and the first value of the wrong
// kind is the error (kInvalidInput): `field "id": expected an integer, got a string`, or for a
// whole value that is not an object, "expected an object, got an array".
Status FromJson(const Json& in, RuleTarget& out);
Status FromJson(const Json& in, Rule& out);
Status FromJson(const Json& in, Alert& out);
Status FromJson(const Json& in, MonitorHost& out);
Status FromJson(const Json& in, UserInfo& out);
Status FromJson(const Json& in, AlertTime& out);
Status FromJson(const Json& in, StateChange& out);

// Parses a request body; an empty body is the error "empty JSON text", and text that is not JSON
// the parser's error without the text itself (both kInvalidInput).
Result<Json> ParseJson(const std::string& text);
// Outside JSON text of any kind: nested at most kMaxJsonDepth levels ("JSON nested deeper than 64
// levels"), else parsed; a text that does not parse is the parser's error without the text
// (kInvalidInput). ParseJson is this with empty text refused first.
Result<Json> ParseJsonText(const std::string& text);

}  // namespace qpm::model
