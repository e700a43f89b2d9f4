// A Redis client for a standalone server or for the master that sentinels watch, safe to use
// from many threads: each command takes a connection of a small pool for its duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"

struct redisContext;

namespace qpm::storage {

struct RedisReply {
  enum class Type { Nil, String, Integer, Array, Status };
  Type type = Type::Nil;
  std::string str;
  long long integer = 0;
  std::vector<RedisReply> elements;
};

struct RedisOptions {
  bool sentinel = false;
  std::string address;                 // standalone "host:port"
  std::vector<std::string> sentinels;  // "host:port" of each sentinel
  std::string master_name;
  std::string password;  // for the master and the sentinels
  int64_t db = 0;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
  size_t max_connections = 16;
  // Written into the locks this client takes, so that it releases only its own.
  std::string lock_value;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command. A broken connection, or a master that became a replica after a
  // failover, is replaced and the command sent again (three attempts in all). Failures to reach
  // the server and its error replies are kUnavailable.
  Result<RedisReply> Do(const std::vector<std::string>& args);
  // PING within the deadline; a zero or negative one fails at once.
  Status Ping(std::chrono::nanoseconds deadline);
  const std::string& LockValue() const { return options_.lock_value; }

 private:
  Result<redisContext*> Connect(std::chrono::steady_clock::time_point deadline);
  Result<redisContext*> ConnectTo(const std::string& address, std::chrono::steady_clock::time_point deadline,
                                  bool select_db);
  Result<std::string> MasterAddress(std::chrono::steady_clock::time_point deadline);
  Result<redisContext*> Take(std::chrono::steady_clock::time_point deadline, bool& reused);
  void DropIdle();
  void Give(redisContext* c, bool healthy);
  // An error reply of the server is its text; `readonly`, when given, tells whether the server
  // refused a write as a replica.
  Result<RedisReply> DoOn(redisContext* c, const std::vector<std::string>& args, bool* readonly = nullptr);

  RedisOptions options_;
  std::mutex mu_;
  std::vector<redisContext*> idle_;
};

}  // namespace qpm::storage
