// The notification store's SQL: channels, the rules' links to them, silences, and the outbox that
// the senders drain.
#include "store/notification_store.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "storage/notification_tables.h"
#include "store/rows.h"

namespace qpm::store {
namespace {

using storage::Int;
using storage::Query;
using storage::Text;

// Times as RFC 3339 text in the session's zone.
std::string Rfc3339(const char* column) { return std::string("to_json(") + column + ")#>>'{}'"; }

// ReadChannel reads these columns by position, so the order here and there must change together.
// The claim query repeats the same ten columns with the prefix "c.".
const std::string kChannelColumns = "id, name, kind, url, options::text, secrets, user_name, department_id, "
                                    "department_name, " + Rfc3339("created_at");

// `at` is the position of the channel's id in the row: 0 when the row holds only a channel, 18 in
// a claimed row, where the message and its alert come first.
model::NotifyChannel ReadChannel(const pqxx::row& r, int at = 0) {
  model::NotifyChannel c;
  c.id = Int(r[at]);
  c.name = Text(r[at + 1]);
  c.kind = Text(r[at + 2]);
  c.url = Text(r[at + 3]);
  c.options = model::DecodeChannelOptions(Text(r[at + 4]));
  c.secrets = Text(r[at + 5]);
  c.user_name = Text(r[at + 6]);
  c.department_id = Int(r[at + 7]);
  c.department_name = Text(r[at + 8]);
  c.created_at = Text(r[at + 9]);
  return c;
}

const std::string kSilenceColumns = "id, " + Rfc3339("starts_at") + ", " + Rfc3339("ends_at") +
                                    ", rule_name, host, severity, comment, user_name, department_id, "
                                    "department_name, " + Rfc3339("created_at");

// Positions 0 to 10 follow kSilenceColumns; a column added in the middle there shifts the ones
// read here.
model::Silence ReadSilence(const pqxx::row& r) {
  model::Silence s;
  s.id = Int(r[0]);
  s.starts_at = Text(r[1]);
  s.ends_at = Text(r[2]);
  s.rule_name = Text(r[3]);
  s.host = Text(r[4]);
  s.severity = Text(r[5]);
  s.comment = Text(r[6]);
  s.user_name = Text(r[7]);
  s.department_id = Int(r[8]);
  s.department_name = Text(r[9]);
  s.created_at = Text(r[10]);
  return s;
}

// Builds a PostgreSQL array literal: 3 and 7 give "{3,7}". An empty list gives "{}", which unnest
// turns into no rows. Integers need no quoting; text arrays go through storage::TextArray.
std::string IdArray(const std::vector<int64_t>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

// A silence of the channel's department that matches the alert now; a "resolved" also stays
// silent when its "firing" was held.
// The due rows are chosen and locked first, in the order of their index, and only those are joined
// with their alert and channel.
const std::string kClaimDue =
    "WITH claimed AS (SELECT o.id, o.alert_id, o.state, o.channel_id, o.attempts FROM monitor_notify_outbox o "
    "WHERE o.status = 'pending' AND o.due_at <= now() AND NOT (o.state = 'resolved' AND EXISTS (SELECT 1 FROM "
    "monitor_notify_outbox f WHERE f.alert_id = o.alert_id AND f.channel_id = o.channel_id AND f.state = 'firing' "
    "AND f.status = 'pending')) ORDER BY o.due_at, o.id LIMIT $1 FOR UPDATE SKIP LOCKED) "
    "SELECT o.id, o.state, o.attempts, a.id IS NULL, c.id IS NULL, "
    "(EXISTS (SELECT 1 FROM monitor_silences s WHERE s.department_id = c.department_id AND s.starts_at <= now() "
    "AND now() < s.ends_at AND s.rule_name IN ('', a.alert_name) AND s.host IN ('', a.ip) "
    "AND s.severity IN ('', a.alert_level)) OR (o.state = 'resolved' AND EXISTS (SELECT 1 FROM "
    "monitor_notify_outbox f WHERE f.alert_id = o.alert_id AND f.channel_id = o.channel_id AND f.state = 'firing' "
    "AND f.status = 'silenced'))), "
    "o.alert_id, a.alert_name, a.group_id, a.ip, a.alert_level, a.summary, a.description, a.metric, a.alert_time, "
    "a.alert_end_time, a.user_name, a.department_name, "
    "c.id, c.name, c.kind, c.url, c.options::text, c.secrets, c.user_name, c.department_id, c.department_name, " +
    Rfc3339("c.created_at") +
    " FROM claimed o LEFT JOIN alerts a ON a.id = o.alert_id "
    "LEFT JOIN monitor_notify_channels c ON c.id = o.channel_id ORDER BY o.id";

// Reads a row of kClaimDue by position: 0 to 5 describe the message, 6 to 17 its alert and 18 to
// 27 its channel. Inserting a column in the query means moving the offsets here.
DueMessage ReadDue(const pqxx::row& r) {
  DueMessage m;
  m.id = Int(r[0]);
  m.state = Text(r[1]);
  m.attempts = Int(r[2]);
  // The claim uses left joins, so a message whose alert or channel was deleted still arrives, with
  // nulls in place of the missing row. These two flags tell the sender which one is missing.
  m.alert_gone = r[3].as<bool>();
  m.channel_gone = r[4].as<bool>();
  // Reading a null as bool throws, so a null counts as not silenced. In the query, an empty rule
  // name, host or severity of a silence matches any value, and the end time itself is no longer
  // covered.
  m.silenced = !r[5].is_null() && r[5].as<bool>();
  // Columns 6 to 17 follow the notified alert's field list.
  ReadFields(r.begin() + 6, m.alert);
  // Without a channel row, columns 18 onwards are null, so m.channel keeps its default values and
  // must not be used when channel_gone is set.
  if (!m.channel_gone) m.channel = ReadChannel(r, 18);
  return m;
}

// Every row `sql` selects with `params`, each read by `read`.
template <typename Read>
auto SelectRows(const storage::PoolSource& pool, const std::string& sql, const storage::SqlParams& params, Read read)
    -> Result<std::vector<decltype(read(std::declval<const pqxx::row&>()))>> {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool));
  QPM_ASSIGN_OR_RETURN(auto r, Query(*db, sql, params));
  std::vector<decltype(read(std::declval<const pqxx::row&>()))> out;
  out.reserve(r.size());
  for (const auto& row : r) out.push_back(read(row));
  return out;
}

// The first row `sql` selects by the id $1, read by `read`; RecordNotFound when there is none.
template <typename Read>
auto SelectById(const storage::PoolSource& pool, const std::string& sql, int64_t id, Read read)
    -> Result<decltype(read(std::declval<const pqxx::row&>()))> {
  // A database error passes through unchanged; only a successful query without rows becomes
  // RecordNotFound, so callers can tell the two apart.
  QPM_ASSIGN_OR_RETURN(auto rows, SelectRows(pool, sql, {std::to_string(id)}, read));
  if (rows.empty()) return storage::RecordNotFound();
  return std::move(rows.front());
}

// A retry goes back to "pending", which is the only status the claim selects, so the row is picked
// up again once its due time arrives. The other statuses are final. A value outside the enum also
// ends as "failed" rather than being sent again.
const char* StatusOf(MessageOutcome::Kind kind) {
  switch (kind) {
    case MessageOutcome::Kind::kSent: return "sent";
    case MessageOutcome::Kind::kSilenced: return "silenced";
    case MessageOutcome::Kind::kRetry: return "pending";
    case MessageOutcome::Kind::kFailed: return "failed";
  }
  return "failed";
}

}  // namespace

