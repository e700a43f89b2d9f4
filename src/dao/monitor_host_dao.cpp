/*
 * Keeps the hosts with their monitoring agent's version and registration time in
 * monitor_host_lists. The store object works on the pool it was built with, while the free
 * functions fetch the current pool on each call. AgentRegister, AgentUpdate and AgentRemove turn
 * the host id text into a number before they touch the database, then change the table and log the
 * outcome with the agent's address.
 */
#include "dao/monitor_host_dao.h"

#include "dao/rows.h"
#include "logger/logger.h"
#include "utils/strconv.h"
#include "utils/time_stamp.h"

namespace qpm::dao {
namespace {

using dbmanager::Int;

const std::string kSelectHosts = std::string("SELECT ") + kHostColumns + " FROM monitor_host_lists";

// `where` is joined into the SQL text and must be a fixed condition using $1; only `value` is
// bound. If several rows match, the lowest id wins. No match is the error kRecordNotFound, unlike
// in AnyRowOf.
Result<std::optional<model::MonitorHostLists>> FirstWhere(dbmanager::Database& db, const std::string& where,
                                                          const std::string& value) {
  auto rows = dbmanager::Query(db, kSelectHosts + " WHERE " + where + " ORDER BY id LIMIT 1", {value});
  if (!rows.ok()) return Fail<std::optional<model::MonitorHostLists>>(*rows.err);
  if (rows.value.empty()) return Fail<std::optional<model::MonitorHostLists>>(dbmanager::kRecordNotFound);
  return Ok(std::optional<model::MonitorHostLists>(ReadHost(rows.value[0])));
}

// The first row the database returns for the host; no row is no error.
Result<std::optional<model::MonitorHostLists>> AnyRowOf(int64_t host_id) {
  auto db = CurrentDB();
  if (!db.ok()) return Fail<std::optional<model::MonitorHostLists>>(*db.err);
  auto rows = dbmanager::Query(*db.value, kSelectHosts + " WHERE host_id = $1 LIMIT 1", {std::to_string(host_id)});
  if (!rows.ok()) return Fail<std::optional<model::MonitorHostLists>>(*rows.err);
  // The empty optional lets IsExistHostId answer false without an error.
  if (rows.value.empty()) return Ok(std::optional<model::MonitorHostLists>());
  return Ok(std::optional<model::MonitorHostLists>(ReadHost(rows.value[0])));
}

}  // namespace

// Removes all rows of the host; matching none is still a success.
Status monitorHostDAOImpl::Delete(int64_t host_id) {
  return dbmanager::Query(*db_, "DELETE FROM monitor_host_lists WHERE host_id = $1", {std::to_string(host_id)}).err;
}

Result<std::optional<model::MonitorHostLists>> monitorHostDAOImpl::GetByID(int64_t host_id) {
  return FirstWhere(*db_, "host_id = $1", std::to_string(host_id));
}

Result<std::optional<model::MonitorHostLists>> monitorHostDAOImpl::GetByIP(const std::string& ip) {
  return FirstWhere(*db_, "ip = $1", ip);
}

Result<std::vector<model::MonitorHostLists>> monitorHostDAOImpl::QueryAll() {
  auto rows = dbmanager::Query(*db_, kSelectHosts);
  if (!rows.ok()) return Fail<std::vector<model::MonitorHostLists>>(*rows.err);
  return Ok(ReadHosts(rows.value));
}

// The table keeps no batch and no state: there is nothing to list or set.
Result<std::vector<model::MonitorHostLists>> monitorHostDAOImpl::QueryBatchHosts(const std::string&) {
  return Ok(std::vector<model::MonitorHostLists>{});
}

Result<std::vector<std::string>> monitorHostDAOImpl::QueryBatches() { return Ok(std::vector<std::string>{}); }

Status monitorHostDAOImpl::UpdateStatus(int64_t, const std::string&) {
  // An error keeps a caller from taking the state as saved.
  return Error("monitor_host_lists keeps no host state");
}

Result<std::vector<model::MonitorHostLists>> monitorHostDAOImpl::QueryNotInstalled() {
  // Both forms are tested because SQL does not find NULL equal to ''.
  auto rows = dbmanager::Query(*db_, kSelectHosts + " WHERE monitor_version = '' OR monitor_version IS NULL");
  if (!rows.ok()) return Fail<std::vector<model::MonitorHostLists>>(*rows.err);
  return Ok(ReadHosts(rows.value));
}

// Inserts without looking for an existing row of the host; that check belongs to AgentRegister.
// `host` gets its ID only after the insert succeeded.
Status monitorHostDAOImpl::Save(model::MonitorHostLists& host) {
  auto r = dbmanager::Query(*db_,
                            "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
                            "VALUES ($1, $2, $3, $4) RETURNING id",
                            {std::to_string(host.HostId), host.IP, host.MonitorVersion, host.MonitorRegistTime});
  if (!r.ok()) return r.err;
  host.ID = Int(r.value[0][0]);
  return std::nullopt;
}

Result<std::vector<model::MonitorHostLists>> MonitorHostAll() {
  auto db = CurrentDB();
  if (!db.ok()) {
    logger::Error("MonitorHostAll: database not initialized (global.PgSql is nil)");
    return Fail<std::vector<model::MonitorHostLists>>(*db.err);
  }
  auto rows = dbmanager::Query(*db.value, kSelectHosts + " ORDER BY id DESC");
  if (!rows.ok()) {
    logger::Error("MonitorHostAll: database query failed: %v", *rows.err);
    return Fail<std::vector<model::MonitorHostLists>>(*rows.err);
  }
  logger::Debug("MonitorHostAll: successfully queried %d hosts from database", rows.value.size());
  return Ok(ReadHosts(rows.value));
}

// The check and the insert run in one transaction holding an advisory lock on the host id, so
// that two registrations of one host at the same moment cannot both insert.
Status AgentRegister(const std::string& version, const model::MonitorOptResponse& response) {
  Result<int64_t> host_id = utils::ParseInt64(response.HostId);
  if (!host_id.ok()) return host_id.err;
  auto db = CurrentDB();
  if (!db.ok()) return db.err;
  // Tells a failed insert apart from other failures, such as a host already registered, because
  // only the insert failure gets the log line saying that the agent registered but was not
  // recorded.
  bool insert_failed = false;
  Status err = dbmanager::InTransaction(*db.value, [&](pqxx::work& tx) -> Status {
    std::string id = std::to_string(host_id.value);
    // The lock must come before the lookup, in a statement of its own. A second registration of
    // host 42 waits here until the first transaction ends, and its lookup can then find the new
    // row; with the lookup first, both could see no row and insert. PostgreSQL frees this lock
    // when the transaction ends, so there is no unlock.
    if (auto lock = dbmanager::Query(tx, "SELECT pg_advisory_xact_lock($1::bigint)", {id}); !lock.ok()) return lock.err;
    auto existing = dbmanager::Query(tx, "SELECT id FROM monitor_host_lists WHERE host_id = $1 LIMIT 1", {id});
    if (!existing.ok()) return existing.err;
    if (!existing.value.empty()) return Error("该机器已经注册监控agent");
    auto inserted = dbmanager::Query(tx,
                                     "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, "
                                     "monitor_regist_time) VALUES ($1, $2, $3, $4)",
                                     {id, response.IP, version, utils::LocalNow().StoredText()});
    insert_failed = !inserted.ok();
    return inserted.err;
  });
  if (err && insert_failed) {
    logger::Error("%s监控注册成功,添加到数据库失败:%s", response.IP, *err);
    return err;
  }
  if (err) return err;
  logger::Info("%s监控注册成功,已保存到数据库", response.IP);
  return std::nullopt;
}

Status AgentRemove(const std::string& host_id, const model::MonitorOptResponse& response) {
  Result<int64_t> id = utils::ParseInt64(host_id);
  if (!id.ok()) return id.err;
  auto db = CurrentDB();
  if (!db.ok()) return db.err;
  // A host without a row is no error: nothing is deleted and the removal is logged as done.
  auto r = dbmanager::Query(*db.value, "DELETE FROM monitor_host_lists WHERE host_id = $1", {std::to_string(id.value)});
  if (!r.ok()) {
    logger::Error("%s监控卸载成功,从数据库中移除失败:%s", response.IP, *r.err);
    return r.err;
  }
  logger::Info("%s监控卸载成功,已从数据库中删除", response.IP);
  return std::nullopt;
}

Status AgentUpdate(const std::string& host_id, const std::string& version, const model::MonitorOptResponse& response) {
  Result<int64_t> id = utils::ParseInt64(host_id);
  if (!id.ok()) return id.err;
  auto db = CurrentDB();
  if (!db.ok()) return db.err;
  // The first two positions are fixed, and optional columns take their number from the size of
  // `params`. With an empty IP and version "2.1", `set` ends in "monitor_version = $3"; with both
  // given, ip is $3 and the version $4. An empty text leaves its column alone, while the
  // registration time is renewed on every update. host_id is set to the value it is matched by, so
  // it does not change.
  dbmanager::SqlParams params = {std::to_string(id.value), utils::LocalNow().StoredText()};
  std::string set = "host_id = $1, monitor_regist_time = $2";
  if (!response.IP.empty()) {
    params.push_back(response.IP);
    set += ", ip = $" + std::to_string(params.size());
  }
  if (!version.empty()) {
    params.push_back(version);
    set += ", monitor_version = $" + std::to_string(params.size());
  }
  auto r = dbmanager::Query(*db.value, "UPDATE monitor_host_lists SET " + set + " WHERE host_id = $1", params);
  if (!r.ok()) {
    logger::Error("%s监控升级成功,更新数据库失败:%s", response.IP, *r.err);
    return r.err;
  }
  logger::Info("%s监控升级成功,已保存到数据库", response.IP);
  return std::nullopt;
}

Result<bool> IsExistHostId(int64_t host_id) {
  // A failed lookup also gives false, so check the error before using the value.
  auto row = AnyRowOf(host_id);
  return Result<bool>{row.ok() && row.value.has_value(), row.err};
}

Result<std::string> GetIPByHostId(int64_t host_id) {
  // The text is "" for an unknown host as well as for a failed lookup; the error tells them apart.
  auto row = AnyRowOf(host_id);
  return Result<std::string>{row.value ? row.value->IP : "", row.err};
}

}  // namespace qpm::dao
