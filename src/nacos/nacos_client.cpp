/*
 * Talks to Nacos over HTTP for both configuration documents and service instances. The public
 * operations build a Call and pass it to Send, which walks the server list, gets a token from
 * AccessToken and lets SendTo make the request; each operation then judges the status itself.
 * NewNacosClient must succeed first, since the server list is empty until then. The token is
 * shared between threads under a mutex, while options and servers are read without one and so must
 * be set before other threads use the client. Following a document runs on a detached thread that
 * holds the client weakly between polls.
 */
#include "nacos/nacos_client.h"

#include "base/text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "base/host_port.h"
#include "base/text.h"

namespace qpm::nacos {
namespace {

constexpr const char* kDefaultGroup = "DEFAULT_GROUP";
constexpr const char* kUserAgent = "quor-plugin-monitor";

// Gives two lowercase hex digits per digest byte, high half first, so 32 characters for MD5.
// ListenConfig compares these texts and sends them to the server as the content's fingerprint.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// An answer other than 200 from Nacos.
Status ReplyError(const std::string& what, const httpclient::Response& r) {
  // The reply's body is kept in the message because it is where the server explains a refusal; the
  // status alone rarely tells which parameter was wrong.
  return UnavailableError("nacos " + what + " failed: status " + std::to_string(r.status) + ": " + base::Trim(r.body));
}

// Puts the default group in front of a bare name: "orders" becomes "DEFAULT_GROUP@@orders". A name
// that already holds "@@" passes unchanged, so it is not prefixed twice.
std::string GroupedName(const std::string& service) {
  return service.find("@@") == std::string::npos ? std::string(kDefaultGroup) + "@@" + service : service;
}

// Undoes GroupedName for names in replies: "DEFAULT_GROUP@@orders" becomes "orders". The cut is at
// the first "@@", whatever group stands before it.
std::string PlainName(const std::string& service) {
  size_t at = service.find("@@");
  return at == std::string::npos ? service : service.substr(at + 2);
}

// A copy of each document read, as the Nacos clients keep one, readable by the service alone: the
// documents hold passwords.
void Snapshot(const std::string& dir, const std::string& data_id, const std::string& group,
              const std::string& content) {
  // The copy is a side effect of a read: each failure from here on returns silently, and GetConfig
  // still hands its content to the caller.
  if (dir.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path config_dir = fs::path(dir) / "config";
  fs::create_directories(config_dir, ec);
  if (ec) return;
  // Run on each read, since create_directories does not change the mode of directories that
  // already exist.
  for (const fs::path& d : {fs::path(dir), config_dir}) fs::permissions(d, fs::perms::owner_all, ec);
  fs::path file = config_dir / (data_id + "@@" + group);
  // 0600 takes effect just when the file is created, hence the fchmod after it for an older file.
  // A symbolic link as the last component makes the open fail instead of being followed.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where the last one stopped.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// A missing key takes the default given here, but a key of the wrong type makes the JSON library
// throw; SelectInstances catches that and turns the whole reply into an error. An instance without
// "enabled" reads as disabled and is therefore left out there.
Instance ReadInstance(const nlohmann::json& h) {
  Instance i;
  i.InstanceId = h.value("instanceId", "");
  i.Ip = h.value("ip", "");
  i.Port = h.value("port", uint64_t{0});
  i.Weight = h.value("weight", 0.0);
  i.Healthy = h.value("healthy", false);
  i.Enable = h.value("enabled", false);
  i.Ephemeral = h.value("ephemeral", false);
  i.ClusterName = h.value("clusterName", "");
  i.ServiceName = PlainName(h.value("serviceName", ""));
  if (auto m = h.find("metadata"); m != h.end() && m->is_object()) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      // String values are taken without their quotes; others are kept as JSON text, so the number
      // 8080 becomes "8080" and true becomes "true".
      i.Metadata[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    }
  }
  return i;
}

// The first node's ip and port, or the errors a registration reports before sending anything.
Status NodeAddress(const registry::Service& s, std::string& ip, uint64_t& port) {
  // Register and Deregister share this check and use just the first node; further nodes in the
  // list are not looked at.
  if (s.Nodes.empty()) return InvalidInputError("you must deregister at least one node");
  std::string port_text;
  if (!base::SplitHostPort(s.Nodes[0].Address, ip, port_text)) {
    return InvalidInputError("address " + s.Nodes[0].Address + ": missing port in address");
  }
  // Parsed as signed so that a negative port is refused here instead of turning into a huge
  // unsigned number.
  Result<int64_t> p = base::ParseInt64(port_text);
  if (!p.ok() || *p < 0) {
    return InvalidInputError("address " + s.Nodes[0].Address + ": invalid port \"" + port_text + "\"");
  }
  port = static_cast<uint64_t>(*p);
  return Status::Ok();
}

}  // namespace

bool ParseServerAddr(const std::string& entry, ServerConfig& out) {
  std::string host, port;
  // Without a colon the whole entry is the host: "nacos1" becomes nacos1 with port 8848. An empty
  // entry also lands here and is refused by the return value, although out has been overwritten by
  // then.
  if (entry.find(':') == std::string::npos) {
    out = ServerConfig{entry, 8848, "/nacos"};
    return !entry.empty();
  }
  if (!base::SplitHostPort(entry, host, port)) return false;
  // Allowing just digits, and at most five of them, means std::stoull below can neither throw nor
  // overflow.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  out = ServerConfig{host, std::stoull(port), "/nacos"};
  return true;
}

NacosClient::NacosClient(std::string user_name, std::string password)
    : user_name_(std::move(user_name)), password_(std::move(password)) {}

// The flag lives in its own shared block that the polling threads also hold, so they can still
// read it after the client is gone.
NacosClient::~NacosClient() { stopped_->store(true); }

Status NacosClient::NewNacosClient(const Options& options) {
  // The options are replaced even when the call then fails for lack of servers; servers_ keeps its
  // earlier list in that case.
  opts_ = options;
  if (opts_.Timeout.count() == 0) opts_.Timeout = std::chrono::seconds(1);
  std::vector<ServerConfig> servers;
  for (const auto& addr : opts_.Addrs) {
    ServerConfig s;
    if (ParseServerAddr(addr, s)) servers.push_back(s);
  }
  if (servers.empty()) return InvalidInputError("server configs not found in properties");
  servers_ = std::move(servers);
  return Status::Ok();
}

Result<std::string> NacosClient::AccessToken(const ServerConfig& server) {
  // An empty user name means no login: the empty token tells SendTo to add no accessToken
  // parameter.
  if (user_name_.empty()) return std::string();
  // Held through the login request, so threads that arrive meanwhile wait and then reuse the new
  // token instead of each logging in. One token is cached for the whole server list, whichever
  // server issued it.
  std::lock_guard<std::mutex> lock(token_mu_);
  if (!token_.empty() && std::chrono::steady_clock::now() < token_renew_at_) return token_;
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://" + server.IpAddr + ":" + std::to_string(server.Port) + server.ContextPath + "/v1/auth/login";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"}, {"User-Agent", kUserAgent}};
  req.body = httpclient::FormEncode({{"username", user_name_}, {"password", password_}});
  // Login gets five times the normal limit, so 5 s with the default timeout of 1 s.
  req.timeout = opts_.Timeout * 5;
  QPM_ASSIGN_OR_RETURN(auto r, httpclient::Do(req));
  if (r.status != 200) return ReplyError("login", r);
  try {
    auto body = nlohmann::json::parse(r.body);
    token_ = body.at("accessToken").get<std::string>();
    int64_t ttl = body.value("tokenTtl", int64_t{18000});
    // Renewed after nine tenths of the lifetime, so that a token does not run out while in use:
    // 18000 s gives 18000 - 1800 = 16200 s. The steady clock keeps this unaffected by changes to
    // the system time.
    token_renew_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(ttl - ttl / 10);
  } catch (const std::exception&) {
    return UnavailableError("nacos login failed: the reply holds no access token");
  }
  return token_;
}

Result<httpclient::Response> NacosClient::SendTo(const ServerConfig& server, const Call& call,
                                                 const std::string& token) {
  // Copied because Send may use the same Call for several servers or for a retry, and each attempt
  // must carry its own token just once.
  auto params = call.params;
  if (!token.empty()) params.emplace_back("accessToken", token);
  httpclient::Request req;
  req.method = call.method;
  req.url = "http://" + server.IpAddr + ":" + std::to_string(server.Port) + server.ContextPath + call.path;
  req.headers = call.headers;
  req.headers.emplace_back("User-Agent", kUserAgent);
  req.headers.emplace_back("Client-Version", "quor-plugin-monitor/1");
  std::string form = httpclient::FormEncode(params);
  // POST carries the parameters, token included, as a form body; GET and DELETE carry them in the
  // query string.
  if (call.method == "POST") {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded;charset=utf-8");
    req.body = form;
  } else if (!form.empty()) {
    req.url += "?" + form;
  }
  // Zero falls back to the client's timeout. The long poll sets its own, as it is meant to last
  // far longer than an ordinary request.
  req.timeout = call.timeout.count() ? call.timeout : opts_.Timeout;
  return httpclient::Do(req);
}

// Moves to the next server just when login fails or no HTTP reply arrives. A reply with an error
// status counts as an answer and is returned, so callers must check the status. When every server
// fails, the last one's error is returned.
Result<httpclient::Response> NacosClient::Send(const Call& call) {
  Result<httpclient::Response> last = UnavailableError("nacos: no server");
  for (const auto& server : servers_) {
    auto token = AccessToken(server);
    if (!token.ok()) {
      last = token.status();
      continue;
    }
    last = SendTo(server, call, *token);
    // A 403 may mean that the server dropped the token before its renewal time, so the cached one
    // is cleared and the call repeated once. Without a user name there is nothing to renew. If the
    // new login fails, last still holds the 403 reply, and that is what the caller gets.
    if (last.ok() && last->status == 403 && !user_name_.empty()) {
      {
        std::lock_guard<std::mutex> lock(token_mu_);
        token_.clear();  // expired on the server side: log in again once
      }
      token = AccessToken(server);
      if (token.ok()) last = SendTo(server, call, *token);
    }
    if (last.ok()) return last;
  }
  return last;
}

Result<std::string> NacosClient::GetConfig(const std::string& data_id, const std::string& group) {
  QPM_ASSIGN_OR_RETURN(auto r, Send({"GET", "/v1/cs/configs", {{"dataId", data_id}, {"group", group}}, {}, {}}));
  // A missing document is a successful empty read and writes no copy; one saved earlier stays in
  // the cache directory.
  if (r.status == 404) return std::string();
  if (r.status != 200) return ReplyError("config read", r);
  Snapshot(opts_.CacheDir, data_id, group, r.body);
  return r.body;
}

Result<bool> NacosClient::PublishConfig(const std::string& data_id, const std::string& group,
                                        const std::string& content, const std::string& type) {
  QPM_ASSIGN_OR_RETURN(auto r, Send({"POST",
                                     "/v1/cs/configs",
                                     {{"dataId", data_id}, {"group", group}, {"content", content}, {"type", type}},
                                     {},
                                     {}}));
  if (r.status != 200) return ReplyError("config publish", r);
  // The server's verdict is in the body, so a 200 reply with other text yields false while a
  // different status yields an error.
  return base::Trim(r.body) == "true";
}

Status NacosClient::DeleteConfig(const std::string& data_id, const std::string& group) {
  QPM_ASSIGN_OR_RETURN(auto r, Send({"DELETE", "/v1/cs/configs", {{"dataId", data_id}, {"group", group}}, {}, {}}));
  if (r.status != 200) return ReplyError("config delete", r);
  return Status::Ok();
}

Status NacosClient::ListenConfig(const std::string& data_id, const std::string& group, ConfigListener listener) {
  // Read on the caller's thread, so a failure is returned before a thread is started. This content
  // is the baseline and is not passed to the listener.
  QPM_ASSIGN_OR_RETURN(auto current, GetConfig(data_id, group));
  // Needs a client owned by a shared_ptr; otherwise the reference is empty and the thread returns
  // at its first lock.
  std::weak_ptr<NacosClient> weak = weak_from_this();
  std::shared_ptr<std::atomic<bool>> stopped = stopped_;
  // Empty content has an empty digest, so a missing document and an empty one count as the same
  // state, and creating the document later shows up as a change.
  std::string md5 = current.empty() ? "" : Md5Hex(current);
  std::thread([weak, stopped, data_id, group, listener, md5]() mutable {
    bool first = true;
    while (!stopped->load()) {
      auto self = weak.lock();
      if (!self) return;
      // Data id, group and digest are separated by \x02 and the record ends with \x01. The digest
      // lets the server compare its own content with what this client last saw.
      std::string record = data_id + '\x02' + group + '\x02' + md5 + '\x01';
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Long-Pulling-Timeout", std::to_string(self->long_poll_timeout_.count())}};
      // Asks the server to answer the first poll at once instead of holding it. The header is sent
      // again until a poll succeeds, and later polls are held.
      if (first) headers.emplace_back("Long-Pulling-Timeout-No-Hangup", "true");
      // The extra 10 s keeps the request open past the server's hold: 30 s by default, so 40 s
      // here.
      auto r = self->Send({"POST", "/v1/cs/configs/listener", {{"Listening-Configs", record}}, headers,
                           self->long_poll_timeout_ + std::chrono::seconds(10)});
      if (!r.ok() || r->status != 200) {
        // Releases the client before the pause; if this was the last reference, the destructor
        // runs here and sets the flag that ends the loop.
        self.reset();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        continue;
      }
      first = false;
      // An empty reply means no change. The next poll starts without a pause, because the server's
      // hold already spaces the polls.
      if (base::Trim(r->body).empty()) continue;
      auto content = self->GetConfig(data_id, group);
      if (!content.ok()) {
        self.reset();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        continue;
      }
      std::string now = content->empty() ? "" : Md5Hex(*content);
      // A poll can report a change that leaves the content equal to what was last seen; the
      // listener is not called for that.
      if (now == md5) continue;
      md5 = now;
      self.reset();  // the listener may run long; the client can go meanwhile
      listener("", group, data_id, *content);
    }
  }).detach();
  return Status::Ok();
}

Result<std::vector<Instance>> NacosClient::SelectInstances(const std::string& service, bool healthy_only) {
  QPM_ASSIGN_OR_RETURN(auto r, Send({"GET",
                                     "/v1/ns/instance/list",
                                     {{"serviceName", GroupedName(service)},
                                      {"groupName", kDefaultGroup},
                                      {"healthyOnly", healthy_only ? "true" : "false"},
                                      {"udpPort", "0"}},
                                     {},
                                     {}}));
  if (r.status != 200) return ReplyError("instance list", r);
  std::vector<Instance> out;
  try {
    auto body = nlohmann::json::parse(r.body);
    // A reply without "hosts" gives an empty list, not an error.
    for (const auto& h : body.value("hosts", nlohmann::json::array())) {
      Instance i = ReadInstance(h);
      // Disabled instances are dropped even when unhealthy ones are asked for. The health test
      // repeats the server's own filter on what it actually returned.
      if (!i.Enable) continue;
      if (healthy_only && !i.Healthy) continue;
      out.push_back(std::move(i));
    }
  } catch (const std::exception& e) {
    return UnavailableError(std::string("nacos instance list: ") + e.what());
  }
  return out;
}

// Draws from the running sums of the weights. With weights 1 and 3 the sums are 1 and 4, and the
// pick lies in [0, 4): below 1 takes the first instance, the rest takes the second, a chance of 1
// in 4 against 3 in 4.
Result<Instance> NacosClient::SelectOneHealthyInstance(const std::string& service) {
  QPM_ASSIGN_OR_RETURN(auto all, SelectInstances(service, true));
  std::vector<const Instance*> usable;
  std::vector<double> cumulative;
  double sum = 0;
  for (const auto& i : all) {
    // A weight of zero or less takes no traffic and would break the rising order that upper_bound
    // relies on.
    if (!i.Healthy || i.Weight <= 0) continue;
    sum += i.Weight;
    // These pointers refer into all, which must stay unchanged until the chosen instance is copied
    // out by the return.
    usable.push_back(&i);
    cumulative.push_back(sum);
  }
  if (usable.empty()) return UnavailableError("healthy instance list is empty!");
  // One generator per thread, seeded on first use, so that picks need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  double pick = std::uniform_real_distribution<double>(0, sum)(rng);
  size_t at = static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
  // The clamp covers rounding that makes pick equal to sum, where upper_bound would return the
  // end.
  return *usable[std::min(at, usable.size() - 1)];
}

Status NacosClient::Register(const registry::Service& service, const registry::RegisterOptions&) {
  std::string ip;
  uint64_t port = 0;
  QPM_RETURN_IF_ERROR(NodeAddress(service, ip, port));
  // A copy, so the caller's service keeps its metadata. The service's version replaces a "version"
  // entry that the node already had.
  registry::Metadata metadata = service.Nodes[0].metadata;
  metadata["version"] = service.Version;
  // Registered as a persistent instance (ephemeral false), which Nacos keeps without heartbeats
  // from the client; none are sent here. Bytes in the metadata that are not UTF-8 are replaced
  // when it is written as JSON, where the default handler would throw.
  QPM_ASSIGN_OR_RETURN(auto r, Send({"POST",
                                     "/v1/ns/instance",
                                     {{"serviceName", GroupedName(service.Name)},
                                      {"groupName", kDefaultGroup},
                                      {"ip", ip},
                                      {"port", std::to_string(port)},
                                      {"weight", "1.0"},
                                      {"enable", "true"},
                                      {"enabled", "true"},
                                      {"healthy", "true"},
                                      {"ephemeral", "false"},
                                      {"metadata", nlohmann::json(metadata).dump(
                                                       -1, ' ', false, nlohmann::json::error_handler_t::replace)}},
                                     {},
                                     {}}));
  if (r.status != 200) return ReplyError("register", r);
  return Status::Ok();
}

Status NacosClient::Deregister(const registry::Service& service) {
  std::string ip;
  uint64_t port = 0;
  QPM_RETURN_IF_ERROR(NodeAddress(service, ip, port));
  // Name, group, ip, port and the ephemeral flag must match what Register sent, as together they
  // identify the instance to remove.
  QPM_ASSIGN_OR_RETURN(auto r, Send({"DELETE",
                                     "/v1/ns/instance",
                                     {{"serviceName", GroupedName(service.Name)},
                                      {"groupName", kDefaultGroup},
                                      {"ip", ip},
                                      {"port", std::to_string(port)},
                                      {"ephemeral", "false"}},
                                     {},
                                     {}}));
  if (r.status != 200) return ReplyError("deregister", r);
  return Status::Ok();
}

Result<std::string> GetOneHealthyInstance(NacosClient& client, const std::string& service) {
  // Each call asks the registry afresh and draws again, so successive calls may return different
  // addresses.
  QPM_ASSIGN_OR_RETURN(auto i, client.SelectOneHealthyInstance(service));
  return i.Ip + ":" + std::to_string(i.Port);
}

Result<std::vector<Instance>> GetInstances(NacosClient& client, const std::string& service) {
  return client.SelectInstances(service, true);
}

}  // namespace qpm::nacos
