/*
 * Renders one plain-text message and hands it to libcurl's SMTP client, which pulls the text
 * through a read callback while the transfer runs. SendMail builds the whole message first, then
 * sets up a handle of its own for this one call. The recipient list, the read position and the
 * error buffer reach libcurl by pointer and are not copied, so they must stay alive until
 * curl_easy_perform returns. The outcome is then sorted into sent, address not allowed, refused
 * for good, or unavailable.
 */
#include "httpclient/mail.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/blocking.h"
#include "base/uuid.h"
#include "httpclient/http_client.h"

namespace qpm::httpclient {
namespace {

struct Source {
  const std::string* text;
  size_t at = 0;
};

// libcurl calls this until it returns 0, which ends the message. Moving `at` on is what brings
// that 0 about: a 100-byte text read through a 64-byte buffer gives 64, 36 and then 0.
size_t OnRead(char* buffer, size_t size, size_t count, void* in) {
  auto* source = static_cast<Source*>(in);
  const size_t n = std::min(size * count, source->text->size() - source->at);
  std::copy_n(source->text->data() + source->at, n, buffer);
  source->at += n;
  return n;
}

// A header value of arbitrary UTF-8 text, as an RFC 2047 encoded word.
std::string EncodedWord(const std::string& text) { return "=?UTF-8?B?" + base::EncodeBase64(text) + "?="; }

// MIME limits a base64 line to 76 characters: 100 characters come out as lines of 76 and 24, each
// with its CRLF, and an empty body gives no line.
std::string Wrapped(const std::string& base64) {
  std::string out;
  for (size_t i = 0; i < base64.size(); i += 76) out += base64.substr(i, 76) + "\r\n";
  return out;
}

std::string NowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC, so that the fixed +0000 below holds in whatever time zone the machine runs.
  gmtime_r(&now, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buffer;
}

std::string DomainOf(const std::string& address) {
  const size_t at = address.rfind('@');
  return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

}  // namespace

std::string MailText(const Mail& mail, const std::string& date, const std::string& message_id) {
  std::string to;
  for (size_t i = 0; i < mail.to.size(); ++i) to += (i ? ", <" : "<") + mail.to[i] + ">";
  return fmt::format(
      "Date: {}\r\nFrom: <{}>\r\nTo: {}\r\nMessage-ID: <{}>\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n{}",
      date, mail.from, to, message_id, EncodedWord(mail.subject), Wrapped(base::EncodeBase64(mail.body)));
}

Status SendMail(const Mail& mail) {
  base::BlockingScope blocking;
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return InternalError("mail: cannot create a handle");
  const std::string text = MailText(mail, NowText(), base::NewUUID() + "@" + DomainOf(mail.from));
  Source source{&text};
  curl_slist* recipients = nullptr;
  // curl_slist_append copies the string, so the temporary may go at once; the list itself is freed
  // by `owned` when the call ends.
  for (const std::string& to : mail.to) recipients = curl_slist_append(recipients, ("<" + to + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(recipients, curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, mail.server.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(mail.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(mail.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!mail.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, mail.ca_file.c_str());
  if (!mail.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, mail.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, mail.password.c_str());
  }
  const std::string from = "<" + mail.from + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  // Without this libcurl's SMTP client would send a command about the recipients instead of a
  // message.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // May be set even though the mail went out, when one address was refused and another accepted;
  // hence the check below also asks for a failed transfer.
  std::string refused;
  if (mail.allow_address) RefuseAddresses(h, &mail.allow_address, &refused);
  const CURLcode rc = curl_easy_perform(h);
  // Refused addresses were never connected to: no greeting, STARTTLS or login reached them.
  if (!refused.empty() && rc != CURLE_OK) return PermissionDeniedError("the address " + refused + " of " + mail.server + " is not allowed");
  if (rc == CURLE_OK) return Status::Ok();
  long reply = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
  std::string why = fmt::format("mail to {}: {}", mail.server, error[0] ? error : curl_easy_strerror(rc));
  // A 5xx reply is final in SMTP, while a 450, say, may pass later and stays unavailable. A denied
  // login counts as unavailable too, whatever its reply code.
  if (reply >= 500 && rc != CURLE_LOGIN_DENIED) return InvalidInputError(why + fmt::format(" (reply {})", reply));
  return UnavailableError(why);
}

}  // namespace qpm::httpclient
