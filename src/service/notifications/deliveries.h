// Delivering one message to one channel: its kind (channels/) builds the message and sends it, in
// the form its receiver speaks, within these settings.
#pragma once

#include <chrono>
#include <string>

#include "base/address_ranges.h"
#include "base/status.h"
#include "model/notification_records.h"

namespace qpm::service {

struct DeliverySettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::string ca_file;  // trusted certificates for mail servers; the system's when empty
  // The addresses no channel may reach (a caller chooses the address: the service's own
  // neighbours on loopback must stay out of reach); none when empty.
  base::AddressRanges blocked;
};

// Sends the message through the channel's kind: see ChannelKind::Send for what the outcome means;
// "不支持的通知渠道类型: <kind>" (kInvalidInput) when the kind is unknown.
Status Deliver(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets,
               const model::NotifiedAlert& alert, const std::string& state, const DeliverySettings& settings);

}  // namespace qpm::service
