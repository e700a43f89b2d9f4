/*
 * Reads and writes the alerts table through a store object and through free functions. Some free
 * functions borrow that object from Slots() by way of AlertStore(); the others run their SQL on
 * the pool from CurrentDB(). Both routes share SaveOn, UpdateNewest and PartialUpdate, so a change
 * there reaches both. Searches collect conditions with queryFromDB, then send one statement for
 * the rows and one for the count, so the total can differ from the rows when alerts are written in
 * between.
 */
#include "dao/alert_dao.h"

#include <map>
#include <tuple>

#include "dao/dao_init.h"
#include "logger/logger.h"
#include "utils/time_stamp.h"

namespace qpm::dao {
namespace {

using dbmanager::Database;
using dbmanager::Int;

const std::string kSelectAlerts = std::string("SELECT ") + kAlertColumns + " FROM alerts";
// These four columns identify one occurrence of an alert and equal the conflict target in
// SaveAlertsBatch. Change both together, or single and batch saves would disagree on what a repeat
// is.
constexpr const char* kDuplicateLookup =
    "SELECT id FROM alerts WHERE alert_name = $1 AND group_id = $2 AND ip = $3 AND alert_end_time = $4 "
    "ORDER BY id LIMIT 1";
constexpr const char* kInsertAlert =
    "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, "
    "description, alert_time, alert_end_time, confirm_time, complete_time, handle_state) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id";

// The order is the contract: it must follow $1 to $14 of kInsertAlert and the column list in
// SaveAlertsBatch. All values are text, so a swapped pair would land in the wrong columns without
// an error. ID is left out because RETURNING hands it back.
dbmanager::SqlParams InsertFields(const model::Alert& a) {
  return {a.AlertName, a.GroupId,   a.IP,           a.UserName,     a.DepartmentName, a.AlertLevel,  a.Summary,
          a.Metric,    a.Description, a.AlertTime, a.AlertEndTime, a.ConfirmTime,    a.CompleteTime, a.HandleState};
}

// "col = ?" for every non-empty field of the record; id is never set.
std::vector<std::pair<const char*, const std::string*>> ChangedColumns(const model::Alert& a) {
  // The pointers refer to strings inside `a`, so the result is usable only while that record
  // lives.
  std::vector<std::pair<const char*, const std::string*>> all = {
      {"alert_name", &a.AlertName},     {"group_id", &a.GroupId},         {"ip", &a.IP},
      {"user_name", &a.UserName},       {"department_name", &a.DepartmentName},
      {"alert_level", &a.AlertLevel},   {"summary", &a.Summary},          {"metric", &a.Metric},
      {"description", &a.Description},  {"alert_time", &a.AlertTime},     {"alert_end_time", &a.AlertEndTime},
      {"confirm_time", &a.ConfirmTime}, {"complete_time", &a.CompleteTime}, {"handle_state", &a.HandleState}};
  std::vector<std::pair<const char*, const std::string*>> changed;
  for (const auto& c : all) {
    // Empty means "not given", so an update built from this list cannot set a column back to ''.
    if (!c.second->empty()) changed.push_back(c);
  }
  return changed;
}

// UPDATE alerts SET <non-empty fields> WHERE <where>; nothing to set changes nothing.
Status PartialUpdate(Database& db, const model::Alert& a, const std::string& where, dbmanager::SqlParams params) {
  // `params` arrives with the values of `where`, and the SET values go behind them, so the
  // placeholders in `where` keep their numbers. With "id = $1", params {"7"} and a record holding
  // only ConfirmTime and HandleState, `set` becomes "confirm_time = $2, handle_state = $3".
  auto changed = ChangedColumns(a);
  if (changed.empty()) return Status::Ok();
  std::string set;
  for (const auto& [column, value] : changed) {
    params.push_back(*value);
    set += std::string(set.empty() ? "" : ", ") + column + " = $" + std::to_string(params.size());
  }
  return dbmanager::Query(db, "UPDATE alerts SET " + set + " WHERE " + where, params).status();
}

// Finds the highest id of the triple, then updates that row alone, since older occurrences can
// share the triple. The update repeats name, group and address beside the id, so it changes the
// row only if it still carries them.
Status UpdateNewest(Database& db, const std::string& name, const std::string& group, const std::string& ip,
                    const model::Alert& alert) {
  auto newest = dbmanager::Query(
      db, "SELECT id FROM alerts WHERE alert_name = $1 AND group_id = $2 AND ip = $3 ORDER BY id DESC LIMIT 1",
      {name, group, ip});
  int64_t id = newest.ok() && !newest->empty() ? Int((*newest)[0][0]) : 0;
  return PartialUpdate(db, alert, "id = $1 AND alert_name = $2 AND group_id = $3 AND ip = $4",
                       {std::to_string(id), name, group, ip});
}

Status SaveOn(Database& db, model::Alert& alert) {
  // The insert works on a copy: `alert` gets the new ID only after InTransaction reports success,
  // so a failed save leaves the caller's record untouched.
  model::Alert saved = alert;
  Status err = dbmanager::InTransaction(db, [&](pqxx::work& tx) -> Status {
    auto found = dbmanager::Query(tx, kDuplicateLookup, {saved.AlertName, saved.GroupId, saved.IP, saved.AlertEndTime});
    if (!found.ok()) return Status(found.status().code(), "查找告警时发生错误：" + found.status().message());
    if (!found->empty()) return DuplicateError("重复键违反唯一约束");
    auto inserted = dbmanager::Query(tx, kInsertAlert, InsertFields(saved));
    if (!inserted.ok()) return Status(inserted.status().code(), "添加告警时发生错误：" + inserted.status().message());
    if (inserted->empty()) return InternalError("获取插入ID失败：no id returned");
    saved.ID = Int((*inserted)[0][0]);
    return Status::Ok();
  });
  if (err.ok()) alert = std::move(saved);
  return err;
}

// Reads and counts the alerts of one condition; a conversion error of the ranges is logged and
// the search goes on without them.
Result<Listed<model::Alert>> SearchWith(const char* base, const AlertFilter& f) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  // A failed range stops queryFromDB, but the conditions added before it stay in `where`. A bad
  // alert_time range therefore drops both ranges, a bad alert_end_time range only itself; name,
  // address, level and state still apply.
  auto build = [&]() {
    Where where;
    if (base) where.Add(base);
    if (Status err = queryFromDB(where, f); !err.ok()) logger::Error("时间戳转换失败：{}", err);
    return where;
  };
  Where read = build();
  QPM_ASSIGN_OR_RETURN(auto rows,
                       dbmanager::Query(*db, kSelectAlerts + read.Sql() + " ORDER BY id DESC", read.Params()));
  Where counted = build();
  QPM_ASSIGN_OR_RETURN(auto count,
                       dbmanager::Query(*db, "SELECT count(*) FROM alerts" + counted.Sql(), counted.Params()));
  return Listed<model::Alert>{ReadAlerts(rows), Int(count[0][0])};
}

Result<std::shared_ptr<AlertDAO>> AlertStore() {
  auto store = Slots().alert;
  if (!store) return UnavailableError("database not initialized");
  return store;
}

}  // namespace

