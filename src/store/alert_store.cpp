#include "store/alert_store.h"

#include <map>
#include <tuple>

#include <fmt/format.h>

#include "logger/logger.h"
#include "base/time_stamp.h"
#include "model/vocabulary.h"

namespace qpm::store {
namespace {

using storage::Database;
using storage::Int;

const std::string kSelectAlerts = std::string("SELECT ") + kAlertColumns + " FROM alerts";
const std::string kDuplicateLookup = FirstIdWhereEqual("alerts", {"alert_name", "group_id", "ip", "alert_end_time"});
const std::string kInsertAlert = InsertStatement("alerts", kAlertColumns) + " RETURNING id";
// The unique index idx_alerts refuses a repeat exactly as the lookup of Add does.
const std::string kInsertAlertBatch =
    InsertStatement("alerts", kAlertColumns, true) +
    " ON CONFLICT (alert_name, group_id, ip, alert_end_time) DO NOTHING RETURNING id, alert_name, group_id, ip";

storage::SqlParams InsertFields(const model::Alert& a) {
  return {a.alert_name, a.group_id,   a.ip,           a.user_name,     a.department_name, a.alert_level,  a.summary,
          a.metric,    a.description, a.alert_time, a.alert_end_time, a.confirm_time,    a.complete_time, a.handle_state};
}

// "col = ?" for every non-empty field of the record; id is never set.
std::vector<std::pair<const char*, const std::string*>> ChangedColumns(const model::Alert& a) {
  std::vector<std::pair<const char*, const std::string*>> all = {
      {"alert_name", &a.alert_name},     {"group_id", &a.group_id},         {"ip", &a.ip},
      {"user_name", &a.user_name},       {"department_name", &a.department_name},
      {"alert_level", &a.alert_level},   {"summary", &a.summary},          {"metric", &a.metric},
      {"description", &a.description},  {"alert_time", &a.alert_time},     {"alert_end_time", &a.alert_end_time},
      {"confirm_time", &a.confirm_time}, {"complete_time", &a.complete_time}, {"handle_state", &a.handle_state}};
  std::vector<std::pair<const char*, const std::string*>> changed;
  for (const auto& c : all) {
    if (!c.second->empty()) changed.push_back(c);
  }
  return changed;
}

// UPDATE alerts SET <non-empty fields> WHERE <where>; nothing to set changes nothing.
// The count of rows changed.
Result<size_t> PartialUpdate(Database& db, const model::Alert& a, const std::string& where, storage::SqlParams params) {
  auto changed = ChangedColumns(a);
  if (changed.empty()) return size_t{0};
  std::string set;
  for (const auto& [column, value] : changed) {
    params.push_back(*value);
    set += std::string(set.empty() ? "" : ", ") + column + " = $" + std::to_string(params.size());
  }
  QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(db, "UPDATE alerts SET " + set + " WHERE " + where + " RETURNING id", params));
  return rows.size();
}

Status UpdateNewestOn(Database& db, const std::string& name, const std::string& group, const std::string& ip,
                    const model::Alert& alert) {
  auto newest = storage::Query(
      db, "SELECT id FROM alerts WHERE alert_name = $1 AND group_id = $2 AND ip = $3 ORDER BY id DESC LIMIT 1",
      {name, group, ip});
  int64_t id = newest.ok() && !newest->empty() ? Int((*newest)[0][0]) : 0;
  return PartialUpdate(db, alert, "id = $1 AND alert_name = $2 AND group_id = $3 AND ip = $4",
                       {std::to_string(id), name, group, ip})
      .status();
}

Status AddOn(Database& db, model::Alert& alert) {
  model::Alert saved = alert;
  Status err = storage::InTransaction(db, [&](pqxx::work& tx) -> Status {
    auto found = storage::Query(tx, kDuplicateLookup, {saved.alert_name, saved.group_id, saved.ip, saved.alert_end_time});
    if (!found.ok()) return Status(found.status().code(), "查找告警时发生错误：" + found.status().message());
    if (!found->empty()) return DuplicateError("重复键违反唯一约束");
    auto inserted = storage::Query(tx, kInsertAlert, InsertFields(saved));
    if (!inserted.ok()) return Status(inserted.status().code(), "添加告警时发生错误：" + inserted.status().message());
    if (inserted->empty()) return InternalError("获取插入ID失败：no id returned");
    saved.id = Int((*inserted)[0][0]);
    return Status::Ok();
  });
  if (err.ok()) alert = std::move(saved);
  return err;
}

// Which alerts a listing selects, before the caller's addresses narrow it.
enum class AlertKind {
  kPlainList,  // no search: every alert
  kAnyState,   // a search over alerts in any state
  kFiring,     // a search over the alerts still firing (no end time)
  kWaiting,    // a search over the ended alerts that are confirmed or still unconfirmed
  kCompleted,  // a search over the alerts marked completed
};

// The search of a state word, compared exactly.
AlertKind KindOf(const model::AlertSearch* search) {
  if (search == nullptr) return AlertKind::kPlainList;
  if (search->state_word == model::kAlertStateFiring) return AlertKind::kFiring;
  if (search->state_word == model::kAlertStateWaiting) return AlertKind::kWaiting;
  if (search->state_word == model::kAlertStateHandled) return AlertKind::kCompleted;
  return AlertKind::kAnyState;
}

// The conditions of one listing, built once: "(...)" or empty for every row, and their values.
struct Selection {
  std::string condition;
  storage::SqlParams params;
};

// Adds the filters in their fixed order; a range text that does not convert stops the building
// there and is returned.
Status AddAlertFilters(Where& where, const model::AlertSearch& s) {
  if (!s.alert_name.empty()) where.AddContains("alert_name", s.alert_name);
  if (!s.ip.empty()) where.AddContains("ip", s.ip);
  if (!s.level.empty()) where.Add("alert_level = ?", {s.level});
  if (!s.handle_state.empty()) where.Add("handle_state = ?", {s.handle_state});
  struct Range {
    const char* column;
    const model::AlertTime& range;
  } ranges[] = {{"alert_time", s.alert_time}, {"alert_end_time", s.end_time}};
  for (const auto& r : ranges) {
    if (r.range.start.empty() || r.range.end.empty()) continue;
    QPM_ASSIGN_OR_RETURN(base::ZonedTime start, base::UnixTimeToShanghai(r.range.start));
    QPM_ASSIGN_OR_RETURN(base::ZonedTime end, base::UnixTimeToShanghai(r.range.end));
    std::string parsed = std::string("to_timestamp(") + r.column + ", 'YYYY-MM-DD HH24:MI:SS')";
    where.Add(parsed + " >= ? AND " + parsed + " <= ?", {start.Rfc3339(), end.Rfc3339()});
  }
  return Status::Ok();
}

// The waiting search: ended and confirmed (A), or ended and still unconfirmed (B). A bad range is
// logged in branch A, which goes on without it, and fails branch B.
Result<Selection> WaitingConditions(const model::AlertSearch& s) {
  Where a, b;
  a.Add(std::string("alert_end_time != '' AND handle_state = '") + model::kStateConfirmed + "'");
  if (Status err = AddAlertFilters(a, s); !err.ok()) logger::Error("时间戳转换失败：{}", err);
  b.StartAfter(a);
  b.Add(std::string("alert_end_time != '' AND handle_state = '") + model::kStateUnconfirmed + "'");
  QPM_RETURN_IF_ERROR(AddAlertFilters(b, s));
  Selection selection{"(" + a.Group() + " OR " + b.Group() + ")", a.Params()};
  selection.params.insert(selection.params.end(), b.Params().begin(), b.Params().end());
  return selection;
}

Result<Selection> Select(const model::AlertSearch* search) {
  const AlertKind kind = KindOf(search);
  if (kind == AlertKind::kPlainList) {
    logger::Debug("QueryAlerts called");
    logger::Debug("QueryAlerts: using new DAO implementation");
    return Selection{};
  }
  if (kind == AlertKind::kWaiting) return WaitingConditions(*search);
  Where where;
  if (kind == AlertKind::kFiring) where.Add("alert_end_time = ''");
  if (kind == AlertKind::kCompleted) where.Add(std::string("handle_state = '") + model::kStateCompleted + "'");
  if (Status err = AddAlertFilters(where, *search); !err.ok()) {
    // The searches built their conditions twice, for the list and for its count, and logged a
    // bad range each time: a listing logs it twice as well.
    logger::Error("时间戳转换失败：{}", err);
    logger::Error("时间戳转换失败：{}", err);
  }
  return Selection{where.Empty() ? "" : where.Group(), where.Params()};
}

}  // namespace


