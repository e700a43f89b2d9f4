// The tables derived from the records: columns, keys, unique indexes and the foreign key.
#pragma once

#include <string>
#include <vector>

namespace qpm::storage {

struct Column {
  std::string name;
  std::string type;  // bigserial for ids, bigint, text
};

struct TableDef {
  std::string name;
  std::vector<Column> columns;
  std::string primary_key;
};

struct UniqueIndex {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
};

// A non-unique index that serves the reads; `where` makes it partial when not empty.
struct PlainIndex {
  std::string name;
  std::string table;
  std::vector<std::string> columns;  // each a column name, or a column name, a blank and a COLLATE clause
  std::string where;
  std::vector<std::string> include;  // columns carried for index-only reads
};

struct ForeignKey {
  std::string name;
  std::string table;
  std::string column;
  std::string ref_table;
  std::string ref_column;
};

// In the order the database set-up examines them: monitor_host_lists, rule_targets, rules, alerts.
const std::vector<TableDef>& Tables();
// idx_alert on rules, idx_alerts on alerts, idx_rule_ip on rule_targets, in that order.
const std::vector<UniqueIndex>& UniqueIndexes();
// The indexes of the alert lists: by address (the caller's permitted addresses), the firing
// alerts, and by handling state, each ending in id for the newest-first order; by level; and by
// address and time text for the dashboard's counts.
const std::vector<PlainIndex>& PlainIndexes();
// rule_targets.rule_id -> rules.id, ON DELETE CASCADE.
const ForeignKey& RuleTargetsForeignKey();

std::string CreateTableSql(const TableDef& table);
std::string CreateUniqueIndexSql(const UniqueIndex& index);
// CONCURRENTLY builds it without blocking writes (outside any transaction).
std::string CreatePlainIndexSql(const PlainIndex& index, bool concurrently = false);
std::string AddForeignKeySql(const ForeignKey& key);

}  // namespace qpm::storage
