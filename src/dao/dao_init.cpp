/*
 * Keeps one shared set of store objects matched to the current database. InitDAOs builds a
 * complete set on the pool that ChosenDatabase picks, then publishes it in SlotHolder in one step;
 * Slots compares pools on each call and rebuilds after a change. A database offered by the
 * container wins over PgSql.
 */
#include "dao/dao_init.h"

#include <mutex>

#include "dao/alert_dao.h"
#include "dao/monitor_host_dao.h"
#include "dao/overview_dao.h"
#include "dao/rule_dao.h"
#include "global/global.h"

namespace qpm::dao {
namespace {

global::Swappable<const DaoSlots>& SlotHolder() {
  static global::Swappable<const DaoSlots> holder;
  return holder;
}

std::shared_ptr<dbmanager::Database> ChosenDatabase() {
  if (auto container = global::AppContainer.Load()) {
    if (auto provider = container->DB()) {
      if (auto db = provider->DB()) return db;
    }
  }
  return global::PgSql.Load();
}

}  // namespace

void InitDAOs() {
  std::shared_ptr<dbmanager::Database> db = ChosenDatabase();
  if (!db) return;
  auto slots = std::make_shared<DaoSlots>();
  slots->db = db;
  slots->alert = std::make_shared<alertDAOImpl>(db);
  slots->rule = std::make_shared<ruleDAOImpl>(db);
  slots->monitorHost = std::make_shared<monitorHostDAOImpl>(db);
  slots->overview = std::make_shared<overviewDAOImpl>(db);
  SlotHolder().Store(std::move(slots));
}

DaoSlots Slots() {
  auto slots = SlotHolder().Load();
  if (!slots || slots->db != ChosenDatabase()) {
    InitDAOs();
    // Loaded again because InitDAOs stores nothing when it finds no database; the test below then
    // yields empty slots.
    slots = SlotHolder().Load();
  }
  // Objects of a pool that is no longer current are never handed out.
  return slots && slots->db == ChosenDatabase() ? *slots : DaoSlots{};
}

std::shared_ptr<DBProvider> Container::DB() const {
  std::shared_lock lock(mu_);
  return db_;
}

std::shared_ptr<dao::RuleDAO> Container::RuleDAO() const {
  std::shared_lock lock(mu_);
  return rule_;
}

std::shared_ptr<dao::AlertDAO> Container::AlertDAO() const {
  std::shared_lock lock(mu_);
  return alert_;
}

void Container::Set(std::shared_ptr<DBProvider> db, std::shared_ptr<dao::RuleDAO> rule,
                    std::shared_ptr<dao::AlertDAO> alert) {
  // One exclusive lock covers all three parts, so a getter never runs in the middle of a swap. Two
  // separate getter calls can still fall on either side of it.
  std::unique_lock lock(mu_);
  db_ = std::move(db);
  rule_ = std::move(rule);
  alert_ = std::move(alert);
}

}  // namespace qpm::dao
