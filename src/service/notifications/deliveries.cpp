/*
 * Finds the channel's kind by its name and has it send a Delivery that only refers to the caller's
 * objects, which must therefore outlive the call to Send.
 */
#include "service/notifications/deliveries.h"

#include "service/notifications/channels/channel_kind.h"

namespace qpm::service {

Status Deliver(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets,
               const model::NotifiedAlert& alert, const std::string& state, const DeliverySettings& settings) {
  const ChannelKind* kind = FindChannelKind(channel.kind);
  if (!kind) return InvalidInputError("不支持的通知渠道类型: " + channel.kind);
  return kind->Send(Delivery{*kind, channel, secrets, alert, state, settings});
}

}  // namespace qpm::service
