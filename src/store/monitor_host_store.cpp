/*
 * Reads and changes the rows of monitor_host_lists with parameterised SQL. The store holds nothing
 * but the pool source, so a reload of the settings takes effect at the next operation. Reads of
 * the whole table go through ReadAllRows, which joins the pool, the query and the log lines.
 * ListHostIds pairs its ids with a change version, which a caller can later compare with
 * ReadVersion to learn whether the ids still hold. The writes parse the text host id before they
 * touch the database, and among them only Register opens a transaction, since its check and insert
 * must act as one step.
 */
#include "store/monitor_host_store.h"

#include "storage/change_versions.h"
#include "store/rows.h"
#include "logger/logger.h"
#include "base/text.h"
#include "base/time_stamp.h"

namespace qpm::store {
namespace {

using storage::Database;
using storage::Int;

const std::string kSelectHosts = std::string("SELECT ") + kHostColumns + " FROM monitor_host_lists";

// The first row the database returns for the host; no row is no error.
Result<std::optional<model::MonitorHost>> AnyRowOf(storage::Database& db, int64_t host_id) {
  QPM_ASSIGN_OR_RETURN(auto rows,
                       storage::Query(db, kSelectHosts + " WHERE host_id = $1 LIMIT 1", {std::to_string(host_id)}));
  if (rows.empty()) return std::optional<model::MonitorHost>();
  return std::optional<model::MonitorHost>(ReadHost(rows[0]));
}

// A read of every registered row with the pool of the moment, logged under the name of the host
// list.
template <typename Read>
auto ReadAllRows(const storage::PoolSource& pool, const Read& read)
    -> decltype(read(std::declval<const std::shared_ptr<Database>&>())) {
  auto db = storage::TakePool(pool);
  if (!db.ok()) {
    // LogRead sees only the result of a read that ran, so the missing pool needs its own log line
    // here.
    logger::Error("MonitorHostAll: database not initialized (global.PgSql is nil)");
    return db.status();
  }
  return logger::LogRead(read(*db), "MonitorHostAll: database query failed: {}",
                         "MonitorHostAll: successfully queried {} hosts from database");
}

}  // namespace


MonitorHostStore::MonitorHostStore(storage::PoolSource pool) : pool_(std::move(pool)) {}

Result<std::vector<model::MonitorHost>> MonitorHostStore::ListAll() const {
  QPM_ASSIGN_OR_RETURN(auto rows, ReadAllRows(pool_, [](const std::shared_ptr<Database>& db) {
                         return storage::Query(*db, kSelectHosts + " ORDER BY id DESC");
                       }));
  return ReadHosts(rows);
}

Result<RegisteredHostIds> MonitorHostStore::ListHostIds() const {
  return ReadAllRows(pool_, [](const std::shared_ptr<Database>& db) -> Result<RegisteredHostIds> {
    RegisteredHostIds out;
    // The address serves only as an identity to compare: equal version numbers from two databases
    // say nothing about each other.
    out.at.database = db.get();
    // Version and rows must come from one snapshot. Read separately, a registration committed in
    // between could pair the old version with the new rows, or the reverse, and a later comparison
    // would mislead.
    QPM_RETURN_IF_ERROR(storage::InSnapshot(*db, [&](pqxx::transaction_base& tx) -> Status {
      QPM_ASSIGN_OR_RETURN(out.at.version, storage::ReadChangeVersion(tx, storage::kScrapeTargetsVersion));
      QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(tx, "SELECT host_id FROM monitor_host_lists ORDER BY id DESC"));
      // Starting from an empty list keeps the callback repeatable: running it again replaces the
      // ids instead of appending them a second time.
      out.host_ids.clear();
      out.host_ids.reserve(rows.size());
      ForEachRow(rows, [&](pqxx::row::const_iterator field) { out.host_ids.push_back(storage::Int(field)); });
      return Status::Ok();
    }));
    return out;
  });
}