NotificationStore::NotificationStore(storage::PoolSource pool) : pool_(std::move(pool)) {}

Result<int64_t> NotificationStore::AddChannel(const model::NotifyChannel& c) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto r, Query(*db,
                                     "INSERT INTO monitor_notify_channels (name, kind, url, options, secrets, "
                                     "user_name, department_id, department_name) VALUES ($1, $2, $3, $4::jsonb, $5, "
                                     "$6, $7, $8) RETURNING id",
                                     {c.name, c.kind, c.url, model::EncodeChannelOptions(c.options), c.secrets, c.user_name,
                                      std::to_string(c.department_id), c.department_name}));
  return Int(r[0][0]);
}

Status NotificationStore::UpdateChannel(const model::NotifyChannel& c) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // The kind and the owner fields of `c` are not written, so changing them in the argument has no
  // effect. PostgreSQL counts matched rows even when the values stay the same, so zero means the
  // id is unknown.
  QPM_ASSIGN_OR_RETURN(auto r, Query(*db,
                                     "UPDATE monitor_notify_channels SET name = $2, url = $3, options = $4::jsonb, "
                                     "secrets = $5 WHERE id = $1",
                                     {std::to_string(c.id), c.name, c.url, model::EncodeChannelOptions(c.options), c.secrets}));
  if (r.affected_rows() == 0) return storage::RecordNotFound();
  return Status::Ok();
}

