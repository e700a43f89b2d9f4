#include "service/notifications/channels/robot.h"

namespace qpm::service {

Status RobotKind::Check(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets) const {
  QPM_RETURN_IF_ERROR(ChannelKind::Check(channel, secrets));
  if (secrets.token.empty()) return InvalidInputError("该通知渠道需要 token");
  return Status::Ok();
}

}  // namespace qpm::service
