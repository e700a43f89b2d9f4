/*
 * Checks and completes what callers ask of channels, rule links, silences and failed messages,
 * then passes it to the stores. Acts on an existing channel, rule or silence first look up its
 * department and compare it with the caller's, so a foreign id is refused before anything is
 * written; the other listings hand the caller's department to the store instead. Adding and
 * updating a channel meet in one step that lays the input over a base record, opens and reseals
 * its secrets and checks the result as a whole. A test send goes straight to the notifier.
 */
#include "service/notifications/notification_service.h"

#include <tuple>

#include "service/notifications/channels/channel_kind.h"
#include "service/notifications/message.h"

namespace qpm::service {
namespace {

// Sees the channel as it would be stored, with its secrets open, so an update that leaves a secret
// out is judged with the stored one. Lengths are in bytes, as size() counts them: a Chinese
// character usually takes three in UTF-8. The checks stop at the first failure, and the kind must
// be known before its own check can run.
Status CheckChannel(const model::NotifyChannel& c, const model::ChannelSecrets& secrets) {
  if (c.name.empty()) return InvalidInputError("通知渠道名称不能为空");
  if (c.name.size() > kMaxChannelText) return InvalidInputError("通知渠道名称过长");
  const ChannelKind* kind = FindChannelKind(c.kind);
  if (!kind) return InvalidInputError("不支持的通知渠道类型: " + c.kind);
  QPM_RETURN_IF_ERROR(kind->Check(c, secrets));
  for (const std::string* text : {&c.options.firing_template, &c.options.resolved_template, &c.options.subject_template}) {
    if (text->size() > kMaxChannelText) return InvalidInputError("通知模板过长");
  }
  return Status::Ok();
}

// The stored secrets go only to the address they were given for: a channel pointed elsewhere
// (another URL or mail server) must be given each of them again, or it would hand them over.
Status CheckSecretsGivenAgain(const model::ChannelSecrets& stored, const model::ChannelInput& in) {
  std::string missing;
  // Each entry ties a secret's name to its stored value and to whether the input carries a new
  // one. With a token and a password stored and only the token given, the error names "password".
  // An empty text counts as given, so a secret can be dropped while the address changes.
  for (auto [name, value, given] : {std::tuple{"secret", &stored.secret, in.secret.has_value()},
                                    {"token", &stored.token, in.token.has_value()},
                                    {"password", &stored.password, in.password.has_value()}}) {
    if (!value->empty() && !given) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (missing.empty()) return Status::Ok();
  return InvalidInputError("修改通知地址时需要重新填写密钥: " + missing);
}

}  // namespace

NotificationService::NotificationService(store::NotificationStore notifications, store::RuleStore rules,
                                         std::optional<base::SecretBox> box, std::shared_ptr<const Notifier> notifier)
    : notifications_(std::move(notifications)),
      rules_(std::move(rules)),
      box_(std::move(box)),
      notifier_(std::move(notifier)) {}

// The gate for every act on one stored channel. Only the store's kNotFound gets the caller's
// wording; its other errors pass through unchanged.
Result<model::NotifyChannel> NotificationService::OwnChannel(int64_t id, const model::UserInfo& user) const {
  Result<model::NotifyChannel> channel = notifications_.FindChannel(id);
  if (!channel.ok() && channel.status().code() == StatusCode::kNotFound) return NotFoundError("通知渠道不存在");
  QPM_RETURN_IF_ERROR(channel);
  if (channel->department_id != user.department_id) return PermissionDeniedError("跨部门不能操作该通知渠道");
  return channel;
}

// The stored form of an input over `channel` (the stored channel on an update).
Result<model::NotifyChannel> NotificationService::Prepared(const model::ChannelInput& in,
                                                           model::NotifyChannel channel) const {
  channel.name = in.name;
  // An id of 0 marks a new channel; on an update the stored kind stays.
  if (in.id == 0) channel.kind = in.kind;
  const std::string stored_url = std::move(channel.url);
  const ChannelKind* kind = FindChannelKind(channel.kind);
  // An empty address stands for the kind's default, so leaving it empty on an update can itself
  // change the address. An unknown kind gets no default here and is refused by CheckChannel below.
  channel.url = in.url.empty() && kind ? kind->DefaultUrl() : in.url;
  channel.options = in.options;

  model::ChannelSecrets secrets;
  // The secrets are sealed together as one text, so replacing one of them means opening all,
  // changing that one and sealing the whole again.
  if (!channel.secrets.empty()) {
    if (!box_) return InvalidInputError("未设置 notifications.secret_key，无法保存通知密钥");
    QPM_ASSIGN_OR_RETURN(std::string opened, box_->Open(channel.secrets));
    secrets = model::DecodeChannelSecrets(opened);
  }
  // The addresses are compared as plain text after the default is filled in, so even an added
  // trailing slash asks for the stored secrets again.
  if (channel.url != stored_url) QPM_RETURN_IF_ERROR(CheckSecretsGivenAgain(secrets, in));
  // Absent keeps the stored secret, a given text replaces it, and a given empty text clears it.
  if (in.secret) secrets.secret = *in.secret;
  if (in.token) secrets.token = *in.token;
  if (in.password) secrets.password = *in.password;
  QPM_RETURN_IF_ERROR(CheckChannel(channel, secrets));
  // The names of the secrets that are set stay readable beside the sealed text, so a listing needs
  // no key to tell them.
  channel.options.sealed = secrets.Names();
  // Emptied first, so that a channel left without secrets stores none. A new channel without
  // secrets can therefore be saved even when no secret box is set.
  channel.secrets.clear();
  if (!secrets.empty()) {
    if (!box_) return InvalidInputError("未设置 notifications.secret_key，无法保存通知密钥");
    QPM_ASSIGN_OR_RETURN(channel.secrets, box_->Seal(model::EncodeChannelSecrets(secrets)));
  }
  return channel;
}

Result<std::vector<model::NotifyChannel>> NotificationService::ListChannels(const model::UserInfo& user) const {
  return notifications_.ListChannels(user.department_id);
}

Result<int64_t> NotificationService::AddChannel(const model::ChannelInput& input, const model::UserInfo& user) const {
  model::NotifyChannel channel;
  channel.user_name = user.user_name;
  channel.department_id = user.department_id;
  channel.department_name = user.department_name;
  // The id is forced to 0 so that Prepared takes the kind from the input, whatever id the request
  // carried.
  model::ChannelInput fresh = input;
  fresh.id = 0;
  QPM_ASSIGN_OR_RETURN(channel, Prepared(fresh, std::move(channel)));
  return notifications_.AddChannel(channel);
}

Status NotificationService::UpdateChannel(const model::ChannelInput& input, const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(model::NotifyChannel stored, OwnChannel(input.id, user));
  if (!input.kind.empty() && input.kind != stored.kind) return InvalidInputError("通知渠道类型不能修改");
  // The stored record is the base, so the fields Prepared does not touch, such as the owning
  // department, survive the update.
  QPM_ASSIGN_OR_RETURN(model::NotifyChannel channel, Prepared(input, std::move(stored)));
  return notifications_.UpdateChannel(channel);
}

Status NotificationService::DeleteChannel(int64_t id, const model::UserInfo& user) const {
  QPM_RETURN_IF_ERROR(OwnChannel(id, user));
  return notifications_.DeleteChannel(id);
}

// The sample alert is made up here, but the channel and its sealed secrets are the stored ones, so
// the test covers what a real send would use. The failure keeps its status code and only gains a
// prefix.
Status NotificationService::TestChannel(int64_t id, const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(model::NotifyChannel channel, OwnChannel(id, user));
  model::NotifiedAlert sample;
  sample.alert_name = "测试通知";
  sample.host = "127.0.0.1";
  sample.severity = "提示";
  sample.summary = "这是一条测试通知";
  sample.description = "通知渠道 " + channel.name + " 可以收到告警";
  sample.user_name = user.user_name;
  sample.department_name = user.department_name;
  if (Status sent = notifier_->SendNow(channel, sample, kFiring); !sent.ok()) {
    return Status(sent.code(), "测试发送失败: " + sent.message());
  }
  return Status::Ok();
}

Status NotificationService::CheckRule(int64_t rule_id, const model::UserInfo& user) const {
  QPM_ASSIGN_OR_RETURN(int64_t department, rules_.DepartmentOf(std::to_string(rule_id)));
  if (department != user.department_id) return PermissionDeniedError("跨部门不能操作该告警规则");
  return Status::Ok();
}

Status NotificationService::LinkRuleChannels(int64_t rule_id, const std::vector<int64_t>& channel_ids,
                                             const model::UserInfo& user) const {
  QPM_RETURN_IF_ERROR(CheckRule(rule_id, user));
  // Every channel is checked before the link is written, so one foreign or absent id in the list
  // leaves the rule's channels as they were. An empty list passes the loop and goes to the store
  // as it is.
  for (int64_t id : channel_ids) QPM_RETURN_IF_ERROR(OwnChannel(id, user));
  return notifications_.LinkRuleChannels(rule_id, channel_ids);
}

Result<std::vector<int64_t>> NotificationService::ListRuleChannels(int64_t rule_id, const model::UserInfo& user) const {
  QPM_RETURN_IF_ERROR(CheckRule(rule_id, user));
  return notifications_.ListRuleChannels(rule_id);
}

Result<int64_t> NotificationService::AddSilence(const model::Silence& in, const model::UserInfo& user) const {
  // One condition is enough, but a silence with none would have nothing to select alerts by.
  if (in.rule_name.empty() && in.host.empty() && in.severity.empty()) return InvalidInputError("静默规则至少需要一个匹配条件");
  if (in.starts_at.empty() || in.ends_at.empty()) return InvalidInputError("静默时间格式错误");
  model::Silence s = in;
  s.user_name = user.user_name;
  s.department_id = user.department_id;
  s.department_name = user.department_name;
  // The store judges the times themselves; its two codes, for a time it cannot read and for an end
  // not after the start, become kInvalidInput with a text for the caller.
  Result<int64_t> id = notifications_.AddSilence(s);
  if (!id.ok() && id.status().code() == StatusCode::kInvalidInput) return InvalidInputError("静默时间格式错误");
  if (!id.ok() && id.status().code() == StatusCode::kOutOfRange) return InvalidInputError("静默结束时间必须晚于开始时间");
  return id;
}

Result<std::vector<model::Silence>> NotificationService::ListSilences(const model::UserInfo& user) const {
  return notifications_.ListSilences(user.department_id);
}

Status NotificationService::DeleteSilence(int64_t id, const model::UserInfo& user) const {
  Result<model::Silence> silence = notifications_.FindSilence(id);
  if (!silence.ok() && silence.status().code() == StatusCode::kNotFound) return NotFoundError("静默规则不存在");
  QPM_RETURN_IF_ERROR(silence);
  if (silence->department_id != user.department_id) return PermissionDeniedError("跨部门不能操作该静默规则");
  return notifications_.DeleteSilence(id);
}

Result<base::Page<model::FailedMessage>> NotificationService::ListFailed(base::PageRequest page,
                                                                         const model::UserInfo& user) const {
  return notifications_.ListFailed(user.department_id, page);
}

}  // namespace qpm::service
