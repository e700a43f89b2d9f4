// Listening for one kind of notice (PostgreSQL's LISTEN/NOTIFY) over a connection of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <pqxx/pqxx>

#include "base/status.h"
#include "storage/postgres.h"

namespace qpm::storage {

class NoticeListener {
 public:
  // Opens a dedicated connection of `db` and listens for the notices named `name`. Errors are
  // PgError's.
  static Result<std::unique_ptr<NoticeListener>> Listen(const std::shared_ptr<Database>& db, const std::string& name);
  // Listen on the pool `pool` gives now: "database not initialized" (kUnavailable) while there is
  // none, otherwise as Listen.
  static Result<std::unique_ptr<NoticeListener>> ListenOnCurrentPool(const PoolSource& pool, const std::string& name);
  ~NoticeListener();
  NoticeListener(const NoticeListener&) = delete;
  NoticeListener& operator=(const NoticeListener&) = delete;

  // Waits up to `timeout` for notices: true when at least one came (all that came are taken),
  // false when none did. A broken connection is an error; the listener is then of no further use.
  Result<bool> Wait(std::chrono::milliseconds timeout);
  // Whether the listener listens on the pool `pool` gives now; false while there is none. The
  // pool is replaced on a reload, and the owner of a listener then opens a new one.
  bool OnCurrentPool(const PoolSource& pool) const;

 private:
  class Receiver;
  NoticeListener(std::weak_ptr<Database> origin, std::unique_ptr<pqxx::connection> conn);

  std::weak_ptr<Database> origin_;
  std::unique_ptr<pqxx::connection> conn_;
  std::unique_ptr<Receiver> receiver_;
};

}  // namespace qpm::storage
