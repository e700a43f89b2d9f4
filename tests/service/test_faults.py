"""The service through its neighbours' bad days: the database, Redis, the monitoring server and
Nacos each stopped and started again under it, a kill in the middle of a rule commit, and a stop
while requests are in flight. Each test is bounded in time and leaves its neighbours running."""
import concurrent.futures
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest
import redis
import requests
import yaml

from conftest import (ROOT, FakeMonitoring, PlatformNode, firing, query, remote_config, start_nacos, wait_for_port,
                      wait_until)
from test_rules import INVENTORY as RULE_INVENTORY, OPS, register_agents, rule, user_header

# A registry of its own for every test: one test stops it, and the gateway is the test's alone.
pytestmark = pytest.mark.own_registry

API = "/api/quor-plugin-monitor"
PULL = "  pull_interval: 1s\n"
NEIGHBOURS = [str(ROOT / "tests" / "support" / "neighbours.sh")]
TOKEN = "fault-token"
INVENTORY = {"hosts": [{"id": 1, "uuid": "u1", "ip": "127.0.0.2", "departmentName": "ops", "departmentId": 7,
                        "operatingSystem": "linux", "architecture": "x86_64", "version": "12",
                        "agentStatus": "online", "osInfo": "Debian 12"}],
             "tokens": {TOKEN: {"all": True}}}


def neighbour(command):
    """Stops or starts one of the shared servers (stop-pg, start-pg, stop-redis, start-redis)."""
    subprocess.run(NEIGHBOURS + [command, os.environ["QPM_TEST_NEIGHBOURS"]], check=True, timeout=60)


def metrics(svc):
    return requests.get(f"http://127.0.0.1:{svc.port}{API}/alert/metrics", timeout=10)


def targets(svc):
    """The scrape targets, served from memory once built."""
    r = requests.get(f"http://127.0.0.1:{svc.port}{API}/monitor/targets", timeout=10)
    return r.json()


def readiness(svc):
    r = requests.get(f"http://127.0.0.1:{svc.port}/readyz", timeout=30)
    return r.status_code, r.text


def alert_list(svc):
    """The caller's alerts: a route that reads the database."""
    r = requests.get(f"http://127.0.0.1:{svc.port}{API}/alert/list", headers={"authToken": TOKEN}, timeout=10)
    return r.json()


def test_a_database_outage_fails_requests_and_loses_no_alert(make_service, nacos, database, hosts_standin,
                                                             fake_monitoring):
    hosts_standin(INVENTORY)
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100"))
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, PULL).start().wait_serving()
    wait_until(lambda: query(database, "SELECT alert_name FROM alerts") == [("cpu",)], timeout=20)
    assert readiness(svc) == (200, "ready\n")
    before = targets(svc)
    assert isinstance(before, list)

    neighbour("stop-pg")
    try:
        stopped = time.monotonic()
        # An alert that begins firing while the database is away.
        fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100"), firing("mem", "127.0.0.2:9100"))
        failed = alert_list(svc)
        assert failed["code"] != 200 and "connect" in failed["msg"], failed
        # The monitoring server keeps its scrape targets: the last list built is served.
        assert targets(svc) == before
        status, text = readiness(svc)
        assert status == 503 and text.startswith("not ready:\npostgresql: ") and "redis" not in text, text
        page = requests.get(f"http://127.0.0.1:{svc.port}/metrics", timeout=30).text
        assert 'quor_monitor_neighbour_up{neighbour="postgresql"} 0\n' in page
        assert 'quor_monitor_neighbour_up{neighbour="redis"} 1\n' in page
        seen = fake_monitoring.requests
        wait_until(lambda: fake_monitoring.requests >= seen + 3, timeout=20)  # collection goes on trying
        time.sleep(max(0.0, 30 - (time.monotonic() - stopped)))  # the outage lasts 30 s
        assert svc.proc.poll() is None
    finally:
        neighbour("start-pg")

    # The pool comes back by itself; the alert of the outage is stored, the other one still firing.
    wait_until(lambda: alert_list(svc)["code"] == 200, timeout=30)
    assert readiness(svc) == (200, "ready\n")
    rows = wait_until(lambda: (lambda r: r if len(r) == 2 else None)(
        query(database, "SELECT alert_name, alert_end_time FROM alerts ORDER BY alert_name")), timeout=30)
    assert rows == [("cpu", ""), ("mem", "")]
    assert svc.stop() == 0


