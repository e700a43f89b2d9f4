// Records exchanged with the platform's hosts service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace qpm::model {

// One managed host as the hosts service lists it.
struct Host {
  int64_t host_id = 0;           // "id"
  std::string uuid;              // "uuid"
  std::string ip;                // "ip"
  std::string dept_name;         // "departmentName"
  int64_t department_id = 0;     // "departmentId"
  std::string operating_system;  // "operatingSystem"
  std::string architecture;      // "architecture"
  std::string os_version;        // "version"
  std::string agent_status;      // "agentStatus"
};

struct Batch {
  int64_t batch_id = 0;     // "id"
  std::string created_at;   // "createdAt"
  std::string description;  // "description"
  std::string batch_name;   // "name"
  std::string user_name;    // "userName"
};

// One host of a batch.
struct BatchList {
  int64_t host_id = 0;           // "id"
  std::string ip;                // "ip"
  std::string operating_system;  // "operatingSystem"
  std::string os_version;        // "version"
  std::string agent_status;      // "agentStatus"
  std::string install_time;      // "installTime"
};

// The reply envelope of the hosts service's list calls; "0" in Code is success.
template <typename T>
struct ListResponse {
  std::string code;        // "code"
  std::string message;     // "message"
  int64_t total = 0;       // "data" / "total"
  std::vector<T> results;  // "data" / "results"
};
using HostListsResponse = ListResponse<Host>;
using BatchesResponse = ListResponse<Batch>;
using BatchListsResponse = ListResponse<BatchList>;

// The body of a script run on hosts.
struct MonitorOptRequest {
  std::string auth_token;         // "AuthToken"
  int64_t timeout = 0;            // "timeout"
  std::string web_ip;             // "webIp"
  std::string type;               // "type": "1" install, "2" remove, "3" update
  std::string task_id;            // "taskId"
  std::vector<int64_t> host_ids;  // "hostIds"
  std::string command;            // "command"
};

// The body of a script run's log update; LogStatus is "成功" or "失败".
struct UpdateSubLog {
  std::string sub_log_id;  // "subLogId"
  std::string output;      // "stdout"
  std::string log_status;  // "status"
};

// One row of the installed view: the monitored row merged with the hosts service's record.
struct WebMonitorHost {
  int64_t id = 0;                    // "id"
  int64_t host_id = 0;               // "hostId"
  std::string ip;                    // "ip"
  std::string dept_name;             // "deptName"
  std::string operating_system;      // "operatingSystem"
  std::string os_version;            // "version"
  std::string architecture;          // "architecture"
  std::string monitor_version;       // "monitorVersion"
  std::string monitor_agent_status;  // "monitorAgentStatus"
  std::string monitor_regist_time;   // "registTime"
  std::string agent_status;          // "agentStatus"
};

// One scrape-target group of the monitoring server's discovery.
struct MonitorObject {
  std::vector<std::string> targets;  // "targets"; null when empty
  std::string group;                 // "labels" / "group"
  std::string user_name;             // "labels" / "userName"
  std::string department_name;       // "labels" / "departmentName"
};

nlohmann::ordered_json ToJson(const Host& v);
nlohmann::ordered_json ToJson(const Batch& v);
nlohmann::ordered_json ToJson(const BatchList& v);
nlohmann::ordered_json ToJson(const MonitorOptRequest& v);
nlohmann::ordered_json ToJson(const UpdateSubLog& v);
nlohmann::ordered_json ToJson(const WebMonitorHost& v);
nlohmann::ordered_json ToJson(const MonitorObject& v);
nlohmann::ordered_json ToJson(const struct MonitorOptResponse& v);

// Decodes a list reply of the hosts service, with the errors of the record decoders
// (records.h): `field "data.results[0].id": expected an integer, got a string`. A part of the
// wrong kind fails the reply rather than reading as empty: `field "data.results": expected an
// array, got an object`, `field "data.results[1]": expected an object, got the number 2`.
Status FromJson(const nlohmann::json& in, HostListsResponse& out);
Status FromJson(const nlohmann::json& in, BatchesResponse& out);
Status FromJson(const nlohmann::json& in, BatchListsResponse& out);
Status FromJson(const nlohmann::json& in, struct MonitorOptResponse& out);
Status FromJson(const nlohmann::json& in, MonitorOptRequest& out);

// The body of /removeAgents: the hosts that left the platform.
struct HostIdList {
  std::vector<int64_t> host_ids;  // "hostIds"
};
Status FromJson(const nlohmann::json& in, HostIdList& out);

// What the hosts service posts back when an agent script run ends; every field is text.
struct MonitorOptResponse {
  std::string auth_token;        // "AuthToken"
  std::string host_id;           // "hostId"
  std::string type;              // "type"
  std::string task_id;           // "taskId"
  std::string result;            // "stdout"
  std::string uuid;              // "uuid"
  std::string ip;                // "ip"
  std::string dept_name;         // "deptName"
  std::string department_id;     // "departmentId"
  std::string operating_system;  // "operatingSystem"
  std::string architecture;      // "architecture"
  std::string os_version;        // "osVersion"
  std::string sub_log_id;        // "subLogId"
};

}  // namespace qpm::model
