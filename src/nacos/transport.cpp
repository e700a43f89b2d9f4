/*
 * Carries HTTP calls to a fixed list of Nacos servers. Send counts the outcome of SendToAny, which
 * walks the list in order, gets a token from AccessToken and lets SendTo build and perform the
 * request. The token and its renewal time are shared by all calls and servers and guarded by
 * token_mu_; the server list, credentials and default timeout are const after Open. A returned
 * Response means only that a server answered, so callers must check its status.
 */
#include "nacos/transport.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/host_port.h"
#include "base/text.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::nacos {
namespace {

constexpr const char* kUserAgent = "quor-plugin-monitor";

}  // namespace

bool ParseServerAddress(const std::string& entry, ServerAddress& out) {
  std::string host, port;
  if (entry.find(':') == std::string::npos) {
    // "nacos1" becomes nacos1, port 8848, path /nacos. An empty entry also lands here and is
    // rejected by the return value, though `out` has been written.
    out = ServerAddress{entry, 8848, "/nacos"};
    return !entry.empty();
  }
  if (!base::SplitHostAndPort(entry, host, port)) return false;
  // Only one to five digits pass, so the stoull below can neither throw nor overflow.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  out = ServerAddress{host, std::stoull(port), "/nacos"};
  return true;
}

Status ReplyError(const std::string& what, const httpclient::Response& r) {
  return UnavailableError("nacos " + what + " failed: status " + std::to_string(r.status) + ": " + base::Trim(r.body));
}

Result<std::shared_ptr<Transport>> Transport::Open(std::string user_name, std::string password,
                                                   const TransportOptions& options) {
  std::vector<ServerAddress> servers;
  for (const auto& entry : options.addresses) {
    ServerAddress s;
    // Unusable entries are skipped without an error; Open fails only when none is left.
    if (ParseServerAddress(entry, s)) servers.push_back(s);
  }
  if (servers.empty()) return InvalidInputError("server configs not found in properties");
  const auto timeout = options.timeout.count() == 0 ? std::chrono::milliseconds(1000) : options.timeout;
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Transport>(new Transport(std::move(user_name), std::move(password), std::move(servers), timeout));
}

Transport::Transport(std::string user_name, std::string password, std::vector<ServerAddress> servers,
                     std::chrono::milliseconds timeout)
    : user_name_(std::move(user_name)), password_(std::move(password)), servers_(std::move(servers)), timeout_(timeout) {}

Result<std::string> Transport::AccessToken(const ServerAddress& server) {
  if (user_name_.empty()) return std::string();
  // Held during the login request as well: threads that arrive meanwhile wait, then find the new
  // token instead of each logging in.
  std::lock_guard<std::mutex> lock(token_mu_);
  if (!token_.empty() && std::chrono::steady_clock::now() < token_renew_at_) return token_;
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://" + server.host + ":" + std::to_string(server.port) + server.context_path + "/v1/auth/login";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"}, {"User-Agent", kUserAgent}};
  req.body = httpclient::FormEncode({{"username", user_name_}, {"password", password_}});
  req.timeout = timeout_ * 5;
  QPM_ASSIGN_OR_RETURN(auto r, httpclient::Do(req));
  if (r.status != 200) return ReplyError("login", r);
  QPM_ASSIGN_OR_RETURN(LoginReply login, DecodeLoginReply(r.body));
  token_ = std::move(login.access_token);
  // Renews after about nine tenths of the lifetime, so that a token does not expire in use: 18000
  // s gives 16200 s. The division is on whole seconds, so a lifetime under 10 s gets no margin. A
  // failed login never reaches this line, and the next call tries again.
  token_renew_at_ = std::chrono::steady_clock::now() + login.ttl - login.ttl / 10;
  return token_;
}

Result<LoginReply> DecodeLoginReply(const std::string& body) {
  const Status no_token = UnavailableError("nacos login failed: the reply holds no access token");
  Result<nlohmann::json> json = model::ParseJsonText(body);
  if (!json.ok() || !json->is_object()) return no_token;
  auto token = json->find("accessToken");
  if (token == json->end() || !token->is_string()) return no_token;
  LoginReply reply;
  reply.access_token = token->get<std::string>();
  if (auto ttl = json->find("tokenTtl"); ttl != json->end() && ttl->is_number()) {
    constexpr double kYear = 365.0 * 24 * 3600;
    // Clamped while still a double, because casting a value outside the int64_t range is
    // undefined. 0 becomes 1 s, and 90.7 is cut to 90 s.
    reply.ttl = std::chrono::seconds(static_cast<int64_t>(std::clamp(ttl->get<double>(), 1.0, kYear)));
  }
  return reply;
}

Result<httpclient::Response> Transport::SendTo(const ServerAddress& server, const Call& call,
                                               const std::string& token) {
  // Copied because the call is const and may be sent again, to another server or with a new token;
  // each attempt adds its own accessToken.
  auto params = call.params;
  if (!token.empty()) params.emplace_back("accessToken", token);
  httpclient::Request req;
  req.method = call.method;
  req.url = "http://" + server.host + ":" + std::to_string(server.port) + server.context_path + call.path;
  req.headers = call.headers;
  req.headers.emplace_back("User-Agent", kUserAgent);
  req.headers.emplace_back("Client-Version", "quor-plugin-monitor/1");
  std::string form = httpclient::FormEncode(params);
  // POST carries the parameters as a form body; other methods, such as the GET and DELETE of the
  // naming client, put them in the query string.
  if (call.method == "POST") {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded;charset=utf-8");
    req.body = form;
  } else if (!form.empty()) {
    req.url += "?" + form;
  }
  req.timeout = call.timeout.count() ? call.timeout : timeout_;
  return httpclient::Do(req);
}

Result<httpclient::Response> Transport::Send(const Call& call) {
  Result<httpclient::Response> reply = SendToAny(call);
  if (!reply.ok()) {
    stats_.unreachable.Add();
  } else {
    (reply->status >= 200 && reply->status < 300 ? stats_.succeeded : stats_.refused).Add();
  }
  return reply;
}

Result<httpclient::Response> Transport::SendToAny(const Call& call) {
  Result<httpclient::Response> last = UnavailableError("nacos: no server");
  for (const auto& server : servers_) {
    auto token = AccessToken(server);
    if (!token.ok()) {
      // A failed login counts as a failure of this server only, so the next one is still tried.
      last = token.status();
      continue;
    }
    last = SendTo(server, call, *token);
    // Without a user there is no token to renew, so the 403 goes straight back to the caller.
    if (last.ok() && last->status == 403 && !user_name_.empty()) {
      {
        // The inner block releases the lock before AccessToken takes it again; std::mutex is not
        // recursive, so holding it on would deadlock.
        std::lock_guard<std::mutex> lock(token_mu_);
        token_.clear();  // expired on the server side: log in again once
      }
      token = AccessToken(server);
      // If the new login fails, `last` still holds the 403 and that is returned. A second 403 is
      // returned as well, without another login.
      if (token.ok()) last = SendTo(server, call, *token);
    }
    // Any HTTP answer ends the walk, even a 500; only a transport or login failure moves on to the
    // next server.
    if (last.ok()) return last;
  }
  return last;
}

}  // namespace qpm::nacos
