// The PostgreSQL handle: a bounded pool of connections, where the stores find the pool of the
// moment, and the statement helpers the stores use. Every value reaches the server as a bound
// parameter, never spliced into SQL text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "base/status.h"

namespace qpm::storage {

using SqlParams = std::vector<std::string>;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // A pooled connection, returned to the pool when the lease ends (dropped if it broke).
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Database> db, std::unique_ptr<pqxx::connection> conn);
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    pqxx::connection& operator*() { return *conn_; }

   private:
    std::shared_ptr<Database> db_;
    std::unique_ptr<pqxx::connection> conn_;
  };

  // Opens the pool and checks that the server answers with one connection. Errors are PgError's;
  // a pool that stays full for 30 s is "database connection pool exhausted" (kUnavailable).
  // Opening a connection is bounded by the connect_timeout of `conninfo` ("timeout expired").
  static Result<std::shared_ptr<Database>> Open(const std::string& conninfo, size_t max_connections);

  Database(std::string conninfo, size_t max_connections);
  Result<Lease> Acquire();
  // A connection of its own, outside the pool and its bound, for work that keeps one for long
  // (listening for notices, building an index). Errors as Acquire's.
  Result<std::unique_ptr<pqxx::connection>> OpenDedicated() const;

  struct Usage {
    size_t in_use = 0;  // connections leased now
    size_t idle = 0;    // open and waiting in the pool
  };
  Usage CurrentUsage() const;

 private:
  void Return(std::unique_ptr<pqxx::connection> conn);

  std::string conninfo_;
  size_t max_connections_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  size_t open_ = 0;
};

// Where a store finds its pool. The pool is replaced when the database settings are reloaded, so a
// store never keeps one: it asks its source at the start of every operation and uses that pool
// until the operation ends. Returns the pool to use now, or null while there is none.
using PoolSource = std::function<std::shared_ptr<Database>()>;

// The current pool of `source`, or "database not initialized" (kUnavailable).
Result<std::shared_ptr<Database>> TakePool(const PoolSource& source);

// The database's error in one line: "ERROR: <message> (SQLSTATE <code>)" for statement errors.
// A unique violation (SQLSTATE 23505) is kDuplicate, a data exception (class 22: a value that does
// not convert or fit) kInvalidInput, everything else kUnavailable, among them a statement that
// ran past the session's statement_timeout: "ERROR: canceling statement due to statement timeout
// (SQLSTATE 57014)".
Status PgError(const std::exception& e);
// A text array literal for one "= ANY($n::text[])" parameter.
std::string TextArray(const std::vector<std::string>& values);

// A statement outside any transaction (one connection of the pool for its duration).
Result<pqxx::result> Query(Database& db, const std::string& sql, const SqlParams& params = {});
// A statement inside a transaction.
Result<pqxx::result> Query(pqxx::transaction_base& tx, const std::string& sql, const SqlParams& params = {});
// Runs `body` in one transaction: commits when it returns nothing, rolls back otherwise or when
// it throws. A failed commit is returned.
Status InTransaction(Database& db, const std::function<Status(pqxx::work&)>& body);
// As above, on a connection of its own (Database::OpenDedicated).
Status InTransaction(pqxx::connection& conn, const std::function<Status(pqxx::work&)>& body);
// Runs `body` in one read-only REPEATABLE READ transaction, so that all its statements see the
// same snapshot of the data. Errors as InTransaction.
Status InSnapshot(Database& db, const std::function<Status(pqxx::transaction_base&)>& body);

// Reads a text column, the empty text for NULL. Costs one copy of the value and no length scan.
std::string Text(const pqxx::field& f);
// Reads an integer column, 0 for NULL; a value that is not an integer throws as field::as does.
int64_t Int(const pqxx::field& f);

// The data layer's error for a first-row lookup that found nothing.
inline Status RecordNotFound() { return NotFoundError("record not found"); }

}  // namespace qpm::storage
