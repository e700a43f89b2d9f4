#include <gtest/gtest.h>

#include "base/utf8.h"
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

std::string Repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What the robots count of a message: WeCom and DingTalk the bytes of the text content; Feishu
// the whole request body, here with the longest timestamp and signature it carries.
size_t ContentBytes(const std::string& text) { return text.size(); }
size_t FeishuBodyBytes(const std::string& text) {
  return nlohmann::ordered_json{{"timestamp", "1734500000"},
                                {"sign", std::string(44, 's')},
                                {"msg_type", "text"},
                                {"content", {{"text", text}}}}
      .dump()
      .size();
}

// What a text takes as a JSON string, without its quotes: what a kind's MaxTextBytes counts.
size_t JsonStringBytes(const std::string& text) { return json(text).dump().size() - 2; }

bool IsWholeUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = base::DecodeUtf8(text, at).length;
    if (length == 0) return false;
    at += length;
  }
  return true;
}

TEST(ChannelKinds, CutALongTextToWhatTheirReceiverTakesBetweenTwoCharacters) {
  const std::string kEnding = "…";
  struct Case {
    const char* kind;
    std::string text;
    size_t most;                            // what the receiver takes; 0: it states no limit
    size_t (*counted)(const std::string&);  // what the receiver counts
  } cases[] = {
      // WeCom: 2,048 bytes of content; the cut falls within a three-byte character.
      {"wecom", "a" + Repeated("告", 1000), 2048, ContentBytes},
      {"wecom", "ab" + Repeated("告", 682), 2048, ContentBytes},  // 2,048 bytes: as it is
      {"wecom", Repeated("告警\n", 400), 2048, ContentBytes},     // line feeds, escaped in the body
      {"wecom", Repeated("😀", 600), 2048, ContentBytes},         // four-byte characters
      // DingTalk: 20,000 bytes of content.
      {"dingtalk", "x" + Repeated("告", 7000), 20000, ContentBytes},
      {"dingtalk", "x" + Repeated("告", 6666), 20000, ContentBytes},  // 19,999 bytes: as it is
      {"dingtalk", Repeated("ab😀", 4000), 20000, ContentBytes},
      // Feishu: a request body of 20 KB.
      {"feishu", Repeated("告", 7000), 20000, FeishuBodyBytes},
      {"feishu", Repeated("\"告\"\t", 3000), 20000, FeishuBodyBytes},
      {"feishu", "short", 20000, FeishuBodyBytes},
      // The others state no limit: the text goes as it is.
      {"webhook", Repeated("告", 30000), 0, ContentBytes},
      {"alertmanager", Repeated("告", 30000), 0, ContentBytes},
      {"email", Repeated("告", 30000), 0, ContentBytes},
  };
  const model::NotifiedAlert alert;
  const model::ChannelSecrets secrets;
  const service::DeliverySettings settings;
  const std::string state = "firing";
  for (const auto& c : cases) {
    const service::ChannelKind* kind = service::FindChannelKind(c.kind);
    ASSERT_NE(kind, nullptr) << c.kind;
    model::NotifyChannel channel;
    channel.kind = c.kind;
    channel.options.firing_template = c.text;
    const std::string sent = service::Delivery{*kind, channel, secrets, alert, state, settings}.Text();
    const std::string label = std::string(c.kind) + " " + std::to_string(c.text.size()) + " bytes";
    if (c.most == 0 || c.counted(c.text) <= c.most) {
      EXPECT_EQ(sent, c.text) << label;
      continue;
    }
    EXPECT_LE(c.counted(sent), c.most) << label;
    ASSERT_TRUE(sent.ends_with(kEnding)) << label;
    const std::string kept = sent.substr(0, sent.size() - kEnding.size());
    EXPECT_TRUE(c.text.starts_with(kept)) << label;
    EXPECT_TRUE(IsWholeUtf8(sent)) << label;
    // Nothing more was cut than the kind's limit asks: one more character would pass it.
    const size_t next = base::DecodeUtf8(c.text, kept.size()).length;
    EXPECT_GT(JsonStringBytes(c.text.substr(0, kept.size() + next) + kEnding), kind->MaxTextBytes()) << label;
  }
}

}  // namespace
}  // namespace qpm
