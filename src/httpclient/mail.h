// Outgoing e-mail through SMTP (libcurl's SMTP client), with a deadline on every call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::httpclient {

struct Mail {
  // "smtp://host:port" takes STARTTLS and refuses a server that does not offer it;
  // "smtps://host:port" speaks TLS from the start.
  std::string server;
  std::string user, password;  // no login when the user is empty
  std::string from;
  std::vector<std::string> to;
  std::string subject, body;  // UTF-8 text
  std::string ca_file;        // the certificates trusted for the server; the system's when empty
  std::chrono::milliseconds timeout{10000};
  // As for HTTP requests: checked before a connection is opened; "the address <ip> of <server>
  // is not allowed" (kPermissionDenied) when no address is left.
  std::function<bool(const std::string& address)> allow_address;
};

// Sends one text message. Fails with kUnavailable and the server's or the transport's reason
// (without the password) when it is not accepted; a recipient refused outright (a 5xx reply) is
// kInvalidInput, which a retry cannot mend.
Status SendMail(const Mail& mail);

// The message as sent: headers (the subject encoded for UTF-8), a blank line and the body in
// base64, lines ended by CRLF.
std::string MailText(const Mail& mail, const std::string& date, const std::string& message_id);

}  // namespace qpm::httpclient
