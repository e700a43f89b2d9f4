// A kind of notification channel: what it needs of a channel's settings, where its messages go by
// default, and how it builds and sends a message. Each kind lives in a file of its own in this
// folder and is listed once in the table of channel_kinds.cpp; adding a kind is a new file (and its
// line among the sources of src/CMakeLists.txt), its entry in that table, its tests and its docs.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"
#include "model/notification_records.h"
#include "service/notifications/deliveries.h"

namespace qpm::service {

// The longest name, address or template a channel holds.
inline constexpr size_t kMaxChannelText = 4096;

class ChannelKind;

// One message to one channel, as a kind sends it.
struct Delivery {
  const ChannelKind& kind;
  const model::NotifyChannel& channel;
  const model::ChannelSecrets& secrets;
  const model::NotifiedAlert& alert;
  const std::string& state;  // firing or resolved
  const DeliverySettings& settings;

  // The message's text: the channel's own template for the state, else the kind's, cut to the
  // kind's MaxTextBytes.
  std::string Text() const;
};

class ChannelKind {
 public:
  virtual ~ChannelKind() = default;

  // The kind as channels name it: "webhook", "email", ...
  virtual std::string_view Name() const = 0;
  // Where a channel of this kind sends when it leaves its address empty; empty when it must give one.
  virtual std::string DefaultUrl() const { return ""; }
  // Checks the kind's own settings of a channel: its address, its options, the secrets it needs.
  // The errors are the caller's texts (kInvalidInput). Most kinds send to an http(s) address and
  // need nothing more: CheckHttpAddress.
  virtual Status Check(const model::NotifyChannel& channel, const model::ChannelSecrets& secrets) const;
  // The text template the kind uses for a state when the channel has none of its own.
  virtual const char* DefaultTemplate(const std::string& state) const;
  // The most bytes of a message's text the kind's receiver takes, counted as the text's JSON
  // string (FitText); 0 when it states no limit. A longer text is cut to fit rather than refused.
  virtual size_t MaxTextBytes() const { return 0; }
  // Sends the message. Ok when the receiver took it. kInvalidInput when it refused it for good (a
  // 4xx other than 408 and 429, a robot's error other than its rate limit, a mail recipient
  // refused): retrying cannot help. Any other failure may pass and is worth a retry. The texts
  // never hold a secret.
  virtual Status Send(const Delivery& delivery) const = 0;
};

// The kind named `name`, or nullptr when there is none.
const ChannelKind* FindChannelKind(std::string_view name);

// Checks shared by several kinds.
// No blank or control character: the text goes into a request line or a mail header as it is.
bool IsPlainText(const std::string& text);
// A plain address of at most kMaxChannelText bytes that opens with one of `schemes` ("http://").
bool IsAddressOf(const std::string& url, std::initializer_list<const char*> schemes);
// An http:// or https:// address: "通知地址必须是 http 或 https 地址".
Status CheckHttpAddress(const std::string& url);
// `text` with every secret of the channel replaced by "<secret>": a transport error may quote a
// URL that carries a token.
std::string Redacted(std::string text, const model::ChannelSecrets& secrets);

}  // namespace qpm::service