Result<model::NotifyChannel> NotificationStore::FindChannel(int64_t id) const {
  return SelectById(pool_, "SELECT " + kChannelColumns + " FROM monitor_notify_channels WHERE id = $1", id,
                    [](const pqxx::row& r) { return ReadChannel(r); });
}

Result<std::vector<model::NotifyChannel>> NotificationStore::ListChannels(int64_t department_id) const {
  return SelectRows(pool_,
                    "SELECT " + kChannelColumns + " FROM monitor_notify_channels WHERE department_id = $1 ORDER BY id",
                    {std::to_string(department_id)}, [](const pqxx::row& r) { return ReadChannel(r); });
}

Status NotificationStore::DeleteChannel(int64_t id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return storage::InTransaction(*db, [id](pqxx::work& tx) -> Status {
    const std::string key = std::to_string(id);
    // Only messages still waiting are removed by this statement; finished ones stay until
    // DeleteDone takes them. If a sender holds one of the rows, the DELETE waits for its commit
    // and leaves the row alone if it is no longer pending. Both deletes share a transaction, so a
    // failure keeps the channel and its queue.
    QPM_RETURN_IF_ERROR(Query(tx, "DELETE FROM monitor_notify_outbox WHERE channel_id = $1 AND status = 'pending'", {key}));
    QPM_RETURN_IF_ERROR(Query(tx, "DELETE FROM monitor_notify_channels WHERE id = $1", {key}));
    return Status::Ok();
  });
}

Status NotificationStore::LinkRuleChannels(int64_t rule_id, const std::vector<int64_t>& channel_ids) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // Replaces the rule's whole set of links. An empty list leaves the rule without channels, and a
  // failed insert rolls the delete back, so the former links remain. A pair that conflicts with an
  // existing row is skipped instead of failing the statement.
  return storage::InTransaction(*db, [&](pqxx::work& tx) -> Status {
    const std::string rule = std::to_string(rule_id);
    QPM_RETURN_IF_ERROR(Query(tx, "DELETE FROM monitor_rule_channels WHERE rule_id = $1", {rule}));
    QPM_RETURN_IF_ERROR(Query(tx,
                              "INSERT INTO monitor_rule_channels (rule_id, channel_id) SELECT $1, c FROM "
                              "unnest($2::bigint[]) AS c ON CONFLICT DO NOTHING",
                              {rule, IdArray(channel_ids)}));
    return Status::Ok();
  });
}

Result<std::vector<int64_t>> NotificationStore::ListRuleChannels(int64_t rule_id) const {
  return SelectRows(pool_, "SELECT channel_id FROM monitor_rule_channels WHERE rule_id = $1 ORDER BY 1",
                    {std::to_string(rule_id)}, [](const pqxx::row& r) { return Int(r[0]); });
}

