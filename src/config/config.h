// The local file ./config.yaml and the remote configuration document.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/status.h"

namespace YAML {
class Node;
}

namespace qpm::config {

class YamlDecoder;

struct Nacos {
  std::string UserName;  // user_name
  std::string Password;  // password
  std::string IP;        // ip
  std::string Port;      // port
  std::string CacheDir;  // cache_dir: where copies of the documents read are kept; none when empty

  template <typename V>
  void Visit(V& v) {
    v.Text("user_name", UserName);
    v.Text("password", Password);
    v.Text("ip", IP);
    v.Text("port", Port);
    v.Text("cache_dir", CacheDir);
  }
};

struct HttpServerPort {
  std::string Port;  // port
  // listen_ip: when set, the service listens on and registers this address instead of the
  // first non-virtual interface's.
  std::string ListenIP;

  template <typename V>
  void Visit(V& v) {
    v.Text("port", Port);
    v.Text("listen_ip", ListenIP);
  }
};

struct MonitorServer {
  std::string IP;    // ip
  std::string Port;  // port

  template <typename V>
  void Visit(V& v) {
    v.Text("ip", IP);
    v.Text("port", Port);
  }
};

// Deployment settings for the default remote document that the service publishes when the
// configuration centre has none: its two passwords are never built into the service.
struct DefaultRemote {
  std::string PsqlPassword;   // psql_password
  std::string RedisPassword;  // redis_password

  template <typename V>
  void Visit(V& v) {
    v.Text("psql_password", PsqlPassword);
    v.Text("redis_password", RedisPassword);
  }
};

struct LocalConfig {
  Nacos NacosServer;                   // nacos
  HttpServerPort HttpServer;           // http_server
  config::MonitorServer MonitorServer;  // monitor_server
  DefaultRemote Defaults;               // default_remote

  // Calls `section(name, record)` for each section, in the order of the file.
  template <typename F>
  void Sections(F&& section) {
    section("nacos", NacosServer);
    section("http_server", HttpServer);
    section("monitor_server", MonitorServer);
    section("default_remote", Defaults);
  }
};

struct LogOptions {
  std::string Level;   // level
  std::string Driver;  // driver
  std::string Path;    // path
  uint64_t MaxFile = 0;  // max_file
  int64_t MaxSize = 0;   // max_size

  template <typename V>
  void Visit(V& v) {
    v.Text("level", Level);
    v.Text("driver", Driver);
    v.Text("path", Path);
    v.Unsigned("max_file", MaxFile);
    v.Signed("max_size", MaxSize);
  }
  bool operator==(const LogOptions&) const = default;
};

struct HttpServerName {
  std::string ServerName;  // server_name

  template <typename V>
  void Visit(V& v) {
    v.Text("server_name", ServerName);
  }
  bool operator==(const HttpServerName&) const = default;
};

struct DBServer {
  std::string DBAddr;    // db_addr
  std::string Port;      // port
  std::string UserName;  // user_name
  std::string Password;  // password
  std::string DatabaseName;  // data_base
  int64_t PoolSize = 0;  // pool_size: most connections open at once; 0 or less means 10
  // A stalled database must fail requests rather than hold every worker: opening a connection,
  // each statement and a silent connection are all bounded. Durations in nanoseconds.
  int64_t ConnectTimeout = 5'000'000'000;       // connect_timeout: whole seconds, 2s to 1h
  int64_t StatementTimeout = 30'000'000'000;    // statement_timeout: whole ms up to 24h; 0: no limit
  int64_t KeepalivesIdle = 30'000'000'000;      // keepalives_idle: silence before the first TCP probe
  int64_t KeepalivesInterval = 10'000'000'000;  // keepalives_interval: between probes
  int64_t KeepalivesCount = 3;  // keepalives_count: unanswered probes that end the connection, 1 to 127

  // The ranges PostgreSQL and the kernel accept (a libpq connect timeout below 2 s is taken as
  // 2 s; TCP keepalive times end at 32767 s, counts at 127).
  static bool ValidConnectTimeout(int64_t ns);
  static bool ValidStatementTimeout(int64_t ns);
  static bool ValidKeepaliveTime(int64_t ns);
  static bool ValidKeepaliveCount(int64_t n);

  template <typename V>
  void Visit(V& v) {
    v.Text("db_addr", DBAddr);
    v.Text("port", Port);
    v.Text("user_name", UserName);
    v.Text("password", Password);
    v.Text("data_base", DatabaseName);
    v.Signed("pool_size", PoolSize);
    v.Duration("connect_timeout", ConnectTimeout, ValidConnectTimeout, "a duration of whole seconds from 2s to 1h");
    v.Duration("statement_timeout", StatementTimeout, ValidStatementTimeout,
               "a duration of whole milliseconds up to 24h, or 0 for no limit");
    v.Duration("keepalives_idle", KeepalivesIdle, ValidKeepaliveTime, "a duration of whole seconds from 1s to 32767s");
    v.Duration("keepalives_interval", KeepalivesInterval, ValidKeepaliveTime,
               "a duration of whole seconds from 1s to 32767s");
    v.Signed("keepalives_count", KeepalivesCount, ValidKeepaliveCount, "a number from 1 to 127");
  }
  bool operator==(const DBServer&) const = default;
};

struct RedisServer {
  std::string Mode;           // deploy_mode
  std::string Host;           // host
  std::string SentinelHosts;  // sentinel_hosts
  std::string MasterName;     // master_name
  std::string Password;       // password
  int64_t DefaultDB = 0;      // defaultDB
  int64_t DialTimeout = 0;    // dialTimeout, nanoseconds

  template <typename V>
  void Visit(V& v) {
    v.Text("deploy_mode", Mode);
    v.Text("host", Host);
    v.Text("sentinel_hosts", SentinelHosts);
    v.Text("master_name", MasterName);
    v.Text("password", Password);
    v.Signed("defaultDB", DefaultDB);
    v.Duration("dialTimeout", DialTimeout);
  }
  bool operator==(const RedisServer&) const = default;
};

struct RemoteConfig {
  LogOptions Log;                    // log
  HttpServerName HttpServer;         // http_server
  config::DBServer DBServer;         // psql_server
  config::RedisServer RedisServer;   // redis_server

  // Calls `section(name, record)` for each section, in the order of the document.
  template <typename F>
  void Sections(F&& section) {
    section("log", Log);
    section("http_server", HttpServer);
    section("psql_server", DBServer);
    section("redis_server", RedisServer);
  }
};

// The whole content of a configuration file; fails with "open <path>: <reason>" and the like.
Result<std::string> ReadConfigFile(const std::string& path);

// Decodes a YAML document with the rules of the configuration files: unknown keys ignored,
// absent keys left empty, unquoted numbers read as their digits where a text is expected.
// `features` reads the features' sections of the same document with the same decoder, so that
// every value that does not fit is in the one error.
Status DecodeLocalConfig(const std::string& yaml, LocalConfig& out,
                         const std::function<void(YamlDecoder&, const YAML::Node& root)>& features = {});
Status DecodeRemoteConfig(const std::string& yaml, RemoteConfig& out);

// The secrets that config.yaml leaves empty, taken from the environment (a service manager's
// environment file keeps them out of the file): QPM_NACOS_PASSWORD, QPM_DEFAULT_PSQL_PASSWORD,
// QPM_DEFAULT_REDIS_PASSWORD, and those of the features' settings named in
// `more`. A value in the file wins.
void TakeSecretsFromEnvironment(LocalConfig& out, const std::function<const char*(const char*)>& lookup,
                                std::initializer_list<std::pair<const char*, std::string*>> more = {});

}  // namespace qpm::config
