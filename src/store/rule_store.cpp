/*
 * Stores alerting rules and their targets and answers questions about them. The statements built
 * at the top take their values by position, so each value list must keep the order of its columns.
 * Methods take the current pool when they start and hold no other state between calls. Writes that
 * need several statements run in one transaction, with a rule stored before its targets and
 * deleted after them. The paged lists share one helper that reads a window and then the total.
 */
#include "store/rule_store.h"

#include "logger/logger.h"

namespace qpm::store {
namespace {

using storage::Database;
using storage::Int;

const std::string kSelectRules = std::string("SELECT ") + kRuleColumns + " FROM rules";
// The columns stand in the order in which DefiningFields lists its values, from alert_name as $1
// to severity as $6. A change to one needs the same change in the other.
const std::string kDuplicateLookup = FirstIdWhereEqual(
    "rules", {"alert_name", "custom_desc", "monitor_metrics", "alarm_threshold", "forsearch", "severity"});
const std::string kInsertRule = InsertStatement("rules", kRuleColumns) + " RETURNING id";

storage::SqlParams DefiningFields(const model::Rule& r) {
  return {r.alert_name, r.custom_desc, r.monitor_metrics, r.alarm_threshold, r.for_duration, r.severity};
}

// Twelve values for the twelve columns of kRuleColumns after id. They are matched by position, so
// a new rule column has to go to the same place in both.
storage::SqlParams InsertFields(const model::Rule& r) {
  return {r.alert_name,  r.custom_desc, r.monitor_metrics, r.alarm_threshold,         r.for_duration, r.severity,
          r.alert_label, r.batches,    std::to_string(r.user_id), r.user_name, std::to_string(r.department_id),
          r.department_name};
}

// Inserts the targets of a rule under ids of the database's own; with `skip_conflicts` a
// colliding row (a repeated address) is skipped silently.
Status InsertTargets(pqxx::work& tx, int64_t rule_id, std::vector<model::RuleTarget>& targets, bool skip_conflicts) {
  for (auto& t : targets) {
    std::string sql = "INSERT INTO rule_targets (rule_id, ip, host_id) VALUES ($1, $2, $3)";
    // Without the conflict clause a collision is an error and ends the caller's whole transaction.
    // The clause covers unique collisions only: a rule_id that the foreign key refuses still
    // fails.
    sql += skip_conflicts ? " ON CONFLICT DO NOTHING RETURNING id" : " RETURNING id";
    QPM_ASSIGN_OR_RETURN(auto r, storage::Query(tx, sql, {std::to_string(rule_id), t.ip, std::to_string(t.host_id)}));
    // A row skipped by DO NOTHING returns nothing, so such a target keeps the id and rule_id it
    // came with.
    if (!r.empty()) {
      t.id = Int(r[0][0]);
      t.rule_id = rule_id;
    }
  }
  return Status::Ok();
}

// A page of rules and their total under `where`. The steps are logged under `log_name`, and a
// failure is logged before it is returned.
Result<Listed<model::Rule>> PageOn(Database& db, const Where& where, const base::PageRequest& page,
                                   const char* log_name, bool log_queried = false) {
  auto rules = LoadRules(db, kSelectRules + where.Sql() + " ORDER BY id DESC" + PageClause(page), where.Params());
  if (!rules.ok()) {
    logger::Error("{}: database query failed: {}", log_name, rules.status());
    return rules.status();
  }
  if (log_queried) logger::Debug("{}: queried {} rules from database", log_name, rules->size());
  // The window is left out here, so the total counts every rule under the condition: with 45
  // matches and pages of 20, page 3 holds 5 items and the total is still 45.
  auto count = storage::Query(db, "SELECT count(*) FROM rules" + where.Sql(), where.Params());
  if (!count.ok()) {
    logger::Error("{}: count query failed: {}", log_name, count.status());
    return count.status();
  }
  int64_t total = Int((*count)[0][0]);
  logger::Debug("{}: total count is {}", log_name, total);
  return Listed<model::Rule>{std::move(rules).value(), total};
}

// The rule file needs to know only whether a rule has a target, never which: reading 20 targets
// per rule was most of a rewrite's time at thousands of rules. One index probe per rule finds
// the first target; EXISTS would be planned as a hash of every target, three times slower.
Result<std::vector<RuleOfFile>> LoadRulesOfFile(Database& db, const std::string& where, const storage::SqlParams& params) {
  // The LEFT JOIN keeps a rule without targets, whose first.rule_id is NULL and so reads as false;
  // LIMIT 1 keeps a rule with many targets from appearing more than once. The subquery exposes
  // only rule_id, so a bare id in `where` and in ORDER BY means rules.id.
  const std::string sql = std::string("SELECT ") + kRuleColumns +
                          ", first.rule_id IS NOT NULL FROM rules LEFT JOIN LATERAL (SELECT rule_id FROM rule_targets "
                          "WHERE rule_id = rules.id LIMIT 1) first ON true" +
                          where + " ORDER BY id DESC";
  QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(db, sql, params));
  std::vector<RuleOfFile> rules;
  rules.reserve(rows.size());
  // kRuleColumns fills columns 0 to 12, so 13 is the boolean after them. The index must move when
  // that list grows.
  for (const auto& row : rows) rules.push_back(RuleOfFile{ReadRule(row), row[13].as<bool>()});
  return rules;
}

}  // namespace

