#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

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
    YAML::Node nacos = d.Record(*root, "nacos");
    d.Text(nacos, "user_name", out.NacosServer.UserName);
    d.Text(nacos, "password", out.NacosServer.Password);
    d.Text(nacos, "ip", out.NacosServer.IP);
    d.Text(nacos, "port", out.NacosServer.Port);
    d.Text(nacos, "cache_dir", out.NacosServer.CacheDir);
    YAML::Node http = d.Record(*root, "http_server");
    d.Text(http, "port", out.HttpServer.Port);
    d.Text(http, "listen_ip", out.HttpServer.ListenIP);
    d.Text(http, "worker_threads", out.HttpServer.WorkerThreads);
    d.Text(http, "max_ids", out.HttpServer.MaxIds);
    d.Text(http, "read_timeout", out.HttpServer.ReadTimeout);
    d.Text(http, "ready_timeout", out.HttpServer.ReadyTimeout);
    d.Text(http, "metric_query_budget", out.HttpServer.MetricQueryBudget);
    d.Text(http, "rule_change_budget", out.HttpServer.RuleChangeBudget);
    d.Text(http, "agent_operation_budget", out.HttpServer.AgentOperationBudget);
    d.Text(http, "budget_wait", out.HttpServer.BudgetWait);
    d.Text(http, "check_senders", out.HttpServer.CheckSenders);
    d.Text(http, "trusted_networks", out.HttpServer.TrustedNetworks);
    d.Text(http, "trusted_services", out.HttpServer.TrustedServices);
    d.Text(http, "sender_registry_reuse", out.HttpServer.SenderRegistryReuse);
    d.Text(http, "max_connections_per_source", out.HttpServer.MaxConnectionsPerSource);
    YAML::Node monitor = d.Record(*root, "monitor_server");
    d.Text(monitor, "ip", out.MonitorServer.IP);
    d.Text(monitor, "port", out.MonitorServer.Port);
    d.Text(monitor, "pull_interval", out.MonitorServer.PullInterval);
    d.Text(monitor, "restart_pause", out.MonitorServer.RestartPause);
    d.Text(monitor, "rule_dir", out.MonitorServer.RuleDir);
    d.Text(monitor, "restart_command", out.MonitorServer.RestartCommand);
    d.Text(monitor, "command_timeout", out.MonitorServer.CommandTimeout);
    d.Text(monitor, "restart_timeout", out.MonitorServer.RestartTimeout);
    d.Text(monitor, "reconcile_interval", out.MonitorServer.ReconcileInterval);
    d.Text(monitor, "targets_check_interval", out.MonitorServer.TargetsCheckInterval);
    d.Text(monitor, "query_timeout", out.MonitorServer.QueryTimeout);
    d.Text(monitor, "proxy_timeout", out.MonitorServer.ProxyTimeout);
    d.Text(monitor, "max_alerts_reply", out.MonitorServer.MaxAlertsReply);
    YAML::Node defaults = d.Record(*root, "default_remote");
    d.Text(defaults, "psql_password", out.Defaults.PsqlPassword);
    d.Text(defaults, "redis_password", out.Defaults.RedisPassword);
    YAML::Node replication = d.Record(*root, "replication");
    d.Text(replication, "peer_timeout", out.Replication.PeerTimeout);
    d.Text(replication, "peer_secret", out.Replication.PeerSecret);
    YAML::Node alerts = d.Record(*root, "alerts");
    d.Text(alerts, "retention", out.Alerts.Retention);
    d.Text(alerts, "retention_interval", out.Alerts.RetentionInterval);
    d.Text(alerts, "debug_count_reuse", out.Alerts.DebugCountReuse);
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
      {"QPM_PEER_SECRET", &out.Replication.PeerSecret},
  };
  secrets.insert(secrets.end(), more.begin(), more.end());
  for (const auto& [name, value] : secrets) {
    if (!value->empty()) continue;
    if (const char* found = lookup(name)) *value = found;
  }
}

}  // namespace qpm::config
