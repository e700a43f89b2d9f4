/*
 * Sets up the database side of alert messages, as SQL text run in one transaction at each start.
 * Tables come first, then functions, then triggers, since a trigger can only name a function that
 * exists. From then on the work happens inside PostgreSQL: an insert or update on alerts hands its
 * rows to a function, which adds pending rows to the outbox. The outbox's unique key on alert,
 * state and channel keeps a repeated event from being queued twice.
 */
#include "storage/notification_tables.h"

#include <string>

namespace qpm::storage {
namespace {

// This lock waits for its holder and is released by commit or rollback, so it needs no unlock. Its
// second key differs from the 2 of the index build's lock in db_init.cpp, so a long build in the
// background does not hold up a start here.
constexpr const char* kSetUpLock = "SELECT pg_advisory_xact_lock(7311, 3)";

// The outbox keeps no foreign key: a message outlives the deletion of its rule, and the alerts'
// retention decides alone when an occurrence goes.
constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS monitor_notify_channels ("
    " id bigserial PRIMARY KEY, name text NOT NULL, kind text NOT NULL, url text NOT NULL DEFAULT '',"
    " options jsonb NOT NULL DEFAULT '{}', secrets text NOT NULL DEFAULT '',"
    " user_name text NOT NULL DEFAULT '', department_id bigint NOT NULL, department_name text NOT NULL DEFAULT '',"
    " created_at timestamptz NOT NULL DEFAULT now())",
    "CREATE TABLE IF NOT EXISTS monitor_rule_channels ("
    " rule_id bigint NOT NULL REFERENCES rules (id) ON DELETE CASCADE,"
    " channel_id bigint NOT NULL REFERENCES monitor_notify_channels (id) ON DELETE CASCADE,"
    " PRIMARY KEY (rule_id, channel_id))",
    "CREATE INDEX IF NOT EXISTS monitor_rule_channels_channel ON monitor_rule_channels (channel_id)",
    "CREATE TABLE IF NOT EXISTS monitor_notify_outbox ("
    " id bigserial PRIMARY KEY, alert_id bigint NOT NULL, state text NOT NULL, channel_id bigint NOT NULL,"
    " status text NOT NULL DEFAULT 'pending', attempts integer NOT NULL DEFAULT 0,"
    " due_at timestamptz NOT NULL DEFAULT now(), queued_at timestamptz NOT NULL DEFAULT now(),"
    " done_at timestamptz, last_error text NOT NULL DEFAULT '',"
    " UNIQUE (alert_id, state, channel_id))",
    "CREATE INDEX IF NOT EXISTS monitor_notify_outbox_due ON monitor_notify_outbox (due_at, id) WHERE status = 'pending'",
    "CREATE INDEX IF NOT EXISTS monitor_notify_outbox_failed ON monitor_notify_outbox (channel_id, id) "
    "WHERE status = 'failed'",
    "CREATE INDEX IF NOT EXISTS monitor_notify_outbox_done ON monitor_notify_outbox (done_at) WHERE status <> 'pending'",
    "CREATE TABLE IF NOT EXISTS monitor_silences ("
    " id bigserial PRIMARY KEY, starts_at timestamptz NOT NULL, ends_at timestamptz NOT NULL,"
    " rule_name text NOT NULL DEFAULT '', host text NOT NULL DEFAULT '', severity text NOT NULL DEFAULT '',"
    " comment text NOT NULL DEFAULT '', user_name text NOT NULL DEFAULT '', department_id bigint NOT NULL,"
    " department_name text NOT NULL DEFAULT '', created_at timestamptz NOT NULL DEFAULT now())",
    // The rule of an occurrence is found by its label.
    "CREATE INDEX IF NOT EXISTS rules_alert_label ON rules (alert_label)",
};

// Statement-level triggers with transition tables: a batch of a thousand occurrences costs one
// run. Without any channel linked to a rule (or, for an end, without any message), a statement
// costs one probe of an empty table. An end follows its "firing" even when the rule or its links
// were deleted meanwhile: it looks for the "firing" messages, not for the links.
constexpr const char* kFiringFunction =
    "CREATE OR REPLACE FUNCTION monitor_notify_firing() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM monitor_rule_channels) THEN RETURN NULL; END IF; "
    "INSERT INTO monitor_notify_outbox (alert_id, state, channel_id) "
    "SELECT n.id, 'firing', rc.channel_id FROM monitor_new_alerts n JOIN rules r ON r.alert_label = n.group_id "
    "JOIN monitor_rule_channels rc ON rc.rule_id = r.id WHERE n.alert_end_time = '' ORDER BY n.id, rc.channel_id "
    "ON CONFLICT DO NOTHING; "
    "IF FOUND THEN PERFORM pg_notify('monitor_notify_outbox', ''); END IF; RETURN NULL; END $$";

// Comparing the old and new row finds the moment of the end: an update from '' to a time queues, a
// later update of the ended row does not. If alert 7 has 'firing' messages for channels 2 and 5,
// its end adds (7, 'resolved', 2) and (7, 'resolved', 5). FOUND is true only when the INSERT added
// a row, so otherwise no notice is sent.
constexpr const char* kResolvedFunction =
    "CREATE OR REPLACE FUNCTION monitor_notify_resolved() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM monitor_notify_outbox) THEN RETURN NULL; END IF; "
    "INSERT INTO monitor_notify_outbox (alert_id, state, channel_id) "
    "SELECT n.id, 'resolved', f.channel_id FROM monitor_new_alerts n "
    "JOIN monitor_old_alerts o ON o.id = n.id AND o.alert_end_time = '' AND n.alert_end_time <> '' "
    "JOIN monitor_notify_outbox f ON f.alert_id = n.id AND f.state = 'firing' ORDER BY n.id, f.channel_id "
    "ON CONFLICT DO NOTHING; "
    "IF FOUND THEN PERFORM pg_notify('monitor_notify_outbox', ''); END IF; RETURN NULL; END $$";

struct Trigger {
  // Looked up in pg_trigger, so it must equal the name inside the definition; otherwise the next
  // start would miss the existing trigger and its CREATE TRIGGER would fail.
  const char* name;
  const char* definition;
};

constexpr Trigger kTriggers[] = {
    {"monitor_notify_firing",
     "CREATE TRIGGER monitor_notify_firing AFTER INSERT ON alerts REFERENCING NEW TABLE AS monitor_new_alerts "
     "FOR EACH STATEMENT EXECUTE FUNCTION monitor_notify_firing()"},
    {"monitor_notify_resolved",
     "CREATE TRIGGER monitor_notify_resolved AFTER UPDATE ON alerts REFERENCING OLD TABLE AS monitor_old_alerts "
     "NEW TABLE AS monitor_new_alerts FOR EACH STATEMENT EXECUTE FUNCTION monitor_notify_resolved()"},
};

}  // namespace

Status InstallNotificationTables(Database& db) {
  return InTransaction(db, [](pqxx::work& tx) -> Status {
    // Has to come first: the existence checks below hold only while no other instance can create
    // the same objects between a check and its CREATE.
    QPM_RETURN_IF_ERROR(Query(tx, kSetUpLock));
    for (const char* statement : kTables) QPM_RETURN_IF_ERROR(Query(tx, statement));
    // Replaced at each start, so a changed body reaches existing databases. A trigger already
    // present is kept, so a changed definition under the same name does not.
    QPM_RETURN_IF_ERROR(Query(tx, kFiringFunction));
    QPM_RETURN_IF_ERROR(Query(tx, kResolvedFunction));
    for (const Trigger& trigger : kTriggers) {
      QPM_ASSIGN_OR_RETURN(auto present, Query(tx,
                                               "SELECT count(*) FROM pg_trigger WHERE tgname = $1 AND tgrelid = "
                                               "to_regclass('alerts')",
                                               {trigger.name}));
      if (Int(present[0][0]) == 0) QPM_RETURN_IF_ERROR(Query(tx, trigger.definition));
    }
    return Status::Ok();
  });
}

}  // namespace qpm::storage
