-- The data of the scale benchmarks: 20,000 monitored hosts, 5,000 rules of 20 targets each and
-- 1,000,000 alerts over the past year, 50,000 of them still firing. Host i (1..20000) has the
-- address 127.2.<(i-1)/250>.<(i-1)%250+1>: stored rows only, nothing ever connects to them. The
-- hosts stand-in gives the benchmark's token the first 2,000 (hosts.py writes that inventory).
-- Alert times are written as the service writes them: "YYYY-MM-DD HH:MM:SS" in Asia/Shanghai.
SET TimeZone = 'Asia/Shanghai';

INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
SELECT i, '127.2.' || (i - 1) / 250 || '.' || (i - 1) % 250 + 1, '1.6.1', '2025-05-01 08:00:00'
FROM generate_series(1, 20000) AS i;

INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label,
                   batches, user_id, user_name, department_id, department_name)
SELECT 'rule-' || r, 'CPU above ' || r % 100 || '%', (ARRAY['cpu使用率','内存使用率','磁盘容量','TCP连接数'])[r % 4 + 1],
       (50 + r % 50)::text, '60', (ARRAY['紧急','严重','中等严重','警告'])[r % 4 + 1], md5('rule-' || r)::uuid::text, '',
       r % 7, 'user-' || r % 7, r % 5, '部门-' || r % 5
FROM generate_series(1, 5000) AS r;

-- Twenty distinct hosts per rule, the rules' targets interleaved on disk as saves over time leave them.
INSERT INTO rule_targets (rule_id, ip, host_id)
SELECT rules.id, h.ip, h.host_id
FROM rules
CROSS JOIN generate_series(0, 19) AS k
JOIN monitor_host_lists AS h ON h.host_id = (rules.id * 37 + k * 1009) % 20000 + 1
ORDER BY k, rules.id;

-- One alert every 31.5 s over the year up to now, oldest first (ids grow with time); every
-- twentieth still firing, the others ended five minutes after they began and in one of the
-- three handling states.
INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric,
                    description, alert_time, alert_end_time, confirm_time, complete_time, handle_state)
SELECT 'rule-' || i % 5000 + 1, md5('rule-' || i % 5000 + 1)::uuid::text || '-' || i,
       '127.2.' || (i * 7 % 20000) / 250 || '.' || (i * 7 % 20000) % 250 + 1, 'user-' || i % 7, '部门-' || i % 5,
       (ARRAY['紧急','严重','中等严重','警告'])[i % 4 + 1], 'CPU使用率过高,请尽快处理!',
       (ARRAY['cpu使用率','内存使用率','磁盘容量','TCP连接数'])[i % 4 + 1], 'CPU使用大于80%，当前使用率91.5%. ',
       to_char(now() - (1000000 - i) * interval '31.5 seconds', 'YYYY-MM-DD HH24:MI:SS'),
       CASE WHEN i % 20 = 0 THEN ''
            ELSE to_char(now() - (1000000 - i) * interval '31.5 seconds' + interval '5 minutes', 'YYYY-MM-DD HH24:MI:SS') END,
       '', '', CASE WHEN i % 20 = 0 THEN '待确认' ELSE (ARRAY['待确认','已确认','已完成'])[i % 3 + 1] END
FROM generate_series(1, 1000000) AS i;

VACUUM ANALYZE monitor_host_lists;
VACUUM ANALYZE rules;
VACUUM ANALYZE rule_targets;
VACUUM ANALYZE alerts;
