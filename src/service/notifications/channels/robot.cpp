#include "service/notifications/channels/robot.h"

namespace qpm::service {

Status CheckRobot(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets) {
  QPM_RETURN_IF_ERROR(CheckHttpAddress(channel.url));
  if (secrets.token.empty()) return InvalidInputError("该通知渠道需要 token");
  return Status::Ok();
}

}  // namespace qpm::service
