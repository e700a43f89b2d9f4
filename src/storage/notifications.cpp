#include "storage/notifications.h"

#include "base/blocking.h"

namespace qpm::storage {

// Only the count matters, which the wait returns: a notice carries nothing to act on.
class NotificationChannel::Receiver : public pqxx::notification_receiver {
 public:
  Receiver(pqxx::connection_base& conn, const std::string& channel) : pqxx::notification_receiver(conn, channel) {}
  void operator()(const std::string&, int) override {}
};

NotificationChannel::NotificationChannel(std::weak_ptr<Database> origin, std::unique_ptr<pqxx::connection> conn)
    : origin_(std::move(origin)), conn_(std::move(conn)) {}

NotificationChannel::~NotificationChannel() {
  receiver_.reset();  // unregisters from the connection before it closes
  conn_.reset();
}

Result<std::unique_ptr<NotificationChannel>> NotificationChannel::Listen(const std::shared_ptr<Database>& db,
                                                                         const std::string& channel) {
  QPM_ASSIGN_OR_RETURN(auto conn, db->OpenDedicated());
  std::unique_ptr<NotificationChannel> listening(new NotificationChannel(db, std::move(conn)));
  try {
    base::BlockingScope blocking;
    // Registering the receiver sends LISTEN on the open connection.
    listening->receiver_ = std::make_unique<Receiver>(*listening->conn_, channel);
  } catch (const std::exception& e) {
    return PgError(e);
  }
  return listening;
}

Result<bool> NotificationChannel::Wait(std::chrono::milliseconds timeout) {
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
