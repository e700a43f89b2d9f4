#include "dao/rule_dao.h"

#include "dao/dao_init.h"
#include "dao/rows.h"
#include "logger/logger.h"

namespace qpm::dao {
namespace {

using dbmanager::Database;
using dbmanager::Int;

const std::string kSelectRules = std::string("SELECT ") + kRuleColumns + " FROM rules";
constexpr const char* kDuplicateLookup =
    "SELECT id FROM rules WHERE alert_name = $1 AND custom_desc = $2 AND monitor_metrics = $3 AND "
    "alarm_threshold = $4 AND forsearch = $5 AND severity = $6 ORDER BY id LIMIT 1";
constexpr const char* kInsertRule =
    "INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label, "
    "batches, user_id, user_name, department_id, department_name) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12) RETURNING id";

dbmanager::SqlParams DefiningFields(const model::Rule& r) {
  return {r.AlertName, r.CustomDesc, r.MonitorMetrics, r.AlarmThreshold, r.Forsearch, r.Severity};
}

dbmanager::SqlParams InsertFields(const model::Rule& r) {
  return {r.AlertName,  r.CustomDesc, r.MonitorMetrics, r.AlarmThreshold,         r.Forsearch, r.Severity,
          r.AlertLabel, r.Batches,    std::to_string(r.UserId), r.UserName, std::to_string(r.DepartmentId),
          r.DepartmentName};
}

// The duplicate refusal of a new rule, inside its transaction.
Status CheckNotDuplicate(pqxx::work& tx, const model::Rule& rule) {
  auto found = dbmanager::Query(tx, kDuplicateLookup, DefiningFields(rule));
  if (!found.ok()) return Error("查找规则时发生错误：" + found.err->Text());
  if (!found.value.empty()) return Error("重复键违反唯一约束");
  return std::nullopt;
}

// Inserts the targets of a rule; with `skip_conflicts` a colliding row is skipped silently.
Status InsertTargets(pqxx::work& tx, int64_t rule_id, std::vector<model::RuleTarget>& targets, bool skip_conflicts) {
  for (auto& t : targets) {
    std::string sql;
    dbmanager::SqlParams params = {std::to_string(rule_id), t.IP, std::to_string(t.HostId)};
    if (skip_conflicts && t.ID != 0) {
      sql = "INSERT INTO rule_targets (rule_id, ip, host_id, id) VALUES ($1, $2, $3, $4)";
      params.push_back(std::to_string(t.ID));
    } else {
      sql = "INSERT INTO rule_targets (rule_id, ip, host_id) VALUES ($1, $2, $3)";
    }
    sql += skip_conflicts ? " ON CONFLICT DO NOTHING RETURNING id" : " RETURNING id";
    auto r = dbmanager::Query(tx, sql, params);
    if (!r.ok()) return r.err;
    if (!r.value.empty()) {
      t.ID = Int(r.value[0][0]);
      t.RuleId = rule_id;
    }
  }
  return std::nullopt;
}

Status UpdateOn(Database& db, int64_t id, const model::Rule& rule) {
  return dbmanager::InTransaction(db, [&](pqxx::work& tx) -> Status {
    std::string rule_id = std::to_string(id);
    auto updated = dbmanager::Query(tx,
                                    "UPDATE rules SET alert_name = $1, custom_desc = $2, monitor_metrics = $3, "
                                    "alarm_threshold = $4, forsearch = $5, severity = $6, batches = $7 WHERE id = $8",
                                    {rule.AlertName, rule.CustomDesc, rule.MonitorMetrics, rule.AlarmThreshold,
                                     rule.Forsearch, rule.Severity, rule.Batches, rule_id});
    if (!updated.ok()) return updated.err;
    if (auto r = dbmanager::Query(tx, "DELETE FROM rule_targets WHERE rule_id = $1", {rule_id}); !r.ok()) return r.err;
    std::vector<model::RuleTarget> targets = rule.AlertTargets.value_or(std::vector<model::RuleTarget>{});
    return InsertTargets(tx, id, targets, true);
  });
}

// A page of rules and their total under `where`. With a `log_name` the steps are logged under
// that name, and a failure is logged before it is returned.
Result<Listed<model::Rule>> PageOn(Database& db, const Where& where, const utils::PaginationQ& page,
                                   const char* log_name = nullptr, bool log_queried = false) {
  auto log = [log_name](logger::Level level, const std::string& format, const auto&... args) {
    if (log_name) logger::Log(level, std::string(log_name) + format, args...);
  };
  auto rules = LoadRules(db, kSelectRules + where.Sql() + " ORDER BY id DESC" + PageClause(page), where.Params());
  if (!rules.ok()) {
    log(logger::Level::Error, ": database query failed: %v", *rules.err);
    return Fail<Listed<model::Rule>>(*rules.err);
  }
  if (log_queried) log(logger::Level::Debug, ": queried %d rules from database", rules.value.size());
  auto count = dbmanager::Query(db, "SELECT count(*) FROM rules" + where.Sql(), where.Params());
  if (!count.ok()) {
    log(logger::Level::Error, ": count query failed: %v", *count.err);
    return Fail<Listed<model::Rule>>(*count.err);
  }
  int64_t total = Int(count.value[0][0]);
  log(logger::Level::Debug, ": total count is %d", total);
  return Ok(Listed<model::Rule>{std::move(rules.value), total});
}

Result<std::shared_ptr<RuleDAO>> RuleStore() {
  auto store = Slots().rule;
  if (!store) return Fail<std::shared_ptr<RuleDAO>>(Error("database not initialized"));
  return Ok(store);
}

}  // namespace

Status ruleDAOImpl::Delete(const std::string& id) {
  return dbmanager::InTransaction(*db_, [&id](pqxx::work& tx) -> Status {
    if (auto r = dbmanager::Query(tx, "DELETE FROM rule_targets WHERE rule_id = $1", {id}); !r.ok()) return r.err;
    return dbmanager::Query(tx, "DELETE FROM rules WHERE id = $1", {id}).err;
  });
}

Result<std::optional<model::Rule>> ruleDAOImpl::GetByID(int64_t id) {
  auto rules = LoadRules(*db_, kSelectRules + " WHERE id = $1 ORDER BY id LIMIT 1", {std::to_string(id)});
  if (!rules.ok()) return Fail<std::optional<model::Rule>>(*rules.err);
  if (rules.value.empty()) return Fail<std::optional<model::Rule>>(dbmanager::kRecordNotFound);
  return Ok(std::optional<model::Rule>(std::move(rules.value.front())));
}

// Answered by address: any rule target with the host's registered address counts.
Result<bool> ruleDAOImpl::IpIsExistRule(int64_t host_id) {
  auto host = dbmanager::Query(*db_, "SELECT ip FROM monitor_host_lists WHERE host_id = $1 ORDER BY id LIMIT 1",
                               {std::to_string(host_id)});
  if (!host.ok()) return Fail<bool>(*host.err);
  if (host.value.empty()) return Fail<bool>(dbmanager::kRecordNotFound);
  auto target = dbmanager::Query(*db_, "SELECT id FROM rule_targets WHERE ip = $1 ORDER BY id LIMIT 1",
                                 {dbmanager::Text(host.value[0][0])});
  if (!target.ok()) return Fail<bool>(*target.err);
  return Ok(!target.value.empty());
}

Result<std::vector<model::Rule>> ruleDAOImpl::Query() { return LoadRules(*db_, kSelectRules + " ORDER BY id DESC"); }

Result<Listed<model::Rule>> ruleDAOImpl::QueryPage(const utils::PaginationQ& page) { return PageOn(*db_, Where(), page); }

Result<Listed<model::Rule>> ruleDAOImpl::Search(const std::string& search, const utils::PaginationQ& page) {
  return PageOn(*db_, Where().Add("severity = ?", {search}), page);
}

Status ruleDAOImpl::Save(model::Rule& rule) {
  return dbmanager::InTransaction(*db_, [&rule](pqxx::work& tx) -> Status {
    if (Status err = CheckNotDuplicate(tx, rule)) return err;
    auto inserted = dbmanager::Query(tx, kInsertRule, InsertFields(rule));
    if (!inserted.ok()) return Error("创建规则时发生错误：" + inserted.err->Text());
    if (inserted.value.empty()) return Error("获取插入ID失败：no id returned");
    rule.ID = Int(inserted.value[0][0]);
    if (!rule.AlertTargets) return std::nullopt;
    return InsertTargets(tx, rule.ID, *rule.AlertTargets, true);
  });
}

Status ruleDAOImpl::Update(int64_t id, const model::Rule& rule) { return UpdateOn(*db_, id, rule); }

Result<bool> IpIsExistRule(int64_t host_id) {
  logger::Debug("IpIsExistRule 开始检查 hostId=%d", host_id);
  logger::Debug("IpIsExistRule 使用新DAO接口检查 hostId=%d", host_id);
  auto store = RuleStore();
  if (!store.ok()) return Fail<bool>(*store.err);
  return store.value->IpIsExistRule(host_id);
}

Result<std::vector<model::Rule>> QueryRules() {
  auto store = RuleStore();
  if (!store.ok()) return Fail<std::vector<model::Rule>>(*store.err);
  return store.value->Query();
}

Result<Listed<model::Rule>> QueryRulesPage(const utils::PaginationQ& page) {
  logger::Debug("QueryRulesPage called");
  auto db = CurrentDB();
  if (!db.ok()) {
    logger::Error("QueryRulesPage: database not initialized (global.PgSql is nil)");
    return Fail<Listed<model::Rule>>(*db.err);
  }
  return PageOn(*db.value, Where(), page, "QueryRulesPage", true);
}

Result<Listed<model::Rule>> SearchRules(const std::string& search, const utils::PaginationQ& page) {
  logger::Debug("SearchRules called with search=%s", search);
  auto db = CurrentDB();
  if (!db.ok()) {
    logger::Error("SearchRules: database not initialized (global.PgSql is nil)");
    return Fail<Listed<model::Rule>>(*db.err);
  }
  return PageOn(*db.value, Where().Add("severity = ?", {search}), page, "SearchRules");
}

Result<std::vector<model::Rule>> QueryRulesNotIncludedId(const std::string& id) {
  auto db = CurrentDB();
  if (!db.ok()) return Fail<std::vector<model::Rule>>(*db.err);
  return LoadRules(*db.value, kSelectRules + " WHERE id <> $1 ORDER BY id DESC", {id});
}

Result<int64_t> GetRuleOfDepartment(const std::string& id) {
  auto db = CurrentDB();
  if (!db.ok()) return Fail<int64_t>(*db.err);
  auto r = dbmanager::Query(*db.value, "SELECT department_id FROM rules WHERE id = $1", {id});
  if (!r.ok()) return Fail<int64_t>(*r.err);
  return Ok<int64_t>(r.value.empty() ? 0 : Int(r.value[0][0]));
}

Status RemoveAgentToDeleteRule(int64_t host_id) {
  auto db = CurrentDB();
  if (!db.ok()) return db.err;
  return dbmanager::Query(*db.value, "DELETE FROM rule_targets WHERE host_id = $1", {std::to_string(host_id)}).err;
}

Status DeleteRule(const std::string& id) {
  auto store = RuleStore();
  if (!store.ok()) return store.err;
  return store.value->Delete(id);
}

Status UpdateRule(int64_t id, const model::Rule& rule) {
  auto db = CurrentDB();
  if (!db.ok()) return db.err;
  return UpdateOn(*db.value, id, rule);
}

Status SaveRuleList(model::Rule& rule) {
  auto db = CurrentDB();
  if (!db.ok()) return db.err;
  model::Rule saved = rule;
  Status err = dbmanager::InTransaction(*db.value, [&saved](pqxx::work& tx) -> Status {
    if (Status e = CheckNotDuplicate(tx, saved)) return e;
    auto inserted = dbmanager::Query(tx, kInsertRule, InsertFields(saved));
    if (!inserted.ok()) return Error("创建规则时发生错误：" + inserted.err->Text());
    saved.ID = Int(inserted.value[0][0]);
    if (!saved.AlertTargets) return std::nullopt;
    if (Status e = InsertTargets(tx, saved.ID, *saved.AlertTargets, false)) {
      return Error("创建规则时发生错误：" + e->Text());
    }
    return std::nullopt;
  });
  if (!err) rule = std::move(saved);  // ids are only handed out for a committed rule
  return err;
}

}  // namespace qpm::dao
