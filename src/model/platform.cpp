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

template <typename R>
J Write(const R& r) {
  J out = J::object();
  JsonWriter w{out};
  Visit(r, w);
  return out;
}

// A part of the wrong kind is an error, never an empty part: an item of "data.results" that is
// not an object fails the whole reply. Null leaves a part empty, as for every field.
template <typename T>
Status ReadList(const nlohmann::json& in, ListResponse<T>& out) {
  if (!in.is_object()) return WrongKind(in, "an object");
  JsonReader r(in, "");
  r("code", out.Code);
  r("message", out.Message);
  const nlohmann::json* data = r.Find("data");
  if (data && data->is_object()) {
    JsonReader d(*data, "data");
    d("total", out.Total);
    if (!d.Err().ok() && r.Err().ok()) r.Err() = d.Err();
    const nlohmann::json* results = d.Find("results");
    if (results && results->is_array()) {
      for (size_t i = 0; i < results->size(); ++i) {
        const nlohmann::json& item = (*results)[i];
        const std::string key = "results[" + std::to_string(i) + "]";
        if (!item.is_object()) {
          d.Mismatch(item, key.c_str(), "an object");
          if (r.Err().ok()) r.Err() = d.Err();
          break;
        }
        T value;
        JsonReader e(item, d.FieldPath(key.c_str()));
        Visit(value, e);
        if (!e.Err().ok() && r.Err().ok()) r.Err() = e.Err();
        out.Results.push_back(std::move(value));
      }
    } else if (results && !results->is_null()) {
      d.Mismatch(*results, "results", "an array");
      if (r.Err().ok()) r.Err() = d.Err();
    }
  } else if (data && !data->is_null()) {
    r.Mismatch(*data, "data", "an object");
  }
  return r.Err();
}

}  // namespace

J ToJson(const Host& v) { return Write(v); }
J ToJson(const Batch& v) { return Write(v); }
J ToJson(const BatchList& v) { return Write(v); }
J ToJson(const MonitorOptResponse& v) { return Write(v); }

J ToJson(const MonitorOptRequest& v) {
  return J{{"AuthToken", v.AuthToken}, {"timeout", v.Timeout}, {"webIp", v.WebIP}, {"type", v.Type},
           {"taskId", v.TaskId},       {"hostIds", v.HostIds},  {"command", v.Command}};
}

J ToJson(const UpdateSubLog& v) { return J{{"subLogId", v.SubLogId}, {"stdout", v.Stdout}, {"status", v.LogStatus}}; }

J ToJson(const WebMonitorHost& v) {
  return J{{"id", v.Id},
           {"hostId", v.HostId},
           {"ip", v.IP},
           {"deptName", v.DeptName},
           {"operatingSystem", v.OperatingSystem},
           {"version", v.OsVersion},
           {"architecture", v.Architecture},
           {"monitorVersion", v.MonitorVersion},
           {"monitorAgentStatus", v.MonitorAgentStatus},
           {"registTime", v.MonitorRegistTime},
           {"agentStatus", v.AgentStatus}};
}

J ToJson(const MonitorObject& v) {
  return J{{"targets", v.Targets.empty() ? J(nullptr) : J(v.Targets)},
           {"labels", J{{"group", v.Group}, {"userName", v.UserName}, {"departmentName", v.DepartmentName}}}};
}

Status FromJson(const nlohmann::json& in, HostListsResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, BatchesResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, BatchListsResponse& out) { return ReadList(in, out); }

Status FromJson(const nlohmann::json& in, MonitorOptResponse& out) {
  if (!in.is_object()) return WrongKind(in, "an object");
  JsonReader r(in, "");
  Visit(out, r);
  return r.Err();
}

Status FromJson(const nlohmann::json& in, MonitorOptRequest& out) {
  if (!in.is_object()) return WrongKind(in, "an object");
  JsonReader r(in, "");
  r("AuthToken", out.AuthToken);
  r("timeout", out.Timeout);
  r("webIp", out.WebIP);
  r("type", out.Type);
  r("taskId", out.TaskId);
  r("hostIds", out.HostIds);
  r("command", out.Command);
  return r.Err();
}

Status FromJson(const nlohmann::json& in, HostIdList& out) {
  if (!in.is_object()) return WrongKind(in, "an object");
  JsonReader r(in, "");
  r("hostIds", out.HostIds);
  return r.Err();
}

}  // namespace qpm::model
