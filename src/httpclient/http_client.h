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
  // For a caller that judges the reply by its status: a body longer than max_body_bytes is read
  // to its end and all past the cap dropped (Response::body_cut), rather than failing the call.
  bool drop_excess_body = false;
  // Reuse the calling thread's connection to the same server between calls (for a thread that
  // sends many requests to a few receivers); a fresh connection per call otherwise.
  bool keep_alive = false;
  // When set, each address the name resolves to is offered to this before a connection to it is
  // opened; a refused address is never connected to. When no address is left, the call fails with
  // "the address <ip> of <url without its query> is not allowed" (kPermissionDenied), the same
  // answer whether anything listens there or not.
  std::function<bool(const std::string& address)> allow_address;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  bool body_cut = false;  // the body went past the cap and was dropped there (drop_excess_body)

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

// Sets up `curl` (a CURL*) so that no connection is opened to an address `allow` rejects;
// `refused` then holds that address. For the mail client, which shares the check.
void RefuseAddresses(void* curl, const std::function<bool(const std::string&)>* allow, std::string* refused);

}  // namespace qpm::httpclient
