// Connecting Redis at start-up and on a reload, and the key primitives the agent operations use
// (a lock shared by the instances, JSON values with an expiry).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "config/config.h"
#include "storage/redis_client.h"

namespace qpm::storage {

// Returns the Redis client to use now, or null while there is none. A reload replaces the
// client, so users ask their source at the start of every operation.
using RedisSource = std::function<std::shared_ptr<RedisClient>()>;

// "standalone" or "sentinel" (exact); anything else is "unsupported Redis mode: <mode>"
// (kInvalidInput). The client gets a new lock value (a UUID) that its locks are taken with.
Result<std::shared_ptr<RedisClient>> MakeRedisClient(const config::RedisServer& conf);
// MakeRedisClient, then a PING within the configured dial timeout.
Result<std::shared_ptr<RedisClient>> ConnectRedis(const config::RedisServer& conf);

// The primitives on the current client of a source. Errors: with no client every primitive
// fails with "redis client is not initialized"; a server that cannot be reached or answers with
// an error gives the client's error. Both are kUnavailable.
class RedisKeys {
 public:
  explicit RedisKeys(RedisSource source);

  // SET NX with expiry, holding the current client's lock value: true when taken, false when
  // the key exists. No waiting, no retry.
  Result<bool> TryLock(const std::string& key, std::chrono::milliseconds expiry) const;
  // Deletes the key only if it still holds the current client's lock value (one atomic script).
  Status ReleaseLock(const std::string& key) const;
  // A command error reads as false.
  bool Exists(const std::string& key) const;
  // Stores the value as JSON text with SETEX; overwrites an existing value and its expiry.
  Status SetJson(const std::string& key, const nlohmann::json& value, std::chrono::seconds expiry) const;
  // The decoded JSON value, nothing for a missing key; a value that is not JSON is an error
  // (kInternal).
  Result<std::optional<nlohmann::json>> GetJson(const std::string& key) const;
  // EXISTS, then DEL when present.
  Status Delete(const std::string& key) const;

 private:
  Result<std::shared_ptr<RedisClient>> Client() const;
  Result<RedisReply> Command(const std::vector<std::string>& args) const;

  RedisSource source_;
};

}  // namespace qpm::storage
