#include "service/hosts/scrape_targets.h"

namespace qpm::service {
namespace {

// The scrape target of each address: the address followed by the agent's port, made in place.
std::vector<std::string> WithAgentPort(std::vector<std::string> addresses) {
  for (auto& address : addresses) address += ":9100";
  return addresses;
}

}  // namespace

ScrapeTargets::ScrapeTargets(store::MonitorHostStore hosts, store::RuleStore rules)
    : hosts_(std::move(hosts)), rules_(std::move(rules)) {}

Result<std::vector<model::MonitorObject>> ScrapeTargets::List() const {
  QPM_ASSIGN_OR_RETURN(auto addresses, hosts_.ListAddresses());
  QPM_ASSIGN_OR_RETURN(auto rules, rules_.ListTargetAddresses());
  std::vector<model::MonitorObject> groups;
  groups.reserve(rules.size() + 1);
  groups.push_back({WithAgentPort(std::move(addresses)), "", "", ""});
  for (auto& rule : rules) {
    groups.push_back({WithAgentPort(std::move(rule.IPs)), std::move(rule.AlertLabel), std::move(rule.UserName),
                      std::move(rule.DepartmentName)});
  }
  return groups;
}

}  // namespace qpm::service
