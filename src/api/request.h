// What the route handlers read from a request the same way in every area.
#pragma once

#include <string>

#include "http/context.h"
#include "model/records.h"
#include "base/status.h"
#include "base/page.h"

namespace qpm::api {

// The caller's platform token, handed on to the hosts service and to the peers.
inline constexpr const char* kTokenHeader = "authToken";
// The caller's identity, URL-encoded JSON.
inline constexpr const char* kUserHeader = "user";
// The management web server from which hosts download the agent scripts.
inline constexpr const char* kWebAddressHeader = "currentIp";

// The query values "page" and "size"; absent or empty ones stay 0. A value that is not an
// integer fails with the number reader's text, such as `invalid number "x"`.
Result<base::PageRequest> ReadPage(const http::Context& c);

// The caller from the header "user": URL-query-encoded JSON of the record. Fails with
// kInvalidInput: `user解码失败: invalid URL escape "%zz"` for a bad escape, "反序列化user失败: "
// and the decoder's text for JSON that does not decode.
Result<model::UserInfo> DecodeUserHeader(const std::string& header);

}  // namespace qpm::api
