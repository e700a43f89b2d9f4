#include "store/rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>

#include <fmt/format.h>

namespace qpm::store {
namespace {

// Asks the kernel to map the whole pages of [data, data + bytes) for writing in one call. A large
// block fresh from the allocator is otherwise faulted in a page at a time as it is first
// written; on a virtual machine each fault costs microseconds, and reading 100,000 alerts into
// records spent most of its time there. Below a megabyte, or where the kernel cannot do it,
// nothing happens: the pages then fault as usual.
void PrefaultForWrite(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kWorthIt = 1 << 20;
  if (data == nullptr || bytes < kWorthIt) return;
  constexpr uintptr_t kPage = 4096;
  const auto start = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  // Older kernels refuse the advice (EINVAL): the pages then fault one by one, as without it.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace


std::string FirstIdWhereEqual(const std::string& table, const std::vector<std::string>& columns) {
  std::string equal;
  for (size_t i = 0; i < columns.size(); ++i) equal += fmt::format("{}{} = ${}", i ? " AND " : "", columns[i], i + 1);
  return fmt::format("SELECT id FROM {} WHERE {} ORDER BY id LIMIT 1", table, equal);
}

std::string InsertStatement(const std::string& table, const std::string& columns, bool arrays) {
  constexpr std::string_view kId = "id, ";
  const std::string written = columns.starts_with(kId) ? columns.substr(kId.size()) : columns;
  const auto count = std::count(written.begin(), written.end(), ',') + 1;
  std::string values;
  for (int64_t i = 1; i <= count; ++i) values += fmt::format("{}${}{}", i > 1 ? ", " : "", i, arrays ? "::text[]" : "");
  return fmt::format("INSERT INTO {} ({}) {}({})", table, written, arrays ? "SELECT * FROM unnest" : "VALUES ", values);
}

model::Rule ReadRule(const pqxx::row& r) {
  model::Rule rule;
  ReadFields(r.begin(), rule);
  return rule;
}

// One column iterator walks the row: a field object per column would copy the result's handles
// each time, which dominated the reading of long lists.
void ReadAlertInto(const pqxx::row& r, model::Alert& a) { ReadFields(r.begin(), a); }

model::Alert ReadAlert(const pqxx::row& r) {
  model::Alert a;
  ReadAlertInto(r, a);
  return a;
}

model::MonitorHost ReadHost(const pqxx::row& r) {
  model::MonitorHost host;
  ReadFields(r.begin(), host);
  return host;
}

std::vector<model::Alert> ReadAlerts(const pqxx::result& r) {
  std::vector<model::Alert> out;
  out.reserve(r.size());
  PrefaultForWrite(out.data(), r.size() * sizeof(model::Alert));
  // The iterator is itself the row: dereferencing it would copy the result's handles per row.
  for (auto row = r.begin(); row != r.end(); ++row) ReadAlertInto(row, out.emplace_back());
  return out;
}

std::vector<model::MonitorHost> ReadHosts(const pqxx::result& r) {
  std::vector<model::MonitorHost> out;
  out.reserve(r.size());
  for (const auto& row : r) out.push_back(ReadHost(row));
  return out;
}

// The rules and their targets come from one snapshot: a change committed between the two reads
// can neither drop a rule's targets nor show a rule without the targets it was stored with.
Result<std::vector<model::Rule>> LoadRules(storage::Database& db, const std::string& sql,
                                           const storage::SqlParams& params) {
  std::vector<model::Rule> rules;
  Status read = storage::InSnapshot(db, [&](pqxx::transaction_base& tx) -> Status {
    rules.clear();
    QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(tx, sql, params));
    std::vector<std::string> ids;
    std::map<int64_t, size_t> index;
    for (const auto& row : rows) {
      rules.push_back(ReadRule(row));
      rules.back().alert_targets.emplace();
      index[rules.back().id] = rules.size() - 1;
      ids.push_back(std::to_string(rules.back().id));
    }
    if (rules.empty()) return Status::Ok();
    QPM_ASSIGN_OR_RETURN(auto targets, storage::Query(tx,
                                                        "SELECT id, rule_id, ip, host_id FROM rule_targets WHERE "
                                                        "rule_id = ANY($1::bigint[])",
                                                        {storage::TextArray(ids)}));
    for (const auto& row : targets) {
      model::RuleTarget t;
      ReadFields(row.begin(), t);
      if (auto it = index.find(t.rule_id); it != index.end()) rules[it->second].alert_targets->push_back(std::move(t));
    }
    return Status::Ok();
  });
  if (!read.ok()) return read;
  return rules;
}

Where& Where::Add(const std::string& clause, const std::vector<std::string>& values) {
  std::string numbered;
  size_t next = 0;
  for (char c : clause) {
    if (c == '?' && next < values.size()) {
      params_.push_back(values[next++]);
      numbered += "$" + std::to_string(base_ + params_.size());
    } else {
      numbered += c;
    }
  }
  clauses_.push_back(numbered);
  return *this;
}

std::string Where::Group() const {
  std::string out = "(";
  for (size_t i = 0; i < clauses_.size(); ++i) out += (i ? " AND " : "") + clauses_[i];
  return out + ")";
}

std::string Where::Sql() const { return clauses_.empty() ? "" : " WHERE " + Group(); }

Where& Where::AddContains(const char* column, const std::string& part) {
  std::string pattern = "%";
  for (char c : part) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  // E'' reads the escape character the same whatever standard_conforming_strings says.
  return Add(std::string(column) + " LIKE ? ESCAPE E'\\\\'", {pattern});
}

void Where::StartAfter(const Where& other) { base_ = other.base_ + other.params_.size(); }

std::string PageClause(const base::PageRequest& page) {
  const base::PageWindow window = base::WindowOf(page);
  std::string sql;
  if (window.limit >= 0) sql += " LIMIT " + std::to_string(window.limit);
  if (window.offset > 0) sql += " OFFSET " + std::to_string(window.offset);
  return sql;
}

}  // namespace qpm::store
