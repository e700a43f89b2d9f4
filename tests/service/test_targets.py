"""The scrape-target list that the monitoring server's HTTP service discovery reads, byte for byte
through the binary: one group of every monitored host (newest row first), then one group per rule
(newest first) with its targets in their stored order and its label, creator and department; an
empty group has null targets; a store that cannot be read answers the failure envelope.

The answer is built once per change and served from memory: a change written straight into the
database (as another instance would) reaches it through the database's change notice, within 2 s."""
import gzip
import time

import psycopg2
import pytest
import requests

from conftest import pg_connect, query, remote_config, wait_until

API = "/api/quor-plugin-monitor"
RESET = ["TRUNCATE rule_targets, rules, monitor_host_lists RESTART IDENTITY CASCADE"]


def host(host_id, ip):
    return ("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
            f"VALUES ({host_id}, '{ip}', '1.6.1', '2024-05-01 08:00:00')")


def rule(name, label, user, department):
    return ("INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, "
            "alert_label, batches, user_id, user_name, department_id, department_name) "
            f"VALUES ('{name}', 'd', 'cpu', '80', '60', '严重', '{label}', '', 1, '{user}', 2, '{department}')")


def target(rule_id, ip, host_id):
    return f"INSERT INTO rule_targets (rule_id, ip, host_id) VALUES ({rule_id}, '{ip}', {host_id})"


EMPTY_GROUP = '{"targets":null,"labels":{"group":"","userName":"","departmentName":""}}'

CASES = [
    # (name, statements before the request, exact body, statements after it)
    ("no hosts and no rules", [], f"[{EMPTY_GROUP}]", []),
    ("hosts only, newest row first",
     [host(1, "127.0.0.9"), host(2, "127.0.0.10"), host(3, "127.0.0.2")],
     '[{"targets":["127.0.0.2:9100","127.0.0.10:9100","127.0.0.9:9100"],'
     '"labels":{"group":"","userName":"","departmentName":""}}]', []),
    ("rules newest first, targets in stored order, a rule without targets",
     [host(1, "127.0.0.9"), host(2, "127.0.0.10"), host(3, "127.0.0.2"),
      rule("old", "g-old", "alice", "ops"),
      rule("empty", "g-empty", "bob", '运维<&>"部"'),
      rule("new", "5e8f11ae-2cbe-4928-acd7-a891a052d766", "张三", "dev"),
      # Stored interleaved across rules; each rule keeps its own order, not the address order.
      target(3, "127.0.0.9", 1), target(1, "127.0.0.10", 2), target(1, "127.0.0.9", 1),
      target(3, "127.0.0.77", 77)],
     '[{"targets":["127.0.0.2:9100","127.0.0.10:9100","127.0.0.9:9100"],'
     '"labels":{"group":"","userName":"","departmentName":""}},'
     '{"targets":["127.0.0.9:9100","127.0.0.77:9100"],'
     '"labels":{"group":"5e8f11ae-2cbe-4928-acd7-a891a052d766","userName":"张三","departmentName":"dev"}},'
     '{"targets":null,'
     '"labels":{"group":"g-empty","userName":"bob","departmentName":"运维\\u003c\\u0026\\u003e\\"部\\""}},'
     '{"targets":["127.0.0.10:9100","127.0.0.9:9100"],'
     '"labels":{"group":"g-old","userName":"alice","departmentName":"ops"}}]', []),
    ("rules only: the host group stays, with null targets",
     [rule("only", "g-only", "carol", "qa"), target(1, "127.0.0.5", 5)],
     f'[{EMPTY_GROUP},{{"targets":["127.0.0.5:9100"],'
     '"labels":{"group":"g-only","userName":"carol","departmentName":"qa"}}]', []),
    ("rules unreadable: the failure envelope",
     [host(1, "127.0.0.9"), "ALTER TABLE rules RENAME TO rules_away"],
     '{"code":400,"data":null,"msg":"ERROR: relation \\"rules\\" does not exist (SQLSTATE 42P01)"}',
     ["ALTER TABLE rules_away RENAME TO rules"]),
    ("hosts unreadable: the failure envelope",
     ["ALTER TABLE monitor_host_lists RENAME TO hosts_away"],
     '{"code":400,"data":null,"msg":"ERROR: relation \\"monitor_host_lists\\" does not exist (SQLSTATE 42P01)"}',
     ["ALTER TABLE hosts_away RENAME TO monitor_host_lists"]),
]


