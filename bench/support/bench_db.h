// A throw-away database with the service's tables for the benchmarks, on the PostgreSQL that
// support/with_postgres.sh starts (QPM_TEST_PG_HOST, QPM_TEST_PG_PORT, QPM_TEST_PG_USER).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "logger/logger.h"
#include "storage/db_init.h"
#include "storage/postgres.h"

namespace qpm::bench {

// Ends the process with status 1 on an error, so code after a call may take the value out of the
// checked result.
inline void Must(const Status& err, const char* what) {
  if (!err.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Holds two pools: one on the "postgres" database, since PostgreSQL cannot drop the database a
// session is connected to, and one on the scratch database itself.
class BenchDatabase {
 public:
  // The name goes unquoted into the SQL but as it stands into the connection settings, so it must
  // be a plain lower-case identifier.
  explicit BenchDatabase(std::string name) : name_(std::move(name)) {
    config::DBServer admin;
    admin.db_addr = Env("QPM_TEST_PG_HOST");
    admin.port = Env("QPM_TEST_PG_PORT");
    admin.user_name = Env("QPM_TEST_PG_USER");
    admin.database_name = "postgres";
    auto server = storage::Database::Open(storage::ConnectionText(admin), 1);
    Must(server.status(), "connect");
    admin_ = *server;
    (void)storage::Query(*admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    Must(storage::Query(*admin_, "CREATE DATABASE " + name_).status(), "create database");
    // Set before the pool opens, so that lower-level log lines stay out of the printed figures.
    config::RemoteConfig quiet;
    quiet.log.level = "fatal";
    quiet.log.driver = "stdout";
    Must(logger::ConfigureLogging(quiet), "logger");
    config::DBServer conf = admin;
    conf.database_name = name_;
    auto pool = storage::OpenDatabase(conf);
    Must(pool.status(), "DBInit");
    pool_ = *pool;
  }

  ~BenchDatabase() {
    // Lets go of this object's hold on the pool before the drop; FORCE ends sessions still open
    // through other holders.
    pool_.reset();
    (void)storage::Query(*admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  std::shared_ptr<storage::Database> Pool() const { return pool_; }
  // The source the stores under measurement are built on.
  storage::PoolSource Source() const {
    // The lambda keeps its own shared pointer, so a store's source stays valid independently of
    // this object's member.
    return [pool = pool_] { return pool; };
  }

 private:
  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) {
      std::fprintf(stderr, "%s is not set: run the benchmark through its run.sh\n", name);
      std::exit(2);
    }
    return v;
  }

  std::string name_;
  std::shared_ptr<storage::Database> admin_;
  std::shared_ptr<storage::Database> pool_;
};

}  // namespace qpm::bench
