/*
 * Keeps a change counter in PostgreSQL that moves whenever one of a fixed set of tables is
 * written. Setup creates the counter's table and row, then a trigger function, then one trigger
 * per watched table, all in one transaction. From then on the database itself bumps the counter
 * and notifies listeners, so writers need no extra call. Readers fetch the current number by name.
 */
#include "storage/change_versions.h"

#include <string>

namespace qpm::storage {
namespace {

// The two-key form of the advisory lock: its keys never meet the one-key locks taken on host ids.
constexpr const char* kSetUpLock = "SELECT pg_advisory_xact_lock(7311, 1)";

// Plain table names without a schema: both the lookup and the CREATE TRIGGER quote each as a
// single identifier. The tables must exist before setup, or creating the trigger fails.
constexpr const char* kWatchedTables[] = {"monitor_host_lists", "rules", "rule_targets"};
constexpr const char* kTriggerName = "monitor_scrape_targets_changed";

}  // namespace

Status InstallChangeVersions(Database& db) {
  const std::string table = kChangeVersionsTable;
  return InTransaction(db, [&](pqxx::work& tx) -> Status {
    // Taken first and held until the transaction ends; otherwise two processes starting together
    // could both find a trigger absent and the second CREATE TRIGGER would fail.
    QPM_RETURN_IF_ERROR(Query(tx, kSetUpLock));
    QPM_RETURN_IF_ERROR(Query(tx, "CREATE TABLE IF NOT EXISTS " + table +
                                      " (name text PRIMARY KEY, version bigint NOT NULL DEFAULT 0)"));
    // A repeated setup keeps the count: a row at 41 stays at 41.
    QPM_RETURN_IF_ERROR(Query(tx, "INSERT INTO " + table + " (name, version) VALUES ($1, 0) ON CONFLICT (name) DO NOTHING",
                              {kScrapeTargetsVersion}));
    // Statement-level: a statement writing a thousand rows bumps the counter once; notices of one
    // transaction on one channel with one payload reach the listeners once, at commit.
    QPM_RETURN_IF_ERROR(Query(tx, std::string("CREATE OR REPLACE FUNCTION ") + kTriggerName +
                                      "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE " + table +
                                      " SET version = version + 1 WHERE name = '" + kScrapeTargetsVersion +
                                      "'; PERFORM pg_notify('" + kScrapeTargetsChannel +
                                      "', ''); RETURN NULL; END $$"));
    for (const char* watched : kWatchedTables) {
      QPM_ASSIGN_OR_RETURN(auto present, Query(tx,
                                               "SELECT count(*) FROM pg_trigger WHERE tgname = $1 AND tgrelid = "
                                               "to_regclass(quote_ident($2))",
                                               {kTriggerName, watched}));
      if (Int(present[0][0]) > 0) continue;
      QPM_RETURN_IF_ERROR(Query(tx, std::string("CREATE TRIGGER ") + kTriggerName +
                                        " AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON \"" + watched +
                                        "\" FOR EACH STATEMENT EXECUTE FUNCTION " + kTriggerName + "()"));
    }
    return Status::Ok();
  });
}

namespace {

const std::string kSelectVersion = std::string("SELECT version FROM ") + kChangeVersionsTable + " WHERE name = $1";

// No row gives nullopt, distinct from version 0, which means no change counted yet.
std::optional<int64_t> VersionOf(const pqxx::result& r) {
  if (r.empty()) return std::nullopt;
  return Int(r[0][0]);
}

}  // namespace

// Reads inside the caller's transaction, so it also sees bumps made by that transaction's own
// uncommitted writes.
Result<std::optional<int64_t>> ReadChangeVersion(pqxx::transaction_base& tx, const std::string& name) {
  QPM_ASSIGN_OR_RETURN(auto r, Query(tx, kSelectVersion, {name}));
  return VersionOf(r);
}

Result<std::optional<int64_t>> ReadChangeVersion(Database& db, const std::string& name) {
  QPM_ASSIGN_OR_RETURN(auto r, Query(db, kSelectVersion, {name}));
  return VersionOf(r);
}

}  // namespace qpm::storage