Result<int64_t> NotificationStore::AddSilence(const model::Silence& s) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // The WHERE lets the database compare the two times as instants, whatever their offsets:
  // 10:00+08:00 to 03:00Z is accepted, since it starts at 02:00Z. When the condition fails, the
  // SELECT yields no row, so nothing is inserted and no id returns.
  QPM_ASSIGN_OR_RETURN(auto r, Query(*db,
                                     "INSERT INTO monitor_silences (starts_at, ends_at, rule_name, host, severity, "
                                     "comment, user_name, department_id, department_name) SELECT $1::timestamptz, "
                                     "$2::timestamptz, $3, $4, $5, $6, $7, $8, $9 WHERE $2::timestamptz > "
                                     "$1::timestamptz RETURNING id",
                                     {s.starts_at, s.ends_at, s.rule_name, s.host, s.severity, s.comment, s.user_name,
                                      std::to_string(s.department_id), s.department_name}));
  // Equal start and end times are refused here too, because the comparison is strict.
  if (r.empty()) return OutOfRangeError("the silence ends before it starts");
  return Int(r[0][0]);
}

Result<model::Silence> NotificationStore::FindSilence(int64_t id) const {
  return SelectById(pool_, "SELECT " + kSilenceColumns + " FROM monitor_silences WHERE id = $1", id, ReadSilence);
}

Result<std::vector<model::Silence>> NotificationStore::ListSilences(int64_t department_id) const {
  // Silences that have not started yet are included; ended ones stay in the table but are left
  // out.
  return SelectRows(pool_,
                    "SELECT " + kSilenceColumns +
                        " FROM monitor_silences WHERE department_id = $1 AND ends_at > now() ORDER BY starts_at, id",
                    {std::to_string(department_id)}, ReadSilence);
}

Status NotificationStore::DeleteSilence(int64_t id) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return Query(*db, "DELETE FROM monitor_silences WHERE id = $1", {std::to_string(id)}).status();
}

Result<base::Page<model::FailedMessage>> NotificationStore::ListFailed(int64_t department_id, base::PageRequest page) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // Must run before the page is copied into the result and turned into SQL, so that the reported
  // page and the one read are the same.
  base::NormalisePage(page);
  base::Page<model::FailedMessage> out;
  out.request = page;
  const std::string department = std::to_string(department_id);
  // One snapshot keeps the total consistent with the page. Both statements join the channel the
  // same way, so failures of a deleted channel are neither counted nor listed, while a deleted
  // alert only leaves its name and address blank.
  Status read = storage::InSnapshot(*db, [&](pqxx::transaction_base& tx) -> Status {
    QPM_ASSIGN_OR_RETURN(auto count, Query(tx,
                                           "SELECT count(*) FROM monitor_notify_outbox o JOIN monitor_notify_channels "
                                           "c ON c.id = o.channel_id WHERE o.status = 'failed' AND c.department_id = $1",
                                           {department}));
    out.total = Int(count[0][0]);
    QPM_ASSIGN_OR_RETURN(auto r, Query(tx,
                                       "SELECT o.id, o.alert_id, o.state, o.channel_id, c.name, "
                                       "coalesce(a.alert_name, ''), coalesce(a.ip, ''), o.attempts, o.last_error, " +
                                           Rfc3339("o.queued_at") + ", " + Rfc3339("o.done_at") +
                                           " FROM monitor_notify_outbox o JOIN monitor_notify_channels c ON c.id = "
                                           "o.channel_id LEFT JOIN alerts a ON a.id = o.alert_id WHERE o.status = "
                                           "'failed' AND c.department_id = $1 ORDER BY o.id DESC" +
                                           PageClause(page),
                                       {department}));
    // The columns follow the failed message's field list.
    for (const auto& row : r) {
      model::FailedMessage m;
      ReadFields(row.begin(), m);
      out.items.push_back(std::move(m));
    }
    return Status::Ok();
  });
  QPM_RETURN_IF_ERROR(read);
  return out;
}

