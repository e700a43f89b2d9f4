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
      log, db.DBAddr, db.Port, db.UserName, db.Password, db.DataBase);
}

TEST(RemoteConfigReloader, ASectionHeldUpByAnEarlierFailureIsAppliedByTheNextDocument) {
  ScratchDatabase first, second;
  config::RemoteConfig in_force;
  in_force.Log.Level = "info";
  in_force.Log.Driver = "stdout";
  in_force.DBServer = first.Conf();
  ASSERT_TRUE(InstallDatabase(first.Conf()).ok());
  std::shared_ptr<storage::Database> first_pool = app::PgSql.Load();
  RemoteConfigReloader reloader(in_force);

  // The log section fails (a path pattern with a stray %), so the database section after it waits.
  reloader.Apply(Document("./log/quor-monitor-%.log", second.Conf()));
  EXPECT_EQ(app::PgSql.Load(), first_pool);
  EXPECT_EQ(app::RemoteConf.Load()->Log.Driver, "file");

  // The log section is back to what is in force; the database section still differs from it.
  reloader.Apply(Document("", second.Conf()));
  std::shared_ptr<storage::Database> now = app::PgSql.Load();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, first_pool);

  // Nothing changed any more: no new pool.
  reloader.Apply(Document("", second.Conf()));
  EXPECT_EQ(app::PgSql.Load(), now);

  app::PgSql.Store(nullptr);
  app::RemoteConf.Store(nullptr);
  logger::ResetForTest();
}

}  // namespace
}  // namespace qpm::app
