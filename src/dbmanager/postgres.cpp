/*
 * Lends out PostgreSQL connections from a bounded pool and runs statements and transactions on
 * them, turning driver exceptions into error values. Acquire hands out a Lease, whose destructor
 * passes the connection to Return, so a connection is held just as long as its lease. The mutex
 * mu_ guards both idle_ and open_, and open_ counts idle, leased and still connecting ones
 * together. Acquire calls shared_from_this, so a Database has to be owned by a shared_ptr, as Open
 * arranges.
 */
#include "dbmanager/postgres.h"

#include <chrono>

namespace qpm::dbmanager {
namespace {

constexpr auto kAcquireTimeout = std::chrono::seconds(30);

std::string FirstLine(std::string text) {
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// A server error keeps its first line: "ERROR:  no such table\nLINE 1: ..." with state 42P01
// becomes "ERROR: no such table (SQLSTATE 42P01)". Without a state the bare message is returned,
// its prefix removed.
Error PgError(const std::exception& e) {
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    std::string message = FirstLine(sql->what());
    for (const char* prefix : {"ERROR:  ", "FATAL:  "}) {
      if (message.rfind(prefix, 0) == 0) message = message.substr(std::char_traits<char>::length(prefix));
    }
    if (!sql->sqlstate().empty()) return Error("ERROR: " + message + " (SQLSTATE " + sql->sqlstate() + ")");
    return Error(message);
  }
  // Trailing newlines go first, so that they do not turn into trailing blanks when the inner ones
  // are replaced.
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return Error(text);
}

// Builds a PostgreSQL array literal: the values a"b and c give {"a\"b","c"}, and no values give
// {}. Quoting every element keeps commas, braces, empty strings and the word NULL as plain text.
std::string TextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

Database::Lease::Lease(std::shared_ptr<Database> db, std::unique_ptr<pqxx::connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Database::Lease::~Lease() {
  if (db_ && conn_) db_->Return(std::move(conn_));
}

// A limit of 0 becomes 1, since Acquire could otherwise never open a connection.
Database::Database(std::string conninfo, size_t max_connections)
    : conninfo_(std::move(conninfo)), max_connections_(max_connections > 0 ? max_connections : 1) {}

Result<std::shared_ptr<Database>> Database::Open(const std::string& conninfo, size_t max_connections) {
  auto db = std::make_shared<Database>(conninfo, max_connections);
  // Proves that the server can be reached. The lease ends with this function, so the connection
  // goes into the pool for the first caller.
  Result<Lease> first = db->Acquire();
  if (!first.ok()) return Fail<std::shared_ptr<Database>>(*first.err);
  return Ok(db);
}

Result<Database::Lease> Database::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->is_open()) return Ok(Lease(shared_from_this(), std::move(conn)));
      // A connection that died while idle gives up its slot. With a limit of 2 and both slots
      // counted, open_ drops to 1 and the loop can go on to open a replacement.
      --open_;
      continue;
    }
    if (open_ < max_connections_) break;
    if (!freed_.wait_for(lock, kAcquireTimeout, [this] { return !idle_.empty() || open_ < max_connections_; })) {
      return Fail<Lease>(Error("database connection pool exhausted"));
    }
  }
  // The slot is reserved before the lock is released, so callers connecting at the same time
  // cannot pass the limit, and a slow connect does not block the pool.
  ++open_;
  lock.unlock();
  try {
    auto conn = std::make_unique<pqxx::connection>(conninfo_);
    return Ok(Lease(shared_from_this(), std::move(conn)));
  } catch (const std::exception& e) {
    lock.lock();
    --open_;
    // The reserved slot is free again, so one waiter may try to connect in its turn.
    freed_.notify_one();
    return Fail<Lease>(PgError(e));
  }
}

void Database::Return(std::unique_ptr<pqxx::connection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn->is_open()) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  // Wakes a waiter in both cases: it can use the idle connection or the slot of the closed one.
  freed_.notify_one();
}

Result<pqxx::result> Query(Database& db, const std::string& sql, const SqlParams& params) {
  Result<Database::Lease> lease = db.Acquire();
  if (!lease.ok()) return Fail<pqxx::result>(*lease.err);
  try {
    pqxx::nontransaction n(*lease.value);
    return Ok(n.exec_params(sql, pqxx::prepare::make_dynamic_params(params)));
  } catch (const std::exception& e) {
    return Fail<pqxx::result>(PgError(e));
  }
}

// After a failed statement PostgreSQL refuses further ones in the transaction, so the body should
// return the error and let InTransaction roll back.
Result<pqxx::result> Query(pqxx::work& tx, const std::string& sql, const SqlParams& params) {
  try {
    return Ok(tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params)));
  } catch (const std::exception& e) {
    return Fail<pqxx::result>(PgError(e));
  }
}

Status InTransaction(Database& db, const std::function<Status(pqxx::work&)>& body) {
  Result<Database::Lease> lease = db.Acquire();
  if (!lease.ok()) return lease.err;
  try {
    // Declared after the lease, so the transaction ends, rolling back if the body or the commit
    // throws, before the connection returns to the pool.
    pqxx::work tx(*lease.value);
    if (Status err = body(tx)) {
      tx.abort();
      return err;
    }
    tx.commit();
    return std::nullopt;
  } catch (const std::exception& e) {
    return PgError(e);
  }
}

std::string Text(const pqxx::field& f) { return f.is_null() ? std::string() : std::string(f.c_str(), f.size()); }

// NULL reads as 0; text that is no 64-bit integer throws, outside the catch blocks of Query.
int64_t Int(const pqxx::field& f) { return f.is_null() ? 0 : f.as<int64_t>(); }

}  // namespace qpm::dbmanager
