#include <gtest/gtest.h>

#include "model/notification_records.h"
#include "service/notifications/channels/channel_kind.h"

namespace qpm {
namespace {

using nlohmann::json;

TEST(ChannelInput, ReadsEachFieldOfItsKindAndRefusesAnyOther) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"id": 7, "name": "ops", "kind": "email", "url": "smtp://m", "mailTo": ["a@b", "c@d"],
          "mailFrom": "x@y", "firingTemplate": "f", "token": "t", "secret": null, "sealed": 3})",
       true},
      {R"({"mailTo": null, "password": ""})", true},
      {R"({"mailTo": "a@b"})", false},
      {R"({"mailTo": ["a@b", 1]})", false},
      {R"({"id": "7"})", false},
      {R"({"token": 5})", false},
      {R"({"name": ["ops"]})", false},
      {"[]", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    model::ChannelInput in;
    EXPECT_EQ(model::FromJson(json::parse(c.body), in).ok(), c.ok) << c.body;
  }
  model::ChannelInput in;
  ASSERT_TRUE(model::FromJson(json::parse(cases[0].body), in).ok());
  EXPECT_EQ(in.id, 7);
  EXPECT_EQ(in.options.mail_to, (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(in.options.firing_template, "f");
  EXPECT_TRUE(in.options.sealed.empty());  // the service's own field is never read from a caller
  EXPECT_EQ(in.token, "t");
  EXPECT_FALSE(in.secret.has_value());  // null is "not given": the stored secret stays
  model::ChannelInput cleared;
  ASSERT_TRUE(model::FromJson(json::parse(cases[1].body), cleared).ok());
  EXPECT_EQ(cleared.password, "");  // the empty text is given: it removes the stored one
}

TEST(ChannelStoredForms, ReadBackWhatWasWritten) {
  model::ChannelOptions options;
  options.mail_from = "x@y";
  options.mail_to = {"a@b"};
  options.subject_template = "[{{state}}]";
  options.sealed = {"token"};
  const model::ChannelOptions back = model::DecodeChannelOptions(model::EncodeChannelOptions(options));
  EXPECT_EQ(back.mail_from, "x@y");
  EXPECT_EQ(back.mail_to, options.mail_to);
  EXPECT_EQ(back.subject_template, "[{{state}}]");
  EXPECT_TRUE(back.Seals("token"));
  EXPECT_FALSE(back.Seals("secret"));
  for (const char* text : {"", "not json", "[1]", R"({"mailTo": 3})"}) {
    EXPECT_TRUE(model::DecodeChannelOptions(text).mail_to.empty()) << text;
  }

  model::ChannelSecrets secrets;
  secrets.token = "t1";
  secrets.password = "p1";
  EXPECT_EQ(model::EncodeChannelSecrets(secrets), R"({"token":"t1","password":"p1"})");
  EXPECT_EQ(secrets.Names(), (std::vector<std::string>{"token", "password"}));
  const model::ChannelSecrets opened = model::DecodeChannelSecrets(model::EncodeChannelSecrets(secrets));
  EXPECT_EQ(opened.token, "t1");
  EXPECT_EQ(opened.password, "p1");
  EXPECT_TRUE(opened.secret.empty());
  EXPECT_TRUE(model::DecodeChannelSecrets("garbage").empty());
}

TEST(ChannelKinds, CheckTheirOwnSettings) {
  struct Case {
    const char* kind;
    const char* url;
    std::vector<std::string> mail_to;
    const char* token;
    const char* error;  // "" when accepted
  } cases[] = {
      {"webhook", "https://hooks.example/x", {}, "", ""},
      {"webhook", "ftp://hooks.example/x", {}, "", "通知地址必须是 http 或 https 地址"},
      {"webhook", "http://a b", {}, "", "通知地址必须是 http 或 https 地址"},
      {"alertmanager", "http://am:9093", {}, "", ""},
      {"wecom", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send", {}, "", "该通知渠道需要 token"},
      {"dingtalk", "https://oapi.dingtalk.com/robot/send", {}, "tok", ""},
      {"feishu", "smtp://m", {}, "tok", "通知地址必须是 http 或 https 地址"},
      {"email", "https://m", {"a@b"}, "", "邮件服务器地址必须是 smtp 或 smtps 地址"},
      {"email", "smtps://m:465", {}, "", "邮件通知需要发件人和至少一个收件人"},
      {"email", "smtp://m", {"a@b", "<c@d>"}, "", "邮件地址格式错误"},
      {"email", "smtp://m", {"a@b"}, "", ""},
  };
  for (const auto& c : cases) {
    const service::ChannelKind* kind = service::FindChannelKind(c.kind);
    ASSERT_NE(kind, nullptr) << c.kind;
    model::NotifyChannel channel;
    channel.kind = c.kind;
    channel.url = c.url;
    channel.options.mail_from = "ops@example.com";
    channel.options.mail_to = c.mail_to;
    model::ChannelSecrets secrets;
    secrets.token = c.token;
    EXPECT_EQ(kind->Check(channel, secrets).message(), c.error) << c.kind << " " << c.url;
  }
  EXPECT_EQ(service::FindChannelKind("sms"), nullptr);
  EXPECT_EQ(service::FindChannelKind("feishu")->DefaultUrl(), "https://open.feishu.cn/open-apis/bot/v2/hook");
  EXPECT_EQ(service::FindChannelKind("webhook")->DefaultUrl(), "");
}

}  // namespace
}  // namespace qpm
