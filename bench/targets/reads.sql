-- The reads behind /monitor/targets, as the service sends them (extended protocol, the rule ids
-- bound as one array parameter): pgbench runs the three as one transaction.
SELECT id, host_id, ip, monitor_version, monitor_regist_time FROM monitor_host_lists ORDER BY id DESC;
SELECT id, alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label, batches, user_id, user_name, department_id, department_name FROM rules ORDER BY id DESC;
SELECT id, rule_id, ip, host_id FROM rule_targets WHERE rule_id = ANY(:rule_ids::bigint[]);
