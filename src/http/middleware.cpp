/*
 * Wraps the handler chain in two layers: one turns an escaped exception into a logged 500, the
 * other writes the request's log lines once the status is known. Both call Next and act on what
 * comes back, and both pass the target through MaskedTarget before logging it. An exception skips
 * the request log's lines, since it passes straight through that layer. An answer sent after the
 * chain returns is logged from a callback that owns copies of what it needs.
 */
#include "http/middleware.h"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "http/envelope.h"
#include "logger/logger.h"
#include "base/text.h"

namespace qpm::http {
namespace {

constexpr const char* kMask = "***";

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // Gives null when it cannot allocate; each frame then prints as "?" and free accepts the null.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // The array and its strings are one allocation, so this single free releases them all.
  free(symbols);
  return out;
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled to learn its type. Call this only while a catch block
    // is active: with no current exception, a bare throw terminates the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Compares exact spellings, so the name must have gone through CanonicalHeaderName first.
bool IsCredentialHeader(const std::string& canonical) {
  return canonical == "Authtoken" || canonical == "Authorization" || canonical == "Cookie" ||
         canonical == "X-Quor-Peer-Secret";
}

}  // namespace

// Copies the query part by part, so order, escapes and empty parts survive: "/a?x=1&msg=hi"
// becomes "/a?x=1&msg=***".
std::string MaskedTarget(const std::string& target) {
  size_t q = target.find('?');
  if (q == std::string::npos) return target;
  std::string out = target.substr(0, q + 1);
  std::string_view query = std::string_view(target).substr(q + 1);
  size_t start = 0;
  bool first = true;
  // The test is <= so that the empty part after a trailing "&" is kept. The last part sets start
  // to size + 1, which ends the loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (!first) out += '&';
    first = false;
    size_t eq = part.find('=');
    // The key is decoded only for the comparison, so "m%73g" counts as "msg" too. Without "=" the
    // whole part is the key and there is no value to mask.
    auto key = Unescape(part.substr(0, eq), true);
    if (key && *key == "msg" && eq != std::string_view::npos) {
      out.append(part.substr(0, eq + 1)).append(kMask);
    } else {
      out.append(part);
    }
  }
  return out;
}

std::string MaskedHeaders(const Headers& headers) {
  std::map<std::string, std::vector<std::string>> map;
  for (const auto& [k, v] : headers) {
    std::string key = CanonicalHeaderName(k);
    // Headers with the same canonical name share one entry, their values in arrival order.
    map[key].push_back(IsCredentialHeader(key) ? kMask : v);
  }
  return base::JoinPlainMap(map);
}

void RecoverFromFailures(Context& c) {
  try {
    c.Next();
  } catch (...) {
    std::string failure = CurrentExceptionText();
    logger::Error("PANIC recovered: {}", failure);
    logger::Error("Request URI: {}", MaskedTarget(c.Req().target));
    logger::Error("Request Method: {}", c.Req().method);
    logger::Error("Request Headers: {}", MaskedHeaders(c.Req().headers));
    logger::Error("Stack trace: \n{}", StackTrace());
    c.Abort();
    // A response head already written cannot be replaced.
    if (!c.Written()) c.Data(500, kJsonContentType, kRecoveryBody);
  }
}

namespace {

// `client_ip` is called only when a line is written.
template <typename ClientIp>
void WriteRequestLog(const std::string& method, const std::string& raw_target, const ClientIp& client_ip,
                     std::chrono::steady_clock::time_point start, int status, const std::vector<qpm::Status>& errors,
                     const RequestLogOptions& options) {
  // Taken first, so that formatting and logging do not add to the latency.
  auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  bool has_errors = !errors.empty();
  bool server_error = status >= 500;
  // Compares the whole raw target, query included. A match silences only the debug line; errors
  // attached to a 200 are still written.
  bool quiet_poll = status == 200 && std::find(options.quiet_targets.begin(), options.quiet_targets.end(),
                                               raw_target) != options.quiet_targets.end();
  bool debug_line = !quiet_poll && logger::Enabled(logger::Level::Debug);
  if (!has_errors && !server_error && !debug_line) return;  // nothing to write: skip the formatting

  std::string target = MaskedTarget(raw_target);
  std::string latency_text = base::FormatDuration(latency);
  if (has_errors) {
    logger::Error("Request errors for {} {}:", method, target);
    for (const auto& err : errors) logger::Error("  - {}", err);
  }
  if (server_error) {
    logger::Error("Internal Server Error: status_code={} latency_time={} client_ip={} req_method={} req_uri:{}",
                  status, latency_text, client_ip(), method, target);
  }
  if (debug_line) {
    logger::Debug("status_code:{} latency_time:{} client_ip:{} req_method:{} req_uri:{}", status, latency_text,
                  client_ip(), method, target);
  }
}

void LogRequest(Context& c, const std::shared_ptr<const RequestLogOptions>& options) {
  auto start = std::chrono::steady_clock::now();
  c.Next();
  if (!c.AnsweredLater()) {
    return WriteRequestLog(c.Req().method, c.Req().target, [&c] { return c.ClientIP(); }, start, c.Status(), c.Errors(),
                           *options);
  }
  // The answer goes out after this returns: the line is written then, with its status.
  c.OnAnswerFinished([method = c.Req().method, target = c.Req().target, ip = c.ClientIP(), start, errors = c.Errors(),
                      options](int status) {
    // Reads only the captured copies; the errors are those attached by the time the chain
    // returned.
    WriteRequestLog(method, target, [&ip] { return ip; }, start, status, errors, *options);
  });
}

}  // namespace

Handler LogRequests(RequestLogOptions options) {
  // One read-only copy serves all requests, and pending callbacks keep it alive.
  auto shared = std::make_shared<const RequestLogOptions>(std::move(options));
  return [shared](Context& c) { LogRequest(c, shared); };
}

}  // namespace qpm::http
