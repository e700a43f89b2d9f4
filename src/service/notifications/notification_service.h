// The management of alert notifications behind the /notify routes: channels, the channels a rule
// names, silences and the failed messages. Every act checks the caller's department as the rule
// routes do: a caller sees and changes only the channels and silences of its own department, and
// links only its own department's channels to its own department's rules.
//
// Secrets (signing secret, robot token, SMTP password) are write-only: they are sealed before
// they are stored, and a listing says only which ones are set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/page.h"
#include "base/status.h"
#include "model/notification_records.h"
#include "model/records.h"
#include "service/notifications/notifier.h"
#include "store/notification_store.h"
#include "store/rule_store.h"

namespace qpm::service {

class NotificationService {
 public:
  NotificationService(store::NotificationStore notifications, store::RuleStore rules,
                      std::optional<base::SecretBox> box, std::shared_ptr<const Notifier> notifier);

  // The department's channels, by id (their view tells only which secrets are set).
  Result<std::vector<model::NotifyChannel>> ListChannels(const model::UserInfo& user) const;
  // Errors: "通知渠道名称不能为空", "不支持的通知渠道类型: <kind>", "通知地址必须是 http 或 https 地址",
  // "邮件服务器地址必须是 smtp 或 smtps 地址", "邮件通知需要发件人和至少一个收件人", "邮件地址格式错误",
  // "该通知渠道需要 token", "未设置 notifications.secret_key，无法保存通知密钥" (all kInvalidInput).
  Result<int64_t> AddChannel(const model::ChannelInput& input, const model::UserInfo& user) const;
  // As AddChannel, and "通知渠道不存在" (kNotFound), "跨部门不能操作该通知渠道" (kPermissionDenied),
  // "通知渠道类型不能修改", and "修改通知地址时需要重新填写密钥: <secret, token, password>" when the
  // address changes and a stored secret is not given again (kInvalidInput).
  Status UpdateChannel(const model::ChannelInput& input, const model::UserInfo& user) const;
  Status DeleteChannel(int64_t id, const model::UserInfo& user) const;
  // Sends a sample "firing" message through the channel at once: "测试发送失败: <reason>".
  Status TestChannel(int64_t id, const model::UserInfo& user) const;

  // The channels a rule names (replaced whole). The rule's errors are the rule store's
  // ("告警配置不存在") and "跨部门不能操作该告警规则"; a channel's as above.
  Status LinkRuleChannels(int64_t rule_id, const std::vector<int64_t>& channel_ids, const model::UserInfo& user) const;
  Result<std::vector<int64_t>> ListRuleChannels(int64_t rule_id, const model::UserInfo& user) const;

  // Errors: "静默规则至少需要一个匹配条件", "静默时间格式错误", "静默结束时间必须晚于开始时间".
  // The silence as a caller writes it: its times (RFC 3339, or "YYYY-MM-DD hh:mm:ss" in the
  // service's zone), what it matches and its comment.
  Result<int64_t> AddSilence(const model::Silence& input, const model::UserInfo& user) const;
  Result<std::vector<model::Silence>> ListSilences(const model::UserInfo& user) const;
  // "静默规则不存在" (kNotFound), "跨部门不能操作该静默规则" (kPermissionDenied).
  Status DeleteSilence(int64_t id, const model::UserInfo& user) const;

  Result<base::Page<model::FailedMessage>> ListFailed(base::PageRequest page, const model::UserInfo& user) const;

 private:
  Result<model::NotifyChannel> OwnChannel(int64_t id, const model::UserInfo& user) const;
  Result<model::NotifyChannel> Prepared(const model::ChannelInput& input, model::NotifyChannel channel) const;
  Status CheckRule(int64_t rule_id, const model::UserInfo& user) const;

  store::NotificationStore notifications_;
  store::RuleStore rules_;
  std::optional<base::SecretBox> box_;
  std::shared_ptr<const Notifier> notifier_;
};

}  // namespace qpm::service
