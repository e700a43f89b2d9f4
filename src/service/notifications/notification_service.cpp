#include "service/notifications/notification_service.h"

#include <tuple>

#include "service/notifications/message.h"

namespace qpm::service {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kMaxText = 4096;  // a name, an address or a template

const char* DefaultUrl(const std::string& kind) {
  if (kind == "wecom") return "https://qyapi.weixin.qq.com/cgi-bin/webhook/send";
  if (kind == "dingtalk") return "https://oapi.dingtalk.com/robot/send";
  if (kind == "feishu") return "https://open.feishu.cn/open-apis/bot/v2/hook";
  return "";
}

bool IsRobot(const std::string& kind) { return kind == "wecom" || kind == "dingtalk" || kind == "feishu"; }

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// No blank or control character: the text goes into a request line or a mail header as it is.
bool IsPlain(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

bool IsMailAddress(const std::string& s) {
  return !s.empty() && s.size() <= 254 && IsPlain(s) && s.find('@') != std::string::npos &&
         s.find_first_of("<>,;\"") == std::string::npos;
}

Status Refused(const char* why) { return InvalidInputError(why); }

Status CheckChannel(const store::NotifyChannel& c, const json& options, bool has_token) {
  if (c.name.empty()) return Refused("通知渠道名称不能为空");
  if (c.name.size() > kMaxText) return Refused("通知渠道名称过长");
  if (!IsKnownChannelKind(c.kind)) return InvalidInputError("不支持的通知渠道类型: " + c.kind);
  if (c.url.size() > kMaxText || !IsPlain(c.url)) return Refused(c.kind == "email" ? "邮件服务器地址必须是 smtp 或 smtps 地址" : "通知地址必须是 http 或 https 地址");
  if (c.kind == "email") {
    if (!StartsWith(c.url, "smtp://") && !StartsWith(c.url, "smtps://")) return Refused("邮件服务器地址必须是 smtp 或 smtps 地址");
    const std::string from = options.value("mailFrom", "");
    if (from.empty() || options["mailTo"].empty()) return Refused("邮件通知需要发件人和至少一个收件人");
    if (!IsMailAddress(from)) return Refused("邮件地址格式错误");
    for (const auto& to : options["mailTo"]) {
      if (!IsMailAddress(to.get<std::string>())) return Refused("邮件地址格式错误");
    }
    if (!IsPlain(options.value("mailUser", "")) && !options.value("mailUser", "").empty()) return Refused("邮件地址格式错误");
  } else if (!StartsWith(c.url, "http://") && !StartsWith(c.url, "https://")) {
    return Refused("通知地址必须是 http 或 https 地址");
  }
  if (IsRobot(c.kind) && !has_token) return Refused("该通知渠道需要 token");
  for (const char* key : {"firingTemplate", "resolvedTemplate", "subjectTemplate"}) {
    if (options.value(key, "").size() > kMaxText) return Refused("通知模板过长");
  }
  return Status::Ok();
}

// The listing's view of a channel: its settings, and which secrets are set.
ordered_json ChannelView(const store::NotifyChannel& c) {
  json options = json::parse(c.options, nullptr, false);
  if (!options.is_object()) options = json::object();
  const json sealed = options.value("sealed", json::array());
  auto has = [&sealed](const char* name) {
    for (const auto& s : sealed) {
      if (s == name) return true;
    }
    return false;
  };
  return {{"id", c.id},
          {"name", c.name},
          {"kind", c.kind},
          {"url", c.url},
          {"mailFrom", options.value("mailFrom", "")},
          {"mailTo", options.value("mailTo", json::array())},
          {"mailUser", options.value("mailUser", "")},
          {"firingTemplate", options.value("firingTemplate", "")},
          {"resolvedTemplate", options.value("resolvedTemplate", "")},
          {"subjectTemplate", options.value("subjectTemplate", "")},
          {"hasSecret", has("secret")},
          {"hasToken", has("token")},
          {"hasPassword", has("password")},
          {"userName", c.user_name},
          {"departmentName", c.department_name},
          {"createdAt", c.created_at}};
}

ordered_json SilenceView(const store::Silence& s) {
  return {{"id", s.id},           {"startsAt", s.starts_at},   {"endsAt", s.ends_at},
          {"ruleName", s.rule_name}, {"host", s.host},          {"severity", s.severity},
          {"comment", s.comment},  {"userName", s.user_name}, {"departmentName", s.department_name},
          {"createdAt", s.created_at}};
}

// A text field of a body: absent or null leaves it empty; any other type is refused.
Status ReadText(const json& body, const char* key, std::string& out) {
  auto found = body.find(key);
  if (found == body.end() || found->is_null()) return Status::Ok();
  if (!found->is_string()) return InvalidInputError("parameter error");
  out = found->get<std::string>();
  return Status::Ok();
}

Status ReadOptionalText(const json& body, const char* key, std::optional<std::string>& out) {
  auto found = body.find(key);
  if (found == body.end() || found->is_null()) return Status::Ok();
  if (!found->is_string()) return InvalidInputError("parameter error");
  out = found->get<std::string>();
  return Status::Ok();
}

// The stored secrets go only to the address they were given for: a channel pointed elsewhere
// (another URL or mail server) must be given each of them again, or it would hand them over.
Status CheckSecretsGivenAgain(const ChannelSecrets& stored, const ChannelInput& in) {
  std::string missing;
  for (auto [name, value, given] : {std::tuple{"secret", &stored.secret, in.secret.has_value()},
                                    {"token", &stored.token, in.token.has_value()},
                                    {"password", &stored.password, in.password.has_value()}}) {
    if (!value->empty() && !given) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (missing.empty()) return Status::Ok();
  return InvalidInputError("修改通知地址时需要重新填写密钥: " + missing);
}

}  // namespace

Result<ChannelInput> DecodeChannelInput(const json& body) {
  if (!body.is_object()) return InvalidInputError("parameter error");
  ChannelInput in;
  if (auto id = body.find("id"); id != body.end() && !id->is_null()) {
    if (!id->is_number_integer()) return InvalidInputError("parameter error");
    in.id = id->get<int64_t>();
  }
  for (auto [key, field] : {std::pair{"name", &in.name}, {"kind", &in.kind}, {"url", &in.url},
                            {"mailFrom", &in.mail_from}, {"mailUser", &in.mail_user},
                            {"firingTemplate", &in.firing_template}, {"resolvedTemplate", &in.resolved_template},
                            {"subjectTemplate", &in.subject_template}}) {
    QPM_RETURN_IF_ERROR(ReadText(body, key, *field));
  }
  if (auto to = body.find("mailTo"); to != body.end() && !to->is_null()) {
    if (!to->is_array()) return InvalidInputError("parameter error");
    for (const auto& address : *to) {
      if (!address.is_string()) return InvalidInputError("parameter error");
      in.mail_to.push_back(address.get<std::string>());
    }
  }
  QPM_RETURN_IF_ERROR(ReadOptionalText(body, "secret", in.secret));
  QPM_RETURN_IF_ERROR(ReadOptionalText(body, "token", in.token));
  QPM_RETURN_IF_ERROR(ReadOptionalText(body, "password", in.password));
  return in;
}

Result<SilenceInput> DecodeSilenceInput(const json& body) {
  if (!body.is_object()) return InvalidInputError("parameter error");
  SilenceInput in;
  for (auto [key, field] : {std::pair{"startsAt", &in.starts_at}, {"endsAt", &in.ends_at},
                            {"ruleName", &in.rule_name}, {"host", &in.host}, {"severity", &in.severity},
                            {"comment", &in.comment}}) {
    QPM_RETURN_IF_ERROR(ReadText(body, key, *field));
  }
  return in;
}

NotificationService::NotificationService(store::NotificationStore notifications, store::RuleStore rules,
                                         std::optional<base::SecretBox> box, std::shared_ptr<const Notifier> notifier)
    : notifications_(std::move(notifications)),
      rules_(std::move(rules)),
      box_(std::move(box)),
      notifier_(std::move(notifier)) {}

Result<store::NotifyChannel> NotificationService::OwnChannel(int64_t id, const model::UserInfo& user) const {
  Result<store::NotifyChannel> channel = notifications_.FindChannel(id);
  if (!channel.ok() && channel.status().code() == StatusCode::kNotFound) return NotFoundError("通知渠道不存在");
  QPM_RETURN_IF_ERROR(channel);
  if (channel->department_id != user.DepartmentId) return PermissionDeniedError("跨部门不能操作该通知渠道");
  return channel;
}

// The stored form of an input over `channel` (the stored channel on an update).
Result<store::NotifyChannel> NotificationService::Prepared(const ChannelInput& in, store::NotifyChannel channel) const {
  channel.name = in.name;
  if (in.id == 0) channel.kind = in.kind;
  const std::string stored_url = std::move(channel.url);
  channel.url = in.url.empty() ? DefaultUrl(channel.kind) : in.url;
  json options = {{"mailFrom", in.mail_from}, {"mailTo", in.mail_to}, {"mailUser", in.mail_user},
                  {"firingTemplate", in.firing_template}, {"resolvedTemplate", in.resolved_template},
                  {"subjectTemplate", in.subject_template}};

  ChannelSecrets secrets;
  if (!channel.secrets.empty()) {
    if (!box_) return InvalidInputError("未设置 notifications.secret_key，无法保存通知密钥");
    QPM_ASSIGN_OR_RETURN(std::string opened, box_->Open(channel.secrets));
    secrets = ChannelSecrets::FromJson(json::parse(opened, nullptr, false));
  }
  if (channel.url != stored_url) QPM_RETURN_IF_ERROR(CheckSecretsGivenAgain(secrets, in));
  if (in.secret) secrets.secret = *in.secret;
  if (in.token) secrets.token = *in.token;
  if (in.password) secrets.password = *in.password;
  QPM_RETURN_IF_ERROR(CheckChannel(channel, options, !secrets.token.empty()));
  json sealed = json::array();
  const json secret_values = secrets.ToJson();
  for (auto it = secret_values.begin(); it != secret_values.end(); ++it) sealed.push_back(it.key());
  options["sealed"] = sealed;
  channel.options = options.dump();
  channel.secrets.clear();
  if (!secrets.empty()) {
    if (!box_) return InvalidInputError("未设置 notifications.secret_key，无法保存通知密钥");
    QPM_ASSIGN_OR_RETURN(channel.secrets, box_->Seal(secrets.ToJson().dump()));
  }
  return channel;
}

Result<ordered_json> NotificationService::ListChannels(const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(auto channels, notifications_.ListChannels(user.DepartmentId));
  ordered_json out = ordered_json::array();
  for (const auto& c : channels) out.push_back(ChannelView(c));
  return out;
}

Result<int64_t> NotificationService::AddChannel(const ChannelInput& input, const model::UserInfo& user) const {
  store::NotifyChannel channel;
  channel.user_name = user.UserName;
  channel.department_id = user.DepartmentId;
  channel.department_name = user.DepartmentName;
  ChannelInput fresh = input;
  fresh.id = 0;
  QPM_ASSIGN_OR_RETURN(channel, Prepared(fresh, std::move(channel)));
  return notifications_.AddChannel(channel);
}

Status NotificationService::UpdateChannel(const ChannelInput& input, const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(store::NotifyChannel stored, OwnChannel(input.id, user));
  if (!input.kind.empty() && input.kind != stored.kind) return InvalidInputError("通知渠道类型不能修改");
  QPM_ASSIGN_OR_RETURN(store::NotifyChannel channel, Prepared(input, std::move(stored)));
  return notifications_.UpdateChannel(channel);
}

Status NotificationService::DeleteChannel(int64_t id, const model::UserInfo& user) const {
  QPM_RETURN_IF_ERROR(OwnChannel(id, user));
  return notifications_.DeleteChannel(id);
}

Status NotificationService::TestChannel(int64_t id, const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(store::NotifyChannel channel, OwnChannel(id, user));
  store::Occurrence sample;
  sample.alert_name = "测试通知";
  sample.host = "127.0.0.1";
  sample.severity = "提示";
  sample.summary = "这是一条测试通知";
  sample.description = "通知渠道 " + channel.name + " 可以收到告警";
  sample.user_name = user.UserName;
  sample.department_name = user.DepartmentName;
  if (Status sent = notifier_->SendNow(channel, sample, kFiring); !sent.ok()) {
    return Status(sent.code(), "测试发送失败: " + sent.message());
  }
  return Status::Ok();
}

Status NotificationService::CheckRule(int64_t rule_id, const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(int64_t department, rules_.DepartmentOf(std::to_string(rule_id)));
  if (department != user.DepartmentId) return PermissionDeniedError("跨部门不能操作该告警规则");
  return Status::Ok();
}

Status NotificationService::LinkRuleChannels(int64_t rule_id, const std::vector<int64_t>& channel_ids,
                                             const model::UserInfo& user) const {
  QPM_RETURN_IF_ERROR(CheckRule(rule_id, user));
  for (int64_t id : channel_ids) QPM_RETURN_IF_ERROR(OwnChannel(id, user));
  return notifications_.LinkRuleChannels(rule_id, channel_ids);
}

Result<std::vector<int64_t>> NotificationService::ListRuleChannels(int64_t rule_id, const model::UserInfo& user) const {
  QPM_RETURN_IF_ERROR(CheckRule(rule_id, user));
  return notifications_.ListRuleChannels(rule_id);
}

Result<int64_t> NotificationService::AddSilence(const SilenceInput& in, const model::UserInfo& user) const {
  if (in.rule_name.empty() && in.host.empty() && in.severity.empty()) return InvalidInputError("静默规则至少需要一个匹配条件");
  if (in.starts_at.empty() || in.ends_at.empty()) return InvalidInputError("静默时间格式错误");
  store::Silence s;
  s.starts_at = in.starts_at;
  s.ends_at = in.ends_at;
  s.rule_name = in.rule_name;
  s.host = in.host;
  s.severity = in.severity;
  s.comment = in.comment;
  s.user_name = user.UserName;
  s.department_id = user.DepartmentId;
  s.department_name = user.DepartmentName;
  Result<int64_t> id = notifications_.AddSilence(s);
  if (!id.ok() && id.status().code() == StatusCode::kInvalidInput) return InvalidInputError("静默时间格式错误");
  if (!id.ok() && id.status().code() == StatusCode::kOutOfRange) return InvalidInputError("静默结束时间必须晚于开始时间");
  return id;
}

Result<ordered_json> NotificationService::ListSilences(const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(auto silences, notifications_.ListSilences(user.DepartmentId));
  ordered_json out = ordered_json::array();
  for (const auto& s : silences) out.push_back(SilenceView(s));
  return out;
}

Status NotificationService::DeleteSilence(int64_t id, const model::UserInfo& user) const {
  Result<store::Silence> silence = notifications_.FindSilence(id);
  if (!silence.ok() && silence.status().code() == StatusCode::kNotFound) return NotFoundError("静默规则不存在");
  QPM_RETURN_IF_ERROR(silence);
  if (silence->department_id != user.DepartmentId) return PermissionDeniedError("跨部门不能操作该静默规则");
  return notifications_.DeleteSilence(id);
}

Result<base::Page<store::FailedMessage>> NotificationService::ListFailed(base::PageRequest page,
                                                                         const model::UserInfo& user) const {
  return notifications_.ListFailed(user.DepartmentId, page);
}

ordered_json ToJson(const store::FailedMessage& m) {
  return {{"id", m.id},           {"alertId", m.alert_id},       {"state", m.state},
          {"channelId", m.channel_id}, {"channelName", m.channel_name}, {"alertName", m.alert_name},
          {"host", m.host},       {"attempts", m.attempts},      {"lastError", m.last_error},
          {"queuedAt", m.queued_at}, {"failedAt", m.failed_at}};
}

}  // namespace qpm::service