AlertStore::AlertStore(storage::PoolSource pool) : pool_(std::move(pool)) {}

Result<std::vector<model::Alert>> AlertStore::ListFiring() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(*db, kSelectAlerts + " WHERE alert_end_time = ''"));
  return ReadAlerts(rows);
}

Result<VisibleAlerts> AlertStore::ListVisible(const AlertListing& listing) const {
  QPM_ASSIGN_OR_RETURN(Selection selection, Select(listing.search));
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  storage::SqlParams params = selection.params;
  params.push_back(storage::TextArray(listing.addresses));
  const std::string permitted = fmt::format("ip = ANY(${}::text[])", params.size());
  const std::string visible =
      " WHERE " + (selection.condition.empty() ? permitted : selection.condition + " AND " + permitted);
  // The selected alerts are counted beside the visible ones, in the same scan.
  const std::string count_sql =
      listing.count_selected
          ? fmt::format("SELECT count(*) FILTER (WHERE {}), count(*) FROM alerts{}", permitted,
                        selection.condition.empty() ? "" : " WHERE " + selection.condition)
          : "SELECT count(*) FROM alerts" + visible;
  std::string page_sql = kSelectAlerts + visible + " ORDER BY id DESC";
  storage::SqlParams page_params = params;
  std::optional<base::PageRequest> page = listing.page;
  if (page) {
    base::NormalisePage(*page);
    const base::PageWindow window = base::WindowOf(*page);
    page_params.push_back(std::to_string(window.limit));
    page_params.push_back(std::to_string(window.offset));
    page_sql += fmt::format(" LIMIT ${} OFFSET ${}", params.size() + 1, params.size() + 2);
  }

  VisibleAlerts out;
  if (page) out.page = *page;
  QPM_RETURN_IF_ERROR(storage::InSnapshot(*db, [&](pqxx::transaction_base& tx) -> Status {
    QPM_ASSIGN_OR_RETURN(auto counted, storage::Query(tx, count_sql, params));
    out.total = Int(counted[0][0]);
    if (listing.count_selected) out.selected = Int(counted[0][1]);
    // The page's bounds against the count, as the paging of the whole list would find them.
    if (page) {
      Result<base::PageRange> range = base::PageBounds(*page, out.total, static_cast<size_t>(out.total));
      if (!range.ok()) return range.status();
    }
    QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(tx, page_sql, page_params));
    out.items = ReadAlerts(rows);
    return Status::Ok();
  }));
  return out;
}