// The order of steps makes the partial result: `out` is emptied first, gets its rows before the
// count runs and its total last. A failed count returns early with the rows in place.
Status alertDAOImpl::Query(Listed<model::Alert>& out) {
  out = Listed<model::Alert>{};
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db_, kSelectAlerts + " ORDER BY id DESC"));
  out.items = ReadAlerts(rows);
  QPM_ASSIGN_OR_RETURN(auto count, dbmanager::Query(*db_, "SELECT count(*) FROM alerts"));
  out.total = Int(count[0][0]);
  return Status::Ok();
}

Result<std::vector<model::Alert>> alertDAOImpl::QueryAlerting() {
  // An empty end time marks an alert as still firing. A row with NULL there would not match, since
  // SQL does not find NULL equal to ''.
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db_, kSelectAlerts + " WHERE alert_end_time = ''"));
  return ReadAlerts(rows);
}

Result<std::vector<model::Alert>> alertDAOImpl::QueryByIP(const std::string& ip) {
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db_, kSelectAlerts + " WHERE ip = $1", {ip}));
  return ReadAlerts(rows);
}

Status alertDAOImpl::Save(model::Alert& alert) { return SaveOn(*db_, alert); }

Status alertDAOImpl::Search(const AlertSearchParams& p, Listed<model::Alert>& out) {
  out = Listed<model::Alert>{};
  Where where;
  AlertFilter f{p.AlertName, p.IP, p.Level, p.State, "", "", "", ""};
  (void)queryFromDB(where, f);  // without ranges nothing can fail
  QPM_ASSIGN_OR_RETURN(auto rows,
                       dbmanager::Query(*db_, kSelectAlerts + where.Sql() + " ORDER BY id DESC", where.Params()));
  out.items = ReadAlerts(rows);
  QPM_ASSIGN_OR_RETURN(auto count, dbmanager::Query(*db_, "SELECT count(*) FROM alerts" + where.Sql(), where.Params()));
  out.total = Int(count[0][0]);
  return Status::Ok();
}

