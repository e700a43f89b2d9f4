#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/settings_reader.h"
#include "config/yaml_decode.h"

namespace qpm::config {
namespace {

// Parses the text; a syntax error becomes "yaml: line N: ..." and an empty document an error
// (both kInvalidInput).
Result<YAML::Node> Parse(const std::string& yaml) {
  try {
    YAML::Node root = YAML::Load(yaml);
    if (!root.IsDefined() || root.IsNull()) return InvalidInputError("yaml: no document");
    return root;
  } catch (const YAML::Exception& e) {
    return InvalidInputError("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
}

// A file that is not there is kNotFound; any other failure to read it kInternal.
Status FileError(const char* op, const std::string& path, int err) {
  return Status(err == ENOENT ? StatusCode::kNotFound : StatusCode::kInternal,
                std::string(op) + " " + path + ": " + ErrnoText(err));
}

constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// The database's connection settings, in the ranges PostgreSQL and the kernel accept (a libpq
// connect timeout below 2 s is taken as 2 s; TCP keepalive times end at 32767 s, counts at 127).
bool ValidConnectTimeout(int64_t ns) { return ns % kSecond == 0 && ns >= 2 * kSecond && ns <= 3600 * kSecond; }
bool ValidStatementTimeout(int64_t ns) { return ns % kMillisecond == 0 && ns >= 0 && ns <= 86400 * kSecond; }
bool ValidKeepaliveTime(int64_t ns) { return ns % kSecond == 0 && ns >= kSecond && ns <= 32767 * kSecond; }
bool ValidKeepaliveCount(int64_t n) { return n >= 1 && n <= 127; }

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return FileError("open", path, errno);
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno) return FileError("read", path, read_errno);
  return data;
}

Status DecodeLocalConfig(const std::string& yaml, LocalConfig& out,
                         const std::function<void(YamlDecoder&, const YAML::Node& root)>& features) {
  Result<YAML::Node> root = Parse(yaml);
  QPM_RETURN_IF_ERROR(root);
  YamlDecoder d;
  if (d.Root(*root)) {
    std::vector<std::string> notes;  // none: every section here is of texts
    out.Sections([&](const char* name, auto& section) {
      SettingsReader reader(d, d.Record(*root, name), name, notes);
      section.Visit(reader);
    });
    if (features) features(d, *root);
  }
  return d.Finish();
}

Status DecodeRemoteConfig(const std::string& yaml, RemoteConfig& out) {
  Result<YAML::Node> root = Parse(yaml);
  QPM_RETURN_IF_ERROR(root);
  YamlDecoder d;
  if (d.Root(*root)) {
    YAML::Node log = d.Record(*root, "log");
    d.Text(log, "level", out.Log.Level);
    d.Text(log, "driver", out.Log.Driver);
    d.Text(log, "path", out.Log.Path);
    d.Unsigned(log, "max_file", out.Log.MaxFile);
    d.Signed(log, "max_size", out.Log.MaxSize);
    YAML::Node http = d.Record(*root, "http_server");
    d.Text(http, "server_name", out.HttpServer.ServerName);
    YAML::Node db = d.Record(*root, "psql_server");
    d.Text(db, "db_addr", out.DBServer.DBAddr);
    d.Text(db, "port", out.DBServer.Port);
    d.Text(db, "user_name", out.DBServer.UserName);
    d.Text(db, "password", out.DBServer.Password);
    d.Text(db, "data_base", out.DBServer.DatabaseName);
    d.Signed(db, "pool_size", out.DBServer.PoolSize);
    d.Duration(db, "connect_timeout", out.DBServer.ConnectTimeout, ValidConnectTimeout,
               "a duration of whole seconds from 2s to 1h");
    d.Duration(db, "statement_timeout", out.DBServer.StatementTimeout, ValidStatementTimeout,
               "a duration of whole milliseconds up to 24h, or 0 for no limit");
    d.Duration(db, "keepalives_idle", out.DBServer.KeepalivesIdle, ValidKeepaliveTime,
               "a duration of whole seconds from 1s to 32767s");
    d.Duration(db, "keepalives_interval", out.DBServer.KeepalivesInterval, ValidKeepaliveTime,
               "a duration of whole seconds from 1s to 32767s");
    d.Signed(db, "keepalives_count", out.DBServer.KeepalivesCount, ValidKeepaliveCount, "a number from 1 to 127");
    YAML::Node redis = d.Record(*root, "redis_server");
    d.Text(redis, "deploy_mode", out.RedisServer.Mode);
    d.Text(redis, "host", out.RedisServer.Host);
    d.Text(redis, "sentinel_hosts", out.RedisServer.SentinelHosts);
    d.Text(redis, "master_name", out.RedisServer.MasterName);
    d.Text(redis, "password", out.RedisServer.Password);
    d.Signed(redis, "defaultDB", out.RedisServer.DefaultDB);
    d.Duration(redis, "dialTimeout", out.RedisServer.DialTimeout);
  }
  return d.Finish();
}

void TakeSecretsFromEnvironment(LocalConfig& out, const std::function<const char*(const char*)>& lookup,
                                std::initializer_list<std::pair<const char*, std::string*>> more) {
  std::vector<std::pair<const char*, std::string*>> secrets = {
      {"QPM_NACOS_PASSWORD", &out.NacosServer.Password},
      {"QPM_DEFAULT_PSQL_PASSWORD", &out.Defaults.PsqlPassword},
      {"QPM_DEFAULT_REDIS_PASSWORD", &out.Defaults.RedisPassword},
  };
  secrets.insert(secrets.end(), more.begin(), more.end());
  for (const auto& [name, value] : secrets) {
    if (!value->empty()) continue;
    if (const char* found = lookup(name)) *value = found;
  }
}

}  // namespace qpm::config
