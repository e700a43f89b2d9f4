// The service's one connection to Nacos, over its HTTP Open API: the configuration centre
// (read, publish, delete, listen by long polling) and the registry (register, deregister, look
// up). It is also the registry through which the web service registers its instance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "nacos/registry.h"
#include "httpclient/http_client.h"

namespace qpm::nacos {

struct Options {
  std::vector<std::string> Addrs;  // "host:port" of the Nacos servers
  std::chrono::milliseconds Timeout{0};  // 0 becomes 1 s
  bool Secure = false;
  // A copy of each document read is kept here (directory 0700, files 0600); none when empty.
  std::string CacheDir;
};

struct ServerConfig {
  std::string IpAddr;
  uint64_t Port = 8848;
  std::string ContextPath = "/nacos";
};

struct Instance {
  std::string InstanceId;
  std::string Ip;
  uint64_t Port = 0;
  double Weight = 0;
  bool Healthy = false;
  bool Enable = false;
  bool Ephemeral = false;
  std::string ClusterName;
  std::string ServiceName;
  std::map<std::string, std::string> Metadata;

  bool operator==(const Instance&) const = default;
};

// Called with namespace, group, data id and the new content of a watched document.
using ConfigListener =
    std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

class NacosClient : public registry::Registry, public std::enable_shared_from_this<NacosClient> {
 public:
  NacosClient(std::string user_name, std::string password);
  ~NacosClient() override;

  // Applies the options and builds the server list: an entry without a port gets 8848, an entry
  // whose port is not a number is left out; no server left is an error.
  Status NewNacosClient(const Options& options);

  // Configuration centre. A missing document reads as empty content.
  Result<std::string> GetConfig(const std::string& data_id, const std::string& group);
  Result<bool> PublishConfig(const std::string& data_id, const std::string& group, const std::string& content,
                             const std::string& type);
  Status DeleteConfig(const std::string& data_id, const std::string& group);
  // Starts long polling for the document; the listener is called on a thread of the client
  // whenever the content changes.
  Status ListenConfig(const std::string& data_id, const std::string& group, ConfigListener listener);

  // Registry.
  Result<std::vector<Instance>> SelectInstances(const std::string& service, bool healthy_only);
  // One healthy instance chosen at random by weight.
  Result<Instance> SelectOneHealthyInstance(const std::string& service);

  Status Deregister(const registry::Service& service) override;
  const Options& GetOptions() const { return opts_; }
  Status Register(const registry::Service& service, const registry::RegisterOptions& options) override;

  const std::vector<ServerConfig>& Servers() const { return servers_; }
  // The poll period of the listener (the server holds a poll this long when nothing changes).
  void SetLongPollTimeout(std::chrono::milliseconds t) { long_poll_timeout_ = t; }

 private:
  struct Call {
    std::string method;
    std::string path;  // after the context path, e.g. /v1/cs/configs
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{0};  // 0: the client's timeout
  };
  // Sends to the servers in turn until one answers; adds the access token.
  Result<httpclient::Response> Send(const Call& call);
  Result<std::string> AccessToken(const ServerConfig& server);
  Result<httpclient::Response> SendTo(const ServerConfig& server, const Call& call, const std::string& token);
  void PollLoop(std::string data_id, std::string group, ConfigListener listener);

  std::string user_name_;
  std::string password_;
  Options opts_;
  std::vector<ServerConfig> servers_;
  std::chrono::milliseconds long_poll_timeout_{30000};

  std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_renew_at_{};
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// "ip:port" of one healthy instance of the service.
Result<std::string> GetOneHealthyInstance(NacosClient& client, const std::string& service);
// The healthy instances of the service.
Result<std::vector<Instance>> GetInstances(NacosClient& client, const std::string& service);

// Splits an address list entry into a server; false when it is to be left out.
bool ParseServerAddr(const std::string& entry, ServerConfig& out);

}  // namespace qpm::nacos
