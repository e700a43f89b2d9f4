// Connecting Redis at start-up and on a reload, and the lock and value primitives the agent
// operations use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "dbmanager/redis_client.h"
#include "utils/error.h"

namespace qpm::dbmanager {

// Errors: before a Redis client is installed every primitive fails with "redis client is not
// initialized"; a server that cannot be reached or answers with an error gives the client's
// error. Both are kUnavailable.

// Draws a new lock value, builds the client and checks it with a PING; the caller decides where
// the client goes.
Result<std::shared_ptr<RedisClient>> ConnectRedis(const config::RedisServer& conf);
// "standalone" or "sentinel" (exact); anything else is "unsupported Redis mode: <mode>"
// (kInvalidInput).
Result<std::shared_ptr<RedisClient>> NewRedisClient(const config::RedisServer& conf);

// The value this instance writes into the locks it takes; renewed by every ConnectRedis.
std::string LockValue();

// SET NX with expiry: true when taken, false when the key exists. No waiting, no retry.
Result<bool> TryLock(const std::string& key, const std::string& value, std::chrono::milliseconds expiry);
// Deletes the key only if it still holds `value` (one atomic script).
Status ReleaseLock(const std::string& key, const std::string& value);
// A command error reads as false.
bool IsExistKey(const std::string& key);
// Stores the value as JSON text with SETEX; overwrites an existing value and its expiry.
Status SetWithExpiry(const std::string& key, const nlohmann::json& value, std::chrono::seconds expiry);
// The decoded JSON value, nothing for a missing key; a value that is not JSON is an error
// (kInternal).
Result<std::optional<nlohmann::json>> Get(const std::string& key);
// EXISTS, then DEL when present.
Status Delete(const std::string& key);

}  // namespace qpm::dbmanager
