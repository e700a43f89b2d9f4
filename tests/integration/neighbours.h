// Access to the real servers that scripts/test starts (tests/support/neighbours.sh), a fresh
// database per test, and a capture of the service log.
#pragma once

#include <filesystem>
#include <string>

#include "config/config.h"

namespace qpm::testing_support {

// The value of a QPM_TEST_* variable; aborts the test run when it is missing.
std::string NeighbourEnv(const char* name);

// A database of its own, created empty and dropped at the end.
class ScratchDatabase {
 public:
  ScratchDatabase();
  ~ScratchDatabase();
  const config::DBServer& Conf() const { return conf_; }
  // Runs SQL through psql on this database (for arranging and inspecting rows).
  std::string Psql(const std::string& sql) const;

 private:
  config::DBServer conf_;
};

// Sends the service log to a file at the given level for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug");
  ~LogCapture();
  std::string Text() const;
  void Clear() const;

 private:
  std::filesystem::path file_;
};

config::RedisServer StandaloneRedis();
config::RedisServer SentinelRedis();

}  // namespace qpm::testing_support
