/*
 * Lends PostgreSQL connections from a bounded pool and runs statements and transactions on them,
 * reporting database errors as Status values. A call on a Database leases a connection for its own
 * duration, and the lease hands it back on destruction; calls on a transaction or connection use
 * what the caller holds. Threads share the idle list and the count of open connections under one
 * mutex, and a condition variable wakes those waiting.
 */
#include "storage/postgres.h"

#include <charconv>
#include <chrono>

#include "base/blocking.h"

namespace qpm::storage {
namespace {

constexpr auto kAcquireTimeout = std::chrono::seconds(30);
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kDataExceptionClass = "22";  // a value that does not fit its column or cast

std::string FirstLine(std::string text) {
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// SQLSTATE 23505 gives kDuplicate, class 22 (such as 22001 or 22P02) kInvalidInput, and everything
// else, a lost connection included, kUnavailable. The text is cut or joined to one line, so the
// server's DETAIL lines of an SQL error are dropped.
Status PgError(const std::exception& e) {
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    std::string message = FirstLine(sql->what());
    for (const char* prefix : {"ERROR:  ", "FATAL:  "}) {
      if (message.rfind(prefix, 0) == 0) message = message.substr(std::char_traits<char>::length(prefix));
    }
    const std::string& state = sql->sqlstate();
    StatusCode code = StatusCode::kUnavailable;
    if (state == kUniqueViolation) code = StatusCode::kDuplicate;
    if (state.rfind(kDataExceptionClass, 0) == 0) code = StatusCode::kInvalidInput;
    if (!state.empty()) return Status(code, "ERROR: " + message + " (SQLSTATE " + state + ")");
    return Status(code, message);
  }
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return UnavailableError(text);
}

// Builds a PostgreSQL array literal. Each element is quoted, so commas, braces, an empty string or
// the word NULL stay plain text: the values a,b and NULL give {"a,b","NULL"}, and no values give
// {}.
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

Result<std::shared_ptr<Database>> TakePool(const PoolSource& source) {
  std::shared_ptr<Database> db = source ? source() : nullptr;
  if (!db) return UnavailableError("database not initialized");
  return db;
}

Database::Lease::Lease(std::shared_ptr<Database> db, std::unique_ptr<pqxx::connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Database::Lease::~Lease() {
  if (db_ && conn_) db_->Return(std::move(conn_));
}

Database::Database(std::string conninfo, size_t max_connections)
    : conninfo_(std::move(conninfo)), max_connections_(max_connections > 0 ? max_connections : 1) {}

Result<std::shared_ptr<Database>> Database::Open(const std::string& conninfo, size_t max_connections) {
  auto db = std::make_shared<Database>(conninfo, max_connections);
  // Opens a first connection to prove that the settings work; its lease ends at once and leaves it
  // idle for the next caller.
  QPM_RETURN_IF_ERROR(db->Acquire());
  return db;
}

// open_ counts idle, lent and still connecting connections together and must not exceed
// max_connections_. The connection returned last is reused first, and one found closed is dropped
// from the count.
Result<Database::Lease> Database::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->is_open()) return Lease(shared_from_this(), std::move(conn));
      --open_;
      continue;
    }
    if (open_ < max_connections_) break;
    if (!freed_.wait_for(lock, kAcquireTimeout, [this] { return !idle_.empty() || open_ < max_connections_; })) {
      return UnavailableError("database connection pool exhausted");
    }
  }
  // Claims the place before unlocking, so other threads can use the pool during a slow connect
  // without passing the limit. A failed connect gives the place back and wakes a waiter.
  ++open_;
  lock.unlock();
  try {
    auto conn = std::make_unique<pqxx::connection>(conninfo_);
    return Lease(shared_from_this(), std::move(conn));
  } catch (const std::exception& e) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return PgError(e);
  }
}

// Not counted in open_, so a long-lived listener takes no place in the pool. The session settings
// are the same, statement timeout included.
Result<std::unique_ptr<pqxx::connection>> Database::OpenDedicated() const {
  base::BlockingScope blocking;
  try {
    return std::make_unique<pqxx::connection>(conninfo_);
  } catch (const std::exception& e) {
    return PgError(e);
  }
}

Database::Usage Database::CurrentUsage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Usage{open_ - idle_.size(), idle_.size()};
}

void Database::Return(std::unique_ptr<pqxx::connection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn->is_open()) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  // Either case lets a waiter go on: with the idle connection, or with the freed place to open a
  // new one.
  freed_.notify_one();
}

Result<pqxx::result> Query(Database& db, const std::string& sql, const SqlParams& params) {
  base::BlockingScope blocking;
  QPM_ASSIGN_OR_RETURN(Database::Lease lease, db.Acquire());
  try {
    pqxx::nontransaction n(*lease);
    return n.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
  } catch (const std::exception& e) {
    return PgError(e);
  }
}

// After a failed statement PostgreSQL refuses further ones in the same transaction, so a body
// should return the error and let the rollback follow.
Result<pqxx::result> Query(pqxx::transaction_base& tx, const std::string& sql, const SqlParams& params) {
  try {
    return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
  } catch (const std::exception& e) {
    return PgError(e);
  }
}

namespace {

// Runs `body` in a transaction of type Tx on `conn`: committed when it succeeds, rolled back when
// it fails or throws.
template <typename Tx, typename Body>
Status RunInTransaction(pqxx::connection& conn, const Body& body) {
  try {
    Tx tx(conn);
    if (Status err = body(tx); !err.ok()) {
      tx.abort();
      return err;
    }
    tx.commit();
    return Status::Ok();
  } catch (const std::exception& e) {
    return PgError(e);
  }
}

// The same on a leased connection.
template <typename Tx, typename Body>
Status RunInTransaction(Database& db, const Body& body) {
  base::BlockingScope blocking;
  QPM_ASSIGN_OR_RETURN(Database::Lease lease, db.Acquire());
  return RunInTransaction<Tx>(*lease, body);
}

}  // namespace

Status InTransaction(Database& db, const std::function<Status(pqxx::work&)>& body) {
  return RunInTransaction<pqxx::work>(db, body);
}

Status InTransaction(pqxx::connection& conn, const std::function<Status(pqxx::work&)>& body) {
  base::BlockingScope blocking;
  return RunInTransaction<pqxx::work>(conn, body);
}

// Repeatable read gives all statements of the body the same view of the data, so a count agrees
// with rows read after it. A write in the body fails.
Status InSnapshot(Database& db, const std::function<Status(pqxx::transaction_base&)>& body) {
  return RunInTransaction<pqxx::transaction<pqxx::repeatable_read, pqxx::readwrite_policy::read_only>>(db, body);
}

// libpq gives a NULL as the empty text of length 0, so no separate NULL check is needed.
std::string Text(const pqxx::field& f) { return std::string(f.c_str(), f.size()); }

// The whole text must parse: 42 returns directly, while 12.5 stops at the point and ends in the
// throwing conversion. Inside a transaction body that exception becomes a Status; elsewhere it
// reaches the caller.
int64_t Int(const pqxx::field& f) {
  const char* text = f.c_str();
  const size_t size = f.size();
  if (size == 0) return 0;  // NULL: an integer's text is never empty
  int64_t value = 0;
  auto [end, err] = std::from_chars(text, text + size, value);
  if (err == std::errc() && end == text + size) return value;
  return f.as<int64_t>();  // throws the conversion error
}

}  // namespace qpm::storage