Status AlertStore::Add(model::Alert& alert) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return AddOn(*db, alert);
}

Result<std::vector<bool>> AlertStore::AddBatch(std::vector<model::Alert>& alerts) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  std::vector<std::vector<std::string>> columns(14);
  for (const auto& a : alerts) {
    storage::SqlParams fields = InsertFields(a);
    for (size_t k = 0; k < fields.size(); ++k) columns[k].push_back(std::move(fields[k]));
  }
  storage::SqlParams params;
  for (const auto& c : columns) params.push_back(storage::TextArray(c));
  QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(*db, kInsertAlertBatch, params));
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> ids;
  for (const auto& row : rows) {
    ids[{storage::Text(row[1]), storage::Text(row[2]), storage::Text(row[3])}] = Int(row[0]);
  }
  std::vector<bool> stored(alerts.size(), false);
  for (size_t i = 0; i < alerts.size(); ++i) {
    auto it = ids.find({alerts[i].alert_name, alerts[i].group_id, alerts[i].ip});
    if (it == ids.end()) continue;
    alerts[i].id = it->second;
    stored[i] = true;
    ids.erase(it);  // a repeated triple in the same batch is stored once
  }
  return stored;
}

Status AlertStore::UpdateNewest(const std::string& name, const std::string& group, const std::string& ip,
                                const model::Alert& alert) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return UpdateNewestOn(*db, name, group, ip, alert);
}

Status AlertStore::EndNewest(const std::vector<std::string>& names, const std::vector<std::string>& groups,
                             const std::vector<std::string>& ips, const std::string& end_time) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // The newest row of each triple is looked up in the triple's index, one probe each: a join of
  // the triples with the table was planned as a hash of every alert, once per statement.
  return storage::Query(*db,
                          "UPDATE alerts SET alert_end_time = $1 WHERE id IN (SELECT newest.id FROM unnest($2::text[], "
                          "$3::text[], $4::text[]) AS k(n, g, i) CROSS JOIN LATERAL (SELECT max(a.id) AS id FROM "
                          "alerts a WHERE a.alert_name = k.n AND a.group_id = k.g AND a.ip = k.i) newest)",
                          {end_time, storage::TextArray(names), storage::TextArray(groups),
                           storage::TextArray(ips)})
      .status();
}

Result<bool> AlertStore::UpdateByIdWithin(int64_t id, const std::vector<std::string>& addresses,
                                          const model::Alert& alert) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(size_t changed, PartialUpdate(*db, alert, "id = $1 AND ip = ANY($2::text[])",
                                                     {std::to_string(id), storage::TextArray(addresses)}));
  return changed > 0;
}

Result<size_t> AlertStore::DeleteEndedBefore(const std::string& cutoff, size_t batch) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // The rows are chosen in id order, so the oldest are found first without reading the table;
  // each statement holds the locks of its own batch only.
  QPM_ASSIGN_OR_RETURN(auto deleted, storage::Query(*db,
                                                    "DELETE FROM alerts WHERE id IN (SELECT id FROM alerts WHERE "
                                                    "alert_end_time <> '' AND alert_end_time COLLATE \"C\" < $1 "
                                                    "ORDER BY id LIMIT $2) RETURNING id",
                                                    {cutoff, std::to_string(batch)}));
  return static_cast<size_t>(deleted.size());
}

}  // namespace qpm::store
