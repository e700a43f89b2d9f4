// E-mail: a text mail through SMTP with STARTTLS, to an smtp:// or smtps:// server, from one
// sender to one or more recipients; it has the room for the long form of the text and a subject.
#include "httpclient/mail.h"
#include "service/notifications/channels/channel_kind.h"
#include "service/notifications/message.h"

namespace qpm::service {
namespace {

bool IsMailAddress(const std::string& s) {
  return !s.empty() && s.size() <= 254 && IsPlainText(s) && s.find('@') != std::string::npos &&
         s.find_first_of("<>,;\"") == std::string::npos;
}

class Email final : public ChannelKind {
 public:
  std::string_view Name() const override { return "email"; }

  // The secrets are not looked at, so a mail channel without a password passes here. One bad
  // recipient refuses the whole channel.
  Status Check(const model::NotifyChannel& c, const model::ChannelSecrets&) const override {
    if (!IsAddressOf(c.url, {"smtp://", "smtps://"})) return InvalidInputError("邮件服务器地址必须是 smtp 或 smtps 地址");
    const model::ChannelOptions& o = c.options;
    if (o.mail_from.empty() || o.mail_to.empty()) return InvalidInputError("邮件通知需要发件人和至少一个收件人");
    if (!IsMailAddress(o.mail_from)) return InvalidInputError("邮件地址格式错误");
    for (const std::string& to : o.mail_to) {
      if (!IsMailAddress(to)) return InvalidInputError("邮件地址格式错误");
    }
    // The login is optional and need not look like an address: "ops" will do, but a blank or
    // control character is refused.
    if (!o.mail_user.empty() && !IsPlainText(o.mail_user)) return InvalidInputError("邮件地址格式错误");
    return Status::Ok();
  }

  // Both states share one template, so a firing mail has the end time line too, filled with
  // whatever the alert holds.
  const char* DefaultTemplate(const std::string&) const override { return MailTextTemplate(); }

  Status Send(const Delivery& d) const override {
    httpclient::Mail mail;
    mail.server = d.channel.url;
    mail.user = d.channel.options.mail_user;
    mail.password = d.secrets.password;
    mail.from = d.channel.options.mail_from;
    mail.to = d.channel.options.mail_to;
    // Unlike the body, the subject does not go through FitText.
    mail.subject = RenderTemplate(SubjectTemplate(d.channel.options), d.alert, d.state);
    mail.body = d.Text();
    mail.ca_file = d.settings.ca_file;
    mail.timeout = d.settings.timeout;
    mail.allow_address = [&d](const std::string& address) { return !d.settings.blocked.Contains(address); };
    Status sent = httpclient::SendMail(mail);
    if (sent.ok()) return sent;
    // The code is kept because it tells the caller whether a retry can help; only the message is
    // rewritten.
    return Status(sent.code(), Redacted(sent.message(), d.secrets));
  }
};

}  // namespace

const ChannelKind& EmailChannel() {
  static const Email kind;
  return kind;
}

}  // namespace qpm::service
