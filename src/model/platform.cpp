#include "model/platform.h"

#include "model/json_read.h"

namespace qpm::model {
namespace {

using J = nlohmann::ordered_json;

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, Host>
void Visit(R& r, V& v) {
  v("id", r.HostId);
  v("uuid", r.UUID);
  v("ip", r.IP);
  v("departmentName", r.DeptName);
  v("departmentId", r.DepartmentId);
  v("operatingSystem", r.OperatingSystem);
  v("architecture", r.Architecture);
  v("version", r.OsVersion);
  v("agentStatus", r.AgentStatus);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, Batch>
void Visit(R& r, V& v) {
  v("id", r.BatchId);
  v("createdAt", r.CreatedAt);
  v("description", r.Description);
  v("name", r.BatchName);
  v("userName", r.UserName);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, BatchList>
void Visit(R& r, V& v) {
  v("id", r.HostId);
  v("ip", r.IP);
  v("operatingSystem", r.OperatingSystem);
  v("version", r.OsVersion);
  v("agentStatus", r.AgentStatus);
  v("installTime", r.InstallTime);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, MonitorOptResponse>
void Visit(R& r, V& v) {
  v("AuthToken", r.AuthToken);
  v("hostId", r.HostId);
  v("type", r.Type);
  v("taskId", r.TaskId);
  v("stdout", r.Result);
  v("uuid", r.UUID);
  v("ip", r.IP);
  v("deptName", r.DeptName);
  v("departmentId", r.DepartmentId);
  v("operatingSystem", r.OperatingSystem);
  v("architecture", r.Architecture);
  v("osVersion", r.OsVersion);
  v("subLogId", r.SubLogId);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, MonitorOptRequest>
void Visit(R& r, V& v) {
  v("AuthToken", r.AuthToken);
  v("timeout", r.Timeout);
  v("webIp", r.WebIP);
  v("type", r.Type);
  v("taskId", r.TaskId);
  v("hostIds", r.HostIds);
  v("command", r.Command);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, UpdateSubLog>
void Visit(R& r, V& v) {
  v("subLogId", r.SubLogId);
  v("stdout", r.Stdout);
  v("status", r.LogStatus);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, WebMonitorHost>
void Visit(R& r, V& v) {
  v("id", r.Id);
  v("hostId", r.HostId);
  v("ip", r.IP);
  v("deptName", r.DeptName);
  v("operatingSystem", r.OperatingSystem);
  v("version", r.OsVersion);
  v("architecture", r.Architecture);
  v("monitorVersion", r.MonitorVersion);
  v("monitorAgentStatus", r.MonitorAgentStatus);
  v("registTime", r.MonitorRegistTime);
  v("agentStatus", r.AgentStatus);
}

// Read only, never written.
template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, HostIdList>
void Visit(R& r, V& v) {
  v("hostIds", r.HostIds);
}

// The writer of this file's records, declared beside their field lists so that WriteObject finds
// them.
struct Writer : JsonWriter {};

template <typename R>
J Write(const R& r) {
  return WriteObject<Writer>(r);
}

template <typename R>
Status Read(const nlohmann::json& in, R& out) {
  return ReadObject(in, [&out](JsonReader& r) { Visit(out, r); });
}

// "data" of a list reply: the total and the results, each item of the list an object. The first
// error is handed to `reply`, the reader of the whole reply, unless it holds one already.
template <typename T>
void ReadListData(const nlohmann::json& data, ListResponse<T>& out, JsonReader& reply) {
  JsonReader d(data, "data");
  d("total", out.Total);
  const nlohmann::json* results = d.Find("results");
  if (results && results->is_array()) {
    for (size_t i = 0; i < results->size(); ++i) {
      const nlohmann::json& item = (*results)[i];
      const std::string key = "results[" + std::to_string(i) + "]";
      if (!item.is_object()) {
        d.Mismatch(item, key.c_str(), "an object");
        break;
      }
      T value;
      JsonReader e(item, d.FieldPath(key.c_str()));
      Visit(value, e);
      if (!e.Err().ok() && d.Err().ok()) d.Err() = e.Err();
      out.Results.push_back(std::move(value));
    }
  } else if (results && !results->is_null()) {
    d.Mismatch(*results, "results", "an array");
  }
  if (!d.Err().ok() && reply.Err().ok()) reply.Err() = d.Err();
}

// A part of the wrong kind is an error, never an empty part: an item of "data.results" that is
// not an object fails the whole reply. Null leaves a part empty, as for every field.
template <typename T>
Status ReadList(const nlohmann::json& in, ListResponse<T>& out) {
  return ReadObject(in, [&out](JsonReader& r) {
    r("code", out.Code);
    r("message", out.Message);
    const nlohmann::json* data = r.Find("data");
    if (data && data->is_object()) {
      ReadListData(*data, out, r);
    } else if (data && !data->is_null()) {
      r.Mismatch(*data, "data", "an object");
    }
  });
}

}  // namespace

J ToJson(const Host& v) { return Write(v); }
J ToJson(const Batch& v) { return Write(v); }
J ToJson(const BatchList& v) { return Write(v); }
J ToJson(const MonitorOptResponse& v) { return Write(v); }
J ToJson(const MonitorOptRequest& v) { return Write(v); }
J ToJson(const UpdateSubLog& v) { return Write(v); }
J ToJson(const WebMonitorHost& v) { return Write(v); }

J ToJson(const MonitorObject& v) {
  return J{{"targets", v.Targets.empty() ? J(nullptr) : J(v.Targets)},
           {"labels", J{{"group", v.Group}, {"userName", v.UserName}, {"departmentName", v.DepartmentName}}}};
}

Status FromJson(const nlohmann::json& in, HostListsResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, BatchesResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, BatchListsResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, MonitorOptResponse& out) { return Read(in, out); }
Status FromJson(const nlohmann::json& in, MonitorOptRequest& out) { return Read(in, out); }
Status FromJson(const nlohmann::json& in, HostIdList& out) { return Read(in, out); }

}  // namespace qpm::model