def execute(database, statements):
    """Runs the statements on one connection. A TRUNCATE locks the three tables in its own order
    while the service's rebuild reads them in another: the database may end either as a deadlock,
    and the statements then run again (closing the connection rolls the aborted ones back)."""
    for attempt in range(5):
        conn = pg_connect(database)
        try:
            cur = conn.cursor()
            for sql in statements:
                cur.execute(sql)
            return
        except psycopg2.errors.DeadlockDetected:
            if attempt == 4:
                raise
        finally:
            conn.close()


def answer_within(url, body, seconds=2.0, **kw):
    """The first answer whose body is `body`, or the last one after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        r = requests.get(url, timeout=30, **kw)
        if r.content.decode() == body or time.monotonic() > deadline:
            return r
        time.sleep(0.05)


@pytest.fixture
def targets_url(make_service, nacos, database, fake_monitoring, tmp_path):
    nacos.publish("quor-monitor", remote_config(database))
    rule_dir = tmp_path / "rules"
    rule_dir.mkdir()
    svc = make_service(fake_monitoring.port, f"  rule_dir: {rule_dir}\n  restart_command: 'true'\n")
    svc.start().wait_serving()
    return f"http://127.0.0.1:{svc.port}{API}/monitor/targets"


def test_target_list_exact_bytes(targets_url, database):
    for name, before, body, after in CASES:
        # One transaction: its notice comes at the commit, when every statement of the case holds.
        execute(database, ["BEGIN"] + RESET + before + ["COMMIT"])
        try:
            r = answer_within(targets_url, body)
        finally:
            execute(database, after)
        assert (r.status_code, r.headers["Content-Type"], r.content.decode()) == (
            200, "application/json; charset=utf-8", body), name


def test_gzip_is_served_to_clients_that_ask_for_it(targets_url, database):
    execute(database, RESET + [host(1, "127.0.0.9"), rule("r", "g", "alice", "ops"), target(1, "127.0.0.9", 1)])
    body = ('[{"targets":["127.0.0.9:9100"],"labels":{"group":"","userName":"","departmentName":""}},'
            '{"targets":["127.0.0.9:9100"],"labels":{"group":"g","userName":"alice","departmentName":"ops"}}]')
    plain = answer_within(targets_url, body, headers={"Accept-Encoding": "identity"})
    assert plain.content.decode() == body and "Content-Encoding" not in plain.headers
    for accept, packed in (("gzip, deflate", True), ("br;q=1, gzip;q=0.5", True), ("gzip;q=0", False), ("", False)):
        r = requests.get(targets_url, headers={"Accept-Encoding": accept}, timeout=30, stream=True)
        raw = r.raw.read(decode_content=False)
        assert (r.headers.get("Content-Encoding"), r.headers["Vary"]) == ("gzip" if packed else None,
                                                                           "Accept-Encoding"), accept
        assert (gzip.decompress(raw) if packed else raw).decode() == body, accept


# The service's connection listening for target changes, among the database's sessions.
LISTENER = "datname = current_database() AND query LIKE 'LISTEN \"monitor_scrape_targets\"%%'"


def listening(database):
    return query(database, f"SELECT count(*) FROM pg_stat_activity WHERE {LISTENER}")


def test_a_dropped_listening_connection_loses_no_change(targets_url, database):
    execute(database, RESET)
    empty = f"[{EMPTY_GROUP}]"
    assert answer_within(targets_url, empty).content.decode() == empty
    wait_until(lambda: listening(database) == [(1,)], timeout=30)  # the watcher starts beside the server
    dropped = query(database, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE {LISTENER}")
    assert dropped == [(True,)]
    # Written while the service may not be listening yet: the reconnection compares what it missed.
    execute(database, [host(1, "127.0.0.9")])
    body = '[{"targets":["127.0.0.9:9100"],"labels":{"group":"","userName":"","departmentName":""}}]'
    assert answer_within(targets_url, body, seconds=5).content.decode() == body
    # And it listens again: the next change comes by notice.
    wait_until(lambda: listening(database) == [(1,)], timeout=30)
    execute(database, [host(2, "127.0.0.10")])
    body = ('[{"targets":["127.0.0.10:9100","127.0.0.9:9100"],'
            '"labels":{"group":"","userName":"","departmentName":""}}]')
    assert answer_within(targets_url, body).content.decode() == body