RuleStore::RuleStore(storage::PoolSource pool) : pool_(std::move(pool)) {}

Result<std::vector<RuleOfFile>> RuleStore::ListForRuleFile() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return LoadRulesOfFile(*db, "", {});
}

Result<std::vector<RuleOfFile>> RuleStore::ListForRuleFileExcept(const std::string& id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return LoadRulesOfFile(*db, " WHERE id <> $1", {id});
}

Result<Listed<model::Rule>> RuleStore::ListPage(const base::PageRequest& page) const {
  logger::Debug("QueryRulesPage called");
  auto db = storage::TakePool(pool_);
  if (!db.ok()) {
    logger::Error("QueryRulesPage: database not initialized (global.PgSql is nil)");
    return db.status();
  }
  return PageOn(**db, Where(), page, "QueryRulesPage", true);
}

Result<Listed<model::Rule>> RuleStore::SearchBySeverity(const std::string& severity,
                                                        const base::PageRequest& page) const {
  logger::Debug("SearchRules called with search={}", severity);
  auto db = storage::TakePool(pool_);
  if (!db.ok()) {
    logger::Error("SearchRules: database not initialized (global.PgSql is nil)");
    return db.status();
  }
  // The temporary Where lives until PageOn has returned, so the reference passed to it stays
  // valid.
  return PageOn(**db, Where().Add("severity = ?", {severity}), page, "SearchRules");
}

Result<int64_t> RuleStore::DepartmentOf(const std::string& id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto r, storage::Query(*db, "SELECT department_id FROM rules WHERE id = $1", {id}));
  if (r.empty()) return NotFoundError(kRuleMissing);
  return Int(r[0][0]);
}

Result<std::set<int64_t>> RuleStore::RegisteredAmong(const std::vector<int64_t>& host_ids) const {
  auto db = storage::TakePool(pool_);
  if (!db.ok()) {
    logger::Error("MonitorHostAll: database not initialized (global.PgSql is nil)");
    return db.status();
  }
  std::vector<std::string> ids;
  ids.reserve(host_ids.size());
  for (int64_t id : host_ids) ids.push_back(std::to_string(id));
  // One array parameter carries all the ids, and an empty list matches no row. DISTINCT makes the
  // logged count one of hosts rather than of registrations.
  auto rows = storage::Query(**db, "SELECT DISTINCT host_id FROM monitor_host_lists WHERE host_id = ANY($1::bigint[])",
                             {storage::TextArray(ids)});
  if (!rows.ok()) {
    logger::Error("MonitorHostAll: database query failed: {}", rows.status());
    return rows.status();
  }
  logger::Debug("MonitorHostAll: successfully queried {} hosts from database", rows->size());
  std::set<int64_t> registered;
  for (const auto& row : *rows) registered.insert(Int(row[0]));
  return registered;
}

// Answered by address: a target counts whatever host id it was saved with.
Result<bool> RuleStore::HasTargetAtHostAddress(int64_t host_id) const {
  logger::Debug("IpIsExistRule 开始检查 hostId={}", host_id);
  logger::Debug("IpIsExistRule 使用新DAO接口检查 hostId={}", host_id);
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // If a host has several registrations, the one with the lowest id decides the address.
  QPM_ASSIGN_OR_RETURN(auto host, storage::Query(*db,
                                                   "SELECT ip FROM monitor_host_lists WHERE host_id = $1 ORDER BY "
                                                   "id LIMIT 1",
                                                   {std::to_string(host_id)}));
  if (host.empty()) return storage::RecordNotFound();
  QPM_ASSIGN_OR_RETURN(auto target,
                       storage::Query(*db, "SELECT id FROM rule_targets WHERE ip = $1 ORDER BY id LIMIT 1",
                                        {storage::Text(host[0][0])}));
  return !target.empty();
}

