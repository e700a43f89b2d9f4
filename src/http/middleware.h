// The two middlewares every request passes: panic recovery around the request log around the
// handler.
#pragma once

#include <string>
#include <vector>

#include "http/context.h"

namespace qpm::http {

// Turns an exception escaping the chain into HTTP 500 with the recovery body, after logging the
// failure, the request target, method, headers (credentials masked) and a stack trace.
void RecoverFromFailures(Context& c);

struct RequestLogOptions {
  // Request targets (exactly as received) whose successful answers leave no debug line: the
  // frequent polls of a machine client.
  std::vector<std::string> quiet_targets;
};

// The request logger: logs attached errors, server errors and one debug line per request.
Handler LogRequests(RequestLogOptions options);

// The request target with the value of the query key "msg" masked.
std::string MaskedTarget(const std::string& target);
// The request headers as a map text, canonical names sorted, credential values masked.
std::string MaskedHeaders(const Headers& headers);

inline constexpr const char* kRecoveryBody =
    "{\"code\":500,\"error\":\"服务内部错误，请查看日志获取详细信息\",\"message\":\"Internal Server Error\"}";

}  // namespace qpm::http
