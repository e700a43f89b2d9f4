/*
 * Reads the addresses of the registered hosts and of every rule's targets in one snapshot,
 * together with a version number for those tables. A caller can keep a result, compare its version
 * with ReadVersion or wait on a listener, and call ReadAll again after a change.
 * ListensOnCurrentPool tells whether a listener still belongs to the pool in use.
 */
#include "store/scrape_target_store.h"

#include <algorithm>
#include <functional>

#include "logger/logger.h"
#include "storage/change_versions.h"
#include "store/rows.h"

namespace qpm::store {
namespace {

using storage::Int;
using storage::Text;

// The rules newest first, then every target, each put on its rule by a binary search of the ids
// (descending, as read).
Status ReadRules(pqxx::transaction_base& tx, std::vector<RuleTargetAddresses>& rules) {
  QPM_ASSIGN_OR_RETURN(auto rule_rows,
                       storage::Query(tx, "SELECT id, alert_label, user_name, department_name FROM rules ORDER BY id DESC"));
  // Runs parallel to `rules`: ids[i] is the id of rules[i], so a position found by the search
  // below is also the rule's position.
  std::vector<int64_t> ids;
  ids.reserve(rule_rows.size());
  rules.reserve(rule_rows.size());
  ForEachRow(rule_rows, [&](pqxx::row::const_iterator field) {
    ids.push_back(Int(field));
    RuleTargetAddresses& rule = rules.emplace_back();
    rule.alert_label = Text(++field);
    rule.user_name = Text(++field);
    rule.department_name = Text(++field);
  });
  if (rules.empty()) return Status::Ok();
  QPM_ASSIGN_OR_RETURN(auto targets, storage::Query(tx, "SELECT rule_id, ip FROM rule_targets"));
  // Reserves an average share to spare reallocations: 1000 targets on 300 rules give 4 places
  // each. The return above keeps the divisor from being 0.
  for (auto& rule : rules) rule.ips.reserve(targets.size() / rules.size() + 1);
  ForEachRow(targets, [&](pqxx::row::const_iterator field) {
    int64_t rule_id = Int(field);
    // With ids 9, 7, 4 a target of rule 7 lands on index 1; one of rule 5 lands on the 4, is
    // unequal and is left out.
    auto it = std::lower_bound(ids.begin(), ids.end(), rule_id, std::greater<>());
    if (it != ids.end() && *it == rule_id) rules[it - ids.begin()].ips.push_back(Text(++field));
  });
  return Status::Ok();
}

}  // namespace

ScrapeTargetStore::ScrapeTargetStore(storage::PoolSource pool) : pool_(std::move(pool)) {}

Result<ScrapeTargetRows> ScrapeTargetStore::ReadAll() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  ScrapeTargetRows rows;
  Status read = storage::InSnapshot(*db, [&](pqxx::transaction_base& tx) -> Status {
    QPM_ASSIGN_OR_RETURN(auto version, storage::ReadChangeVersion(tx, storage::kScrapeTargetsVersion));
    // The version comes from the same snapshot as the rows, so it describes exactly these rows.
    // With none stored it is 0, as in ReadVersion, which keeps the two comparable.
    rows.version = version.value_or(0);
    QPM_ASSIGN_OR_RETURN(auto hosts, storage::Query(tx, "SELECT ip FROM monitor_host_lists ORDER BY id DESC"));
    rows.host_addresses.reserve(hosts.size());
    ForEachRow(hosts, [&](pqxx::row::const_iterator field) { rows.host_addresses.push_back(Text(field)); });
    return ReadRules(tx, rows.rules);
  });
  if (!read.ok()) {
    logger::Error("reading the scrape targets failed: {}", read);
    return read;
  }
  logger::Debug("read the scrape targets: {} hosts, {} rules, version {}", rows.host_addresses.size(),
                rows.rules.size(), rows.version);
  return rows;
}

Result<int64_t> ScrapeTargetStore::ReadVersion() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto version, storage::ReadChangeVersion(*db, storage::kScrapeTargetsVersion));
  return version.value_or(0);
}

Result<std::unique_ptr<storage::NoticeListener>> ScrapeTargetStore::ListenForChanges() const {
  return storage::NoticeListener::ListenOnCurrentPool(pool_, storage::kScrapeTargetsChannel);
}

bool ScrapeTargetStore::ListensOnCurrentPool(const storage::NoticeListener& listener) const {
  return listener.OnCurrentPool(pool_);
}

}  // namespace qpm::store
