/*
 * Takes a rule change from request to rule file, store, host agents and peer instances, and
 * answers rule searches and vocabulary queries. Adding and updating share one path: texts and
 * hosts are checked without the lock, then the rule-file lock is held over a trial, the commit to
 * the live file and the store write, in that order, so a rule that promtool rejects is not stored.
 * If the store write fails, the file is committed again from the stored rules. Deletion keeps the
 * same file-then-store order without a trial. Agent installs and peer notices come after the lock
 * is released. Searches read the store without that lock and cut each rule's hosts down to those
 * the caller may see.
 */
#include "service/rules/rule_service.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "logger/logger.h"
#include "model/platform.h"
#include "model/vocabulary.h"
#include "service/hosts/agent_commands.h"
#include "base/blocking.h"
#include "base/text.h"
#include "base/uuid.h"

namespace qpm::service {
namespace {

constexpr int64_t kInstallTimeoutSeconds = 300;

// The template puts the threshold into the expression as it is, so text that is not a plain number
// has to stop here. "80" and "-1" pass, "80%" is refused, and a keyword that ignores the threshold
// passes even with an empty one.
Status CheckThreshold(const model::Rule& rule) {
  if (!MetricUsesThreshold(rule.monitor_metrics) || IsDecimalNumber(rule.alarm_threshold)) return Status::Ok();
  return InvalidInputError(fmt::format("告警阈值必须是数字，请重新填写: {}", rule.alarm_threshold));
}

// A rule's targets, read in place; none when the rule has no list.
const std::vector<model::RuleTarget>& TargetsOf(const std::optional<std::vector<model::RuleTarget>>& targets) {
  // Static, so the returned reference stays valid after the call. With a list present the result
  // refers into the rule itself and must not be used after that list is replaced.
  static const std::vector<model::RuleTarget> kNone;
  return targets ? *targets : kNone;
}

// The rule file writes each text as it is (a NUL as "\x00"), but a stored text ends at its
// first NUL: a name holding one would select series labelled with a name that no stored rule
// and no scrape target carries, and its rule would never fire. Other control characters are
// stored and written alike.
Status CheckNoNul(const std::string& text, const char* what) {
  if (text.find('\0') == std::string::npos) return Status::Ok();
  return InvalidInputError(fmt::format("{}不能包含NUL字符", what));
}

// The rule's own texts that reach the rule file.
Status CheckRuleTexts(const model::Rule& rule) {
  QPM_RETURN_IF_ERROR(CheckNoNul(rule.alert_name, "告警名称(alertName)"));
  return CheckNoNul(rule.severity, "告警级别(severity)");
}

// The owner's names, which the new rule's expressions match.
Status CheckOwnerNames(const model::UserInfo& user) {
  QPM_RETURN_IF_ERROR(CheckNoNul(user.user_name, "用户名(userName)"));
  return CheckNoNul(user.department_name, "部门名称(departmentName)");
}

// A rule must name at least one reachable host.
Status CheckHostsChosen(const model::Rule& rule) {
  // Hosts listed as abnormal do not count here. The batches merely select the message: without
  // them the user picked no host, with them the batches yielded none.
  if (rule.alert_targets && !rule.alert_targets->empty()) return Status::Ok();
  return InvalidInputError(rule.batches.empty() ? "请选择监控机器" : "批次中无(连接)主机，请重新选择");
}

}  // namespace

// The regenerations take the file from parts_, since the argument has already been moved from;
// parts_ must therefore be initialised first.
RuleService::RuleService(RuleServiceParts parts)
    : parts_(std::move(parts)),
      regenerations_(std::make_unique<Regenerations>(parts_.file, parts_.reconcile_interval)) {}

// Regroups the hosts by whether the store knows them as registered, whichever list they came in.
// With abnormal {1,2}, alert {3,4} and registered {1,3}, the rule ends with targets {1,3,4}, while
// 2 is returned as abnormal and 4 as needing an agent.
Result<RuleService::SortedTargets> RuleService::SortTargets(model::Rule& rule) const {
  std::vector<int64_t> chosen;
  for (const auto* targets : {&rule.abnormal_targets, &rule.alert_targets}) {
    for (const model::RuleTarget& t : TargetsOf(*targets)) chosen.push_back(t.host_id);
  }
  // One lookup covers both lists, so the two loops below judge every host by the same answer.
  QPM_ASSIGN_OR_RETURN(std::set<int64_t> registered_ids, parts_.rules.RegisteredAmong(chosen));

  SortedTargets sorted;
  std::vector<model::RuleTarget> targets;
  for (const model::RuleTarget& t : TargetsOf(rule.abnormal_targets)) {
    (registered_ids.count(t.host_id) ? targets : sorted.abnormal).push_back(t);
  }
  for (const model::RuleTarget& t : TargetsOf(rule.alert_targets)) {
    (registered_ids.count(t.host_id) ? targets : sorted.needs_agent).push_back(t);
  }
  // Hosts still waiting for an agent are watched by the rule too. Each alert target thus stays in
  // the list, which cannot become empty after CheckHostsChosen has passed.
  targets.insert(targets.end(), sorted.needs_agent.begin(), sorted.needs_agent.end());
  rule.alert_targets = std::move(targets);
  rule.abnormal_targets.reset();
  return sorted;
}

// Refuses the whole rule if one host is not the caller's, and overwrites the address of each
// accepted host, so an address sent in the request never reaches the store.
Status RuleService::TakeAddressesFromCallersHosts(const std::string& token, model::Rule& rule) const {
  QPM_ASSIGN_OR_RETURN(auto callers_hosts, parts_.permissions->CallerHostsById(token));
  for (auto* targets : {&rule.alert_targets, &rule.abnormal_targets}) {
    // Either list may be absent, which is no error here.
    if (!*targets) continue;
    for (model::RuleTarget& target : **targets) {
      auto host = callers_hosts.find(target.host_id);
      if (host == callers_hosts.end()) {
        logger::Warn("rule \"{}\" refused: host {} is not one of the caller's hosts", rule.alert_name, target.host_id);
        return PermissionDeniedError(fmt::format("无权操作该主机: hostId={}", target.host_id));
      }
      target.ip = host->second.ip;
    }
  }
  return Status::Ok();
}

Result<RuleService::SortedTargets> RuleService::Prepare(const std::string& token, const std::string& web_address,
                                                        model::Rule& rule) const {
  QPM_RETURN_IF_ERROR(CheckHostsChosen(rule));
  // Both lists count towards the limit, and the check precedes the permission and store lookups
  // that work through these ids.
  QPM_RETURN_IF_ERROR(base::CheckIdCount(
      TargetsOf(rule.alert_targets).size() + TargetsOf(rule.abnormal_targets).size(), parts_.max_ids));
  QPM_RETURN_IF_ERROR(CheckThreshold(rule));
  QPM_RETURN_IF_ERROR(CheckRuleTexts(rule));
  // Must come before SortTargets, which clears the abnormal list and copies the targets: hosts
  // moved out earlier would keep unchecked ids and addresses.
  QPM_RETURN_IF_ERROR(TakeAddressesFromCallersHosts(token, rule));
  QPM_ASSIGN_OR_RETURN(SortedTargets sorted, SortTargets(rule));
  // The address matters just for installing agents, so a rule whose alert targets are all
  // registered passes with any. It is checked now because the install runs after the rule is
  // stored, too late to refuse the change.
  if (!sorted.needs_agent.empty() && !IsValidWebAddress(web_address)) {
    return InvalidInputError(fmt::format("管理服务器地址格式有误，无法安装监控组件: {}", web_address));
  }
  return sorted;
}

Status RuleService::CheckDepartment(const std::string& id, const model::UserInfo& user, const char* refusal) const {
  // The department comes from the stored rule, not from the request, which could name any.
  QPM_ASSIGN_OR_RETURN(int64_t department, parts_.rules.DepartmentOf(id));
  if (department != user.department_id) return PermissionDeniedError(refusal);
  return Status::Ok();
}

// The caller must still hold the lock from its own commit, so no other change slips between the
// two. The store lacks the failed change, hence a file written from it does too. A failure here is
// logged and not returned, because the caller reports the store error.
void RuleService::TakeBackCommit(const RuleFile::Guard& guard, const Status& store_error) {
  logger::Error("rule store write failed after the rule file was committed, taking the file back: {}", store_error);
  if (Status back = parts_.file->CommitStored(guard); !back.ok()) {
    logger::Error("taking the rule file back failed, the next reconcile rewrites it: {}", back);
  }
}

Result<std::vector<model::RuleTarget>> RuleService::AddRule(const std::string& token, const std::string& web_address,
                                                            model::Rule rule, const model::UserInfo& user) {
  QPM_RETURN_IF_ERROR(CheckOwnerNames(user));
  // The label and owner are set before ChangeRule because the trial and the new file entry are
  // rendered from them. Whatever the request held in these fields is overwritten.
  rule.alert_label = base::NewUUID();
  rule.user_id = user.user_id;
  rule.user_name = user.user_name;
  rule.department_id = user.department_id;
  rule.department_name = user.department_name;
  return ChangeRule(token, web_address, std::move(rule),
                    {.refuse_stored_duplicate = true,
                     .document = AddDocument,
                     .write = [](const store::RuleStore& rules, model::Rule& r) { return rules.Add(r); },
                     .duplicate = kRuleDuplicate});
}

Result<std::vector<model::RuleTarget>> RuleService::UpdateRule(const std::string& token,
                                                               const std::string& web_address, model::Rule rule,
                                                               const model::UserInfo& user) {
  QPM_RETURN_IF_ERROR(CheckDepartment(std::to_string(rule.id), user, "跨部门不能操作，无法编辑"));
  return ChangeRule(token, web_address, std::move(rule),
                    {.refuse_stored_duplicate = false,
                     .document = UpdateDocument,
                     .write = [](const store::RuleStore& rules, model::Rule& r) { return rules.Update(r.id, r); },
                     .duplicate = kRuleUpdateDuplicate});
}

// The steps that differ between adding and updating come in through the change: the duplicate
// check, the document builder, the store write and the duplicate message.
Result<std::vector<model::RuleTarget>> RuleService::ChangeRule(const std::string& token, const std::string& web_address,
                                                               model::Rule rule, const RuleChange& change) {
  QPM_ASSIGN_OR_RETURN(SortedTargets sorted, Prepare(token, web_address, rule));
  {
    RuleFile::Guard guard = parts_.file->Lock();
    if (change.refuse_stored_duplicate) {
      // Under the lock no other change of this instance can store one meanwhile, and the store's
      // unique index refuses one of another.
      QPM_ASSIGN_OR_RETURN(bool duplicate, parts_.rules.HasDuplicate(rule));
      if (duplicate) return DuplicateError(change.duplicate);
    }
    // Tries the rule alone on the scratch file, so a rejected expression ends the change before
    // the live file is touched and the server restarted.
    QPM_RETURN_IF_ERROR(parts_.file->Try(guard, TestDocument(rule, rule.alert_label)));
    // Read under the lock, so it includes the changes this instance has finished, and before the
    // commit, so a failed read leaves the live file as it was.
    QPM_ASSIGN_OR_RETURN(std::vector<store::RuleOfFile> stored, parts_.rules.ListForRuleFile());
    QPM_RETURN_IF_ERROR(parts_.file->Commit(guard, change.document(stored, rule)));
    if (Status err = change.write(parts_.rules, rule); !err.ok()) {
      TakeBackCommit(guard, err);
      // For an update this is the one place a duplicate shows, as no check was made beforehand.
      // The user gets the change's own message instead of the store's.
      if (err.code() == StatusCode::kDuplicate) return DuplicateError(change.duplicate);
      return err;
    }
    // Reached once the store holds the change; a failed write returns earlier and signals nothing.
    parts_.targets_changed();
  }
  // Runs outside the lock, so a slow install does not hold up other changes. An error from here on
  // is returned although the rule is already stored and live.
  QPM_RETURN_IF_ERROR(InstallAgents(token, web_address, sorted.needs_agent));
  QPM_RETURN_IF_ERROR(parts_.peers->NotifyPeers());
  return std::move(sorted.abnormal);
}

Status RuleService::DeleteRule(const std::string& id, const model::UserInfo& user) {
  QPM_RETURN_IF_ERROR(CheckDepartment(id, user, "跨部门不能操作，无法删除"));
  {
    RuleFile::Guard guard = parts_.file->Lock();
    // The rule is still stored at this point, so the list has to leave it out explicitly. If the
    // commit fails, the rule stays in the store.
    QPM_ASSIGN_OR_RETURN(std::vector<store::RuleOfFile> others, parts_.rules.ListForRuleFileExcept(id));
    QPM_RETURN_IF_ERROR(parts_.file->Commit(guard, StoredDocument(others)));
    if (Status err = parts_.rules.Delete(id); !err.ok()) {
      TakeBackCommit(guard, err);
      return err;
    }
    parts_.targets_changed();
  }
  return parts_.peers->NotifyPeers();
}

Status RuleService::InstallAgents(const std::string& token, const std::string& web_address,
                                          const std::vector<model::RuleTarget>& hosts) const {
  // With no hosts there is no request, and the web address, which Prepare left unchecked in that
  // case, is not built into a command.
  if (hosts.empty()) return Status::Ok();
  model::MonitorOptRequest request;
  request.timeout = kInstallTimeoutSeconds;
  request.web_ip = web_address;
  request.type = std::string(kAgentInstall);
  request.task_id = base::NewUUID();
  for (const model::RuleTarget& host : hosts) request.host_ids.push_back(host.host_id);
  request.command = InstallCommand(web_address);
  request.auth_token = token;
  logger::Info("批次中未注册的监控主机去注册：{}", RequestForLog(request));
  return parts_.hosts_service->RunScripts(request);
}

Result<store::Listed<model::Rule>> RuleService::SearchRules(const std::string& token, const std::string& search,
                                                          const base::PageRequest& page) const {
  Result<store::Listed<model::Rule>> listed = search.empty() ? parts_.rules.ListPage(page)
                                                           : parts_.rules.SearchBySeverity(search, page);
  if (!listed.ok()) {
    if (search.empty()) {
      logger::Error("SearchRules: dao.QueryRulesPage failed: {}", listed.status());
    } else {
      logger::Error("SearchRules: dao.SearchRules failed: {}", listed.status());
    }
    return listed.status();
  }
  Result<std::vector<model::Rule>> visible = ShowPermittedTargets(token, std::move(listed->items));
  if (!visible.ok()) {
    logger::Error("SearchRules: getRulesWithPermissions failed: {}", visible.status());
    return visible.status();
  }
  // Filtering removes hosts from rules but no rule from the page, so the store's total still fits
  // the result.
  return store::Listed<model::Rule>{std::move(*visible), listed->total};
}

// Hosts are matched by address, not by id. A rule with no permitted host is still returned, with
// an empty list.
Result<std::vector<model::Rule>> RuleService::ShowPermittedTargets(const std::string& token,
                                                                   std::vector<model::Rule> rules) const {
  // The addresses of the caller's installed view, without the operation states the view shows.
  Result<std::vector<std::string>> addresses = parts_.permissions->PermittedAddresses(token);
  if (!addresses.ok()) {
    logger::Error("getRulesWithPermissions: MonitorHostAll failed: {}", addresses.status());
    return addresses.status();
  }
  const std::set<std::string> permitted(addresses->begin(), addresses->end());
  logger::Debug("getRulesWithPermissions: {} rules, {} permitted hosts", rules.size(), permitted.size());

  size_t shown_targets = 0;
  for (model::Rule& rule : rules) {
    // The owner is shown by name only.
    rule.user_id = 0;
    rule.department_id = 0;
    rule.abnormal_targets.reset();
    // A rule without a list gets an empty one, so the result always carries a list.
    std::vector<model::RuleTarget>& targets = rule.alert_targets ? *rule.alert_targets : rule.alert_targets.emplace();
    std::erase_if(targets, [&permitted](const model::RuleTarget& t) { return !permitted.count(t.ip); });
    shown_targets += targets.size();
  }
  logger::Debug("getRulesWithPermissions: {} rules returned with {} visible targets", rules.size(), shown_targets);
  return rules;
}

// The four fixed levels come first, followed by stored ones not yet listed, each once. If the
// store holds one fixed level and one of its own, the result has five entries. A failed read gives
// the fixed four.
std::vector<std::string> RuleService::RuleLevels() const {
  std::vector<std::string> levels = {model::kLevelUrgent, model::kLevelSevere, model::kLevelModerate,
                                     model::kLevelWarning};
  Result<std::vector<std::string>> stored = parts_.statistics.RuleLevels();
  if (!stored.ok()) return levels;
  for (const std::string& level : *stored) {
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.push_back(level);
  }
  return levels;
}

RuleVocabulary RuleService::Vocabulary() const {
  RuleVocabulary v;
  v.metrics = OfferedMetricKeywords();
  v.rule_levels = RuleLevels();
  Result<std::vector<std::string>> alert_levels = parts_.statistics.AlertLevels();
  // A failed read leaves the alert levels empty and the rest of the vocabulary usable.
  if (alert_levels.ok()) v.alert_levels = std::move(*alert_levels);
  v.alert_states = {model::kAlertStateFiring, model::kAlertStateWaiting, model::kAlertStateHandled};
  return v;
}

Status RuleService::RewriteRuleFile() {
  std::shared_future<Status> outcome = regenerations_->Request();
  // Lends this thread's place to a spare one while it waits, as the wait can last through several
  // commands.
  base::BlockingScope waiting;  // a regeneration runs promtool and a restart
  return outcome.get();
}

Status RuleService::RewriteOnPeerNotice(const std::string& secret) {
  if (!parts_.peer_secret.empty() && !base::EqualsInConstantTime(secret, parts_.peer_secret)) {
    return PermissionDeniedError("peer secret does not match");
  }
  return RewriteRuleFile();
}

// The returned future is dropped, so the caller learns nothing of the outcome.
void RuleService::RewriteRuleFileLater() { regenerations_->Request(); }

void RuleService::ReconcileRuleFileLater() { regenerations_->ReconcileSoon(); }

}  // namespace qpm::service
