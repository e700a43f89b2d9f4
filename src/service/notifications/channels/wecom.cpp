// The WeCom group robot: its text message, the robot key as "key" in the query.
#include "httpclient/http_client.h"
#include "service/notifications/channels/http_post.h"
#include "service/notifications/channels/robot.h"

namespace qpm::service {
namespace {

class Wecom final : public RobotKind {
 public:
  std::string_view Name() const override { return "wecom"; }
  std::string DefaultUrl() const override { return "https://qyapi.weixin.qq.com/cgi-bin/webhook/send"; }
  Status Send(const Delivery& d) const override {
    return PostToRobot(d, WithQuery(d.channel.url, "key=" + httpclient::Escape(d.secrets.token)),
                       RobotTextMessage(d.Text()), "errcode");
  }
};

}  // namespace

const ChannelKind& WecomChannel() {
  static const Wecom kind;
  return kind;
}

}  // namespace qpm::service
