// The rows the monitoring server's scrape targets are made of: the address of every registered
// host (monitor_host_lists) and every rule's labels with its target addresses (rules,
// rule_targets), read in one snapshot together with the version of those tables, and the
// channel their changes are announced on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "storage/notice_listener.h"
#include "storage/postgres.h"

namespace qpm::store {

// A rule as the monitoring server's target groups carry it.
struct RuleTargetAddresses {
  std::string alert_label;
  std::string user_name;
  std::string department_name;
  std::vector<std::string> ips;  // of its targets, in the order the database returns them
};

struct ScrapeTargetRows {
  int64_t version = 0;                      // of the three tables when they were read
  std::vector<std::string> host_addresses;  // every registered host, newest first
  std::vector<RuleTargetAddresses> rules;   // every rule, newest first
};

class ScrapeTargetStore {
 public:
  explicit ScrapeTargetStore(storage::PoolSource pool);

  // Everything in one read-only snapshot. Fails with "database not initialized" (kUnavailable)
  // without a pool, or with the database's error; a failure is logged.
  Result<ScrapeTargetRows> ReadAll() const;
  // The version alone, to compare with the one an answer was built from.
  Result<int64_t> ReadVersion() const;
  // Listens for the notices of changes on a connection of the current pool.
  Result<std::unique_ptr<storage::NoticeListener>> ListenForChanges() const;
  // Whether `channel` listens on the pool in use now.
  bool ListensOnCurrentPool(const storage::NoticeListener& listener) const;

 private:
  storage::PoolSource pool_;
};

}  // namespace qpm::store
