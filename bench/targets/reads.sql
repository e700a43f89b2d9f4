-- The reads of one build of /monitor/targets, as the service sends them (extended protocol, one
-- statement per table): pgbench runs the three as one transaction. Kept in step with the
-- statements of ScrapeTargetStore::ReadAll. The service reads them once per change and serves
-- the answer from memory in between.
SELECT ip FROM monitor_host_lists ORDER BY id DESC;
SELECT id, alert_label, user_name, department_name FROM rules ORDER BY id DESC;
SELECT rule_id, ip FROM rule_targets;
