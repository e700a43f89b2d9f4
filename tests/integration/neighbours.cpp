/*
 * Gives tests their link to the outside servers, with connection details taken from environment
 * variables. Scratch databases are created, queried and dropped by running psql through a shell,
 * where a failed command becomes an exception. The log capture points the service logger at a file
 * of its own and resets it at the end, and two functions fill in Redis settings for a single
 * server and for sentinels.
 */
#include "integration/neighbours.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logger/logger.h"

namespace qpm::testing_support {
namespace fs = std::filesystem;

// An empty variable counts as missing.
std::string NeighbourEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: run the tests through scripts/test, which starts the servers\n", name);
    std::abort();
  }
  return v;
}

namespace {

// Only standard output is captured, which is why callers append 2>&1: psql's error text then ends
// up in the exception.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

// ON_ERROR_STOP gives a failed statement a non-zero exit status, which Shell turns into an
// exception; -t and -A leave bare rows without headings or padding.
std::string PsqlCommand(const std::string& db) {
  return "psql -X -q -t -A -v ON_ERROR_STOP=1 -h " + NeighbourEnv("QPM_TEST_PG_HOST") + " -p " +
         NeighbourEnv("QPM_TEST_PG_PORT") + " -U " + NeighbourEnv("QPM_TEST_PG_USER") + " -d " + db;
}

// A single quote cannot appear inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

ScratchDatabase::ScratchDatabase() {
  static std::atomic<int> counter{0};
  conf_.db_addr = NeighbourEnv("QPM_TEST_PG_HOST");
  conf_.port = NeighbourEnv("QPM_TEST_PG_PORT");
  conf_.user_name = NeighbourEnv("QPM_TEST_PG_USER");
  conf_.password = "unused";
  // Process id and counter make the name unique, such as qpm_4711_0 and then qpm_4711_1 within
  // process 4711.
  conf_.database_name = "qpm_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  // Connects to the postgres database because the new one does not exist yet; the drop does so
  // because a database cannot be dropped from within.
  Shell(PsqlCommand("postgres") + " -c " + ShellQuote("CREATE DATABASE " + conf_.database_name) + " 2>&1");
}

ScratchDatabase::~ScratchDatabase() {
  // FORCE ends connections that are still open, which would otherwise block the drop. Failures are
  // swallowed because an exception leaving a destructor ends the program.
  try {
    Shell(PsqlCommand("postgres") + " -c " + ShellQuote("DROP DATABASE IF EXISTS " + conf_.database_name + " WITH (FORCE)") +
          " 2>&1");
  } catch (const std::exception&) {
  }
}

std::string ScratchDatabase::Psql(const std::string& sql) const {
  return Shell(PsqlCommand(conf_.database_name) + " -c " + ShellQuote(sql) + " 2>&1");
}

LogCapture::LogCapture(const std::string& level) {
  static std::atomic<int> counter{0};
  file_ = fs::temp_directory_path() / ("qpm-test-log-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(counter++) + ".log");
  fs::remove(file_);
  config::RemoteConfig conf;
  conf.log.level = level;
  conf.log.driver = "file";
  conf.log.path = file_.string();
  if (Status err = logger::ConfigureLogging(conf); !err.ok()) throw std::runtime_error("log capture: " + err.message());
  // Empties the file so that anything logged during configuration does not show up in Text.
  Clear();
}

LogCapture::~LogCapture() {
  logger::ResetForTest();
  fs::remove(file_);
}

std::string LogCapture::Text() const {
  std::ifstream in(file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void LogCapture::Clear() const { std::ofstream(file_, std::ios::trunc); }

config::RedisServer StandaloneRedis() {
  config::RedisServer r;
  r.mode = "standalone";
  r.host = NeighbourEnv("QPM_TEST_REDIS");
  r.password = NeighbourEnv("QPM_TEST_REDIS_PASSWORD");
  r.dial_timeout = 5'000'000'000;
  return r;
}

// No host is set here: the sentinel addresses and the master name take its place.
config::RedisServer SentinelRedis() {
  config::RedisServer r;
  r.mode = "sentinel";
  r.sentinel_hosts = NeighbourEnv("QPM_TEST_SENTINELS");
  r.master_name = NeighbourEnv("QPM_TEST_SENTINEL_MASTER");
  r.password = NeighbourEnv("QPM_TEST_REDIS_PASSWORD");
  r.default_db = 1;
  r.dial_timeout = 5'000'000'000;
  return r;
}

}  // namespace qpm::testing_support
