/*
 * Checks how YAML text becomes the local and remote configuration records, and what is reported
 * when it does not fit. The tests decode short documents into fresh records and compare single
 * fields, while refusals are mostly compared as a whole Status, so the wording of those errors is
 * part of what is fixed here. Durations are held as integer nanoseconds throughout. Secrets from
 * the environment come second, after the file is decoded, because they depend on which fields it
 * left empty.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/feature_settings.h"
#include "config/yaml_decode.h"

namespace qpm::config {
namespace {

// Ports are kept as text: a bare 09090 must come out as "09090", where a conversion to a number
// and back would lose the leading zero. The first document also holds a key that no record has,
// and decoding must still succeed.
TEST(LocalConfigDecode, ReadsEveryKeyAndTakesNumbersAsTheirDigits) {
  const char* quoted = R"(
nacos: {user_name: nacos, password: "s3cret", ip: 127.0.0.1, port: "8848"}
http_server: {port: "8080", listen_ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: "9090"}
unknown_key: {x: 1}
)";
  const char* bare = R"(
nacos: {port: 8848}
http_server: {port: 8080}
monitor_server: {port: 09090}
)";
  LocalConfig a, b;
  ASSERT_TRUE(DecodeLocalConfig(quoted, a).ok());
  ASSERT_TRUE(DecodeLocalConfig(bare, b).ok());
  EXPECT_EQ(a.nacos_server.user_name, "nacos");
  EXPECT_EQ(a.nacos_server.password, "s3cret");
  EXPECT_EQ(a.nacos_server.ip, "127.0.0.1");
  EXPECT_EQ(a.http_server.listen_ip, "127.0.0.1");
  EXPECT_EQ(a.monitor_server.ip, "127.0.0.1");
  // Quoted or bare, a port is the text of its digits.
  struct Case {
    const char* what;
    // Refers into `a` and `b`, which therefore have to outlive the table.
    const std::string& got;
    const char* want;
  } ports[] = {
      {"quoted nacos.port", a.nacos_server.port, "8848"},  {"bare nacos.port", b.nacos_server.port, "8848"},
      {"quoted http_server.port", a.http_server.port, "8080"}, {"bare http_server.port", b.http_server.port, "8080"},
      {"quoted monitor_server.port", a.monitor_server.port, "9090"},
      {"bare monitor_server.port", b.monitor_server.port, "09090"},
  };
  for (const auto& c : ports) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(b.nacos_server.ip, "");  // absent keys stay empty
}

// Covers the three outcomes for a secret: the file's password wins over the variable, the empty
// PostgreSQL password and peer secret are filled, and the Redis password, set in neither place,
// stays empty.
TEST(LocalConfigSecrets, TheEnvironmentFillsOnlyWhatTheFileLeftEmpty) {
  // The peer secret is the replication feature's, so the file is read with the features' sections.
  app::LocalSettings settings;
  ASSERT_TRUE(app::DecodeLocalSettings("nacos:\n  password: in-file\n", settings).ok());
  // A reference, not a copy, so the checks below see what TakeSecretsFromEnvironment writes into
  // `settings`.
  LocalConfig& c = settings.local;
  std::map<std::string, std::string> environment = {{"QPM_NACOS_PASSWORD", "from-env"},
                                                    {"QPM_DEFAULT_PSQL_PASSWORD", "pg-secret"},
                                                    {"QPM_PEER_SECRET", "peers"}};
  // The lookup is passed in, so the test leaves the process environment alone. Like getenv, it
  // gives nullptr for an unset name; the pointers lead into the map's own strings, which stay put
  // during the call.
  app::TakeSecretsFromEnvironment(settings, [&environment](const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(c.nacos_server.password, "in-file");
  EXPECT_EQ(c.defaults.psql_password, "pg-secret");
  EXPECT_EQ(c.defaults.redis_password, "");
  EXPECT_EQ(settings.features.replication.secret, "peers");
}

TEST(RemoteConfigDecode, ReadsTypedFields) {
  const char* doc = R"(
log: {level: debug, driver: file, path: ./log/x.log, max_file: 7, max_size: 1048576}
http_server: {server_name: quor-plugin-monitor}
psql_server: {db_addr: 127.0.0.1, port: 5432, user_name: postgres, password: pw, data_base: monitor}
redis_server: {deploy_mode: sentinel, host: "127.0.0.1:6379", sentinel_hosts: "a:1,b:2", master_name: mymaster,
               password: rp, defaultDB: 2, dialTimeout: 1m30s}
)";
  RemoteConfig c;
  ASSERT_TRUE(DecodeRemoteConfig(doc, c).ok());
  EXPECT_EQ(c.log.max_file, 7u);
  EXPECT_EQ(c.log.max_size, 1048576);
  EXPECT_EQ(c.http_server.server_name, "quor-plugin-monitor");
  // The document has a bare 5432 here, yet the field is text, unlike max_file or defaultDB, which
  // decode to numbers.
  EXPECT_EQ(c.db_server.port, "5432");
  EXPECT_EQ(c.redis_server.sentinel_hosts, "a:1,b:2");
  EXPECT_EQ(c.redis_server.default_db, 2);
  // 1m30s is 90 s, or 90 * 10^9 ns.
  EXPECT_EQ(c.redis_server.dial_timeout, 90'000'000'000);

  RemoteConfig n;
  ASSERT_TRUE(DecodeRemoteConfig("redis_server: {dialTimeout: 5000}", n).ok());
  EXPECT_EQ(n.redis_server.dial_timeout, 5000);  // a bare integer counts nanoseconds
}

TEST(RemoteConfigDecode, DatabaseTimeoutsHaveDefaultsAndRanges) {
  RemoteConfig defaults;
  // The section is present but names none of the timeouts, so each default has to be filled in key
  // by key.
  ASSERT_TRUE(DecodeRemoteConfig("psql_server: {db_addr: 127.0.0.1}", defaults).ok());
  EXPECT_EQ(defaults.db_server.connect_timeout, 5'000'000'000);
  EXPECT_EQ(defaults.db_server.statement_timeout, 30'000'000'000);
  EXPECT_EQ(defaults.db_server.keepalives_idle, 30'000'000'000);
  EXPECT_EQ(defaults.db_server.keepalives_interval, 10'000'000'000);
  EXPECT_EQ(defaults.db_server.keepalives_count, 3);

  RemoteConfig set;
  // Several values sit on a limit: 1s is the shortest keepalive interval and 127 the highest
  // count. The 1500ms is fine for statement_timeout, which takes whole milliseconds, while
  // connect_timeout takes whole seconds only.
  ASSERT_TRUE(DecodeRemoteConfig("psql_server: {connect_timeout: 1m, statement_timeout: 1500ms, keepalives_idle: 2s,"
                                 " keepalives_interval: 1s, keepalives_count: 127}",
                                 set)
                  .ok());
  EXPECT_EQ(set.db_server.connect_timeout, 60'000'000'000);
  EXPECT_EQ(set.db_server.statement_timeout, 1'500'000'000);
  EXPECT_EQ(set.db_server.keepalives_idle, 2'000'000'000);
  EXPECT_EQ(set.db_server.keepalives_interval, 1'000'000'000);
  EXPECT_EQ(set.db_server.keepalives_count, 127);
  RemoteConfig unlimited;
  // Zero is a real setting for this key, meaning no limit; the other timeouts refuse it.
  ASSERT_TRUE(DecodeRemoteConfig("psql_server: {statement_timeout: 0s}", unlimited).ok());
  EXPECT_EQ(unlimited.db_server.statement_timeout, 0);

  const std::string misfit = "yaml: values that do not fit the configuration:\n  line 1: field ";
  const std::string seconds = "a duration of whole seconds from 1s to 32767s";
  // The rows step just outside each rule: 1s is under the 2s minimum, 32768s and 128 are one past
  // their maximum, 2500ms is in range but not whole seconds, and 1500us is 1.5 ms. "soon" is no
  // duration at all, so its error names no range.
  struct Case {
    const char* yaml;
    std::string error;
  } cases[] = {
      {"psql_server: {connect_timeout: 1s}",
       misfit + "\"connect_timeout\": expected a duration of whole seconds from 2s to 1h, got \"1s\""},
      {"psql_server: {connect_timeout: 2500ms}",
       misfit + "\"connect_timeout\": expected a duration of whole seconds from 2s to 1h, got \"2500ms\""},
      {"psql_server: {connect_timeout: 0}",
       misfit + "\"connect_timeout\": expected a duration of whole seconds from 2s to 1h, got \"0\""},
      {"psql_server: {connect_timeout: 2h}",
       misfit + "\"connect_timeout\": expected a duration of whole seconds from 2s to 1h, got \"2h\""},
      {"psql_server: {connect_timeout: soon}", misfit + "\"connect_timeout\": expected a duration, got \"soon\""},
      {"psql_server: {statement_timeout: -1s}",
       misfit + "\"statement_timeout\": expected a duration of whole milliseconds up to 24h, or 0 for no limit, "
                "got \"-1s\""},
      {"psql_server: {statement_timeout: 1500us}",
       misfit + "\"statement_timeout\": expected a duration of whole milliseconds up to 24h, or 0 for no limit, "
                "got \"1500us\""},
      {"psql_server: {keepalives_idle: 0s}", misfit + "\"keepalives_idle\": expected " + seconds + ", got \"0s\""},
      {"psql_server: {keepalives_interval: 32768s}",
       misfit + "\"keepalives_interval\": expected " + seconds + ", got \"32768s\""},
      {"psql_server: {keepalives_count: 0}",
       misfit + "\"keepalives_count\": expected a number from 1 to 127, got \"0\""},
      {"psql_server: {keepalives_count: 128}",
       misfit + "\"keepalives_count\": expected a number from 1 to 127, got \"128\""},
  };
  for (const auto& c : cases) {
    // A new record for each row, so the default checked below cannot be left over from an earlier
    // one.
    RemoteConfig conf;
    EXPECT_EQ(DecodeRemoteConfig(c.yaml, conf), InvalidInputError(c.error)) << c.yaml;
    EXPECT_EQ(conf.db_server.connect_timeout, 5'000'000'000) << c.yaml;  // a refused value is not taken
  }
}

TEST(ConfigDecode, RefusesDocumentsThatDoNotFitTheRecords) {
  const std::string misfit = "yaml: values that do not fit the configuration:\n  ";
  struct Case {
    const char* yaml;
    std::string error;
  } cases[] = {
      {"log: {max_file: abc}", misfit + "line 1: field \"max_file\": expected an unsigned number, got \"abc\""},
      {"log: {max_file: -1}", misfit + "line 1: field \"max_file\": expected an unsigned number, got \"-1\""},
      {"log: {max_size: [1]}", misfit + "line 1: field \"max_size\": expected a number, got a list"},
      {"log: {level: {a: b}}", misfit + "line 1: field \"level\": expected a text, got a mapping"},
      {"redis_server: {dialTimeout: soon}", misfit + "line 1: field \"dialTimeout\": expected a duration, got \"soon\""},
      {"log: text", misfit + "line 1: field \"log\": expected a mapping, got \"text\""},
      {"just a scalar", misfit + "line 1: the document: expected a mapping, got \"just a scalar\""},
      {"log:\n  max_file: x\nredis_server:\n  defaultDB: y\n",
       misfit + "line 2: field \"max_file\": expected an unsigned number, got \"x\"\n"
                "  line 4: field \"defaultDB\": expected a number, got \"y\""},
      {"", "yaml: no document"},
      {"# only a comment\n", "yaml: no document"},
  };
  for (const auto& c : cases) {
    RemoteConfig conf;
    EXPECT_EQ(DecodeRemoteConfig(c.yaml, conf), InvalidInputError(c.error)) << c.yaml;
  }
  // A syntax error names its line; the rest of the text is the YAML parser's.
  RemoteConfig conf;
  Status broken = DecodeRemoteConfig("log: [", conf);
  EXPECT_EQ(broken.code(), StatusCode::kInvalidInput);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(broken.message().rfind("yaml: line 1: ", 0), 0u) << broken.message();
}

TEST(ParseDuration, ReadsUnitSequences) {
  EXPECT_EQ(ParseDuration("5x").status(), InvalidInputError("invalid duration \"5x\""));
  EXPECT_EQ(ParseDuration("5s").value(), 5'000'000'000);
  // 1.5h is 5400 s, so fractions are accepted as well as whole numbers.
  EXPECT_EQ(ParseDuration("1.5h").value(), 5'400'000'000'000);
  EXPECT_EQ(ParseDuration("300ms").value(), 300'000'000);
  // The µ takes two bytes in UTF-8, so a unit cannot be matched byte by byte as plain ASCII.
  EXPECT_EQ(ParseDuration("2µs").value(), 2'000);
  EXPECT_EQ(ParseDuration("0").value(), 0);
  // A number needs its unit here, with 0 as the exception. The bare 5000 accepted for dialTimeout
  // above is thus the decoder's own rule, not ParseDuration's.
  EXPECT_FALSE(ParseDuration("5").ok());
  EXPECT_FALSE(ParseDuration("5x").ok());
  EXPECT_FALSE(ParseDuration("").ok());
}

TEST(ReadConfigFile, NamesWhatFailedAndDecodingNeverQuotesTheContent) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("qpm-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string missing = (dir / "missing.yaml").string();
  std::string broken = (dir / "broken.yaml").string();
  // The brace is left open to force a syntax error right beside a password. The temporary stream
  // closes at the end of the statement, so the text is on disk before it is read.
  std::ofstream(broken) << "nacos: {password: TopSecret\n";

  EXPECT_EQ(ReadConfigFile(missing).status(), NotFoundError("open " + missing + ": no such file or directory"));
  Result<std::string> text = ReadConfigFile(broken);
  // Reading does not parse, so the broken file is still returned as text and fails only when
  // decoded.
  ASSERT_TRUE(text.ok());
  LocalConfig c;
  Status err = DecodeLocalConfig(*text, c);
  ASSERT_FALSE(err.ok());
  // Errors tend to end up in logs, so a parser message that quoted the offending line would give
  // the password away.
  EXPECT_EQ(err.message().find("TopSecret"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qpm::config
