/*
 * Builds and checks Redis clients from the configuration, and offers locks and JSON values as
 * commands on the client installed in global::Redis. Each primitive goes through Command, which
 * loads the current client anew, so a replaced client serves the next command. A lock is tied to
 * its value: ReleaseLock needs the same value that TryLock wrote. The instance's own value is
 * shared state behind lock_value_mu.
 */
#include "dbmanager/redis.h"

#include <mutex>

#include "global/global.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "utils/uuid.h"

namespace qpm::dbmanager {
namespace {

constexpr const char* kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

std::mutex lock_value_mu;
std::string lock_value;

// Keeps empty parts and does not trim: "a,,b" gives "a", "" and "b", and empty text gives one
// empty part. Without a further comma the count is huge, and substr cuts it at the end of the
// text.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

Result<std::shared_ptr<RedisClient>> Client() {
  auto client = global::Redis.Load();
  if (!client) return UnavailableError("redis client is not initialized");
  return client;
}

Result<RedisReply> Command(const std::vector<std::string>& args) {
  // The local pointer keeps the client alive until the command is done, even if another is
  // installed meanwhile.
  QPM_ASSIGN_OR_RETURN(auto client, Client());
  return client->Do(args);
}

}  // namespace

std::string LockValue() {
  std::lock_guard<std::mutex> lock(lock_value_mu);
  return lock_value;
}

Result<std::shared_ptr<RedisClient>> NewRedisClient(const config::RedisServer& conf) {
  RedisOptions o;
  o.password = conf.Password;
  o.db = conf.DefaultDB;
  if (conf.Mode == "standalone") {
    o.address = conf.Host;
  } else if (conf.Mode == "sentinel") {
    o.sentinel = true;
    o.sentinels = SplitComma(conf.SentinelHosts);
    o.master_name = conf.MasterName;
  } else {
    return InvalidInputError("unsupported Redis mode: " + conf.Mode);
  }
  return std::make_shared<RedisClient>(std::move(o));
}

Result<std::shared_ptr<RedisClient>> ConnectRedis(const config::RedisServer& conf) {
  {
    // The value changes before the connection is tried, so a failed connect renews it too. A
    // holder must keep the value it locked with, since LockValue may return another by the time it
    // releases.
    std::lock_guard<std::mutex> lock(lock_value_mu);
    lock_value = utils::NewUUID();
  }
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<RedisClient> client, NewRedisClient(conf));
  if (!client) return UnavailableError("redis client is not initialized");
  QPM_RETURN_IF_ERROR(client->Ping(std::chrono::nanoseconds(conf.DialTimeout)));
  logger::Debug("redis db init success");
  return client;
}

Result<bool> TryLock(const std::string& key, const std::string& value, std::chrono::milliseconds expiry) {
  QPM_ASSIGN_OR_RETURN(RedisReply r, Command({"SET", key, value, "PX", std::to_string(expiry.count()), "NX"}));
  // Redis answers a status when the key was set and nil when NX found it present, so the reply
  // type alone decides.
  return r.type == RedisReply::Type::Status;
}

Status ReleaseLock(const std::string& key, const std::string& value) {
  // Comparing first protects a later owner: if this lock expired and someone else took the key,
  // the values differ and the script deletes nothing.
  return Command({"EVAL", kReleaseScript, "1", key, value}).status();
}

bool IsExistKey(const std::string& key) {
  Result<RedisReply> r = Command({"EXISTS", key});
  return r.ok() && r->integer > 0;
}

Status SetWithExpiry(const std::string& key, const nlohmann::json& value, std::chrono::seconds expiry) {
  std::string text;
  // dump throws on strings that are not valid UTF-8; nothing is sent to Redis then.
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return InternalError(e.what());
  }
  return Command({"SETEX", key, std::to_string(expiry.count()), text}).status();
}

Result<std::optional<nlohmann::json>> Get(const std::string& key) {
  QPM_ASSIGN_OR_RETURN(RedisReply r, Command({"GET", key}));
  // A missing key is an empty optional, while a stored JSON null is an optional that holds a null
  // value.
  if (r.type == RedisReply::Type::Nil) return std::optional<nlohmann::json>();
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(r.str));
  } catch (const nlohmann::json::exception& e) {
    return InternalError(model::JsonErrorText(e));
  }
}

Status Delete(const std::string& key) {
  QPM_ASSIGN_OR_RETURN(RedisReply exists, Command({"EXISTS", key}));
  // A missing key counts as deleted. If the key expires between the two commands, DEL removes
  // nothing and still succeeds.
  if (exists.integer == 0) return Status::Ok();
  return Command({"DEL", key}).status();
}

}  // namespace qpm::dbmanager
