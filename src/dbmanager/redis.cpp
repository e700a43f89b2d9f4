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
  if (!client) return Fail<std::shared_ptr<RedisClient>>(Error("redis client is not initialized"));
  return Ok(client);
}

Result<RedisReply> Command(const std::vector<std::string>& args) {
  auto client = Client();
  if (!client.ok()) return Fail<RedisReply>(*client.err);
  return client.value->Do(args);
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
    return Fail<std::shared_ptr<RedisClient>>(Error("unsupported Redis mode: " + conf.Mode));
  }
  return Ok(std::make_shared<RedisClient>(std::move(o)));
}

Status RedisInit(const config::RedisServer& conf) {
  {
    std::lock_guard<std::mutex> lock(lock_value_mu);
    lock_value = utils::NewUUID();
  }
  Result<std::shared_ptr<RedisClient>> client = NewRedisClient(conf);
  if (!client.ok()) return client.err;
  if (!client.value) return Error("redis client is not initialized");
  if (Status err = client.value->Ping(std::chrono::nanoseconds(conf.DialTimeout))) return err;
  global::Redis.Store(client.value);
  logger::Debug("redis db init success");
  return std::nullopt;
}

Result<bool> GetLock(const std::string& key, const std::string& value, std::chrono::milliseconds expiry) {
  Result<RedisReply> r = Command({"SET", key, value, "PX", std::to_string(expiry.count()), "NX"});
  if (!r.ok()) return Fail<bool>(*r.err);
  return Ok(r.value.type == RedisReply::Type::Status);
}

Status ReleaseLock(const std::string& key, const std::string& value) {
  return Command({"EVAL", kReleaseScript, "1", key, value}).err;
}

bool IsExistKey(const std::string& key) {
  Result<RedisReply> r = Command({"EXISTS", key});
  return r.ok() && r.value.integer > 0;
}

Status SetNX(const std::string& key, const nlohmann::json& value, std::chrono::seconds expiry) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return Command({"SETEX", key, std::to_string(expiry.count()), text}).err;
}

Result<std::optional<nlohmann::json>> Get(const std::string& key) {
  Result<RedisReply> r = Command({"GET", key});
  if (!r.ok()) return Fail<std::optional<nlohmann::json>>(*r.err);
  if (r.value.type == RedisReply::Type::Nil) return Ok(std::optional<nlohmann::json>());
  try {
    return Ok(std::optional<nlohmann::json>(nlohmann::json::parse(r.value.str)));
  } catch (const nlohmann::json::exception& e) {
    return Fail<std::optional<nlohmann::json>>(Error(model::JsonErrorText(e)));
  }
}

Status Delete(const std::string& key) {
  Result<RedisReply> exists = Command({"EXISTS", key});
  if (!exists.ok()) return exists.err;
  if (exists.value.integer == 0) return std::nullopt;
  return Command({"DEL", key}).err;
}

}  // namespace qpm::dbmanager
