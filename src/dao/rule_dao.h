// The rule store: tables rules and rule_targets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dao/interfaces.h"
#include "dbmanager/postgres.h"

namespace qpm::dao {

class ruleDAOImpl : public RuleDAO {
 public:
  explicit ruleDAOImpl(std::shared_ptr<dbmanager::Database> db) : db_(std::move(db)) {}
  Status Delete(const std::string& id) override;
  Result<std::optional<model::Rule>> GetByID(int64_t id) override;
  Result<bool> IpIsExistRule(int64_t host_id) override;
  Result<std::vector<model::Rule>> Query() override;
  Result<Listed<model::Rule>> QueryPage(const utils::PaginationQ& page) override;
  Status Save(model::Rule& rule) override;
  Result<Listed<model::Rule>> Search(const std::string& search, const utils::PaginationQ& page) override;
  Status Update(int64_t id, const model::Rule& rule) override;

 private:
  std::shared_ptr<dbmanager::Database> db_;
};

// The store functions fail with "database not initialized" (kUnavailable) before the database is
// open, and with the database's error (PgError) when a statement fails; lookups of one row that
// find none fail with "record not found" (kNotFound).

Result<bool> IpIsExistRule(int64_t host_id);
Result<std::vector<model::Rule>> QueryRules();
Result<Listed<model::Rule>> QueryRulesPage(const utils::PaginationQ& page);
Result<Listed<model::Rule>> SearchRules(const std::string& search, const utils::PaginationQ& page);
Result<std::vector<model::Rule>> QueryRulesNotIncludedId(const std::string& id);
Result<int64_t> GetRuleOfDepartment(const std::string& id);
Status RemoveAgentToDeleteRule(int64_t host_id);
Status DeleteRule(const std::string& id);
Status UpdateRule(int64_t id, const model::Rule& rule);
// On success the rule's ID and its targets' ID and RuleId are set. A rule equal to a stored one
// in its six defining fields fails with "重复键违反唯一约束" (kDuplicate); a failed statement with
// "创建规则时发生错误：" and the database's error, under its code.
Status SaveRuleList(model::Rule& rule);

}  // namespace qpm::dao