Result<HostTableVersion> MonitorHostStore::ReadVersion() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // Without installed counters the version is empty, and two empty versions from one database
  // compare equal, so equality proves unchanged rows only when a version is present.
  QPM_ASSIGN_OR_RETURN(auto version, storage::ReadChangeVersion(*db, storage::kScrapeTargetsVersion));
  return HostTableVersion{version, db.get()};
}

// The check and the insert run in one transaction holding an advisory lock on the host id, so
// that two registrations of one host at the same moment cannot both insert.
Status MonitorHostStore::Register(const std::string& version, const model::MonitorOptResponse& response) const {
  QPM_ASSIGN_OR_RETURN(int64_t host_id, base::ParseInt64(response.host_id));
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  bool insert_failed = false;
  Status err = storage::InTransaction(*db, [&](pqxx::work& tx) -> Status {
    std::string id = std::to_string(host_id);
    // The lock must come before the SELECT. It is held until commit or rollback, so a second
    // registration of the host waits here and then finds the first one's row.
    QPM_RETURN_IF_ERROR(storage::Query(tx, "SELECT pg_advisory_xact_lock($1::bigint)", {id}));
    QPM_ASSIGN_OR_RETURN(auto existing,
                         storage::Query(tx, "SELECT id FROM monitor_host_lists WHERE host_id = $1 LIMIT 1", {id}));
    if (!existing.empty()) return DuplicateError("该机器已经注册监控agent");
    auto inserted = storage::Query(tx,
                                     "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, "
                                     "monitor_regist_time) VALUES ($1, $2, $3, $4)",
                                     {id, response.ip, version, base::ServiceZoneNow().StoredText()});
    insert_failed = !inserted.ok();
    return inserted.status();
  });
  // Only a failed INSERT gets the "registered but not saved" line; a duplicate, or a failure in
  // another step, is returned below without it.
  if (!err.ok() && insert_failed) {
    logger::Error("{}监控注册成功,添加到数据库失败:{}", response.ip, err);
    return err;
  }
  QPM_RETURN_IF_ERROR(err);
  logger::Info("{}监控注册成功,已保存到数据库", response.ip);
  return Status::Ok();
}

Status MonitorHostStore::Remove(const std::string& host_id, const model::MonitorOptResponse& response) const {
  QPM_ASSIGN_OR_RETURN(int64_t id, base::ParseInt64(host_id));
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  auto r = storage::Query(*db, "DELETE FROM monitor_host_lists WHERE host_id = $1", {std::to_string(id)});
  if (!r.ok()) {
    logger::Error("{}监控卸载成功,从数据库中移除失败:{}", response.ip, r.status());
    return r.status();
  }
  logger::Info("{}监控卸载成功,已从数据库中删除", response.ip);
  return Status::Ok();
}

Status MonitorHostStore::UpdateAgent(const std::string& host_id, const std::string& version,
                                     const model::MonitorOptResponse& response) const {
  QPM_ASSIGN_OR_RETURN(int64_t id, base::ParseInt64(host_id));
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // The first two parameters are fixed, and each optional one is numbered by the list's size after
  // it is appended. With an empty ip and a version, the version becomes $3; with both, ip is $3
  // and the version $4.
  storage::SqlParams params = {std::to_string(id), base::ServiceZoneNow().StoredText()};
  std::string set = "host_id = $1, monitor_regist_time = $2";
  if (!response.ip.empty()) {
    params.push_back(response.ip);
    set += ", ip = $" + std::to_string(params.size());
  }
  if (!version.empty()) {
    params.push_back(version);
    set += ", monitor_version = $" + std::to_string(params.size());
  }
  auto r = storage::Query(*db, "UPDATE monitor_host_lists SET " + set + " WHERE host_id = $1", params);
  if (!r.ok()) {
    logger::Error("{}监控升级成功,更新数据库失败:{}", response.ip, r.status());
    return r.status();
  }
  logger::Info("{}监控升级成功,已保存到数据库", response.ip);
  return Status::Ok();
}

Result<bool> MonitorHostStore::Exists(int64_t host_id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto row, AnyRowOf(*db, host_id));
  return row.has_value();
}

}  // namespace qpm::store
