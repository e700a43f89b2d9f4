// The notification store: the channels, the rules' links to them, the silences, and the outbox of
// messages that the triggers on alerts fill (see storage/notification_tables.h).
//
// Operations on the pool take the current pool when they start ("database not initialized",
// kUnavailable, when there is none); a failed statement returns the database's error (PgError).
// The outbox is drained on a sender's own connection: the sender's transactions keep the claimed
// rows locked until each one's outcome is committed, one message at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "base/page.h"
#include "base/status.h"
#include "model/notification_records.h"
#include "storage/notice_listener.h"
#include "storage/postgres.h"

namespace qpm::store {

// A claimed message: its row stays locked by the claiming transaction.
struct DueMessage {
  int64_t id = 0;
  std::string state;
  int64_t attempts = 0;  // sends tried before this one
  bool alert_gone = false;    // the alert was deleted meanwhile
  bool channel_gone = false;  // the channel was deleted meanwhile
  bool silenced = false;  // a silence of the channel's department holds it, or held its "firing"
  model::NotifiedAlert alert;
  model::NotifyChannel channel;
};

// What became of a claimed message.
struct MessageOutcome {
  enum class Kind { kSent, kSilenced, kRetry, kFailed };
  int64_t id = 0;
  Kind kind = Kind::kSent;
  std::chrono::milliseconds retry_in{0};  // kRetry: when to try again
  std::string error;                      // kRetry and kFailed: why it did not go
};

class NotificationStore {
 public:
  explicit NotificationStore(storage::PoolSource pool);

  Result<int64_t> AddChannel(const model::NotifyChannel& channel) const;
  // Writes name, url, options and secrets of the channel with channel.id; kNotFound (RecordNotFound)
  // when there is none.
  Status UpdateChannel(const model::NotifyChannel& channel) const;
  Result<model::NotifyChannel> FindChannel(int64_t id) const;  // RecordNotFound when absent
  Result<std::vector<model::NotifyChannel>> ListChannels(int64_t department_id) const;  // by id
  // Deletes the channel, its links to rules and its messages still waiting.
  Status DeleteChannel(int64_t id) const;

  // Replaces the channels a rule names.
  Status LinkRuleChannels(int64_t rule_id, const std::vector<int64_t>& channel_ids) const;
  Result<std::vector<int64_t>> ListRuleChannels(int64_t rule_id) const;

  // The times are read by the database (kInvalidInput when they do not read as times); a silence
  // that does not end after its start is kOutOfRange.
  Result<int64_t> AddSilence(const model::Silence& silence) const;
  Result<model::Silence> FindSilence(int64_t id) const;  // RecordNotFound when absent
  // The department's silences that have not ended, soonest start first.
  Result<std::vector<model::Silence>> ListSilences(int64_t department_id) const;
  Status DeleteSilence(int64_t id) const;

  // The failed messages of the department's channels, newest first, one page, and their number.
  Result<base::Page<model::FailedMessage>> ListFailed(int64_t department_id, base::PageRequest page) const;
  // Deletes messages delivered, silenced or failed before `age` ago, at most `batch` rows; returns
  // how many went.
  Result<size_t> DeleteDone(std::chrono::milliseconds age, size_t batch) const;

  // A sender's connection of its own, outside the pool: it stays in a transaction for as long as
  // a batch is being sent.
  struct SenderConnection {
    std::weak_ptr<storage::Database> origin;
    std::unique_ptr<pqxx::connection> conn;
  };
  Result<SenderConnection> OpenSenderConnection() const;
  // Whether the connection is of the current pool (the pool is replaced on a reload).
  bool IsCurrent(const SenderConnection& connection) const;
  // Locks up to `limit` messages that are due, oldest first, skipping rows another sender holds
  // (a "resolved" waits while its "firing" is still to be sent), and hands them to `send` one by
  // one; each outcome it returns is committed before the next message is handed over, and the
  // batch's other rows stay locked meanwhile (one that another sender took in between is left
  // out). `send` returns nullopt to stop: that message and the rest stay due. Returns how many
  // were claimed. A crash or a lost connection leaves due only the messages whose outcome was
  // not committed: the one being sent and those after it.
  using Send = std::function<std::optional<MessageOutcome>(const DueMessage&)>;
  Result<size_t> DrainBatch(SenderConnection& connection, size_t limit, const Send& send) const;
  // Listens for the notice the triggers send when they queue messages.
  Result<std::unique_ptr<storage::NoticeListener>> ListenForQueued() const;
  bool ListensOnCurrentPool(const storage::NoticeListener& listener) const;

 private:
  storage::PoolSource pool_;
};

}  // namespace qpm::store