def test_operation_states_work_again_once_redis_is_back(make_service, nacos, database, hosts_standin,
                                                        fake_monitoring, tmp_path):
    node = PlatformNode(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path, INVENTORY, TOKEN)
    query(database, "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
                    "VALUES (1, '127.0.0.2', '1.5.0', '2024-05-01 08:00:00') RETURNING id")
    started = {"code": 200, "data": None, "msg": "已开始升级监控组件"}
    neighbour("stop-redis")
    try:
        # Without Redis no host reads as busy and no state is kept; the upgrade itself goes on.
        assert node.operate("/agent/update", [1]) == (200, started)
        assert node.service.proc.poll() is None
    finally:
        neighbour("start-redis")
    store = redis.Redis(host="127.0.0.1", port=int(os.environ["QPM_TEST_REDIS"].split(":")[1]),
                        password=os.environ["QPM_TEST_REDIS_PASSWORD"], decode_responses=True)
    # The same client reconnects, without a restart of the service: the state is kept again, and
    # the result clears it.
    assert node.operate("/agent/update", [1]) == (200, started)
    assert json.loads(store.get("monitor:id-1"))["Status"] == "正在升级"
    run = node.hosts.runs()[-1]
    assert node.complete(run, 1, "升级成功\n监控组件版本: 1.6.0") == (200, {"code": 200, "data": None,
                                                                         "msg": "已升级监控组件"})
    assert store.get("monitor:id-1") is None


def test_a_stopped_monitoring_server_ends_nothing_and_collection_resumes(make_service, nacos, database,
                                                                         hosts_standin, tmp_path):
    monitoring = FakeMonitoring()
    monitoring.alerts(firing("cpu", "127.0.0.2:9100"))
    node = PlatformNode(make_service, nacos, database, hosts_standin, monitoring, tmp_path, INVENTORY, TOKEN, PULL)
    wait_until(lambda: query(database, "SELECT alert_name FROM alerts") == [("cpu",)], timeout=40)

    port = monitoring.port
    monitoring.stop()
    wait_until(lambda: "Error pull alerts from tamex-monitor: " in node.service.log(), timeout=40)
    assert node.get("/overview/count")[1]["data"]["upSum"] == 0  # the dashboard answers, with zeros
    assert query(database, "SELECT count(*) FROM alerts WHERE alert_end_time <> ''") == [(0,)]

    # Back on its address, now with a second alert (from its first answer on: an empty list
    # would end the first).
    monitoring = FakeMonitoring(port, alerts=(firing("cpu", "127.0.0.2:9100"), firing("mem", "127.0.0.2:9100")))
    try:
        wait_until(lambda: query(database, "SELECT count(*) FROM alerts") == [(2,)], timeout=40)
        assert query(database, "SELECT count(*) FROM alerts WHERE alert_end_time <> ''") == [(0,)]
    finally:
        monitoring.stop()


def test_a_cut_off_configuration_centre_leaves_the_service_serving(make_service, nacos, database, fake_monitoring):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port).start().wait_serving().wait_registered()
    nacos.stop()
    for _ in range(3):
        assert metrics(svc).json()["code"] == 200
        time.sleep(1)

    # Back on its address with nothing of the earlier registrations, and a changed document.
    back = start_nacos(nacos.port)
    try:
        back.publish("quor-monitor", remote_config(database, level="trace"))
        wait_until(lambda: svc.port in [h["port"] for h in back.instances("quor-plugin-monitor")], timeout=60)
        wait_until(lambda: "log config hot-reload success" in svc.log(), timeout=60)
        assert svc.proc.poll() is None
        assert svc.stop() == 0
    finally:
        back.stop()


def test_a_stop_under_load_finishes_what_is_in_flight(make_service, nacos, database, fake_monitoring):
    """SIGTERM while requests run: each in flight gets its answer, the instance leaves the
    registry, and the exit status is 0."""
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port).start().wait_serving().wait_registered()
    url = f"http://127.0.0.1:{svc.port}{API}"
    fake_monitoring.delay = 2  # each metric query takes 2 s on the monitoring server
    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        slow = [pool.submit(requests.get, url + "/monitor/query?query=up", timeout=30) for _ in range(4)]
        quick = [pool.submit(requests.get, url + "/alert/metrics", timeout=30) for _ in range(8)]
        assert [f.result().json()["code"] for f in quick] == [200] * 8
        wait_until(lambda: sum(p.startswith("/api/v1/query") for p, _ in fake_monitoring.seen) == 4, timeout=10)
        svc.proc.send_signal(signal.SIGTERM)
        # The four queries are in flight at the monitoring server: each gets its answer.
        assert [f.result().status_code for f in slow] == [200] * 4
    assert svc.proc.wait(timeout=20) == 0
    assert svc.port not in [h["port"] for h in nacos.instances("quor-plugin-monitor")]