Status alertDAOImpl::Update(const std::string& name, const std::string& group, const std::string& ip,
                            const model::Alert& alert) {
  return UpdateNewest(*db_, name, group, ip, alert);
}

// Writes every non-empty field of the record, not the handling state alone, so confirm and
// complete times can be set in the same call.
Status alertDAOImpl::UpdateHandleState(int64_t id, const model::Alert& alert) {
  return PartialUpdate(*db_, alert, "id = $1", {std::to_string(id)});
}

Status queryFromDB(Where& where, const AlertFilter& f) {
  // An empty filter text adds no condition. Name and address match anywhere in the column, so
  // "cpu" is bound as "%cpu%", while level and state must be equal.
  if (!f.AlertName.empty()) where.Add("alert_name LIKE ?", {"%" + f.AlertName + "%"});
  if (!f.IP.empty()) where.Add("ip LIKE ?", {"%" + f.IP + "%"});
  if (!f.Level.empty()) where.Add("alert_level = ?", {f.Level});
  if (!f.State.empty()) where.Add("handle_state = ?", {f.State});
  struct Range {
    const char* column;
    const std::string& start;
    const std::string& end;
  } ranges[] = {{"alert_time", f.AlertStart, f.AlertEnd}, {"alert_end_time", f.EndStart, f.EndEnd}};
  for (const auto& r : ranges) {
    if (r.start.empty() || r.end.empty()) continue;
    // Both ends are converted before anything is added, so a range goes in whole or not at all.
    QPM_ASSIGN_OR_RETURN(utils::ZonedTime start, utils::UnixTimeToShanghai(r.start));
    QPM_ASSIGN_OR_RETURN(utils::ZonedTime end, utils::UnixTimeToShanghai(r.end));
    // The column holds text, so SQL parses it and compares it as a time; both bounds are
    // inclusive.
    std::string parsed = std::string("to_timestamp(") + r.column + ", 'YYYY-MM-DD HH24:MI:SS')";
    where.Add(parsed + " >= ? AND " + parsed + " <= ?", {start.Rfc3339(), end.Rfc3339()});
  }
  return Status::Ok();
}

Result<std::vector<model::Alert>> QueryAlerting() {
  QPM_ASSIGN_OR_RETURN(auto store, AlertStore());
  return store->QueryAlerting();
}

Status QueryAlerts(Listed<model::Alert>& out) {
  logger::Debug("QueryAlerts called");
  logger::Debug("QueryAlerts: using new DAO implementation");
  out = Listed<model::Alert>{};
  QPM_ASSIGN_OR_RETURN(auto store, AlertStore());
  return store->Query(out);
}

Result<Listed<model::Alert>> SearchAlertsFiring(const AlertFilter& f) { return SearchWith("alert_end_time = ''", f); }

Result<Listed<model::Alert>> SearchAlertsCompleted(const AlertFilter& f) {
  return SearchWith("handle_state = '已完成'", f);
}

Result<Listed<model::Alert>> SearchAlerts(const AlertFilter& f) { return SearchWith(nullptr, f); }

// Ended alerts that are confirmed (branch A) or still unconfirmed (branch B).
Result<Listed<model::Alert>> SearchAlertsWaitProcess(const AlertFilter& f) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  // Both branches carry all filters, since the OR would otherwise let rows of one branch past
  // them. A range that does not convert is only logged for `a`, but the same filter fails again
  // for `b`, and that error ends the search.
  auto build = [&f](Where& a, Where& b) -> Status {
    a.Add("alert_end_time != '' AND handle_state = '已确认'");
    if (Status err = queryFromDB(a, f); !err.ok()) logger::Error("时间戳转换失败：{}", err);
    // The two conditions end up in one statement, so b's placeholders have to follow a's, and
    // `combined` appends b's values in that order. With only the name filter "cpu", the joined
    // list is {"%cpu%", "%cpu%"}.
    b.StartAfter(a);
    b.Add("alert_end_time != '' AND handle_state = '待确认'");
    return queryFromDB(b, f);
  };
  auto combined = [](const Where& a, const Where& b) {
    dbmanager::SqlParams params = a.Params();
    params.insert(params.end(), b.Params().begin(), b.Params().end());
    return std::make_pair(" WHERE " + a.Group() + " OR " + b.Group(), params);
  };
  Where a, b;
  QPM_RETURN_IF_ERROR(build(a, b));
  auto [where, params] = combined(a, b);
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db, kSelectAlerts + where + " ORDER BY id DESC", params));
  Where ca, cb;
  QPM_RETURN_IF_ERROR(build(ca, cb));
  auto [count_where, count_params] = combined(ca, cb);
  QPM_ASSIGN_OR_RETURN(auto count, dbmanager::Query(*db, "SELECT count(*) FROM alerts" + count_where, count_params));
  return Listed<model::Alert>{ReadAlerts(rows), Int(count[0][0])};
}

