// What the route handlers read from a request the same way in every area.
#pragma once

#include <string>

#include "http/context.h"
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
Result<base::PaginationQ> ReadPage(const http::Context& c);

}  // namespace qpm::api
