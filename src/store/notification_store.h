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
#include "storage/notice_listener.h"
#include "store/pool_source.h"

namespace qpm::store {

struct NotifyChannel {
  int64_t id = 0;
  std::string name;
  std::string kind;     // webhook, wecom, dingtalk, feishu, email, alertmanager
  std::string url;      // where messages go (an smtp:// address for e-mail)
  std::string options;  // JSON object of the kind's settings that are not secret
  std::string secrets;  // the sealed JSON object of its secrets; empty when it has none
  std::string user_name;
  int64_t department_id = 0;
  std::string department_name;
  std::string created_at;  // RFC 3339
};

struct Silence {
  int64_t id = 0;
  std::string starts_at, ends_at;  // RFC 3339
  std::string rule_name, host, severity;  // empty matches every value
  std::string comment;
  std::string user_name;
  int64_t department_id = 0;
  std::string department_name;
  std::string created_at;
};

// A message that could not be delivered, with what it was about.
struct FailedMessage {
  int64_t id = 0;
  int64_t alert_id = 0;
  std::string state;  // firing or resolved
  int64_t channel_id = 0;
  std::string channel_name;
  std::string alert_name, host;
  int64_t attempts = 0;
  std::string last_error;
  std::string queued_at, failed_at;  // RFC 3339
};

// The occurrence a message tells of, as stored.
struct Occurrence {
  int64_t alert_id = 0;
  std::string alert_name, group_id, host, severity, summary, description, metric;
  std::string starts_at, ends_at;  // the stored time texts; ends_at empty while firing
  std::string user_name, department_name;
};

// A claimed message: its row stays locked by the claiming transaction.
struct DueMessage {
  int64_t id = 0;
  std::string state;
  int64_t attempts = 0;  // sends tried before this one
  bool alert_gone = false;    // the occurrence was deleted meanwhile
  bool channel_gone = false;  // the channel was deleted meanwhile
  bool silenced = false;  // a silence of the channel's department holds it, or held its "firing"
  Occurrence occurrence;
  NotifyChannel channel;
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
  explicit NotificationStore(PoolSource pool);

  Result<int64_t> AddChannel(const NotifyChannel& channel) const;
  // Writes name, url, options and secrets of the channel with channel.id; kNotFound (RecordNotFound)
  // when there is none.
  Status UpdateChannel(const NotifyChannel& channel) const;
  Result<NotifyChannel> FindChannel(int64_t id) const;  // RecordNotFound when absent
  Result<std::vector<NotifyChannel>> ListChannels(int64_t department_id) const;  // by id
  // Deletes the channel, its links to rules and its messages still waiting.
  Status DeleteChannel(int64_t id) const;

  // Replaces the channels a rule names.
  Status LinkRuleChannels(int64_t rule_id, const std::vector<int64_t>& channel_ids) const;
  Result<std::vector<int64_t>> ListRuleChannels(int64_t rule_id) const;

  // The times are read by the database (kInvalidInput when they do not read as times); a silence
  // that does not end after its start is kOutOfRange.
  Result<int64_t> AddSilence(const Silence& silence) const;
  Result<Silence> FindSilence(int64_t id) const;  // RecordNotFound when absent
  // The department's silences that have not ended, soonest start first.
  Result<std::vector<Silence>> ListSilences(int64_t department_id) const;
  Status DeleteSilence(int64_t id) const;

  // The failed messages of the department's channels, newest first, one page, and their number.
  Result<base::Page<FailedMessage>> ListFailed(int64_t department_id, base::PageRequest page) const;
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
  PoolSource pool_;
};

}  // namespace qpm::store
