// The table of the channel kinds, and what every kind shares: the message's text, the default
// check and template, and the checks of addresses and texts several kinds use.
#include <vector>

#include "service/notifications/channels/channel_kind.h"
#include "service/notifications/message.h"

namespace qpm::service {

// Each defined in the kind's own file.
const ChannelKind& WebhookChannel();
const ChannelKind& WecomChannel();
const ChannelKind& DingtalkChannel();
const ChannelKind& FeishuChannel();
const ChannelKind& EmailChannel();
const ChannelKind& AlertmanagerChannel();

namespace {

// Every kind a channel can be.
const std::vector<const ChannelKind*>& Kinds() {
  static const std::vector<const ChannelKind*> kinds = {
      &WebhookChannel(), &WecomChannel(), &DingtalkChannel(), &FeishuChannel(), &EmailChannel(), &AlertmanagerChannel(),
  };
  return kinds;
}

}  // namespace

const ChannelKind* FindChannelKind(std::string_view name) {
  for (const ChannelKind* kind : Kinds()) {
    if (kind->Name() == name) return kind;
  }
  return nullptr;
}

std::string Delivery::Text() const {
  return FitText(RenderTemplate(BodyTemplate(channel.options, state, kind.DefaultTemplate(state)), alert, state),
                 kind.MaxTextBytes());
}

Status ChannelKind::Check(const model::NotifyChannel& channel, const model::ChannelSecrets&) const {
  return CheckHttpAddress(channel.url);
}

const char* ChannelKind::DefaultTemplate(const std::string& state) const { return ShortTextTemplate(state); }

bool IsPlainText(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

bool IsAddressOf(const std::string& url, std::initializer_list<const char*> schemes) {
  if (url.size() > kMaxChannelText || !IsPlainText(url)) return false;
  for (const char* scheme : schemes) {
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

Status CheckHttpAddress(const std::string& url) {
  if (!IsAddressOf(url, {"http://", "https://"})) return InvalidInputError("通知地址必须是 http 或 https 地址");
  return Status::Ok();
}

std::string Redacted(std::string text, const model::ChannelSecrets& secrets) {
  for (const std::string* secret : {&secrets.secret, &secrets.token, &secrets.password}) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "<secret>");
    }
  }
  return text;
}

}  // namespace qpm::service
