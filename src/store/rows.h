// Column lists and row readers shared by the stores, and a WHERE builder that numbers its
// placeholders and binds every value.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/postgres.h"
#include "model/record_fields.h"
#include "model/records.h"
#include "base/page.h"

namespace qpm::store {

// A list read from a table and the number of rows its condition matches.
template <typename T>
struct Listed {
  std::vector<T> items;
  int64_t total = 0;
};

// Each in the order of its record's field list, which ReadFields follows.
inline constexpr const char* kRuleColumns =
    "id, alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label, batches, "
    "user_id, user_name, department_id, department_name";
inline constexpr const char* kAlertColumns =
    "id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, "
    "alert_time, alert_end_time, confirm_time, complete_time, handle_state";
inline constexpr const char* kHostColumns = "id, host_id, ip, monitor_version, monitor_regist_time";

// The statement that finds the first row of `table` whose `columns` equal the values bound in
// their order: "SELECT id FROM <table> WHERE <c1> = $1 AND … ORDER BY id LIMIT 1". A store asks it
// with the columns of the table's unique key, to tell whether a row is there already.
std::string FirstIdWhereEqual(const std::string& table, const std::vector<std::string>& columns);

// The statement that writes a new row into `table` with the columns of a column list above but
// its leading id, which the database hands out: "INSERT INTO <table> (<columns>) VALUES ($1, …,
// $n)", one value a column in their order. With `arrays` each value is an array of one column's
// values, and the rows are "SELECT * FROM unnest($1::text[], …, $n::text[])".
std::string InsertStatement(const std::string& table, const std::string& columns, bool arrays = false);

// Reads a record from the columns of a row that follow its field list (model/record_fields.h), one
// column a field from `first` on, as Int and Text read them (NULL as 0 and ""). The rule's lists of
// targets are in memory only and have no column. The reader advances the caller's iterator rather
// than a copy: each copy of a column iterator counts the result's two handles up and down again,
// a cost per row on the long alert lists.
class FieldReader {
 public:
  explicit FieldReader(pqxx::row::const_iterator& column) : column_(column) {}
  void operator()(const char*, int64_t& v) {
    v = storage::Int(column_);
    ++column_;
  }
  void operator()(const char*, std::string& v) {
    v = storage::Text(column_);
    ++column_;
  }
  void operator()(const char*, model::TargetList&) {}

 private:
  pqxx::row::const_iterator& column_;
};

template <typename Record>
void ReadFields(pqxx::row::const_iterator first, Record& record) {
  FieldReader reader(first);
  Visit(record, reader);
}

model::Rule ReadRule(const pqxx::row& row);
model::Alert ReadAlert(const pqxx::row& row);
// Reads the kAlertColumns of a row into `a`, in place.
void ReadAlertInto(const pqxx::row& row, model::Alert& a);
model::MonitorHost ReadHost(const pqxx::row& row);
std::vector<model::Alert> ReadAlerts(const pqxx::result& r);
std::vector<model::MonitorHost> ReadHosts(const pqxx::result& r);

// Calls `read` with an iterator on the first field of each row, to be advanced along the row's
// columns. Every row, field or end iterator that libpqxx hands out by value copies the result's
// two reference-counted handles; on reads of tens of thousands of rows those atomic counts were
// the larger part of the reading, so this walks one field object per row and one end iterator.
template <typename Read>
void ForEachRow(const pqxx::result& rows, Read read) {
  const auto end = rows.end();
  for (auto row = rows.begin(); row != end; ++row) read(row->begin());
}

// Reads rules with a statement and attaches each one's rule_targets rows (every loaded rule
// gets a list, empty when it has none).
Result<std::vector<model::Rule>> LoadRules(storage::Database& db, const std::string& sql,
                                           const storage::SqlParams& params = {});

// Conditions joined with AND; "?" in a clause stands for the next bound value.
class Where {
 public:
  Where& Add(const std::string& clause, const std::vector<std::string>& values = {});
  // "<column> LIKE ?" for the values that contain `part` as it is written: the part's "%", "_"
  // and "\\" are escaped, so a search for "disk_full" or "100%" finds those characters and no
  // wildcard. Every substring search goes through here.
  Where& AddContains(const char* column, const std::string& part);
  bool Empty() const { return clauses_.empty(); }
  // " WHERE a AND b", or nothing.
  std::string Sql() const;
  // The conditions alone, in parentheses, for combining with OR.
  std::string Group() const;
  const storage::SqlParams& Params() const { return params_; }
  // Continues the numbering after another builder's values (for (A) OR (B)).
  void StartAfter(const Where& other);

 private:
  std::vector<std::string> clauses_;
  storage::SqlParams params_;
  size_t base_ = 0;
};

// The LIMIT and OFFSET of a page's window (base::WindowOf): LIMIT size (none when negative),
// OFFSET (page-1)*size when positive.
std::string PageClause(const base::PageRequest& page);

}  // namespace qpm::store
