// The stored records (each the image of one table and the JSON body of the API), the
// caller's identity and the alert search. JSON keys are written in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace qpm::model {

using Json = nlohmann::json;               // input: any order
using OrderedJson = nlohmann::ordered_json;  // output: field order

struct RuleTarget {
  int64_t Id = 0;      // "id"
  int64_t RuleId = 0;  // "ruleId"
  std::string IP;      // "ip"
  int64_t HostId = 0;  // "hostId"
};

// A list that tells "absent" (JSON null) from "empty" ([]).
using TargetList = std::optional<std::vector<RuleTarget>>;

struct Rule {
  int64_t Id = 0;              // "id"
  std::string AlertName;       // "alertName"
  std::string CustomDesc;      // "desc"
  std::string MonitorMetrics;  // "metrics"
  std::string AlarmThreshold;  // "threshold"
  std::string ForDuration;     // "duration": seconds the condition must hold before the rule fires
  std::string Severity;        // "severity"
  std::string AlertLabel;      // "alertLabel"
  TargetList AlertTargets;     // "alertTargets", rows of rule_targets
  TargetList AbnormalTargets;  // "abnormalTargets", in memory only, never stored or loaded
  std::string Batches;         // "batches_str"
  int64_t UserId = 0;          // "userId"
  std::string UserName;        // "userName"
  int64_t DepartmentId = 0;    // "departmentId"
  std::string DepartmentName;  // "departmentName"
};

struct Alert {
  int64_t Id = 0;              // "id"
  std::string AlertName;       // "alertName"
  std::string GroupId;         // "groupId"
  std::string IP;              // "ip"
  std::string UserName;        // "userName"
  std::string DepartmentName;  // "departmentName"
  std::string AlertLevel;      // "level"
  std::string Summary;         // "summary"
  std::string Metric;          // "metric"
  std::string Description;     // "description"
  std::string AlertTime;       // "alertTime"
  std::string AlertEndTime;    // "alertEndTime"
  std::string ConfirmTime;     // "confirmTime"
  std::string CompleteTime;    // "completeTime"
  std::string HandleState;     // "handleState"
};

// One row of monitor_host_lists: a host whose agent is registered.
struct MonitorHost {
  int64_t Id = 0;                 // "id"
  int64_t HostId = 0;             // "hostId"
  std::string IP;                 // "ip"
  std::string MonitorVersion;     // "monitorVersion"
  std::string MonitorRegistTime;  // "registTime"
};

struct UserInfo {
  int64_t UserId = 0;          // "userId"
  std::string UserName;        // "userName"
  int64_t DepartmentId = 0;    // "departmentId"
  std::string DepartmentName;  // "departmentName"
};

// A search range of two unix-time texts; it applies only when both are non-empty.
struct AlertTime {
  std::string Start;  // "start"
  std::string End;    // "end"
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

OrderedJson ToJson(const RuleTarget& v);
OrderedJson ToJson(const Rule& v);
OrderedJson ToJson(const Alert& v);
OrderedJson ToJson(const MonitorHost& v);
OrderedJson ToJson(const UserInfo& v);
OrderedJson ToJson(const AlertTime& v);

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

// Parses a request body; an empty body is the error "empty JSON text", and text that is not JSON
// the parser's error without the text itself (both kInvalidInput).
Result<Json> ParseJson(const std::string& text);
// Outside JSON text of any kind: nested at most kMaxJsonDepth levels ("JSON nested deeper than 64
// levels"), else parsed; a text that does not parse is the parser's error without the text
// (kInvalidInput). ParseJson is this with empty text refused first.
Result<Json> ParseJsonText(const std::string& text);

}  // namespace qpm::model
