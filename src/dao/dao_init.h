// The four store objects behind the package-level store functions, and the container through
// which a start-up could hand prepared parts to the storage layer (this service never does).
#pragma once

#include <memory>
#include <shared_mutex>

#include "dao/interfaces.h"
#include "dbmanager/postgres.h"

namespace qpm::dao {

struct DaoSlots {
  std::shared_ptr<dbmanager::Database> db;  // the pool the objects were built with
  std::shared_ptr<AlertDAO> alert;
  std::shared_ptr<RuleDAO> rule;
  std::shared_ptr<MonitorHostDAO> monitorHost;
  std::shared_ptr<OverviewDAO> overview;
};

// Builds the four store objects on the container's database, else on PgSql; without a
// database it leaves the slots as they are.
void InitDAOs();

// The current store objects. Empty slots, or slots built on a pool that a reload has since
// replaced, are (re)built first, so every store call uses the current database.
DaoSlots Slots();

// Hands out a database handle.
class DBProvider {
 public:
  virtual ~DBProvider() = default;
  virtual std::shared_ptr<dbmanager::Database> DB() = 0;
};

class Container {
 public:
  std::shared_ptr<DBProvider> DB() const;
  std::shared_ptr<dao::RuleDAO> RuleDAO() const;
  std::shared_ptr<dao::AlertDAO> AlertDAO() const;
  void Set(std::shared_ptr<DBProvider> db, std::shared_ptr<dao::RuleDAO> rule, std::shared_ptr<dao::AlertDAO> alert);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<DBProvider> db_;
  std::shared_ptr<dao::RuleDAO> rule_;
  std::shared_ptr<dao::AlertDAO> alert_;
};

}  // namespace qpm::dao