Result<size_t> NotificationStore::DeleteDone(std::chrono::milliseconds age, size_t batch) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // DELETE has no LIMIT in PostgreSQL, hence the inner SELECT. It has no order, so which old rows
  // go first is open. The age is passed in milliseconds: 1500 keeps whatever finished within the
  // last 1.5 seconds.
  QPM_ASSIGN_OR_RETURN(auto r, Query(*db,
                                     "DELETE FROM monitor_notify_outbox WHERE id IN (SELECT id FROM "
                                     "monitor_notify_outbox WHERE status <> 'pending' AND done_at < now() - $1 * "
                                     "interval '1 millisecond' LIMIT $2)",
                                     {std::to_string(age.count()), std::to_string(batch)}));
  return static_cast<size_t>(r.affected_rows());
}

namespace {

// Takes up to `limit` due messages and holds their row locks until `tx` ends; rows locked by
// another sender are skipped, not waited for. A "resolved" is held back while the "firing" of the
// same alert and channel is pending. The earliest due are chosen, but they return in id order: if
// id 9 is due before id 4, a limit of 1 gives 9, and a limit of 2 gives 4, then 9.
Result<std::vector<DueMessage>> ClaimDue(pqxx::work& tx, size_t limit) {
  QPM_ASSIGN_OR_RETURN(auto r, Query(tx, kClaimDue, {std::to_string(limit)}));
  std::vector<DueMessage> out;
  out.reserve(r.size());
  for (const auto& row : r) out.push_back(ReadDue(row));
  return out;
}

// Locks again, after a commit, the claimed messages that are still as they were claimed; a row
// another sender took meanwhile (locked, or sent or tried since) is left out.
Result<std::set<int64_t>> Reclaim(pqxx::work& tx, const std::vector<DueMessage>& due, size_t from) {
  // The attempt count shows whether a row moved on. If another sender tried a message and put it
  // back, it is pending again, but its attempts went from 2 to 3, so the pair no longer matches. A
  // silenced one keeps its count and is excluded by its status instead.
  std::vector<int64_t> ids, attempts;
  for (size_t i = from; i < due.size(); ++i) {
    ids.push_back(due[i].id);
    attempts.push_back(due[i].attempts);
  }
  QPM_ASSIGN_OR_RETURN(auto r, Query(tx,
                                     "SELECT o.id FROM monitor_notify_outbox o JOIN unnest($1::bigint[], "
                                     "$2::bigint[]) AS v(id, attempts) ON o.id = v.id AND o.attempts = v.attempts "
                                     "WHERE o.status = 'pending' FOR UPDATE OF o SKIP LOCKED",
                                     {IdArray(ids), IdArray(attempts)}));
  std::set<int64_t> held;
  for (const auto& row : r) held.insert(Int(row[0]));
  return held;
}

// The four arrays are matched by index, so each outcome must add one element to every one of them.
// A retry with a delay of 30000 on a row with 2 attempts gives "pending", 3 attempts, an empty
// done_at and a due time 30 seconds after now(). In PostgreSQL now() is the start of the
// transaction, so time spent sending counts towards the delay.
Status RecordOutcomes(pqxx::work& tx, const std::vector<MessageOutcome>& outcomes) {
  if (outcomes.empty()) return Status::Ok();
  std::vector<int64_t> ids;
  std::vector<std::string> statuses, errors;
  std::vector<int64_t> delays;
  for (const MessageOutcome& o : outcomes) {
    ids.push_back(o.id);
    statuses.push_back(StatusOf(o.kind));
    errors.push_back(o.error);
    delays.push_back(o.retry_in.count());
  }
  // A silenced message was not tried; every other outcome counts one attempt.
  return Query(tx,
               "UPDATE monitor_notify_outbox o SET status = v.status, "
               "attempts = o.attempts + CASE WHEN v.status = 'silenced' THEN 0 ELSE 1 END, "
               "due_at = now() + v.delay * interval '1 millisecond', last_error = v.error, "
               "done_at = CASE WHEN v.status = 'pending' THEN NULL ELSE now() END "
               "FROM unnest($1::bigint[], $2::text[], $3::bigint[], $4::text[]) AS v(id, status, delay, error) "
               "WHERE o.id = v.id",
               {IdArray(ids), storage::TextArray(statuses), IdArray(delays), storage::TextArray(errors)})
      .status();
}

}  // namespace

