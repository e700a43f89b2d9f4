// Applying changed remote documents while the service runs, against a real PostgreSQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/remote_reload.h"
#include "app/storage_setup.h"
#include "app/live_values.h"
#include "integration/neighbours.h"
#include "logger/logger.h"

namespace qpm::app {
namespace {
using testing_support::ScratchDatabase;

// `log_path` empty: logging to standard output.
std::string Document(const std::string& log_path, const config::DBServer& db) {
  std::string log = log_path.empty() ? "{level: info, driver: stdout}"
                                     : "{level: info, driver: file, path: \"" + log_path + "\"}";
  return fmt::format(
      "log: {}\n"
      "psql_server: {{db_addr: \"{}\", port: \"{}\", user_name: \"{}\", password: \"{}\", data_base: \"{}\"}}\n",
      log, db.db_addr, db.port, db.user_name, db.password, db.database_name);
}

TEST(RemoteConfigReloader, ASectionHeldUpByAnEarlierFailureIsAppliedByTheNextDocument) {
  ScratchDatabase first, second;
  config::RemoteConfig in_force;
  in_force.log.level = "info";
  in_force.log.driver = "stdout";
  in_force.db_server = first.Conf();
  LiveValues live;
  ASSERT_TRUE(InstallDatabase(live, first.Conf()).ok());
  std::shared_ptr<storage::Database> first_pool = live.database.Load();
  storage::PoolSource stores_pool = live.Pool();  // what the stores are handed
  RemoteConfigReloader reloader(live, in_force);

  // The log section fails (a path pattern with a stray %), so the database section after it waits.
  reloader.Apply(Document("./log/quor-monitor-%.log", second.Conf()));
  EXPECT_EQ(live.database.Load(), first_pool);
  EXPECT_EQ(live.remote.Load()->log.driver, "file");

  // The log section is back to what is in force; the database section still differs from it.
  reloader.Apply(Document("", second.Conf()));
  std::shared_ptr<storage::Database> now = live.database.Load();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, first_pool);
  EXPECT_EQ(stores_pool(), now);  // the stores take the new pool at their next operation

  // Nothing changed any more: no new pool.
  reloader.Apply(Document("", second.Conf()));
  EXPECT_EQ(live.database.Load(), now);

  logger::ResetForTest();
}

}  // namespace
}  // namespace qpm::app
