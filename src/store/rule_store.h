// The rule store: tables rules and rule_targets. A rule is read with all its targets (an empty
// list when it has none), rules and targets from one snapshot, newest first unless stated
// otherwise.
//
// Every operation takes the current pool from the store's source when it starts and fails with
// "database not initialized" (kUnavailable) when there is none; a failed statement returns the
// database's error (PgError). Lookups of one row that find none fail with "record not found"
// (kNotFound).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/postgres.h"
#include "store/rows.h"
#include "model/records.h"
#include "base/status.h"
#include "base/page.h"

namespace qpm::store {

inline constexpr const char* kRuleMissing = "告警配置不存在";  // update or delete of a rule id not stored
inline constexpr const char* kRuleRepeated = "重复键违反唯一约束";  // a rule equal to a stored one

// A stored rule as the rule file sees it: its own fields (alert_targets unset) and whether it
// watches any host.
struct RuleOfFile {
  model::Rule rule;
  bool has_targets = false;
};

class RuleStore {
 public:
  explicit RuleStore(storage::PoolSource pool);

  // Every rule, without reading its targets: one statement, so one snapshot.
  Result<std::vector<RuleOfFile>> ListForRuleFile() const;
  // The same without the rule of this id (given as text, as the routes receive it).
  Result<std::vector<RuleOfFile>> ListForRuleFileExcept(const std::string& id) const;
  // One page of rules and the number of all rules. The steps and a failure are logged.
  Result<Listed<model::Rule>> ListPage(const base::PageRequest& page) const;
  // One page of the rules of exactly this severity and their number. A failure is logged.
  Result<Listed<model::Rule>> SearchBySeverity(const std::string& severity, const base::PageRequest& page) const;
  // The department of a rule; an unknown rule is kNotFound, kRuleMissing ("告警配置不存在"): a
  // caller of department 0 must not pass for its owner. An id the database cannot read as a
  // number is its data error (kInvalidInput).
  Result<int64_t> DepartmentOf(const std::string& id) const;
  // Which of these hosts have a registered agent (a row of monitor_host_lists): the one lookup of
  // the hosts a rule chooses. The read and a failure are logged under the name of the host list.
  Result<std::set<int64_t>> RegisteredAmong(const std::vector<int64_t>& host_ids) const;
  // Whether any rule target carries the registered address of the host. A host without a
  // registration is "record not found".
  Result<bool> HasTargetAtHostAddress(int64_t host_id) const;

  // Whether a stored rule equals this one in its six defining fields: the one lookup of a new
  // rule, made before anything is written.
  Result<bool> HasDuplicate(const model::Rule& rule) const;
  // Stores a new rule and its targets in one transaction; on success the rule's Id and its
  // targets' Id and RuleId are set, on failure `rule` is left as it was. A rule equal to a stored
  // one in its six defining fields (name, description, metric, threshold, duration, severity)
  // fails with "重复键违反唯一约束" (kDuplicate), whatever its other fields (the table's unique
  // index answers, so a rule stored meanwhile by another instance counts too); a failed insert
  // (a repeated target included) with "创建规则时发生错误：" followed by the database's error, under
  // its code.
  Status Add(model::Rule& rule) const;
  // Replaces the defining fields and batches of a rule and all its targets; label, creator and
  // department stay. Target ids are the database's: ids given with the targets are ignored. For an unknown id no rule changes, and targets given for it are refused by
  // the foreign key of rule_targets (the database's error).
  Status Update(int64_t id, const model::Rule& rule) const;
  // Deletes a rule and its targets; an unknown id is no error.
  Status Delete(const std::string& id) const;
  // Deletes a rule only if it has no target at that moment (one statement); whether it did.
  Result<bool> DeleteIfHostless(int64_t id) const;
  // Deletes the targets of a host from every rule (when its agent is removed).
  Status RemoveTargetsOfHost(int64_t host_id) const;

 private:
  storage::PoolSource pool_;
};

}  // namespace qpm::store
