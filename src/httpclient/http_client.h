// Outgoing HTTP with a fresh connection per call, no proxy, and a deadline on every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace qpm::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
  size_t max_body_bytes = 16u << 20;  // a longer reply body fails the call
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // A response header's value, the name matched without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
};

// Fails on transport errors only (refused, timed out, reset: kUnavailable, with the method and the
// URL without its query); any HTTP status is a response.
Result<Response> Do(const Request& request);

// A reply taken as it arrives: the status and headers once, then the body in pieces. A callback
// that fails ends the transfer with its error. The request's body cap does not apply.
struct StreamReceiver {
  std::function<Status(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
  std::function<Status(std::string_view piece)> on_body;
};
// Fails as Do does, or with a callback's error. `head_delivered` tells whether on_head ran, so
// that a caller knows whether it may still answer on its own.
Status Stream(const Request& request, const StreamReceiver& receiver, bool& head_delivered);

// application/x-www-form-urlencoded form of the pairs, each name and value escaped.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Escapes one value for a query string or form: unreserved characters kept, a blank as "+",
// everything else percent-encoded.
std::string Escape(const std::string& value);

}  // namespace qpm::httpclient
