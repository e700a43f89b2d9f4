// The WeCom group robot: its text message, the robot key as "key" in the query.
#include "httpclient/http_client.h"
#include "service/notifications/channels/http_post.h"
#include "service/notifications/channels/robot.h"

namespace qpm::service {
namespace {

std::string WecomAddress(const Delivery& d) {
  return WithQuery(d.channel.url, "key=" + httpclient::Escape(d.secrets.token));
}

}  // namespace

const ChannelKind& WecomChannel() {
  static const RobotKind kind({.name = "wecom",
                               .default_url = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send",
                               .max_text_bytes = 2048,  // the robot's text content: at most 2,048 bytes of UTF-8
                               .code_key = "errcode",
                               .address = WecomAddress});
  return kind;
}

}  // namespace qpm::service
