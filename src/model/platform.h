// Records exchanged with the platform's hosts service.
#pragma once

#include <string>

namespace qpm::model {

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
