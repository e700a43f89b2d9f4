/*
 * Reads and writes alert rules together with their target rows. The ruleDAOImpl methods run on the
 * database they were built with, while the free functions fetch either the registered store or the
 * current database at each call; both lead to the same helpers for updating, paging, duplicate
 * checks and target inserts. Statements that touch a rule and its targets run inside one
 * transaction, so the two tables change together. The two ways of saving differ in how they treat
 * colliding targets and when the caller's rule receives its ids.
 */
#include "dao/rule_dao.h"

#include "dao/dao_init.h"
#include "dao/rows.h"
#include "logger/logger.h"

namespace qpm::dao {
namespace {

using dbmanager::Database;
using dbmanager::Int;

// Ends before any WHERE, so each caller appends its own condition, order and page.
const std::string kSelectRules = std::string("SELECT ") + kRuleColumns + " FROM rules";
// The six placeholders follow the order of DefiningFields. Label, batches, user and department
// take no part, so two rules that differ only in their batches count as duplicates.
constexpr const char* kDuplicateLookup =
    "SELECT id FROM rules WHERE alert_name = $1 AND custom_desc = $2 AND monitor_metrics = $3 AND "
    "alarm_threshold = $4 AND forsearch = $5 AND severity = $6 ORDER BY id LIMIT 1";
// The twelve columns follow the order of InsertFields; a new column has to be added in both
// places. RETURNING id brings back the generated key that the target rows need.
constexpr const char* kInsertRule =
    "INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label, "
    "batches, user_id, user_name, department_id, department_name) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12) RETURNING id";

dbmanager::SqlParams DefiningFields(const model::Rule& r) {
  return {r.AlertName, r.CustomDesc, r.MonitorMetrics, r.AlarmThreshold, r.Forsearch, r.Severity};
}

// Parameters travel as text, so the numeric user and department ids are converted here.
dbmanager::SqlParams InsertFields(const model::Rule& r) {
  return {r.AlertName,  r.CustomDesc, r.MonitorMetrics, r.AlarmThreshold,         r.Forsearch, r.Severity,
          r.AlertLabel, r.Batches,    std::to_string(r.UserId), r.UserName, std::to_string(r.DepartmentId),
          r.DepartmentName};
}

// The duplicate refusal of a new rule, inside its transaction.
Status CheckNotDuplicate(pqxx::work& tx, const model::Rule& rule) {
  // A failed lookup keeps its own status code and only gains a message prefix, so callers can tell
  // a database error from the duplicate refusal.
  auto found = dbmanager::Query(tx, kDuplicateLookup, DefiningFields(rule));
  if (!found.ok()) return Status(found.status().code(), "查找规则时发生错误：" + found.status().message());
  if (!found->empty()) return DuplicateError("重复键违反唯一约束");
  return Status::Ok();
}

// Inserts the targets of a rule; with `skip_conflicts` a colliding row is skipped silently.
Status InsertTargets(pqxx::work& tx, int64_t rule_id, std::vector<model::RuleTarget>& targets, bool skip_conflicts) {
  for (auto& t : targets) {
    std::string sql;
    dbmanager::SqlParams params = {std::to_string(rule_id), t.IP, std::to_string(t.HostId)};
    // A target that brings its own id keeps it only in this mode, which lets an update write
    // existing targets back under their old ids. Otherwise a preset id is ignored and the database
    // assigns a new one.
    if (skip_conflicts && t.ID != 0) {
      sql = "INSERT INTO rule_targets (rule_id, ip, host_id, id) VALUES ($1, $2, $3, $4)";
      params.push_back(std::to_string(t.ID));
    } else {
      sql = "INSERT INTO rule_targets (rule_id, ip, host_id) VALUES ($1, $2, $3)";
    }
    sql += skip_conflicts ? " ON CONFLICT DO NOTHING RETURNING id" : " RETURNING id";
    QPM_ASSIGN_OR_RETURN(auto r, dbmanager::Query(tx, sql, params));
    // A row skipped by ON CONFLICT DO NOTHING returns nothing, so that target keeps the ID and
    // RuleId it came with.
    if (!r.empty()) {
      t.ID = Int(r[0][0]);
      t.RuleId = rule_id;
    }
  }
  return Status::Ok();
}

// Replaces the target list as a whole instead of comparing old and new. The label, user and
// department columns are not part of the UPDATE, so changes to them in the given rule are not
// stored.
Status UpdateOn(Database& db, int64_t id, const model::Rule& rule) {
  return dbmanager::InTransaction(db, [&](pqxx::work& tx) -> Status {
    std::string rule_id = std::to_string(id);
    QPM_RETURN_IF_ERROR(dbmanager::Query(tx,
                                         "UPDATE rules SET alert_name = $1, custom_desc = $2, monitor_metrics = $3, "
                                         "alarm_threshold = $4, forsearch = $5, severity = $6, batches = $7 WHERE "
                                         "id = $8",
                                         {rule.AlertName, rule.CustomDesc, rule.MonitorMetrics, rule.AlarmThreshold,
                                          rule.Forsearch, rule.Severity, rule.Batches, rule_id}));
    // The old rows must go before the inserts. If a target with id 7 is sent back, its former row
    // would otherwise collide with it, and the conflict clause would skip the new values.
    QPM_RETURN_IF_ERROR(dbmanager::Query(tx, "DELETE FROM rule_targets WHERE rule_id = $1", {rule_id}));
    // InsertTargets writes ids into its list, so it gets a copy and the caller's const rule stays
    // as it was. A rule without a target list becomes an empty one here, which means the update
    // removes all its stored targets.
    std::vector<model::RuleTarget> targets = rule.AlertTargets.value_or(std::vector<model::RuleTarget>{});
    return InsertTargets(tx, id, targets, true);
  });
}

// A page of rules and their total under `where`. With a `log_name` the steps are logged under
// that name, and a failure is logged before it is returned.
Result<Listed<model::Rule>> PageOn(Database& db, const Where& where, const utils::PaginationQ& page,
                                   const char* log_name = nullptr, bool log_queried = false) {
  // The fixed order by descending id puts the newest rules first and gives consecutive pages a
  // consistent sequence.
  auto rules = LoadRules(db, kSelectRules + where.Sql() + " ORDER BY id DESC" + PageClause(page), where.Params());
  if (!rules.ok()) {
    if (log_name) logger::Error("{}: database query failed: {}", log_name, rules.status());
    return rules.status();
  }
  if (log_name && log_queried) logger::Debug("{}: queried {} rules from database", log_name, rules->size());
  // The count repeats the condition and parameters but not the page clause, so the total covers
  // all matches: with 45 matches and pages of 10, the first page holds 10 rules and the total is
  // 45.
  auto count = dbmanager::Query(db, "SELECT count(*) FROM rules" + where.Sql(), where.Params());
  if (!count.ok()) {
    if (log_name) logger::Error("{}: count query failed: {}", log_name, count.status());
    return count.status();
  }
  int64_t total = Int((*count)[0][0]);
  if (log_name) logger::Debug("{}: total count is {}", log_name, total);
  return Listed<model::Rule>{std::move(rules).value(), total};
}

// Returning the shared pointer by value keeps the store alive for the whole of the caller's
// operation.
Result<std::shared_ptr<RuleDAO>> RuleStore() {
  auto store = Slots().rule;
  if (!store) return UnavailableError("database not initialized");
  return store;
}

}  // namespace

// Targets are deleted first, so no target row is left pointing at a rule that is gone. An id
// without any rows deletes nothing and still succeeds.
Status ruleDAOImpl::Delete(const std::string& id) {
  return dbmanager::InTransaction(*db_, [&id](pqxx::work& tx) -> Status {
    QPM_RETURN_IF_ERROR(dbmanager::Query(tx, "DELETE FROM rule_targets WHERE rule_id = $1", {id}));
    return dbmanager::Query(tx, "DELETE FROM rules WHERE id = $1", {id}).status();
  });
}

Result<std::optional<model::Rule>> ruleDAOImpl::GetByID(int64_t id) {
  QPM_ASSIGN_OR_RETURN(auto rules,
                       LoadRules(*db_, kSelectRules + " WHERE id = $1 ORDER BY id LIMIT 1", {std::to_string(id)}));
  // An unknown id is reported as an error, so a successful result always holds a rule and the
  // optional is never empty.
  if (rules.empty()) return dbmanager::RecordNotFound();
  return std::optional<model::Rule>(std::move(rules.front()));
}

// Answered by address: any rule target with the host's registered address counts.
Result<bool> ruleDAOImpl::IpIsExistRule(int64_t host_id) {
  // If the host has several rows, the one with the lowest id supplies the address.
  QPM_ASSIGN_OR_RETURN(auto host, dbmanager::Query(*db_,
                                                   "SELECT ip FROM monitor_host_lists WHERE host_id = $1 ORDER BY "
                                                   "id LIMIT 1",
                                                   {std::to_string(host_id)}));
  // An unregistered host is an error here, which differs from false: false means the host is known
  // but no target has its address.
  if (host.empty()) return dbmanager::RecordNotFound();
  QPM_ASSIGN_OR_RETURN(auto target,
                       dbmanager::Query(*db_, "SELECT id FROM rule_targets WHERE ip = $1 ORDER BY id LIMIT 1",
                                        {dbmanager::Text(host[0][0])}));
  return !target.empty();
}

Result<std::vector<model::Rule>> ruleDAOImpl::Query() { return LoadRules(*db_, kSelectRules + " ORDER BY id DESC"); }

Result<Listed<model::Rule>> ruleDAOImpl::QueryPage(const utils::PaginationQ& page) { return PageOn(*db_, Where(), page); }

// The search text must equal the severity exactly; part of a word finds nothing.
Result<Listed<model::Rule>> ruleDAOImpl::Search(const std::string& search, const utils::PaginationQ& page) {
  return PageOn(*db_, Where().Add("severity = ?", {search}), page);
}

// The duplicate check, the rule and its targets share one transaction. Colliding targets are
// skipped here, so the save can succeed with fewer target rows than the rule lists.
Status ruleDAOImpl::Save(model::Rule& rule) {
  return dbmanager::InTransaction(*db_, [&rule](pqxx::work& tx) -> Status {
    QPM_RETURN_IF_ERROR(CheckNotDuplicate(tx, rule));
    auto inserted = dbmanager::Query(tx, kInsertRule, InsertFields(rule));
    if (!inserted.ok()) return Status(inserted.status().code(), "创建规则时发生错误：" + inserted.status().message());
    if (inserted->empty()) return InternalError("获取插入ID失败：no id returned");
    rule.ID = Int((*inserted)[0][0]);
    // A rule without a target list is valid and is stored alone.
    if (!rule.AlertTargets) return Status::Ok();
    return InsertTargets(tx, rule.ID, *rule.AlertTargets, true);
  });
}

Status ruleDAOImpl::Update(int64_t id, const model::Rule& rule) { return UpdateOn(*db_, id, rule); }

Result<bool> IpIsExistRule(int64_t host_id) {
  logger::Debug("IpIsExistRule 开始检查 hostId={}", host_id);
  logger::Debug("IpIsExistRule 使用新DAO接口检查 hostId={}", host_id);
  QPM_ASSIGN_OR_RETURN(auto store, RuleStore());
  return store->IpIsExistRule(host_id);
}

Result<std::vector<model::Rule>> QueryRules() {
  QPM_ASSIGN_OR_RETURN(auto store, RuleStore());
  return store->Query();
}

// Pages directly on the current database instead of going through the registered store. The log
// name makes PageOn report its steps, and the last argument adds the number of rules on the page.
Result<Listed<model::Rule>> QueryRulesPage(const utils::PaginationQ& page) {
  logger::Debug("QueryRulesPage called");
  auto db = CurrentDB();
  if (!db.ok()) {
    logger::Error("QueryRulesPage: database not initialized (global.PgSql is nil)");
    return db.status();
  }
  // The first dereference opens the result, the second the shared pointer inside it.
  return PageOn(**db, Where(), page, "QueryRulesPage", true);
}

Result<Listed<model::Rule>> SearchRules(const std::string& search, const utils::PaginationQ& page) {
  logger::Debug("SearchRules called with search={}", search);
  auto db = CurrentDB();
  if (!db.ok()) {
    logger::Error("SearchRules: database not initialized (global.PgSql is nil)");
    return db.status();
  }
  // Without the last argument, only the total is logged on success, not the number of rules
  // loaded.
  return PageOn(**db, Where().Add("severity = ?", {search}), page, "SearchRules");
}

// Lists every rule but the given one, newest id first; an id that matches no rule leaves the list
// complete.
Result<std::vector<model::Rule>> QueryRulesNotIncludedId(const std::string& id) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  return LoadRules(*db, kSelectRules + " WHERE id <> $1 ORDER BY id DESC", {id});
}

