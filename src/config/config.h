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
  std::string user_name;  // user_name
  std::string password;   // password
  std::string ip;         // ip
  std::string port;       // port
  std::string cache_dir;  // cache_dir: where copies of the documents read are kept; none when empty

  template <typename V>
  void Visit(V& v) {
    v.Text("user_name", user_name);
    v.Text("password", password);
    v.Text("ip", ip);
    v.Text("port", port);
    v.Text("cache_dir", cache_dir);
  }
};

struct HttpServerPort {
  std::string port;  // port
  // listen_ip: when set, the service listens on and registers this address instead of the
  // first non-virtual interface's.
  std::string listen_ip;

  template <typename V>
  void Visit(V& v) {
    v.Text("port", port);
    v.Text("listen_ip", listen_ip);
  }
};

struct MonitorServer {
  std::string ip;    // ip
  std::string port;  // port

  template <typename V>
  void Visit(V& v) {
    v.Text("ip", ip);
    v.Text("port", port);
  }
};

// Deployment settings for the default remote document that the service publishes when the
// configuration centre has none: its two passwords are never built into the service.
struct DefaultRemote {
  std::string psql_password;   // psql_password
  std::string redis_password;  // redis_password

  template <typename V>
  void Visit(V& v) {
    v.Text("psql_password", psql_password);
    v.Text("redis_password", redis_password);
  }
};

struct LocalConfig {
  Nacos nacos_server;                    // nacos
  HttpServerPort http_server;            // http_server
  config::MonitorServer monitor_server;  // monitor_server
  DefaultRemote defaults;                // default_remote

  // Calls `section(name, record)` for each section, in the order of the file.
  template <typename F>
  void Sections(F&& section) {
    section("nacos", nacos_server);
    section("http_server", http_server);
    section("monitor_server", monitor_server);
    section("default_remote", defaults);
  }
};

struct LogOptions {
  std::string level;      // level
  std::string driver;     // driver
  std::string path;       // path
  uint64_t max_file = 0;  // max_file
  int64_t max_size = 0;   // max_size

  template <typename V>
  void Visit(V& v) {
    v.Text("level", level);
    v.Text("driver", driver);
    v.Text("path", path);
    v.Unsigned("max_file", max_file);
    v.Signed("max_size", max_size);
  }
  bool operator==(const LogOptions&) const = default;
};

struct HttpServerName {
  std::string server_name;  // server_name

  template <typename V>
  void Visit(V& v) {
    v.Text("server_name", server_name);
  }
  bool operator==(const HttpServerName&) const = default;
};

struct DBServer {
  std::string db_addr;        // db_addr
  std::string port;           // port
  std::string user_name;      // user_name
  std::string password;       // password
  std::string database_name;  // data_base
  int64_t pool_size = 0;      // pool_size: most connections open at once; 0 or less means 10
  // A stalled database must fail requests rather than hold every worker: opening a connection,
  // each statement and a silent connection are all bounded. Durations in nanoseconds.
  int64_t connect_timeout = 5'000'000'000;       // connect_timeout: whole seconds, 2s to 1h
  int64_t statement_timeout = 30'000'000'000;    // statement_timeout: whole ms up to 24h; 0: no limit
  int64_t keepalives_idle = 30'000'000'000;      // keepalives_idle: silence before the first TCP probe
  int64_t keepalives_interval = 10'000'000'000;  // keepalives_interval: between probes
  int64_t keepalives_count = 3;                  // keepalives_count: unanswered probes that end the connection, 1 to 127

  // The ranges PostgreSQL and the kernel accept (a libpq connect timeout below 2 s is taken as
  // 2 s; TCP keepalive times end at 32767 s, counts at 127).
  static bool ValidConnectTimeout(int64_t ns);
  static bool ValidStatementTimeout(int64_t ns);
  static bool ValidKeepaliveTime(int64_t ns);
  static bool ValidKeepaliveCount(int64_t n);

  template <typename V>
  void Visit(V& v) {
    v.Text("db_addr", db_addr);
    v.Text("port", port);
    v.Text("user_name", user_name);
    v.Text("password", password);
    v.Text("data_base", database_name);
    v.Signed("pool_size", pool_size);
    v.Duration("connect_timeout", connect_timeout, ValidConnectTimeout, "a duration of whole seconds from 2s to 1h");
    v.Duration("statement_timeout", statement_timeout, ValidStatementTimeout,
               "a duration of whole milliseconds up to 24h, or 0 for no limit");
    v.Duration("keepalives_idle", keepalives_idle, ValidKeepaliveTime, "a duration of whole seconds from 1s to 32767s");
    v.Duration("keepalives_interval", keepalives_interval, ValidKeepaliveTime,
               "a duration of whole seconds from 1s to 32767s");
    v.Signed("keepalives_count", keepalives_count, ValidKeepaliveCount, "a number from 1 to 127");
  }
  bool operator==(const DBServer&) const = default;
};

struct RedisServer {
  std::string mode;            // deploy_mode
  std::string host;            // host
  std::string sentinel_hosts;  // sentinel_hosts
  std::string master_name;     // master_name
  std::string password;        // password
  int64_t default_db = 0;      // defaultDB
  int64_t dial_timeout = 0;    // dialTimeout, nanoseconds

  template <typename V>
  void Visit(V& v) {
    v.Text("deploy_mode", mode);
    v.Text("host", host);
    v.Text("sentinel_hosts", sentinel_hosts);
    v.Text("master_name", master_name);
    v.Text("password", password);
    v.Signed("defaultDB", default_db);
    v.Duration("dialTimeout", dial_timeout);
  }
  bool operator==(const RedisServer&) const = default;
};

struct RemoteConfig {
  LogOptions log;                    // log
  HttpServerName http_server;        // http_server
  config::DBServer db_server;        // psql_server
  config::RedisServer redis_server;  // redis_server

  // Calls `section(name, record)` for each section, in the order of the document.
  template <typename F>
  void Sections(F&& section) {
    section("log", log);
    section("http_server", http_server);
    section("psql_server", db_server);
    section("redis_server", redis_server);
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
