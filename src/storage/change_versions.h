// Change versions: a counter per watched set of tables, bumped by a trigger in the transaction of
// every statement that writes one of them, together with a notice on the set's channel. An
// instance that keeps an answer built from those tables learns of a change on any instance
// within moments (the notice) and, when its listening connection was down, by comparing the
// counter (the fallback).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "storage/postgres.h"

namespace qpm::storage {

// The table of counters, one row per watched set.
inline constexpr const char* kChangeVersionsTable = "monitor_change_versions";
// The scrape targets' set: monitor_host_lists, rules and rule_targets.
inline constexpr const char* kScrapeTargetsVersion = "scrape_targets";
inline constexpr const char* kScrapeTargetsChannel = "monitor_scrape_targets";

// Creates the counters' table, its rows, the trigger function and the triggers when missing, in
// one transaction under an advisory lock, so that instances starting together do not collide.
// Runs after the watched tables exist.
Status InstallChangeVersions(Database& db);

// The counter of a watched set; none when its row is missing (the counters not installed).
Result<std::optional<int64_t>> ReadChangeVersion(pqxx::transaction_base& tx, const std::string& name);
Result<std::optional<int64_t>> ReadChangeVersion(Database& db, const std::string& name);

}  // namespace qpm::storage
