// Notification routes: the front end manages the channels alerts are sent through, the channels
// each rule names, silences, and reads the messages that could not be delivered.
#include <optional>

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

// A positive id from the query value `name`, or the envelope's failure already written.
std::optional<int64_t> QueryId(http::Context& c, const char* name) {
  Result<int64_t> id = base::ParseInt64(c.Query(name));
  if (!id.ok() || *id <= 0) {
    http::Fail(c, nullptr, "parameter error");
    return std::nullopt;
  }
  return *id;
}

// The body read into its record, or the envelope's failure already written: a body that is not
// JSON, or a field of the wrong kind, is "parameter error".
template <typename Record>
std::optional<Record> Body(http::Context& c) {
  nlohmann::json body;
  Record record;
  if (!http::BindJSONValue(c, body).ok() || !model::FromJson(body, record).ok()) {
    http::Fail(c, nullptr, "parameter error");
    return std::nullopt;
  }
  return record;
}

void ListChannels(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto channels = notify.ListChannels(*user);
  if (!channels.ok()) return http::Fail(c, nullptr, channels.status().message());
  http::Success(c, model::ToJson(*channels), "获取通知渠道成功");
}

void AddChannel(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto input = Body<model::ChannelInput>(c);
  if (!input) return;
  auto id = notify.AddChannel(*input, *user);
  if (!id.ok()) return http::Fail(c, nullptr, id.status().message());
  http::Success(c, {{"id", *id}}, "添加通知渠道成功");
}

void UpdateChannel(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto input = Body<model::ChannelInput>(c);
  if (!input) return;
  if (input->id <= 0) return http::Fail(c, nullptr, "parameter error");
  if (Status err = notify.UpdateChannel(*input, *user); !err.ok()) return http::Fail(c, nullptr, err.message());
  http::Success(c, nullptr, "更新通知渠道成功");
}

void DeleteChannel(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto id = QueryId(c, "id");
  if (!id) return;
  if (Status err = notify.DeleteChannel(*id, *user); !err.ok()) return http::Fail(c, nullptr, err.message());
  http::Success(c, nullptr, "删除成功");
}

void TestChannel(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto body = Body<model::IdBody>(c);
  if (!body) return;
  if (!body->id) return http::Fail(c, nullptr, "parameter error");
  if (Status err = notify.TestChannel(*body->id, *user); !err.ok()) return http::Fail(c, nullptr, err.message());
  http::Success(c, nullptr, "测试通知已发送");
}

void LinkRuleChannels(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto body = Body<model::RuleChannels>(c);
  if (!body) return;
  if (!body->rule_id) return http::Fail(c, nullptr, "parameter error");
  if (Status err = notify.LinkRuleChannels(*body->rule_id, body->channel_ids, *user); !err.ok()) {
    return http::Fail(c, nullptr, err.message());
  }
  http::Success(c, nullptr, "设置告警通知渠道成功");
}

void ListRuleChannels(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto id = QueryId(c, "ruleId");
  if (!id) return;
  auto channels = notify.ListRuleChannels(*id, *user);
  if (!channels.ok()) return http::Fail(c, nullptr, channels.status().message());
  http::Success(c, model::ToJson(model::RuleChannels{*id, *channels}), "获取告警通知渠道成功");
}

void ListSilences(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto silences = notify.ListSilences(*user);
  if (!silences.ok()) return http::Fail(c, nullptr, silences.status().message());
  http::Success(c, model::ToJson(*silences), "获取静默规则成功");
}

void AddSilence(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto input = Body<model::Silence>(c);
  if (!input) return;
  auto id = notify.AddSilence(*input, *user);
  if (!id.ok()) return http::Fail(c, nullptr, id.status().message());
  http::Success(c, {{"id", *id}}, "添加静默规则成功");
}

void DeleteSilence(NotificationService& notify, http::Context& c) {
  auto user = Caller(c);
  if (!user) return;
  auto id = QueryId(c, "id");
  if (!id) return;
  if (Status err = notify.DeleteSilence(*id, *user); !err.ok()) return http::Fail(c, nullptr, err.message());
  http::Success(c, nullptr, "删除成功");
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
