/*
 * Builds Redis clients from the configuration and offers lock and JSON operations on whichever
 * client is current. The RedisKeys operations ask their source for the client through Client(),
 * directly or by way of Command(), and turn the typed reply into a plain result. TryLock and
 * ReleaseLock share the client's lock value, which ties a lock to the client that took it.
 */
#include "storage/redis.h"

#include "base/text.h"
#include "base/uuid.h"
#include "logger/logger.h"
#include "model/records.h"

namespace qpm::storage {
namespace {

// Comparing and deleting in one script leaves no gap in which the lock could expire and be taken
// by another client, whose key a separate DEL would then remove.
constexpr const char* kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

}  // namespace

Result<std::shared_ptr<RedisClient>> MakeRedisClient(const config::RedisServer& conf) {
  RedisOptions o;
  o.password = conf.password;
  o.db = conf.default_db;
  o.lock_value = base::NewUUID();
  if (conf.mode == "standalone") {
    o.address = conf.host;
  } else if (conf.mode == "sentinel") {
    o.sentinel = true;
    o.sentinels = base::SplitKeepingEmpty(conf.sentinel_hosts, ',');
    o.master_name = conf.master_name;
  } else {
    return InvalidInputError("unsupported Redis mode: " + conf.mode);
  }
  return std::make_shared<RedisClient>(std::move(o));
}

Result<std::shared_ptr<RedisClient>> ConnectRedis(const config::RedisServer& conf) {
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<RedisClient> client, MakeRedisClient(conf));
  QPM_RETURN_IF_ERROR(client->Ping(std::chrono::nanoseconds(conf.dial_timeout)));
  logger::Debug("redis db init success");
  return client;
}

RedisKeys::RedisKeys(RedisSource source) : source_(std::move(source)) {}

Result<std::shared_ptr<RedisClient>> RedisKeys::Client() const {
  // The shared pointer keeps the client alive until the command ends, even if a reload replaces it
  // meanwhile. A source that is itself empty counts as no client.
  std::shared_ptr<RedisClient> client = source_ ? source_() : nullptr;
  if (!client) return UnavailableError("redis client is not initialized");
  return client;
}

Result<RedisReply> RedisKeys::Command(const std::vector<std::string>& args) const {
  QPM_ASSIGN_OR_RETURN(auto client, Client());
  return client->Do(args);
}

Result<bool> RedisKeys::TryLock(const std::string& key, std::chrono::milliseconds expiry) const {
  QPM_ASSIGN_OR_RETURN(auto client, Client());
  QPM_ASSIGN_OR_RETURN(RedisReply r,
                       client->Do({"SET", key, client->LockValue(), "PX", std::to_string(expiry.count()), "NX"}));
  // SET with NX answers the status OK when it set the key and nil when the key existed, so the
  // reply type alone decides.
  return r.type == RedisReply::Type::Status;
}

Status RedisKeys::ReleaseLock(const std::string& key) const {
  QPM_ASSIGN_OR_RETURN(auto client, Client());
  return client->Do({"EVAL", kReleaseScript, "1", key, client->LockValue()}).status();
}

bool RedisKeys::Exists(const std::string& key) const {
  Result<RedisReply> r = Command({"EXISTS", key});
  return r.ok() && r->integer > 0;
}

Status RedisKeys::SetJson(const std::string& key, const nlohmann::json& value, std::chrono::seconds expiry) const {
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8; that becomes kInternal and nothing is sent.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return InternalError(e.what());
  }
  return Command({"SETEX", key, std::to_string(expiry.count()), text}).status();
}

Result<std::optional<nlohmann::json>> RedisKeys::GetJson(const std::string& key) const {
  QPM_ASSIGN_OR_RETURN(RedisReply r, Command({"GET", key}));
  if (r.type == RedisReply::Type::Nil) return std::optional<nlohmann::json>();
  Result<nlohmann::json> value = model::ParseJsonText(r.str);
  if (!value.ok()) return InternalError(value.status().message());  // not what this service writes
  return std::optional<nlohmann::json>(std::move(value).value());
}

Status RedisKeys::Delete(const std::string& key) const {
  QPM_ASSIGN_OR_RETURN(RedisReply exists, Command({"EXISTS", key}));
  if (exists.integer == 0) return Status::Ok();
  // A key that expires between the two commands is no error, since DEL then answers 0.
  return Command({"DEL", key}).status();
}

}  // namespace qpm::storage
