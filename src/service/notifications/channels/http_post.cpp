// Sending a message as an HTTP POST of JSON, and reading the receiver's answer as its outcome.
#include "service/notifications/channels/http_post.h"

#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "httpclient/http_client.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::service {
namespace {

// The receiver's HTTP answer as an outcome: 2xx delivered; 408, 429 and 5xx worth a retry; other
// statuses refused for good.
Status StatusOfReply(const httpclient::Response& reply) {
  if (reply.status >= 200 && reply.status < 300) return Status::Ok();
  // The status alone: the reply of an address a caller chose is not handed back to callers.
  const std::string why = fmt::format("the receiver answered HTTP {}", reply.status);
  if (reply.status == 408 || reply.status == 429 || reply.status >= 500) return UnavailableError(why);
  return InvalidInputError(why);
}

// The most of a receiver's reply that is kept: a robot's answer is a small JSON object, and a
// webhook's reply is judged by its status alone.
constexpr size_t kReplyKept = 64 << 10;

// A JSON POST to the receiver, within the send deadline; a transport error without the secrets,
// with its code (a refused address is for good). A reply body past kReplyKept is read and dropped.
Result<httpclient::Response> PostJson(const Delivery& d, const std::string& url, const std::string& body,
                                      HeaderList headers = {}) {
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.timeout = d.settings.timeout;
  request.max_body_bytes = kReplyKept;
  request.drop_excess_body = true;
  request.keep_alive = true;  // a sender thread sends to the same few receivers again and again
  request.allow_address = [&d](const std::string& address) { return !d.settings.blocked.Contains(address); };
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  Result<httpclient::Response> reply = httpclient::Do(request);
  if (!reply.ok()) return Status(reply.status().code(), Redacted(reply.status().message(), d.secrets));
  return reply;
}

}  // namespace

Status PostMessage(const Delivery& d, const std::string& url, const std::string& body, HeaderList headers) {
  QPM_ASSIGN_OR_RETURN(httpclient::Response reply, PostJson(d, url, body, std::move(headers)));
  Status status = StatusOfReply(reply);
  if (status.ok()) return status;
  return Status(status.code(), Redacted(status.message(), d.secrets));
}

// Only the code is told: the rest of the reply comes from an address a caller chose.
Status PostToRobot(const Delivery& d, const std::string& url, const std::string& body, const char* code_key) {
  QPM_ASSIGN_OR_RETURN(httpclient::Response reply, PostJson(d, url, body));
  if (Status status = StatusOfReply(reply); !status.ok()) return Status(status.code(), Redacted(status.message(), d.secrets));
  // The receiver's reply nests no deeper than any outside JSON the service reads.
  Result<nlohmann::json> parsed = model::ParseJson(reply.body);
  std::optional<int64_t> code;  // when the answer is an object that holds one
  if (parsed.ok() && parsed->is_object()) {
    model::JsonReader read(*parsed, "");
    int64_t value = 0;
    const nlohmann::json* given = read.Find(code_key);
    read(code_key, value);
    if (given && given->is_number_integer() && read.Err().ok()) code = value;
  }
  if (!code) return UnavailableError("the robot answered without a result code");
  if (*code == 0) return Status::Ok();
  static const std::set<int64_t> kRateLimits = {45009, 130101, 9499, 11232};
  const std::string why = fmt::format("the robot refused the message: code {}", *code);
  return kRateLimits.count(*code) ? UnavailableError(why) : InvalidInputError(why);
}

std::string WithQuery(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace qpm::service
