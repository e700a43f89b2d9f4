// Notification routes: the front end manages the channels alerts are sent through, the channels
// each rule names, silences, and reads the messages that could not be delivered.
#include <optional>
#include <utility>
#include <vector>

#include "api/request.h"
#include "api/routes.h"
#include "base/text.h"
#include "http/envelope.h"
#include "model/notification_records.h"
#include "model/records.h"
#include "service/notifications/notification_service.h"

namespace qpm::api {
namespace {

using service::NotificationService;

// The caller, or the envelope's failure already written.
std::optional<model::UserInfo> Caller(http::Context& c) {
  Result<model::UserInfo> user = DecodeUserHeader(c.GetHeader(kUserHeader));
  if (!user.ok()) {
    http::Fail(c, nullptr, user.status().message());
    return std::nullopt;
  }
  return *user;
}

// A request of a caller that names what it acts on.
template <typename Input>
struct CallerRequest {
  model::UserInfo user;
  Input input;
};

// The caller and the positive id in the query value `name`, or the envelope's failure already
// written: the caller's, else "parameter error".
std::optional<CallerRequest<int64_t>> CallerAndQueryId(http::Context& c, const char* name) {
  std::optional<model::UserInfo> user = Caller(c);
  if (!user) return std::nullopt;
  Result<int64_t> id = base::ParseInt64(c.Query(name));
  if (!id.ok() || *id <= 0) {
    http::Fail(c, nullptr, "parameter error");
    return std::nullopt;
  }
  return CallerRequest<int64_t>{std::move(*user), *id};
}

// The caller and the body read into its record, or the envelope's failure already written: the
// caller's, else "parameter error" for a body that is not JSON or a field of the wrong kind.
template <typename Record>
std::optional<CallerRequest<Record>> CallerAndBody(http::Context& c) {
  std::optional<model::UserInfo> user = Caller(c);
  if (!user) return std::nullopt;
  nlohmann::json body;
  Record record;
  if (!http::BindJSONValue(c, body).ok() || !model::FromJson(body, record).ok()) {
    http::Fail(c, nullptr, "parameter error");
    return std::nullopt;
  }
  return CallerRequest<Record>{std::move(*user), std::move(record)};
}

// The envelope of an operation that answers nothing: its failure, or `message`.
void Answer(http::Context& c, const Status& done, const char* message) {
  if (!done.ok()) return http::Fail(c, nullptr, done.message());
  http::Success(c, nullptr, message);
}

// The envelope of an operation that answers records: its failure, or the records with `message`.
template <typename Record>
void Answer(http::Context& c, const Result<std::vector<Record>>& records, const char* message) {
  if (!records.ok()) return http::Fail(c, nullptr, records.status().message());
  http::Success(c, model::ToJson(*records), message);
}

// The envelope of an operation that adds a record: its failure, or {"id": <its id>} with `message`.
void AnswerAdded(http::Context& c, const Result<int64_t>& id, const char* message) {
  if (!id.ok()) return http::Fail(c, nullptr, id.status().message());
  http::Success(c, {{"id", *id}}, message);
}

void ListChannels(NotificationService& notify, http::Context& c) {
  if (auto user = Caller(c)) Answer(c, notify.ListChannels(*user), "获取通知渠道成功");
}

void AddChannel(NotificationService& notify, http::Context& c) {
  if (auto call = CallerAndBody<model::ChannelInput>(c)) {
    AnswerAdded(c, notify.AddChannel(call->input, call->user), "添加通知渠道成功");
  }
}

void UpdateChannel(NotificationService& notify, http::Context& c) {
  auto call = CallerAndBody<model::ChannelInput>(c);
  if (!call) return;
  if (call->input.id <= 0) return http::Fail(c, nullptr, "parameter error");
  Answer(c, notify.UpdateChannel(call->input, call->user), "更新通知渠道成功");
}

void DeleteChannel(NotificationService& notify, http::Context& c) {
  if (auto call = CallerAndQueryId(c, "id")) Answer(c, notify.DeleteChannel(call->input, call->user), "删除成功");
}

void TestChannel(NotificationService& notify, http::Context& c) {
  auto call = CallerAndBody<model::IdBody>(c);
  if (!call) return;
  if (!call->input.id) return http::Fail(c, nullptr, "parameter error");
  Answer(c, notify.TestChannel(*call->input.id, call->user), "测试通知已发送");
}

void LinkRuleChannels(NotificationService& notify, http::Context& c) {
  auto call = CallerAndBody<model::RuleChannels>(c);
  if (!call) return;
  if (!call->input.rule_id) return http::Fail(c, nullptr, "parameter error");
  Answer(c, notify.LinkRuleChannels(*call->input.rule_id, call->input.channel_ids, call->user), "设置告警通知渠道成功");
}

void ListRuleChannels(NotificationService& notify, http::Context& c) {
  auto call = CallerAndQueryId(c, "ruleId");
  if (!call) return;
  auto channels = notify.ListRuleChannels(call->input, call->user);
  if (!channels.ok()) return http::Fail(c, nullptr, channels.status().message());
  http::Success(c, model::ToJson(model::RuleChannels{call->input, *channels}), "获取告警通知渠道成功");
}

void ListSilences(NotificationService& notify, http::Context& c) {
  if (auto user = Caller(c)) Answer(c, notify.ListSilences(*user), "获取静默规则成功");
}

void AddSilence(NotificationService& notify, http::Context& c) {
  if (auto call = CallerAndBody<model::Silence>(c)) {
    AnswerAdded(c, notify.AddSilence(call->input, call->user), "添加静默规则成功");
  }
}

void DeleteSilence(NotificationService& notify, http::Context& c) {
  if (auto call = CallerAndQueryId(c, "id")) Answer(c, notify.DeleteSilence(call->input, call->user), "删除成功");
}

void ListFailed(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  Result<base::PageRequest> page = ReadPage(c);
  if (!page.ok()) return http::Fail(c, nullptr, page.status().message());
  auto failed = notify.ListFailed(*page, *user);
  if (!failed.ok()) return http::Fail(c, nullptr, failed.status().message());
  http::DataPagination(c, model::ToJson(failed->items), failed->total, failed->request);
}

}  // namespace

void AddNotificationRoutes(http::Router::Group& api, std::shared_ptr<NotificationService> notify) {
  api.GET("/notify/channel/list", Bind(notify, ListChannels));
  api.POST("/notify/channel/add", Bind(notify, AddChannel));
  api.POST("/notify/channel/update", Bind(notify, UpdateChannel));
  api.GET("/notify/channel/delete", Bind(notify, DeleteChannel));
  api.POST("/notify/channel/test", Bind(notify, TestChannel));
  api.POST("/notify/rule/channels", Bind(notify, LinkRuleChannels));
  api.GET("/notify/rule/channels", Bind(notify, ListRuleChannels));
  api.GET("/notify/silence/list", Bind(notify, ListSilences));
  api.POST("/notify/silence/add", Bind(notify, AddSilence));
  api.GET("/notify/silence/delete", Bind(notify, DeleteSilence));
  api.GET("/notify/failed", Bind(notify, ListFailed));
}

}  // namespace qpm::api
