// The Feishu bot: its text message to "<url>/<token>", with a secret "timestamp" (s) and "sign"
// (base64 HMAC-SHA256 keyed by "<timestamp>\n<secret>" over nothing) in the body.
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "service/notifications/channels/http_post.h"
#include "service/notifications/channels/robot.h"

namespace qpm::service {
namespace {

class Feishu final : public RobotKind {
 public:
  std::string_view Name() const override { return "feishu"; }
  std::string DefaultUrl() const override { return "https://open.feishu.cn/open-apis/bot/v2/hook"; }
  Status Send(const Delivery& d) const override {
    nlohmann::ordered_json body;
    if (!d.secrets.secret.empty()) {
      const std::string timestamp = std::to_string(UnixSeconds());
      body["timestamp"] = timestamp;
      body["sign"] = base::EncodeBase64(base::HmacSha256(timestamp + "\n" + d.secrets.secret, ""));
    }
    body["msg_type"] = "text";
    body["content"] = {{"text", d.Text()}};
    std::string url = d.channel.url;
    if (!url.empty() && url.back() != '/') url += '/';
    return PostToRobot(d, url + d.secrets.token, body.dump(), "code");
  }
};

}  // namespace

const ChannelKind& FeishuChannel() {
  static const Feishu kind;
  return kind;
}

}  // namespace qpm::service
