// What the chat robots (wecom, dingtalk, feishu) share: an address of their service by default and
// a token that names the robot.
#pragma once

#include "service/notifications/channels/channel_kind.h"

namespace qpm::service {

class RobotKind : public ChannelKind {
 public:
  // An http(s) address, and a token: "该通知渠道需要 token" without one.
  Status Check(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets) const override;
};

}  // namespace qpm::service