Status UpdateAlert(const std::string& name, const std::string& group, const std::string& ip,
                   const model::Alert& alert) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  return UpdateNewest(*db, name, group, ip, alert);
}

Status UpdateHandleState(int64_t id, const model::Alert& alert) {
  QPM_ASSIGN_OR_RETURN(auto store, AlertStore());
  return store->UpdateHandleState(id, alert);
}

Status SaveAlertList(model::Alert& alert) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  return SaveOn(*db, alert);
}

Result<std::vector<bool>> SaveAlertsBatch(std::vector<model::Alert>& alerts) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  // Turns rows into columns: columns[k] collects field k of every alert. The statement then takes
  // 14 array parameters whatever the batch size; three alerts give 14 arrays of three texts
  // instead of 42 single values.
  std::vector<std::vector<std::string>> columns(14);
  for (const auto& a : alerts) {
    dbmanager::SqlParams fields = InsertFields(a);
    for (size_t k = 0; k < fields.size(); ++k) columns[k].push_back(std::move(fields[k]));
  }
  dbmanager::SqlParams params;
  for (const auto& c : columns) params.push_back(dbmanager::TextArray(c));
  // The unique index idx_alerts refuses a repeat exactly as the lookup of SaveAlertList does.
  QPM_ASSIGN_OR_RETURN(
      auto rows,
      dbmanager::Query(
          *db,
          "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, "
          "description, alert_time, alert_end_time, confirm_time, complete_time, handle_state) SELECT * FROM "
          "unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[], "
          "$9::text[], $10::text[], $11::text[], $12::text[], $13::text[], $14::text[]) ON CONFLICT (alert_name, "
          "group_id, ip, alert_end_time) DO NOTHING RETURNING id, alert_name, group_id, ip",
          params));
  // Rows skipped by the conflict clause are missing from the RETURNING output, and the others
  // carry no batch position, so name, group and address come back with the id to match them to the
  // alerts.
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> ids;
  for (const auto& row : rows) {
    ids[{dbmanager::Text(row[1]), dbmanager::Text(row[2]), dbmanager::Text(row[3])}] = Int(row[0]);
  }
  std::vector<bool> stored(alerts.size(), false);
  for (size_t i = 0; i < alerts.size(); ++i) {
    auto it = ids.find({alerts[i].AlertName, alerts[i].GroupId, alerts[i].IP});
    if (it == ids.end()) continue;
    alerts[i].ID = it->second;
    stored[i] = true;
    ids.erase(it);  // a repeated triple in the same batch is stored once
  }
  return stored;
}

Status EndNewestAlerts(const std::vector<std::string>& names, const std::vector<std::string>& groups,
                       const std::vector<std::string>& ips, const std::string& end_time) {
  // max(id) picks the newest row of a triple whether or not it has already ended, and GROUP BY
  // folds a triple listed twice into one. If the arrays differ in length, unnest fills the shorter
  // ones with NULL, and such a triple matches no row. An empty `end_time` is written as given,
  // whereas UpdateAlert skips empty fields.
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  return dbmanager::Query(*db,
                          "UPDATE alerts SET alert_end_time = $1 WHERE id IN (SELECT max(a.id) FROM alerts a JOIN "
                          "unnest($2::text[], $3::text[], $4::text[]) AS k(n, g, i) ON a.alert_name = k.n AND "
                          "a.group_id = k.g AND a.ip = k.i GROUP BY a.alert_name, a.group_id, a.ip)",
                          {end_time, dbmanager::TextArray(names), dbmanager::TextArray(groups),
                           dbmanager::TextArray(ips)})
      .status();
}

}  // namespace qpm::dao
