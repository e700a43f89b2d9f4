/*
 * Describes the database schema as constant lists and turns each description into its CREATE or
 * ALTER statement. The lists are function-local statics, built on first use and handed out by
 * const reference. The SQL builders quote names without escaping and copy types and conditions as
 * they stand, so the descriptions must hold plain identifiers and valid SQL. Nothing is run here;
 * the caller sends the text.
 */
#include "storage/tables.h"

namespace qpm::storage {

const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> kTables = {
      {"monitor_host_lists",
       {{"id", "bigserial"},
        {"host_id", "bigint"},
        {"ip", "text"},
        {"monitor_version", "text"},
        {"monitor_regist_time", "text"}},
       "id"},
      {"rule_targets", {{"id", "bigserial"}, {"rule_id", "bigint"}, {"ip", "text"}, {"host_id", "bigint"}}, "id"},
      {"rules",
       {{"id", "bigserial"},
        {"alert_name", "text"},
        {"custom_desc", "text"},
        {"monitor_metrics", "text"},
        {"alarm_threshold", "text"},
        {"forsearch", "text"},
        {"severity", "text"},
        {"alert_label", "text"},
        {"batches", "text"},
        {"user_id", "bigint"},
        {"user_name", "text"},
        {"department_id", "bigint"},
        {"department_name", "text"}},
       "id"},
      {"alerts",
       {{"id", "bigserial"},
        {"alert_name", "text"},
        {"group_id", "text"},
        {"ip", "text"},
        {"user_name", "text"},
        {"department_name", "text"},
        {"alert_level", "text"},
        {"summary", "text"},
        {"metric", "text"},
        {"description", "text"},
        {"alert_time", "text"},
        {"alert_end_time", "text"},
        {"confirm_time", "text"},
        {"complete_time", "text"},
        {"handle_state", "text"}},
       "id"},
  };
  return kTables;
}

// The ON CONFLICT clause of the batch insert in alert_store.cpp names the four columns of
// idx_alerts, and PostgreSQL rejects that insert when no unique index matches them. Change both
// together.
const std::vector<UniqueIndex>& UniqueIndexes() {
  static const std::vector<UniqueIndex> kIndexes = {
      {"idx_alert", "rules", {"alert_name", "custom_desc", "monitor_metrics", "alarm_threshold", "forsearch", "severity"}},
      {"idx_alerts", "alerts", {"alert_name", "group_id", "ip", "alert_end_time"}},
      {"idx_rule_ip", "rule_targets", {"rule_id", "ip", "host_id"}},
  };
  return kIndexes;
}

const std::vector<PlainIndex>& PlainIndexes() {
  static const std::vector<PlainIndex> kIndexes = {
      {"alerts_ip_id", "alerts", {"ip", "id"}, "", {}},
      {"alerts_firing_id", "alerts", {"id"}, "alert_end_time = ''", {}},
      {"alerts_handle_state_id", "alerts", {"handle_state", "id"}, "", {}},
      {"alerts_level", "alerts", {"alert_level"}, "", {}},
      // The month counts and the day chart: the caller's addresses, then the stored time text
      // compared byte-wise, as those reads compare it.
      {"alerts_ip_time", "alerts", {"ip", "alert_time COLLATE \"C\""}, "", {}},
      // The caller's firing alerts, counted and searched by name without reading the table; and
      // the caller's waiting alerts, with the dashboard's condition word for word.
      {"alerts_firing_ip", "alerts", {"ip"}, "alert_end_time = ''", {"alert_name"}},
      {"alerts_waiting_ip", "alerts", {"ip", "id"},
       "alert_end_time != '' AND (handle_state = '已确认' OR handle_state = '待确认')", {}},
  };
  return kIndexes;
}

const ForeignKey& RuleTargetsForeignKey() {
  static const ForeignKey kKey{"fk_rules_alert_targets", "rule_targets", "rule_id", "rules", "id"};
  return kKey;
}

// Every column ends in a comma because the PRIMARY KEY clause always follows. Without IF NOT
// EXISTS the statement fails for a table that exists already.
std::string CreateTableSql(const TableDef& table) {
  std::string sql = "CREATE TABLE \"" + table.name + "\" (";
  for (const auto& c : table.columns) sql += "\"" + c.name + "\" " + c.type + ",";
  sql += "PRIMARY KEY (\"" + table.primary_key + "\"))";
  return sql;
}

// IF NOT EXISTS looks at the name alone: new columns under an old name leave the existing index as
// it is.
std::string CreateUniqueIndexSql(const UniqueIndex& index) {
  std::string sql = "CREATE UNIQUE INDEX IF NOT EXISTS \"" + index.name + "\" ON \"" + index.table + "\" (";
  for (size_t i = 0; i < index.columns.size(); ++i) sql += (i ? ",\"" : "\"") + index.columns[i] + "\"";
  return sql + ")";
}

std::string CreatePlainIndexSql(const PlainIndex& index, bool concurrently) {
  std::string sql = std::string("CREATE INDEX ") + (concurrently ? "CONCURRENTLY " : "") + "IF NOT EXISTS \"" +
                    index.name + "\" ON \"" + index.table + "\" (";
  for (size_t i = 0; i < index.columns.size(); ++i) {
    const std::string& key = index.columns[i];
    const size_t blank = key.find(' ');  // a column followed by its COLLATE clause
    // Only the column name is quoted: alert_time COLLATE "C" splits at the blank, position 10,
    // into "alert_time" and the clause. Quoted whole, it would be taken for one column name.
    sql += (i ? ",\"" : "\"") + key.substr(0, blank) + "\"" + (blank == std::string::npos ? "" : key.substr(blank));
  }
  sql += ")";
  // The first entry opens the list and the next statement closes it. PostgreSQL wants INCLUDE
  // before WHERE, so alerts_firing_ip ends in ("ip") INCLUDE ("alert_name") WHERE alert_end_time =
  // ''.
  for (size_t i = 0; i < index.include.size(); ++i) sql += (i ? ",\"" : " INCLUDE (\"") + index.include[i] + "\"";
  if (!index.include.empty()) sql += ")";
  if (!index.where.empty()) sql += " WHERE " + index.where;
  return sql;
}

// Both tables must exist first, and the referenced column must be unique, as the primary key of
// rules is. The statement fails if a row of `table` points to a missing row or the constraint is
// there already.
std::string AddForeignKeySql(const ForeignKey& key) {
  return "ALTER TABLE \"" + key.table + "\" ADD CONSTRAINT \"" + key.name + "\" FOREIGN KEY (\"" + key.column +
         "\") REFERENCES \"" + key.ref_table + "\"(\"" + key.ref_column + "\") ON DELETE CASCADE";
}

}  // namespace qpm::storage
