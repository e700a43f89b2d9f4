#include "service/notifications/deliveries.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "httpclient/http_client.h"
#include "httpclient/mail.h"
#include "model/records.h"
#include "service/notifications/message.h"

namespace qpm::service {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Message {
  const store::NotifyChannel& channel;
  const ChannelSecrets& secrets;
  const store::Occurrence& occurrence;
  const std::string& state;
  const DeliverySettings& settings;
  json options;

  std::string Text() const {
    return RenderTemplate(BodyTemplate(options, channel.kind, state), occurrence, state);
  }
};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The secrets can appear in a transport error (a URL that carries a token): they never leave.
std::string Redacted(std::string text, const ChannelSecrets& secrets) {
  for (const std::string* secret : {&secrets.secret, &secrets.token, &secrets.password}) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "<secret>");
    }
  }
  return text;
}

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
Result<httpclient::Response> PostJson(const Message& m, const std::string& url, const std::string& body,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.timeout = m.settings.timeout;
  request.max_body_bytes = kReplyKept;
  request.drop_excess_body = true;
  request.keep_alive = true;  // a sender thread sends to the same few receivers again and again
  request.allow_address = [&m](const std::string& address) { return !m.settings.blocked.Contains(address); };
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  Result<httpclient::Response> reply = httpclient::Do(request);
  if (!reply.ok()) return Status(reply.status().code(), Redacted(reply.status().message(), m.secrets));
  return reply;
}

Status Post(const Message& m, const std::string& url, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  QPM_ASSIGN_OR_RETURN(httpclient::Response reply, PostJson(m, url, body, std::move(headers)));
  Status status = StatusOfReply(reply);
  if (status.ok()) return status;
  return Status(status.code(), Redacted(status.message(), m.secrets));
}

// The robots answer 200 with their own error code: 0 is success; their rate limits are worth a retry.
// Only the code is told: the rest of the reply comes from an address a caller chose.
Status RobotAnswer(const Message& m, const std::string& url, const std::string& body, const char* code_key) {
  QPM_ASSIGN_OR_RETURN(httpclient::Response reply, PostJson(m, url, body));
  if (Status status = StatusOfReply(reply); !status.ok()) return Status(status.code(), Redacted(status.message(), m.secrets));
  // The receiver's reply nests no deeper than any outside JSON the service reads.
  Result<json> parsed = model::ParseJson(reply.body);
  const json answer = parsed.ok() ? std::move(parsed).value() : json();
  if (!answer.is_object() || !answer.contains(code_key) || !answer[code_key].is_number_integer()) {
    return UnavailableError("the robot answered without a result code");
  }
  const int64_t code = answer[code_key].get<int64_t>();
  if (code == 0) return Status::Ok();
  static const std::set<int64_t> kRateLimits = {45009, 130101, 9499, 11232};
  const std::string why = fmt::format("the robot refused the message: code {}", code);
  return kRateLimits.count(code) ? UnavailableError(why) : InvalidInputError(why);
}

