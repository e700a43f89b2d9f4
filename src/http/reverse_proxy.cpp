#include "http/reverse_proxy.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "httpclient/http_client.h"
#include "logger/logger.h"

namespace qpm::http {
namespace {

// Headers that belong to one connection, not to the message.
bool IsHopByHop(const std::string& name, const std::vector<std::string>& listed_in_connection) {
  static const char* kHopByHop[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                    "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                    "Upgrade"};
  for (const char* h : kHopByHop) {
    if (base::EqualsIgnoringCase(name, h)) return true;
  }
  for (const auto& listed : listed_in_connection) {
    if (base::EqualsIgnoringCase(name, listed)) return true;
  }
  return false;
}

// The header names a Connection header lists.
std::vector<std::string> ConnectionTokens(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> tokens;
  for (const auto& [name, value] : headers) {
    if (!base::EqualsIgnoringCase(name, "Connection")) continue;
    for (const std::string& part : base::SplitKeepingEmpty(value, ',')) {
      std::string token = base::Trim(part);
      if (!token.empty()) tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

// "host:port" with a numeric port: the monitoring server's address from the settings.
Status CheckBase(const std::string& address) {
  size_t colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos) return InvalidInputError("missing port in address " + address);
  for (char ch : address) {
    if (std::iscntrl(static_cast<unsigned char>(ch)) || ch == ' ' || ch == '/' || ch == '?' || ch == '#' || ch == '@') {
      return InvalidInputError("invalid character in host of address " + address);
    }
  }
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return InvalidInputError("invalid port in " + address);
  }
  return Status::Ok();
}

}  // namespace

void Relay(const ReverseProxyTarget& settings, Context& c, const char* path, const char* log_prefix) {
  if (Status err = CheckBase(settings.address); !err.ok()) {
    logger::Error("{}{}", log_prefix, err.message());
    return c.WriteStatusNow(200);
  }
  const Request& in = c.Req();
  httpclient::Request out;
  out.method = in.method;
  out.url = "http://" + settings.address + path + (in.raw_query.empty() ? "" : "?" + in.raw_query);
  out.body = in.body;
  out.timeout = settings.timeout;
  const std::vector<std::string> listed = ConnectionTokens(in.headers);
  std::string forwarded_for;
  for (const auto& [name, value] : in.headers) {
    if (IsHopByHop(name, listed) || base::EqualsIgnoringCase(name, "Host") || base::EqualsIgnoringCase(name, "Content-Length")) continue;
    if (base::EqualsIgnoringCase(name, "X-Forwarded-For")) {
      forwarded_for += (forwarded_for.empty() ? "" : ", ") + value;
      continue;
    }
    const bool forwarded = std::any_of(settings.forwarded_headers.begin(), settings.forwarded_headers.end(),
                                       [&name](const std::string& h) { return base::EqualsIgnoringCase(name, h); });
    if (forwarded) out.headers.emplace_back(name, value);
  }
  out.headers.emplace_back("X-Forwarded-For", forwarded_for.empty() ? in.remote_ip : forwarded_for + ", " + in.remote_ip);

  httpclient::StreamReceiver receiver;
  receiver.on_head = [&c](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    const std::vector<std::string> dropped = ConnectionTokens(headers);
    for (const auto& [name, value] : headers) {
      if (!IsHopByHop(name, dropped)) c.AddHeader(name, value);
    }
    return c.StartStream(static_cast<int>(status));
  };
  receiver.on_body = [&c](std::string_view piece) { return c.WriteStream(piece); };
  bool head_delivered = false;
  Status relayed = httpclient::Stream(out, receiver, head_delivered);
  if (relayed.ok()) {
    (void)c.EndStream();
    return;
  }
  logger::Error("{}{}", log_prefix, relayed.message());
  if (!head_delivered) return c.Data(502, "", "");
  c.AbortStream();  // the status already went out: the cut must show
}


}  // namespace qpm::http
