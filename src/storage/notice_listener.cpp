#include "storage/notice_listener.h"

#include "base/blocking.h"

namespace qpm::storage {

// Only the count matters, which the wait returns: a notice carries nothing to act on.
class NoticeListener::Receiver : public pqxx::notification_receiver {
 public:
  Receiver(pqxx::connection_base& conn, const std::string& name) : pqxx::notification_receiver(conn, name) {}
  void operator()(const std::string&, int) override {}
};

NoticeListener::NoticeListener(std::weak_ptr<Database> origin, std::unique_ptr<pqxx::connection> conn)
    : origin_(std::move(origin)), conn_(std::move(conn)) {}

NoticeListener::~NoticeListener() {
  receiver_.reset();  // unregisters from the connection before it closes
  conn_.reset();
}

Result<std::unique_ptr<NoticeListener>> NoticeListener::Listen(const std::shared_ptr<Database>& db,
                                                               const std::string& name) {
  QPM_ASSIGN_OR_RETURN(auto conn, db->OpenDedicated());
  std::unique_ptr<NoticeListener> listening(new NoticeListener(db, std::move(conn)));
  try {
    base::BlockingScope blocking;
    // Registering the receiver sends LISTEN on the open connection.
    listening->receiver_ = std::make_unique<Receiver>(*listening->conn_, name);
  } catch (const std::exception& e) {
    return PgError(e);
  }
  return listening;
}

Result<std::unique_ptr<NoticeListener>> NoticeListener::ListenOnCurrentPool(const PoolSource& pool,
                                                                            const std::string& name) {
  QPM_ASSIGN_OR_RETURN(auto db, TakePool(pool));
  return Listen(db, name);
}

bool NoticeListener::OnCurrentPool(const PoolSource& pool) const {
  auto db = TakePool(pool);
  return db.ok() && origin_.lock() == *db;
}

Result<bool> NoticeListener::Wait(std::chrono::milliseconds timeout) {
  base::BlockingScope blocking;
  try {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // Takes every notice that has arrived, waiting only when none has.
    return conn_->await_notification(static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)) > 0;
  } catch (const std::exception& e) {
    return PgError(e);
  }
}

}  // namespace qpm::storage