// A false answer holds only for the moment of the lookup: another instance may store the same rule
// before Add runs, and there the unique index decides.
Result<bool> RuleStore::HasDuplicate(const model::Rule& rule) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto found, storage::Query(*db, kDuplicateLookup, DefiningFields(rule)));
  return !found.empty();
}

Status RuleStore::Add(model::Rule& rule) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // Ids are written to a copy, since InsertTargets changes the targets as it goes and a later
  // failure would leave the caller with ids of rows that were never committed.
  model::Rule saved = rule;
  Status err = storage::InTransaction(*db, [&saved](pqxx::work& tx) -> Status {
    // The unique index idx_alert on the six defining fields refuses a duplicate, also one that
    // another instance stores at the same moment.
    auto inserted = storage::Query(tx, kInsertRule, InsertFields(saved));
    // Only a collision in rules gets this text. A repeated target fails further down, keeps its
    // own code and takes the prefix with the database's message.
    if (!inserted.ok() && inserted.status().code() == StatusCode::kDuplicate) return DuplicateError(kRuleRepeated);
    if (!inserted.ok()) return Status(inserted.status().code(), "创建规则时发生错误：" + inserted.status().message());
    saved.id = Int((*inserted)[0][0]);
    if (!saved.alert_targets) return Status::Ok();
    if (Status e = InsertTargets(tx, saved.id, *saved.alert_targets, false); !e.ok()) {
      return Status(e.code(), "创建规则时发生错误：" + e.message());
    }
    return Status::Ok();
  });
  if (err.ok()) rule = std::move(saved);  // ids are only handed out for a committed rule
  return err;
}

// The targets are written again with their ids where they have one; a target that collides with
// a row already written (a repeated address, a taken id) is skipped rather than failing the edit.
Status RuleStore::Update(int64_t id, const model::Rule& rule) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return storage::InTransaction(*db, [&](pqxx::work& tx) -> Status {
    std::string rule_id = std::to_string(id);
    QPM_RETURN_IF_ERROR(storage::Query(tx,
                                         "UPDATE rules SET alert_name = $1, custom_desc = $2, monitor_metrics = $3, "
                                         "alarm_threshold = $4, forsearch = $5, severity = $6, batches = $7 WHERE "
                                         "id = $8",
                                         {rule.alert_name, rule.custom_desc, rule.monitor_metrics, rule.alarm_threshold,
                                          rule.for_duration, rule.severity, rule.batches, rule_id}));
    // The old targets go first: left in place, removed ones would stay on the rule and a kept
    // address would collide with its own old row.
    QPM_RETURN_IF_ERROR(storage::Query(tx, "DELETE FROM rule_targets WHERE rule_id = $1", {rule_id}));
    // This is a copy because InsertTargets writes ids into its targets and `rule` is const. An
    // unset list becomes an empty one, so an edit without targets leaves the rule with none.
    std::vector<model::RuleTarget> targets = rule.alert_targets.value_or(std::vector<model::RuleTarget>{});
    return InsertTargets(tx, id, targets, true);
  });
}

Status RuleStore::Delete(const std::string& id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return storage::InTransaction(*db, [&id](pqxx::work& tx) -> Status {
    // Targets go first, so that no row of rule_targets refers to a rule already gone.
    QPM_RETURN_IF_ERROR(storage::Query(tx, "DELETE FROM rule_targets WHERE rule_id = $1", {id}));
    return storage::Query(tx, "DELETE FROM rules WHERE id = $1", {id}).status();
  });
}

Result<bool> RuleStore::DeleteIfHostless(int64_t id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // RETURNING id gives a row only if the rule was deleted, so false stands both for a rule that
  // still has targets and for an unknown id.
  QPM_ASSIGN_OR_RETURN(auto deleted,
                       storage::Query(*db,
                                      "DELETE FROM rules WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM rule_targets "
                                      "WHERE rule_id = $1) RETURNING id",
                                      {std::to_string(id)}));
  return !deleted.empty();
}

// Matches by the saved host id, while HasTargetAtHostAddress matches by address. The rules stay,
// even those left without a target; DeleteIfHostless can remove such a rule.
Status RuleStore::RemoveTargetsOfHost(int64_t host_id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return storage::Query(*db, "DELETE FROM rule_targets WHERE host_id = $1", {std::to_string(host_id)}).status();
}

}  // namespace qpm::store