PROMTOOL_THAT_KILLS = """#!/bin/sh
# promtool, except that the call whose number the file $KILL_AT names kills the service first.
n=$(( $(cat "$CALLS") + 1 ))
echo "$n" > "$CALLS"
if [ -e "$KILL_AT" ] && [ "$n" = "$(cat "$KILL_AT")" ]; then kill -9 "$SERVICE_PID"; sleep 10; exit 1; fi
exec /usr/bin/promtool "$@"
"""


def live_rule_names(live):
    """The rules of the live file, which must be whole and accepted by promtool."""
    checked = subprocess.run(["promtool", "check", "rules", "--lint=none", str(live)], capture_output=True, timeout=30)
    assert checked.returncode == 0, checked.stderr
    return [r["alert"] for g in yaml.safe_load(live.read_text(encoding="utf-8"))["groups"] for r in g["rules"] or []]


# Where the kill lands in a rule addition: the promtool call it comes with (the test file's two
# checks first, then the live file's two, once it was backed up and written), or the restart.
@pytest.mark.parametrize("kill_at,call", [("check-of-the-test-file", 1), ("check-after-the-write", 3),
                                          ("check-of-the-live-rules", 4), ("restart", None)])
def test_a_kill_in_a_rule_commit_heals_on_the_next_start(make_service, nacos, database, fake_monitoring, hosts_standin,
                                                          tmp_path, kill_at, call):
    rules = tmp_path / "rules"
    rules.mkdir()
    (rules / "prometheus.yml").write_text(f"rule_files:\n  - {rules / 'node_rules.yaml'}\n")
    live = rules / "node_rules.yaml"
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "promtool").write_text(PROMTOOL_THAT_KILLS)
    (tools / "promtool").chmod(0o755)
    calls, kill_at_file, kill_in_restart = tmp_path / "promtool-calls", tmp_path / "kill-at", tmp_path / "kill"
    calls.write_text("0")
    (rules / "restart.sh").write_text(f'if [ -e "{kill_in_restart}" ]; then kill -9 "$SERVICE_PID"; sleep 10; fi\n')
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, f"  rule_dir: {rules}\n  restart_command: sh {rules / 'restart.sh'}\n")

    # The service's pid reaches promtool and the restart through the environment: a shell that
    # exports its own and then becomes the service.
    launcher = tools / "run-service"
    launcher.write_text(f'#!/bin/sh\nexport SERVICE_PID=$$\nexec "{svc.binary}"\n')
    launcher.chmod(0o755)
    svc.binary = str(launcher)

    def start():
        return svc.start(env=dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", CALLS=str(calls),
                                  KILL_AT=str(kill_at_file))).wait_serving()

    start()
    hosts_standin(RULE_INVENTORY)
    register_agents(database, 1)
    url = f"http://127.0.0.1:{svc.port}{API}/alert/add"
    headers = {"authToken": "tok", "currentIp": "127.0.0.1:8443", "user": user_header(OPS)}
    added = requests.post(url, json=rule("kept"), headers=headers, timeout=60).json()
    assert added["msg"] == "添加告警配置成功", added
    assert live_rule_names(live) == ["kept"]

    # The next addition dies where the case says.
    calls.write_text("0")
    if call:
        kill_at_file.write_text(str(call))
    else:
        kill_in_restart.touch()
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.post(url, json=rule("lost"), headers=headers, timeout=60)
    assert svc.proc.wait(timeout=20) == -signal.SIGKILL
    kill_at_file.unlink(missing_ok=True)
    kill_in_restart.unlink(missing_ok=True)
    assert live_rule_names(live) in (["kept"], ["lost", "kept"])  # whole: the old file or the new one

    # Started again, the service brings the file in line with the store, which never got "lost".
    start()
    wait_until(lambda: live_rule_names(live) == ["kept"], timeout=30)
    assert query(database, "SELECT alert_name FROM rules") == [("kept",)]
    assert svc.stop() == 0