Result<NotificationStore::SenderConnection> NotificationStore::OpenSenderConnection() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto conn, db->OpenDedicated());
  // The connection is kept together with the database it was opened from, so that IsCurrent can
  // later tell whether that is still the one in use.
  return SenderConnection{db, std::move(conn)};
}

bool NotificationStore::IsCurrent(const SenderConnection& connection) const {
  auto db = storage::TakePool(pool_);
  // If the original database is already gone, lock() gives null, which differs from the current
  // pool, so the connection counts as outdated. It also does when no pool is available.
  return db.ok() && connection.origin.lock() == *db;
}

// The claim, the first send and its outcome share a transaction; each later message gets one of
// its own that locks the rest of the batch again, sends the next and records it.
Result<size_t> NotificationStore::DrainBatch(SenderConnection& connection, size_t limit, const Send& send) const {
  // These outlive the single transactions: `due` is the claimed batch, and `next` is both the
  // number of messages settled so far and the index of the one to send.
  std::vector<DueMessage> due;
  size_t claimed = 0, next = 0;
  bool stopped = false;
  auto send_next = [&](pqxx::work& tx) -> Status {
    // `next` is 0 only in the first transaction: the loop repeats only after a message was
    // settled, so a batch is claimed once per call.
    if (next == 0) {
      QPM_ASSIGN_OR_RETURN(due, ClaimDue(tx, limit));
      claimed = due.size();
    } else {
      QPM_ASSIGN_OR_RETURN(std::set<int64_t> held, Reclaim(tx, due, next));
      // Each commit released the locks, so messages lost to another sender are dropped. Erasing
      // starts at `next` to keep the index valid: with A, B, C, D claimed and A sent, losing B
      // leaves A, C, D, and index 1 is now C.
      due.erase(std::remove_if(due.begin() + static_cast<std::ptrdiff_t>(next), due.end(),
                               [&held](const DueMessage& m) { return held.count(m.id) == 0; }),
                due.end());
    }
    if (next == due.size()) return Status::Ok();
    // The send runs while the row is locked, which keeps other senders off this message. If
    // recording or committing then fails, the row is still pending and can be sent again later.
    std::optional<MessageOutcome> outcome = send(due[next]);
    // No outcome means the sender wants to stop. Nothing is recorded for this message; the commit
    // releases the locks, and it and the rest stay pending for a later claim.
    if (!outcome) {
      stopped = true;
      return Status::Ok();
    }
    ++next;
    return RecordOutcomes(tx, {*outcome});
  };
  // One transaction per message means that a later failure does not undo outcomes already
  // committed. An empty claim ends the loop after its first pass.
  do {
    QPM_RETURN_IF_ERROR(storage::InTransaction(*connection.conn, send_next));
  } while (!stopped && next < due.size());
  // This is the size of the original claim, not the number sent: it still includes messages lost
  // to another sender or left over after a stop.
  return claimed;
}

Result<std::unique_ptr<storage::NoticeListener>> NotificationStore::ListenForQueued() const {
  return storage::NoticeListener::ListenOnCurrentPool(pool_, storage::kOutboxNotice);
}

// A listener belongs to the pool it was opened on, so this is the counterpart of IsCurrent for
// listening: false tells the caller that its listener does not belong to the pool now in use.
bool NotificationStore::ListensOnCurrentPool(const storage::NoticeListener& listener) const {
  return listener.OnCurrentPool(pool_);
}

}  // namespace qpm::store
