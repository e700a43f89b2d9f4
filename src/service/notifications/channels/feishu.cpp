// The Feishu bot: its text message to "<url>/<token>", with a secret "timestamp" (s) and "sign"
// (base64 HMAC-SHA256 keyed by "<timestamp>\n<secret>" over nothing) in the body.
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "service/notifications/channels/http_post.h"
#include "service/notifications/channels/robot.h"

namespace qpm::service {
namespace {

// Feishu's custom bot guide: a request body may not pass 20 KB (the bot answers error 9499).
// Read as 20,000 bytes, the smaller of the two ways of counting a kilobyte. The text gets the body
// but the room for the rest of it: the timestamp, the signature and the JSON around the text take
// less than 200 bytes.
constexpr size_t kMaxBodyBytes = 20000;
constexpr size_t kBodyAroundText = 512;

std::string FeishuAddress(const Delivery& d) {
  std::string url = d.channel.url;
  if (!url.empty() && url.back() != '/') url += '/';
  return url + d.secrets.token;
}

std::string FeishuBody(const Delivery& d) {
  nlohmann::ordered_json body;
  if (!d.secrets.secret.empty()) {
    const std::string timestamp = std::to_string(UnixSeconds());
    body["timestamp"] = timestamp;
    body["sign"] = base::EncodeBase64(base::HmacSha256(timestamp + "\n" + d.secrets.secret, ""));
  }
  body["msg_type"] = "text";
  body["content"] = {{"text", d.Text()}};
  return body.dump();
}

}  // namespace

const ChannelKind& FeishuChannel() {
  static const RobotKind kind({.name = "feishu",
                               .default_url = "https://open.feishu.cn/open-apis/bot/v2/hook",
                               .max_text_bytes = kMaxBodyBytes - kBodyAroundText,
                               .code_key = "code",
                               .address = FeishuAddress,
                               .body = FeishuBody});
  return kind;
}

}  // namespace qpm::service
