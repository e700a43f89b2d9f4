#include "clients/hosts_service.h"

#include <algorithm>
#include <chrono>

#include "config/yaml_decode.h"
#include "app/live_values.h"
#include "httpclient/http_client.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "nacos/nacos_client.h"

namespace qpm::service {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);

std::chrono::milliseconds CallTimeout() {
  auto local = app::LocalConf.Load();
  if (!local || local->Hosts.Timeout.empty()) return kDefaultTimeout;
  Result<int64_t> ns = config::ParseDuration(local->Hosts.Timeout);
  if (!ns.ok() || *ns < 1'000'000) return kDefaultTimeout;
  return std::chrono::milliseconds(*ns / 1'000'000);
}

Result<std::string> GatewayAddress() {
  auto nacos = app::Nacos.Load();
  if (!nacos) return UnavailableError("nacos client is not initialized");
  return nacos::GetOneHealthyInstance(*nacos, kGatewayService);
}

Result<std::string> Call(const std::string& method, const std::string& path_and_query,
                         std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
  QPM_ASSIGN_OR_RETURN(auto gateway, GatewayAddress());
  httpclient::Request req;
  req.method = method;
  req.url = "http://" + gateway + path_and_query;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = CallTimeout();
  QPM_ASSIGN_OR_RETURN(auto reply, httpclient::Do(req));
  return std::move(reply.body);  // the status is not looked at: the body tells
}

// "empty JSON text", or the parser's error without the text (kInvalidInput).
Result<nlohmann::json> Parse(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return InvalidInputError("empty JSON text");
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return InvalidInputError(model::JsonErrorText(e));
  }
}

// A reply of the hosts service that does not decode: the service is failing, whatever the text.
Status PeerFailure(const Status& decoding) { return UnavailableError(decoding.message()); }

template <typename T>
Result<T> Decode(const Result<std::string>& body) {
  QPM_RETURN_IF_ERROR(body);
  auto json = Parse(*body);
  if (!json.ok()) return PeerFailure(json.status());
  T out;
  if (Status err = model::FromJson(*json, out); !err.ok()) return PeerFailure(err);
  return out;
}

// Invalid UTF-8 in a value is replaced rather than thrown.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> JsonHeaders(const std::string& token) {
  return {{"Content-Type", "application/json"}, {"AuthToken", token}};
}

uint64_t PartValue(const std::string& part) {
  uint64_t value = 0;
  for (char c : part) value = value * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
  return value;
}

std::vector<std::string> Parts(const std::string& ip) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = ip.find('.', start);
    parts.push_back(ip.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::string SearchExpression(const std::string& search) {
  std::string quoted;
  for (char c : search) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out = "@{(";
  const char* fields[] = {"ip", "agentStatus", "osInfo", "architecture"};
  for (size_t i = 0; i < 4; ++i) {
    if (i) out += " or ";
    out += std::string(fields[i]) + " ~ \"" + quoted + "\"";
  }
  return out + ")}";
}

Result<model::HostListsResponse> GetHostLists(const std::string& token, const std::string& search) {
  std::string query = httpclient::FormEncode({{"paged", "false"}, {"search", SearchExpression(search)}});
  return Decode<model::HostListsResponse>(
      Call("GET", "/api/hosts/list?" + query, {{"Accept", "application/json"}, {"AuthToken", token}}));
}

Result<model::BatchesResponse> GetBatches(const std::string& token) {
  return Decode<model::BatchesResponse>(
      Call("GET", "/api/batches?paged=false&sortBy=id&sortOrder=desc", JsonHeaders(token)));
}

Result<model::BatchListsResponse> GetBatchHostsBybatchId(const std::string& token, const std::string& batch_id) {
  return Decode<model::BatchListsResponse>(
      Call("GET", "/api/batches/ipList?" + httpclient::FormEncode({{"id", batch_id}}), JsonHeaders(token)));
}

Status RunScripts(const std::string& header_token, const std::string& body_token, int64_t timeout,
                  const std::string& web_ip, const std::string& type, const std::string& task_id,
                  const std::vector<int64_t>& host_ids, const std::string& command) {
  model::MonitorOptRequest body{body_token, timeout, web_ip, type, task_id, host_ids, command};
  return Call("POST", "/api/hosts/runScript", JsonHeaders(header_token), Dump(model::ToJson(body))).status();
}

Status UpdateMonitorOptSubLog(const std::string& token, const nlohmann::ordered_json& body) {
  QPM_ASSIGN_OR_RETURN(auto reply, Call("POST", "/api/hosts/runScript/logUpdate", JsonHeaders(token), Dump(body)));
  auto json = Parse(reply);
  if (!json.ok()) return PeerFailure(json.status());
  if (!json->is_object()) return PeerFailure(model::WrongKind(*json, "an object"));
  model::JsonReader r(*json, "");
  std::string code, message, detail;
  r("code", code);
  r("message", message);
  if (const nlohmann::json* data = r.Find("data"); data && data->is_object()) {
    model::JsonReader d(*data, "data");
    d("detail", detail);
    if (!d.Err().ok() && r.Err().ok()) r.Err() = d.Err();
  } else if (data && !data->is_null()) {
    r.Mismatch(*data, "data", "an object");
  }
  if (!r.Err().ok()) return PeerFailure(r.Err());
  if (code != "0") return UnavailableError(message);
  logger::Info("修改日志返回Response:{}", "{" + code + " " + message + " {" + detail + "}}");
  return Status::Ok();
}

Result<model::UserInfo> GetUserInfo(const std::string& user_header) {
  std::string decoded;
  for (size_t i = 0; i < user_header.size(); ++i) {
    char c = user_header[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (i + 2 >= user_header.size() || !hex(user_header[i + 1]) || !hex(user_header[i + 2])) {
        std::string bad = user_header.substr(i, 3);
        return InvalidInputError("user解码失败: invalid URL escape \"" + bad + "\"");
      }
      decoded += static_cast<char>(std::stoi(user_header.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += c;
    }
  }
  auto json = Parse(decoded);
  if (!json.ok()) return InvalidInputError("反序列化user失败: " + json.status().message());
  model::UserInfo user;
  if (Status err = model::FromJson(*json, user); !err.ok()) return InvalidInputError("反序列化user失败: " + err.message());
  return user;
}

int CompareIP(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = Parts(a), pb = Parts(b);
  for (size_t i = 0; i < 4; ++i) {
    uint64_t va = i < pa.size() ? PartValue(pa[i]) : 0;
    uint64_t vb = i < pb.size() ? PartValue(pb[i]) : 0;
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}

void HostByIP(std::vector<model::Host>& hosts) {
  std::sort(hosts.begin(), hosts.end(), [](const auto& x, const auto& y) { return CompareIP(x.IP, y.IP) < 0; });
}

void WebMonitorHostListsByIP(std::vector<model::WebMonitorHost>& hosts) {
  std::sort(hosts.begin(), hosts.end(), [](const auto& x, const auto& y) { return CompareIP(x.IP, y.IP) < 0; });
}

}  // namespace qpm::service
