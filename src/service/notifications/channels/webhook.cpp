// The generic webhook: a POST of the JSON message (every field of the alert, its state, the
// idempotency key and the text), always with "X-Quor-Idempotency-Key: <alert id>-<state>" and, with
// a secret, "X-Quor-Signature: sha256=<hex HMAC-SHA256 of the body>".
#include "base/crypto.h"
#include "service/notifications/channels/channel_kind.h"
#include "service/notifications/channels/http_post.h"
#include "service/notifications/message.h"

namespace qpm::service {
namespace {

class Webhook final : public ChannelKind {
 public:
  std::string_view Name() const override { return "webhook"; }
  Status Send(const Delivery& d) const override {
    const std::string body = model::ToJson(WebhookMessageOf(d.alert, d.state, d.Text())).dump();
    HeaderList headers = {{"X-Quor-Idempotency-Key", IdempotencyKey(d.alert, d.state)}};
    if (!d.secrets.secret.empty()) {
      headers.emplace_back("X-Quor-Signature", "sha256=" + base::HexLower(base::HmacSha256(d.secrets.secret, body)));
    }
    return PostMessage(d, d.channel.url, body, std::move(headers));
  }
};

}  // namespace

const ChannelKind& WebhookChannel() {
  static const Webhook kind;
  return kind;
}

}  // namespace qpm::service
