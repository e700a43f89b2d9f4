// Outgoing HTTP with a fresh connection per call (unless a call asks to keep it), no proxy, and a
// deadline on every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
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
  // Reuse the calling thread's connection to the same server between calls (for a thread that
  // sends many requests to a few receivers); a fresh connection per call otherwise.
  bool keep_alive = false;
  // When set, the call goes on only if this accepts the address it connected to (checked after
  // the name was resolved, before anything is sent); otherwise it fails with "the address <ip> of
  // <host> is not allowed" (kPermissionDenied).
  std::function<bool(const std::string& address)> allow_address;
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

// application/x-www-form-urlencoded form of the pairs, each name and value escaped.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Escapes one value for a query string or form: unreserved characters kept, a blank as "+",
// everything else percent-encoded.
std::string Escape(const std::string& value);

// libcurl's process-wide set-up, once, for every client of this area (HTTP and mail).
void GlobalInit();

// Sets up `curl` (a CURL*) to refuse a connection whose address `allow` rejects; `refused` then
// holds that address. For the mail client, which shares the check.
void RefuseAddresses(void* curl, const std::function<bool(const std::string&)>* allow, std::string* refused);

}  // namespace qpm::httpclient