std::string WithQuery(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

ordered_json TextMessage(const std::string& text) { return {{"msgtype", "text"}, {"text", {{"content", text}}}}; }

Status SendWebhook(const Message& m) {
  const std::string body = WebhookBody(m.occurrence, m.state, m.Text()).dump();
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Quor-Idempotency-Key", IdempotencyKey(m.occurrence, m.state)}};
  if (!m.secrets.secret.empty()) {
    headers.emplace_back("X-Quor-Signature", "sha256=" + base::HexLower(base::HmacSha256(m.secrets.secret, body)));
  }
  return Post(m, m.channel.url, body, std::move(headers));
}

Status SendWecom(const Message& m) {
  return RobotAnswer(m, WithQuery(m.channel.url, "key=" + httpclient::Escape(m.secrets.token)),
                     TextMessage(m.Text()).dump(), "errcode");
}

Status SendDingtalk(const Message& m) {
  std::string url = WithQuery(m.channel.url, "access_token=" + httpclient::Escape(m.secrets.token));
  if (!m.secrets.secret.empty()) {
    const std::string timestamp = std::to_string(NowSeconds() * 1000);
    const std::string sign = base::EncodeBase64(base::HmacSha256(m.secrets.secret, timestamp + "\n" + m.secrets.secret));
    url += "&timestamp=" + timestamp + "&sign=" + httpclient::Escape(sign);
  }
  return RobotAnswer(m, url, TextMessage(m.Text()).dump(), "errcode");
}

Status SendFeishu(const Message& m) {
  ordered_json body;
  if (!m.secrets.secret.empty()) {
    const std::string timestamp = std::to_string(NowSeconds());
    body["timestamp"] = timestamp;
    body["sign"] = base::EncodeBase64(base::HmacSha256(timestamp + "\n" + m.secrets.secret, ""));
  }
  body["msg_type"] = "text";
  body["content"] = {{"text", m.Text()}};
  std::string url = m.channel.url;
  if (!url.empty() && url.back() != '/') url += '/';
  return RobotAnswer(m, url + m.secrets.token, body.dump(), "code");
}

Status SendMail(const Message& m) {
  httpclient::Mail mail;
  mail.server = m.channel.url;
  mail.user = m.options.value("mailUser", "");
  mail.password = m.secrets.password;
  mail.from = m.options.value("mailFrom", "");
  if (m.options.contains("mailTo") && m.options["mailTo"].is_array()) {
    for (const auto& to : m.options["mailTo"]) {
      if (to.is_string()) mail.to.push_back(to.get<std::string>());
    }
  }
  mail.subject = RenderTemplate(SubjectTemplate(m.options, m.state), m.occurrence, m.state);
  mail.body = m.Text();
  mail.ca_file = m.settings.ca_file;
  mail.timeout = m.settings.timeout;
  mail.allow_address = [&m](const std::string& address) { return !m.settings.blocked.Contains(address); };
  Status sent = httpclient::SendMail(mail);
  if (sent.ok()) return sent;
  return Status(sent.code(), Redacted(sent.message(), m.secrets));
}

// Alertmanager resolves an alert that is not sent again by its resolve_timeout, and a message goes
// once: the "firing" alert is held active until a far end, and the "resolved" message ends it with
// its end time.
constexpr const char* kHeldUntil = "2099-12-31T23:59:59+08:00";

Status SendAlertmanager(const Message& m) {
  const store::Occurrence& o = m.occurrence;
  ordered_json alert = {
      {"labels",
       {{"alertname", o.alert_name}, {"severity", o.severity}, {"instance", o.host}, {"group", o.group_id},
        {"metric", o.metric}, {"userName", o.user_name}, {"departmentName", o.department_name}}},
      {"annotations", {{"summary", o.summary}, {"description", o.description}, {"text", m.Text()}}},
      {"startsAt", StoredTimeAsRfc3339(o.starts_at)}};
  alert["endsAt"] = m.state == kResolved && !o.ends_at.empty() ? StoredTimeAsRfc3339(o.ends_at) : kHeldUntil;
  std::string url = m.channel.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::vector<std::pair<std::string, std::string>> headers;
  if (!m.secrets.token.empty()) headers.emplace_back("Authorization", "Bearer " + m.secrets.token);
  return Post(m, url + "/api/v2/alerts", ordered_json::array({alert}).dump(), std::move(headers));
}

using Sender = Status (*)(const Message&);

Sender SenderOf(const std::string& kind) {
  if (kind == "webhook") return SendWebhook;
  if (kind == "wecom") return SendWecom;
  if (kind == "dingtalk") return SendDingtalk;
  if (kind == "feishu") return SendFeishu;
  if (kind == "email") return SendMail;
  if (kind == "alertmanager") return SendAlertmanager;
  return nullptr;
}

}  // namespace

json ChannelSecrets::ToJson() const {
  json out = json::object();
  if (!secret.empty()) out["secret"] = secret;
  if (!token.empty()) out["token"] = token;
  if (!password.empty()) out["password"] = password;
  return out;
}

ChannelSecrets ChannelSecrets::FromJson(const json& in) {
  ChannelSecrets out;
  if (!in.is_object()) return out;
  out.secret = in.value("secret", "");
  out.token = in.value("token", "");
  out.password = in.value("password", "");
  return out;
}

bool IsKnownChannelKind(const std::string& kind) { return SenderOf(kind) != nullptr; }

Status Deliver(const store::NotifyChannel& channel, const ChannelSecrets& secrets, const store::Occurrence& occurrence,
               const std::string& state, const DeliverySettings& settings) {
  Sender send = SenderOf(channel.kind);
  if (!send) return InvalidInputError("不支持的通知渠道类型: " + channel.kind);
  Message message{channel, secrets, occurrence, state, settings, json::parse(channel.options, nullptr, false)};
  if (!message.options.is_object()) message.options = json::object();
  return send(message);
}

}  // namespace qpm::service