// An id without a rule gives department 0 rather than an error, so callers must not read 0 as
// proof that the rule exists.
Result<int64_t> GetRuleOfDepartment(const std::string& id) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  QPM_ASSIGN_OR_RETURN(auto r, dbmanager::Query(*db, "SELECT department_id FROM rules WHERE id = $1", {id}));
  return int64_t{r.empty() ? 0 : Int(r[0][0])};
}

// Only the host's target rows are removed. The rules themselves stay, even when this takes away
// their last target.
Status RemoveAgentToDeleteRule(int64_t host_id) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  return dbmanager::Query(*db, "DELETE FROM rule_targets WHERE host_id = $1", {std::to_string(host_id)}).status();
}

Status DeleteRule(const std::string& id) {
  QPM_ASSIGN_OR_RETURN(auto store, RuleStore());
  return store->Delete(id);
}

// Shares UpdateOn with the class method, so the same rule applies: leaving out the target list
// clears the stored targets.
Status UpdateRule(int64_t id, const model::Rule& rule) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  return UpdateOn(*db, id, rule);
}

Status SaveRuleList(model::Rule& rule) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  // All ids are written to this copy, so a failure at any step leaves the caller's rule untouched.
  model::Rule saved = rule;
  Status err = dbmanager::InTransaction(*db, [&saved](pqxx::work& tx) -> Status {
    QPM_RETURN_IF_ERROR(CheckNotDuplicate(tx, saved));
    auto inserted = dbmanager::Query(tx, kInsertRule, InsertFields(saved));
    if (!inserted.ok()) return Status(inserted.status().code(), "创建规则时发生错误：" + inserted.status().message());
    saved.ID = Int((*inserted)[0][0]);
    if (!saved.AlertTargets) return Status::Ok();
    // Collisions are not skipped here: one colliding target fails the whole save, unlike
    // ruleDAOImpl::Save. Ids already present in the targets are ignored and replaced by generated
    // ones.
    if (Status e = InsertTargets(tx, saved.ID, *saved.AlertTargets, false); !e.ok()) {
      return Status(e.code(), "创建规则时发生错误：" + e.message());
    }
    return Status::Ok();
  });
  if (err.ok()) rule = std::move(saved);  // ids are only handed out for a committed rule
  return err;
}

}  // namespace qpm::dao
