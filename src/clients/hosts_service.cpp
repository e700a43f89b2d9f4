/*
 * Sends requests to the hosts service through a gateway and turns its JSON replies into records or
 * errors. The public methods build path, headers and body for Call, which counts the outcome of
 * Send; Send takes a budget place, looks up a gateway address and performs the request. HostLists
 * enters this path from a callback it hands to the cache. The HTTP status is ignored throughout,
 * so the meaning of a reply is settled by Decode or, for log updates, by UpdateScriptLog itself.
 */
#include "clients/hosts_service.h"

#include <optional>

#include "httpclient/http_client.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::clients {
namespace {

// A reply of the hosts service that does not decode: the service is failing, whatever the text.
Status PeerFailure(const Status& decoding) { return UnavailableError(decoding.message()); }

// Takes the whole Result of Call, so a transport error passes through unchanged, while a parse or
// field error is turned into kUnavailable by PeerFailure. The record is returned only when both
// steps succeed, never half filled.
template <typename T>
Result<T> Decode(const Result<std::string>& body) {
  QPM_RETURN_IF_ERROR(body);
  auto json = model::ParseJson(*body);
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

}  // namespace

// The text a"b gives @{(ip ~ "a\"b" or agentStatus ~ "a\"b" or ...)}. The result is not
// URL-encoded yet; HostLists does that with FormEncode.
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

// The cache is built from settings_, not from the parameter, so settings_ must stay declared
// before host_lists_ in the class.
HostsService::HostsService(std::shared_ptr<nacos::Naming> naming, HostsServiceSettings settings)
    : naming_(std::move(naming)),
      settings_(settings),
      host_lists_(std::make_unique<base::ShortLivedCache<model::HostListsResponse>>(settings_.list_reuse,
                                                                                   settings_.list_reuse_entries)) {}

Result<std::string> HostsService::Call(const std::string& method, const std::string& path_and_query,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::string body) const {
  // Exactly one counter moves per call. Decoding happens later in the callers, so a reply that
  // does not decode still counts as answered.
  Result<std::string> reply = Send(method, path_and_query, std::move(headers), std::move(body));
  (reply.ok() ? stats_.answered : stats_.failed).Add();
  return reply;
}

Result<std::string> HostsService::Send(const std::string& method, const std::string& path_and_query,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::string body) const {
  if (!naming_) return UnavailableError("nacos client is not initialized");
  // Declared outside the if so that the place lasts until Send returns. The ticket inside the
  // block would give it back at the closing brace, before the request is made; the destructor
  // covers the error returns as well.
  std::optional<base::WorkBudget::Ticket> place;
  if (settings_.budget) {
    QPM_ASSIGN_OR_RETURN(base::WorkBudget::Ticket ticket, settings_.budget->Enter());
    place.emplace(std::move(ticket));
  }
  // Looked up after the wait for a place, so the address is current when the request goes out,
  // even if the wait was long.
  QPM_ASSIGN_OR_RETURN(auto gateway, naming_->HealthyAddress(kGatewayService));
  httpclient::Request req;
  req.method = method;
  req.url = "http://" + gateway + path_and_query;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = settings_.timeout;
  QPM_ASSIGN_OR_RETURN(auto reply, httpclient::Do(req));
  return std::move(reply.body);  // the status is not looked at: the body tells
}

Result<std::shared_ptr<const model::HostListsResponse>> HostsService::HostLists(const std::string& token,
                                                                                const std::string& search) const {
  auto ask = [&]() -> Result<model::HostListsResponse> {
    std::string query = httpclient::FormEncode({{"paged", "false"}, {"search", SearchExpression(search)}});
    return Decode<model::HostListsResponse>(
        Call("GET", "/api/hosts/list?" + query, {{"Accept", "application/json"}, {"AuthToken", token}}));
  };
  // The token is part of the key because the list belongs to its caller. The newline keeps the
  // parts apart: token "ab" with search "c" and token "a" with search "bc" get different keys.
  return host_lists_->Get(token + '\n' + search, ask);
}

Result<model::BatchesResponse> HostsService::Batches(const std::string& token) const {
  return Decode<model::BatchesResponse>(
      Call("GET", "/api/batches?paged=false&sortBy=id&sortOrder=desc", JsonHeaders(token)));
}

Result<model::BatchListsResponse> HostsService::BatchHosts(const std::string& token,
                                                         const std::string& batch_id) const {
  return Decode<model::BatchListsResponse>(
      Call("GET", "/api/batches/ipList?" + httpclient::FormEncode({{"id", batch_id}}), JsonHeaders(token)));
}

Status HostsService::RunScripts(const model::MonitorOptRequest& request) const {
  return Call("POST", "/api/hosts/runScript", JsonHeaders(request.auth_token), Dump(model::ToJson(request))).status();
}

Status HostsService::UpdateScriptLog(const std::string& token, const model::UpdateSubLog& entry) const {
  QPM_ASSIGN_OR_RETURN(auto reply,
                       Call("POST", "/api/hosts/runScript/logUpdate", JsonHeaders(token), Dump(model::ToJson(entry))));
  auto json = model::ParseJson(reply);
  if (!json.ok()) return PeerFailure(json.status());
  if (!json->is_object()) return PeerFailure(model::WrongKind(*json, "an object"));
  // Both readers collect errors instead of returning at once, so all fields are read first and one
  // check below decides.
  model::JsonReader r(*json, "");
  std::string code, message, detail;
  r("code", code);
  r("message", message);
  // A missing or null "data" is accepted and leaves detail empty; another kind that is not an
  // object is recorded as a mismatch.
  if (const nlohmann::json* data = r.Find("data"); data && data->is_object()) {
    model::JsonReader d(*data, "data");
    d("detail", detail);
    // An error in "code" or "message" takes precedence; the error of the nested reader is copied
    // only when the outer one has none.
    if (!d.Err().ok() && r.Err().ok()) r.Err() = d.Err();
  } else if (data && !data->is_null()) {
    r.Mismatch(*data, "data", "an object");
  }
  if (!r.Err().ok()) return PeerFailure(r.Err());
  // The code is compared as text, and it starts out empty, so it has to be read as "0" for the
  // update to succeed.
  if (code != "0") return UnavailableError(message);
  logger::Info("修改日志返回Response:{}", "{" + code + " " + message + " {" + detail + "}}");
  return Status::Ok();
}

}  // namespace qpm::clients
