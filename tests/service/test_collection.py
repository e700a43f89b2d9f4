"""Alert collection from a real Prometheus, and from a monitoring server that misbehaves; the
retention of old ended alerts."""
import datetime
import threading
import time

import pytest
import requests

from conftest import firing, query, remote_config, shanghai_now, wait_until

PULL = "  pull_interval: 1s\n"


def test_real_prometheus_alert_is_stored_and_ended(make_service, nacos, database, monitoring):
    # Over a minute, so that one scrape missed on a busy machine neither ends nor repeats the alert.
    monitoring.start([("NodeUp", 'max_over_time(up{job="node"}[1m]) == 1', "严重")])
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(monitoring.port, PULL).start().wait_serving()

    rows = wait_until(lambda: query(database, "SELECT alert_name, group_id, ip, user_name, department_name, "
                                              "alert_level, metric, summary, handle_state, alert_end_time FROM alerts"),
                      timeout=60)
    assert rows == [("NodeUp", "g-test", "127.0.0.1", "alice", "ops", "严重", "cpu", "NodeUp summary", "待确认", "")]

    monitoring.write_rules([])
    monitoring.reload()
    ended = wait_until(lambda: query(database, "SELECT alert_end_time FROM alerts WHERE alert_end_time <> ''"),
                       timeout=60)
    assert len(ended) == 1
    assert svc.stop() == 0


@pytest.mark.parametrize("status,body,hang", [
    (200, "<html>maintenance</html>", False),
    (200, '{"status":"error","error":"boom"}', False),
    (200, "", True),
])
def test_bad_monitoring_answers_stop_the_start(make_service, nacos, database, fake_monitoring, status, body, hang):
    fake_monitoring.status, fake_monitoring.body, fake_monitoring.hang = status, body, hang
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port).start()
    assert svc.proc.wait(timeout=40) == 255
    assert 'level=error msg="pull tamex-monitor alerts failed, please check the code: ' in svc.log()


def test_failed_fetches_never_close_occurrences(make_service, nacos, database, fake_monitoring):
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100"), firing("cpu", "127.0.0.3"),
                           firing("cpu", "127.0.0.2:9200"), firing("mem", "127.0.0.2:9100", state="pending"))
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, PULL).start().wait_serving()
    rows = query(database, "SELECT alert_name, ip, alert_time FROM alerts ORDER BY ip")
    assert rows == [("cpu", "127.0.0.2", "2024-05-01 08:30:00"), ("cpu", "127.0.0.3", "2024-05-01 08:30:00")]

    fake_monitoring.body = '{"status":"error"}'
    seen = fake_monitoring.requests
    wait_until(lambda: fake_monitoring.requests >= seen + 2, timeout=20)
    assert query(database, "SELECT count(*) FROM alerts WHERE alert_end_time <> ''") == [(0,)]
    assert "Error pull alerts from tamex-monitor: " in svc.log()

    fake_monitoring.alerts(firing("cpu", "127.0.0.3"), firing("mem", "127.0.0.2:9100"))
    wait_until(lambda: query(database, "SELECT count(*) FROM alerts") == [(3,)], timeout=20)
    assert query(database, "SELECT alert_name, ip FROM alerts WHERE alert_end_time <> ''") == [("cpu", "127.0.0.2")]
    assert svc.stop() == 0


def alert_fetches(monitoring):
    return sum(1 for path, _ in list(monitoring.seen) if path.startswith("/api/v1/alerts"))


def test_collection_goes_on_while_the_monitoring_server_restarts_more_often_than_it_collects(
        make_service, nacos, database, fake_monitoring, tmp_path):
    """Each restart of the monitoring server once made the collector drop its next tick: with rule
    changes more frequent than the period, no alert was collected at all."""
    restarts = tmp_path / "restarts"
    restarts.touch()
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, PULL + f"  restart_command: 'echo >> {restarts}'\n")
    svc.start().wait_serving()
    done = threading.Event()

    def regenerate():  # one regeneration (and restart) after the other, for 30 s at most
        deadline = time.monotonic() + 30
        while not done.is_set() and time.monotonic() < deadline:
            requests.get(f"http://127.0.0.1:{svc.port}/api/quor-plugin-monitor/alert/update", timeout=30)

    changes = threading.Thread(target=regenerate)
    changes.start()
    try:
        wait_until(lambda: len(restarts.read_text().splitlines()) >= 2, timeout=20)
        fetched = alert_fetches(fake_monitoring)
        wait_until(lambda: alert_fetches(fake_monitoring) >= fetched + 3, timeout=20)
    finally:
        done.set()
        changes.join()
    assert svc.stop() == 0


def test_retention_deletes_old_ended_alerts_and_keeps_firing_ones_whatever_their_age(make_service, nacos, database,
                                                                                   fake_monitoring):
    fake_monitoring.alerts(firing("old-but-firing", "127.0.0.2:9100", active_at="2020-01-01T00:00:00Z"))
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, PULL + "alerts:\n  retention: 30d\n  retention_interval: 1s\n")
    svc.start().wait_serving()
    wait_until(lambda: query(database, "SELECT alert_name FROM alerts") == [("old-but-firing",)], timeout=20)
    # More old ended alerts than one batch takes, and one that ended yesterday.
    query(database, "INSERT INTO alerts (alert_name, group_id, ip, alert_time, alert_end_time, handle_state) "
                    "SELECT 'old', 'g-' || n, '127.0.0.2', '2020-01-01 08:00:00', '2020-01-02 08:00:00', '已完成' "
                    "FROM generate_series(1, 2500) AS n RETURNING id")
    yesterday = (shanghai_now() - datetime.timedelta(days=1)).strftime("%Y-%m-%d %H:%M:%S")
    query(database, "INSERT INTO alerts (alert_name, group_id, ip, alert_time, alert_end_time, handle_state) "
                    "VALUES ('recent', 'g-r', '127.0.0.2', '2024-05-01 08:00:00', %s, '待确认') RETURNING id", yesterday)

    wait_until(lambda: query(database, "SELECT count(*) FROM alerts WHERE alert_name = 'old'") == [(0,)], timeout=30)
    assert query(database, "SELECT alert_name, alert_end_time FROM alerts ORDER BY id") == [
        ("old-but-firing", ""), ("recent", yesterday)]
    assert "ended alerts older than the retention" in svc.log()
