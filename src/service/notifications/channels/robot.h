// What the chat robots (wecom, dingtalk, feishu) share: an address of their service by default, a
// token that names the robot, a text of at most the size the robot takes, and an answer that holds
// the robot's result code. Each robot's file describes it by a Robot, made into one RobotKind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/notifications/channels/channel_kind.h"

namespace qpm::service {

// The robots' plain text message: {"msgtype": "text", "text": {"content": <text>}}.
std::string RobotTextMessage(const Delivery& delivery);

struct Robot {
  std::string_view name;
  const char* default_url;
  // The most bytes of text the robot takes in one message (ChannelKind::MaxTextBytes).
  size_t max_text_bytes;
  const char* code_key;  // where the robot's answer holds its result code
  // Where the message goes: the channel's address with the token (and the signature) where the
  // robot looks for them.
  std::string (*address)(const Delivery& delivery);
  // The JSON body of the message.
  std::string (*body)(const Delivery& delivery) = RobotTextMessage;
};

class RobotKind final : public ChannelKind {
 public:
  explicit RobotKind(Robot robot) : robot_(robot) {}

  std::string_view Name() const override { return robot_.name; }
  std::string DefaultUrl() const override { return robot_.default_url; }
  size_t MaxTextBytes() const override { return robot_.max_text_bytes; }
  // An http(s) address, and a token: "该通知渠道需要 token" without one.
  Status Check(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets) const override;
  // Posts the body to the address, the outcome read from the robot's result code (PostToRobot).
  Status Send(const Delivery& delivery) const override;

 private:
  Robot robot_;
};

}  // namespace qpm::service
