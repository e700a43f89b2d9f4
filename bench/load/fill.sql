-- The load benchmark's data: 2,000 monitored hosts and 500 rules of 20 targets each. The addresses lie
-- in 127.0.0.0/8 and are stored rows only: nothing ever connects to them.
INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
SELECT i, '127.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), '1.6.1', '2024-05-01 08:00:00'
FROM generate_series(1, 2000) AS i;

INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label,
                   batches, user_id, user_name, department_id, department_name)
SELECT 'rule-' || r, 'CPU above ' || r || '%', 'cpu', '80', '60', '严重', gen_random_uuid()::text, '',
       r % 7, 'user-' || (r % 7), r % 5, '部门-' || (r % 5)
FROM generate_series(1, 500) AS r;

-- Twenty distinct hosts per rule, the rules' targets interleaved on disk as saves over time leave them.
INSERT INTO rule_targets (rule_id, ip, host_id)
SELECT rules.id, h.ip, h.host_id
FROM rules
CROSS JOIN generate_series(0, 19) AS k
JOIN monitor_host_lists AS h ON h.host_id = (rules.id * 37 + k * 101) % 2000 + 1
ORDER BY k, rules.id;

ANALYZE monitor_host_lists;
ANALYZE rules;
ANALYZE rule_targets;
