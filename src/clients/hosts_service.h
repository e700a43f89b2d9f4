// The service's client of the platform's hosts service, reached through one healthy instance of
// the gateway "quor-gateway"; the caller's identity; ordering of host lists by address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/platform.h"
#include "model/records.h"
#include "base/status.h"

namespace qpm::service {

inline constexpr const char* kGatewayService = "quor-gateway";

// Errors of the calls are kUnavailable: no healthy gateway ("healthy instance list is empty!"),
// "nacos client is not initialized", a transport failure, or a reply that does not decode (the
// decoder's text, for example "empty JSON text" or `field "code": expected a string, got the
// number 0`).
Result<model::HostListsResponse> GetHostLists(const std::string& token, const std::string& search);
Result<model::BatchesResponse> GetBatches(const std::string& token);
Result<model::BatchListsResponse> GetBatchHostsBybatchId(const std::string& token, const std::string& batch_id);
// Any reply counts as success; only a failure to reach the hosts service is an error.
Status RunScripts(const std::string& header_token, const std::string& body_token, int64_t timeout,
                  const std::string& web_ip, const std::string& type, const std::string& task_id,
                  const std::vector<int64_t>& host_ids, const std::string& command);
// Success only when the reply's "code" is "0"; otherwise the reply's "message" is the error. A
// reply whose "data" is not an object does not decode (`field "data": expected an object, got a
// string`).
Status UpdateMonitorOptSubLog(const std::string& token, const nlohmann::ordered_json& body);

// The caller from the request header "user": URL-query-encoded JSON of the record. Fails with
// kInvalidInput: `user解码失败: invalid URL escape "%zz"` for a bad escape, "反序列化user失败: "
// and the decoder's text for JSON that does not decode.
Result<model::UserInfo> GetUserInfo(const std::string& user_header);

// The filter expression of a host search: any of ip, agentStatus, osInfo and architecture
// matching the text; a double quote or backslash in the text is escaped.
std::string SearchExpression(const std::string& search);

// -1, 0 or 1, comparing the first four dot-separated parts as numbers.
int CompareIP(const std::string& a, const std::string& b);
void HostByIP(std::vector<model::Host>& hosts);
void WebMonitorHostListsByIP(std::vector<model::WebMonitorHost>& hosts);

}  // namespace qpm::service
