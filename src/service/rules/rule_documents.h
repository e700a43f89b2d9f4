// The documents the rule file is written from: every stored rule that has a host, rendered
// through its metric template with its own label and owner, plus the change being made. Every
// document lists its rules in one order, newest (highest id) first, the change in the place the
// store will give it, so that a regeneration or a comparison with the store after any change
// finds the file as that change left it. The stored rules are read by the caller, before any file
// is touched.
#pragma once

#include <string>
#include <vector>

#include "service/rules/rule_file.h"
#include "store/rule_store.h"
#include "model/records.h"
#include "model/rule_document.h"
#include "base/status.h"

namespace qpm::service {

// One entry of the rule file for a rule and the owner its expression is limited to.
model::AlertRule RenderRule(const model::Rule& rule, const std::string& label, const std::string& user_name,
                            const std::string& department_name);

// The group "test" with only this rule, rendered with the label and empty owner names.
model::AlertYaml TestDocument(const model::Rule& rule, const std::string& label);
// The new rule first (it is stored next, under the highest id) with its own label and owner,
// then the stored rules.
model::AlertYaml AddDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& added);
// The stored rules, the one with the changed rule's id replaced in its place by it (with the
// label and owner stored for it); a changed rule that is not stored is not written.
model::AlertYaml UpdateDocument(const std::vector<store::RuleOfFile>& stored, const model::Rule& changed);
// The stored rules as they are (those that have a host).
model::AlertYaml StoredDocument(const std::vector<store::RuleOfFile>& stored);

// The rule file's view of the rule store.
class StoredRuleDocuments : public StoredRules {
 public:
  explicit StoredRuleDocuments(store::RuleStore store);
  // Every stored rule that has a host; nothing is deleted.
  Result<model::AlertYaml> Document() const override;
  // Every stored rule that has a host; each rule without hosts is deleted from the store instead
  // (a failed deletion is only logged). A rule that gained a host since it was read stays, and is
  // written.
  Result<model::AlertYaml> DropHostlessAndDocument() const override;

 private:
  store::RuleStore store_;
};

}  // namespace qpm::service
