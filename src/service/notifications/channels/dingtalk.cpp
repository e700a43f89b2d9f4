// The DingTalk robot: its text message, "access_token" in the query and, with a secret, the signed
// URL ("timestamp" in ms and "sign" = base64 HMAC-SHA256 of "<timestamp>\n<secret>").
#include "base/base64.h"
#include "base/crypto.h"
#include "httpclient/http_client.h"
#include "service/notifications/channels/http_post.h"
#include "service/notifications/channels/robot.h"

namespace qpm::service {
namespace {

std::string DingtalkAddress(const Delivery& d) {
  std::string url = WithQuery(d.channel.url, "access_token=" + httpclient::Escape(d.secrets.token));
  if (!d.secrets.secret.empty()) {
    const std::string timestamp = std::to_string(UnixSeconds() * 1000);
    const std::string sign = base::EncodeBase64(base::HmacSha256(d.secrets.secret, timestamp + "\n" + d.secrets.secret));
    url += "&timestamp=" + timestamp + "&sign=" + httpclient::Escape(sign);
  }
  return url;
}

}  // namespace

const ChannelKind& DingtalkChannel() {
  static const RobotKind kind({.name = "dingtalk",
                               .default_url = "https://oapi.dingtalk.com/robot/send",
                               .max_text_bytes = 20000,  // the robot's text content: at most 20,000 bytes
                               .code_key = "errcode",
                               .address = DingtalkAddress});
  return kind;
}

}  // namespace qpm::service
