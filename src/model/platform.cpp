/*
 * Converts the hosts service's records to and from JSON through a single field list per record. A
 * Visit template pairs JSON keys with members: the writer walks it over a const record to fill an
 * ordered object, and the reader walks the same list over a mutable one. Plain record bodies go
 * through Read. List replies go through ReadList, which reads the envelope and leaves the nested
 * "data" object to ReadListData. Nested readers keep their own errors, so each level passes its
 * error up by hand. MonitorObject has no field list, because its labels are nested, and is built
 * directly.
 */
#include "model/platform.h"

#include "model/json_read.h"

namespace qpm::model {
namespace {

using J = nlohmann::ordered_json;

// The constraint makes each Visit overload accept a single record type, const or not. Without it
// the overloads would be identical templates and would not compile together. The call order inside
// is also the key order of the written JSON.
template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, Host>
void Visit(R& r, V& v) {
  v("id", r.host_id);
  v("uuid", r.uuid);
  v("ip", r.ip);
  v("departmentName", r.dept_name);
  v("departmentId", r.department_id);
  v("operatingSystem", r.operating_system);
  v("architecture", r.architecture);
  v("version", r.os_version);
  v("agentStatus", r.agent_status);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, Batch>
void Visit(R& r, V& v) {
  v("id", r.batch_id);
  v("createdAt", r.created_at);
  v("description", r.description);
  v("name", r.batch_name);
  v("userName", r.user_name);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, BatchList>
void Visit(R& r, V& v) {
  // A batch's host is keyed by its host id, sent as "id"; there is no separate row id as in
  // WebMonitorHost.
  v("id", r.host_id);
  v("ip", r.ip);
  v("operatingSystem", r.operating_system);
  v("version", r.os_version);
  v("agentStatus", r.agent_status);
  v("installTime", r.install_time);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, MonitorOptResponse>
void Visit(R& r, V& v) {
  v("AuthToken", r.auth_token);
  v("hostId", r.host_id);
  v("type", r.type);
  v("taskId", r.task_id);
  v("stdout", r.result);
  v("uuid", r.uuid);
  v("ip", r.ip);
  v("deptName", r.dept_name);
  v("departmentId", r.department_id);
  v("operatingSystem", r.operating_system);
  v("architecture", r.architecture);
  // This body says "osVersion" where the list records say "version" for the same member, so the
  // lists can't be swapped or shared.
  v("osVersion", r.os_version);
  v("subLogId", r.sub_log_id);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, MonitorOptRequest>
void Visit(R& r, V& v) {
  v("AuthToken", r.auth_token);
  v("timeout", r.timeout);
  v("webIp", r.web_ip);
  v("type", r.type);
  v("taskId", r.task_id);
  v("hostIds", r.host_ids);
  v("command", r.command);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, UpdateSubLog>
void Visit(R& r, V& v) {
  v("subLogId", r.sub_log_id);
  v("stdout", r.output);
  v("status", r.log_status);
}

template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, WebMonitorHost>
void Visit(R& r, V& v) {
  // Here "id" is the row's own number and "hostId" the host's, whereas in Host "id" already means
  // the host.
  v("id", r.id);
  v("hostId", r.host_id);
  v("ip", r.ip);
  v("deptName", r.dept_name);
  v("operatingSystem", r.operating_system);
  v("version", r.os_version);
  v("architecture", r.architecture);
  v("monitorVersion", r.monitor_version);
  v("monitorAgentStatus", r.monitor_agent_status);
  v("registTime", r.monitor_regist_time);
  v("agentStatus", r.agent_status);
}

// Read only, never written.
template <typename R, typename V>
  requires std::same_as<std::remove_const_t<R>, HostIdList>
void Visit(R& r, V& v) {
  v("hostIds", r.host_ids);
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
  // Visit is found by ordinary lookup from this point, since argument-dependent lookup doesn't
  // reach into the unnamed namespace for these types. A new field list must therefore be declared
  // above this template.
  return ReadObject(in, [&out](JsonReader& r) { Visit(out, r); });
}

// "data" of a list reply: the total and the results, each item of the list an object. The first
// error is handed to `reply`, the reader of the whole reply, unless it holds one already.
template <typename T>
void ReadListData(const nlohmann::json& data, ListResponse<T>& out, JsonReader& reply) {
  // A separate reader with its own error slot and the path prefix "data"; its error would vanish
  // with it on return if it weren't copied to `reply` at the end.
  JsonReader d(data, "data");
  d("total", out.total);
  const nlohmann::json* results = d.Find("results");
  if (results && results->is_array()) {
    for (size_t i = 0; i < results->size(); ++i) {
      const nlohmann::json& item = (*results)[i];
      // For i = 2 the key is "results[2]", which the prefix turns into "data.results[2]" in an
      // error.
      const std::string key = "results[" + std::to_string(i) + "]";
      if (!item.is_object()) {
        d.Mismatch(item, key.c_str(), "an object");
        // Later items are not read: if item 1 of three is a number, only item 0 is in the list
        // when the error is returned.
        break;
      }
      T value;
      JsonReader e(item, d.FieldPath(key.c_str()));
      Visit(value, e);
      // Keeps the earliest failure: with bad fields in items 0 and 3, the error names item 0.
      // Unlike a non-object item, a bad field doesn't stop the loop, and the partly read record is
      // still appended.
      if (!e.Err().ok() && d.Err().ok()) d.Err() = e.Err();
      // Appends without clearing first, so results already in `out` stay ahead of the new ones.
      out.results.push_back(std::move(value));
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
    r("code", out.code);
    r("message", out.message);
    // Fetched raw rather than through a field call, because its kind decides the path: an object
    // is read further, null or a missing key leaves total and results untouched, and anything else
    // is a mismatch.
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
  // Both branches are wrapped in J so the conditional has one type; an empty vector converted
  // directly would give [] instead of null. The labels are written even when their strings are
  // empty.
  return J{{"targets", v.targets.empty() ? J(nullptr) : J(v.targets)},
           {"labels", J{{"group", v.group}, {"userName", v.user_name}, {"departmentName", v.department_name}}}};
}

Status FromJson(const nlohmann::json& in, HostListsResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, BatchesResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, BatchListsResponse& out) { return ReadList(in, out); }
Status FromJson(const nlohmann::json& in, MonitorOptResponse& out) { return Read(in, out); }
Status FromJson(const nlohmann::json& in, MonitorOptRequest& out) { return Read(in, out); }
Status FromJson(const nlohmann::json& in, HostIdList& out) { return Read(in, out); }

}  // namespace qpm::model
