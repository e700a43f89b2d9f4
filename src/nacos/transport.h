// The connection to the Nacos servers that the configuration centre and the naming client share:
// the server list, the access token of the logged-in user, and one call sent to each server in
// turn until one answers.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "httpclient/http_client.h"
#include "metrics/metric_types.h"

namespace qpm::nacos {

inline constexpr const char* kDefaultGroup = "DEFAULT_GROUP";

struct TransportOptions {
  std::vector<std::string> addresses;      // "host:port" of the Nacos servers
  std::chrono::milliseconds timeout{0};    // of one call; 0 becomes 1 s
};

struct ServerAddress {
  std::string host;
  uint64_t port = 8848;
  std::string context_path = "/nacos";
};

// Splits an address list entry into a server: an entry without a port gets 8848; false when the
// entry is to be left out (empty, or a port that is not a number).
bool ParseServerAddress(const std::string& entry, ServerAddress& out);

// The login reply: the access token and how long it lasts ("tokenTtl" seconds, 18000 when absent,
// kept within 1 s and a year). Fails with "nacos login failed: the reply holds no access token".
struct LoginReply {
  std::string access_token;
  std::chrono::seconds ttl{18000};
};
Result<LoginReply> DecodeLoginReply(const std::string& body);

// An answer other than 200 from Nacos: "nacos <what> failed: status <n>: <body>" (kUnavailable).
Status ReplyError(const std::string& what, const httpclient::Response& reply);

// The calls to Nacos since the start, for the metrics page: answered with a 2xx status, answered
// otherwise, or unreachable (every server failed).
struct TransportStats {
  metrics::Counter succeeded;
  metrics::Counter refused;
  metrics::Counter unreachable;
};

class Transport {
 public:
  // Fails with "server configs not found in properties" when no entry names a server.
  static Result<std::shared_ptr<Transport>> Open(std::string user_name, std::string password,
                                                 const TransportOptions& options);

  struct Call {
    std::string method;
    std::string path;  // after the context path, e.g. /v1/cs/configs
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{0};  // 0: the transport's timeout
  };
  // Sends to the servers in turn until one answers, with the access token when a user is set;
  // a 403 logs in again once. The last transport error when none answers.
  Result<httpclient::Response> Send(const Call& call);

  std::chrono::milliseconds timeout() const { return timeout_; }
  const TransportStats& Stats() const { return stats_; }
  const std::vector<ServerAddress>& servers() const { return servers_; }

 private:
  Transport(std::string user_name, std::string password, std::vector<ServerAddress> servers,
            std::chrono::milliseconds timeout);
  Result<std::string> AccessToken(const ServerAddress& server);
  Result<httpclient::Response> SendTo(const ServerAddress& server, const Call& call, const std::string& token);

  const std::string user_name_;
  const std::string password_;
  const std::vector<ServerAddress> servers_;
  const std::chrono::milliseconds timeout_;

  Result<httpclient::Response> SendToAny(const Call& call);

  TransportStats stats_;
  std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_renew_at_{};
};

}  // namespace qpm::nacos
