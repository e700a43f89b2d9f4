// Delivering one message to one channel, in the form each kind of receiver speaks:
// - webhook: POST of the JSON occurrence; with a secret, "X-Quor-Signature: sha256=<hex HMAC-SHA256
//   of the body>"; always "X-Quor-Idempotency-Key: <alert id>-<state>";
// - wecom: the group robot's text message, the robot key as "key" in the query;
// - dingtalk: the robot's text message, "access_token" in the query and, with a secret, the
//   signed URL ("timestamp" in ms and "sign" = base64 HMAC-SHA256 of "<timestamp>\n<secret>");
// - feishu: the bot's text message to "<url>/<token>", with a secret "timestamp" (s) and "sign"
//   (base64 HMAC-SHA256 keyed by "<timestamp>\n<secret>" over nothing) in the body;
// - email: a text mail through SMTP with STARTTLS;
// - alertmanager: one alert posted to its v2 alerts API.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/address_ranges.h"
#include "base/status.h"
#include "store/notification_store.h"

namespace qpm::service {

// The write-only values of a channel, kept sealed in the store.
struct ChannelSecrets {
  std::string secret;    // signing secret (webhook, dingtalk, feishu)
  std::string token;     // robot key or access token (wecom, dingtalk, feishu), bearer token (alertmanager)
  std::string password;  // SMTP password (email)

  nlohmann::json ToJson() const;
  static ChannelSecrets FromJson(const nlohmann::json& in);
  bool empty() const { return secret.empty() && token.empty() && password.empty(); }
};

struct DeliverySettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::string ca_file;  // trusted certificates for mail servers; the system's when empty
  // The addresses no channel may reach (a caller chooses the address: the service's own
  // neighbours on loopback must stay out of reach); none when empty.
  base::AddressRanges blocked;
};

// Whether `kind` is one of the kinds above.
bool IsKnownChannelKind(const std::string& kind);

// Sends the message. Ok when the receiver took it. kInvalidInput when it refused it for good (a
// 4xx other than 408 and 429, a robot's error other than its rate limit, a mail recipient
// refused): retrying cannot help. Any other failure may pass and is worth a retry. The texts never
// hold a secret.
Status Deliver(const store::NotifyChannel& channel, const ChannelSecrets& secrets, const store::Occurrence& occurrence,
               const std::string& state, const DeliverySettings& settings);

}  // namespace qpm::service
