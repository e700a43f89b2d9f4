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
  int64_t HostId = 0;           // "id"
  std::string UUID;             // "uuid"
  std::string IP;               // "ip"
  std::string DeptName;         // "departmentName"
  int64_t DepartmentId = 0;     // "departmentId"
  std::string OperatingSystem;  // "operatingSystem"
  std::string Architecture;     // "architecture"
  std::string OsVersion;        // "version"
  std::string AgentStatus;      // "agentStatus"
};

struct Batch {
  int64_t BatchId = 0;      // "id"
  std::string CreatedAt;    // "createdAt"
  std::string Description;  // "description"
  std::string BatchName;    // "name"
  std::string UserName;     // "userName"
};

// One host of a batch.
struct BatchList {
  int64_t HostId = 0;           // "id"
  std::string IP;               // "ip"
  std::string OperatingSystem;  // "operatingSystem"
  std::string OsVersion;        // "version"
  std::string AgentStatus;      // "agentStatus"
  std::string InstallTime;      // "installTime"
};

// The reply envelope of the hosts service's list calls; "0" in Code is success.
template <typename T>
struct ListResponse {
  std::string Code;     // "code"
  std::string Message;  // "message"
  int64_t Total = 0;    // "data" / "total"
  std::vector<T> Results;  // "data" / "results"
};
using HostListsResponse = ListResponse<Host>;
using BatchesResponse = ListResponse<Batch>;
using BatchListsResponse = ListResponse<BatchList>;

// The body of a script run on hosts.
struct MonitorOptRequest {
  std::string AuthToken;         // "AuthToken"
  int64_t Timeout = 0;           // "timeout"
  std::string WebIP;             // "webIp"
  std::string Type;              // "type": "1" install, "2" remove, "3" update
  std::string TaskId;            // "taskId"
  std::vector<int64_t> HostIds;  // "hostIds"
  std::string Command;           // "command"
};

// The body of a script run's log update; LogStatus is "成功" or "失败".
struct UpdateSubLog {
  std::string SubLogId;   // "subLogId"
  std::string Stdout;     // "stdout"
  std::string LogStatus;  // "status"
};

// One row of the installed view: the monitored row merged with the hosts service's record.
struct WebMonitorHost {
  int64_t Id = 0;                  // "id"
  int64_t HostId = 0;              // "hostId"
  std::string IP;                  // "ip"
  std::string DeptName;            // "deptName"
  std::string OperatingSystem;     // "operatingSystem"
  std::string OsVersion;           // "version"
  std::string Architecture;        // "architecture"
  std::string MonitorVersion;      // "monitorVersion"
  std::string MonitorAgentStatus;  // "monitorAgentStatus"
  std::string MonitorRegistTime;   // "registTime"
  std::string AgentStatus;         // "agentStatus"
};

// One scrape-target group of the monitoring server's discovery.
struct MonitorObject {
  std::vector<std::string> Targets;  // "targets"; null when empty
  std::string Group;                 // "labels" / "group"
  std::string UserName;              // "labels" / "userName"
  std::string DepartmentName;        // "labels" / "departmentName"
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
  std::vector<int64_t> HostIds;  // "hostIds"
};
Status FromJson(const nlohmann::json& in, HostIdList& out);

// What the hosts service posts back when an agent script run ends; every field is text.
struct MonitorOptResponse {
  std::string AuthToken;        // "AuthToken"
  std::string HostId;           // "hostId"
  std::string Type;             // "type"
  std::string TaskId;           // "taskId"
  std::string Result;           // "stdout"
  std::string UUID;             // "uuid"
  std::string IP;               // "ip"
  std::string DeptName;         // "deptName"
  std::string DepartmentId;     // "departmentId"
  std::string OperatingSystem;  // "operatingSystem"
  std::string Architecture;     // "architecture"
  std::string OsVersion;        // "osVersion"
  std::string SubLogId;         // "subLogId"
};

}  // namespace qpm::model
