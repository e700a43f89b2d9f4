// The chat robots' shared check, send and text message.
#include "service/notifications/channels/robot.h"

#include <nlohmann/json.hpp>

#include "service/notifications/channels/http_post.h"

namespace qpm::service {

// The doubled braces around "content" make an object; a single pair would give the array
// ["content", <text>].
std::string RobotTextMessage(const Delivery& d) {
  return nlohmann::ordered_json{{"msgtype", "text"}, {"text", {{"content", d.Text()}}}}.dump();
}

Status RobotKind::Check(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets) const {
  QPM_RETURN_IF_ERROR(ChannelKind::Check(channel, secrets));
  if (secrets.token.empty()) return InvalidInputError("该通知渠道需要 token");
  return Status::Ok();
}

// Address and body are built anew on each call, so a retry of a signed message gets a current
// timestamp and signature.
Status RobotKind::Send(const Delivery& d) const {
  return PostToRobot(d, robot_.address(d), robot_.body(d), robot_.code_key);
}

}  // namespace qpm::service
