"""The whole system on loopback: a real Prometheus that discovers its targets from the service and
loads the rule file the service writes, a real node_exporter on the agent port for the one host the
hosts stand-in lists, PostgreSQL, Redis, and two instances of the service on one database. Every
step goes through HTTP.

The scrape targets always name the agent port 9100, so the host of this scenario is a loopback
address of its own, not 127.0.0.1, whose node_exporter scripts/dev-up runs on that port."""
import datetime
import json
import random
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest
import requests

from conftest import free_port, remote_config, wait_for_port, wait_until

# A registry of its own for every test: the two instances and the gateway are the test's alone.
pytestmark = pytest.mark.own_registry

TOKEN = "e2e-token"
WEB = "127.0.0.1:8443"
USER = urllib.parse.quote(json.dumps({"userId": 1, "userName": "alice", "departmentId": 7, "departmentName": "ops"}))
AGENT_PORT = 9100  # the scrape targets always name this port


def inventory(ip):
    return {"hosts": [{"id": 1, "uuid": "u1", "ip": ip, "departmentName": "ops", "departmentId": 7,
                       "operatingSystem": "linux", "architecture": "x86_64", "version": "12",
                       "agentStatus": "online"}],
            "tokens": {TOKEN: {"all": True}}}


class Instance:
    def __init__(self, service):
        self.service = service
        self.url = f"http://127.0.0.1:{service.port}/api/quor-plugin-monitor"

    def get(self, path, **params):
        r = requests.get(self.url + path, headers={"authToken": TOKEN}, params=params, timeout=30)
        assert r.status_code == 200, r.text
        return r.json()

    def post(self, path, body, headers=None):
        r = requests.post(self.url + path, json=body, headers=headers or {"authToken": TOKEN}, timeout=60)
        assert r.status_code == 200, r.text
        return r.json()

    def rule(self, path, body):
        return self.post(path, body, {"authToken": TOKEN, "currentIp": WEB, "user": USER})

    def alerts(self):
        return self.get("/alert/list", paged="false")["data"]


def agent_address():
    """A loopback address outside 127.0.0.0/24 whose agent port is free (drawn at random, so that
    runs at the same time on this machine do not meet)."""
    for _ in range(50):
        ip = f"127.{random.randint(100, 199)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        with socket.socket() as s:
            try:
                s.bind((ip, AGENT_PORT))
            except OSError:
                continue
        return ip
    pytest.fail(f"no loopback address with port {AGENT_PORT} free")


def start_exporter(ip):
    proc = subprocess.Popen(["prometheus-node-exporter", f"--web.listen-address={ip}:{AGENT_PORT}",
                             "--collector.disable-defaults", "--collector.netstat", "--collector.loadavg"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(AGENT_PORT, proc, host=ip)
    return proc


def test_the_whole_system(make_service, nacos, database, hosts_standin, tmp_path):
    nacos.publish("quor-monitor", remote_config(database))
    rule_dir = tmp_path / "prometheus"
    rule_dir.mkdir()
    live = rule_dir / "node_rules.yaml"
    live.write_text("groups: []\n")
    prom_port = free_port()
    host_ip = agent_address()
    exporter = start_exporter(host_ip)

    # The first instance's port is chosen before Prometheus starts, since Prometheus discovers its
    # targets from it; the service in turn needs Prometheus at its start.
    restart = rule_dir / "restart.sh"  # written once Prometheus runs
    first = make_service(prom_port, f"  pull_interval: 1s\n  rule_dir: {rule_dir}\n  restart_command: bash {restart}\n")
    (rule_dir / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        f"rule_files:\n  - {live}\n"
        "scrape_configs:\n  - job_name: node\n    http_sd_configs:\n"
        f"      - url: http://127.0.0.1:{first.port}/api/quor-plugin-monitor/monitor/targets\n"
        "        refresh_interval: 1s\n")
    prometheus = subprocess.Popen(
        ["prometheus", f"--config.file={rule_dir / 'prometheus.yml'}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{prom_port}"],
        stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "w"))
    try:
        wait_for_port(prom_port, prometheus)
        restart.write_text(f"kill -HUP {prometheus.pid}\n")
        hosts = hosts_standin(inventory(host_ip), service_url=f"http://127.0.0.1:{first.port}")
        first.start().wait_serving()
        a = Instance(first)

        # The agent cycle: the install request, then the hosts service posting the host's result.
        assert a.post("/agent/register", {"AuthToken": TOKEN, "webIp": WEB, "hostIds": [1]}) == {
            "code": 200, "data": None, "msg": "已开始注册监控组件"}
        run, = hosts.runs()
        done = requests.post(f"http://127.0.0.1:{hosts.port}/_standin/complete", json={
            "taskId": run["body"]["taskId"], "hostId": 1, "stdout": "安装成功\n监控组件版本: 1.5.0"}, timeout=30)
        assert (done.status_code, done.json()) == (200, {"code": 200, "data": None, "msg": "已安装监控组件"})
        assert [h["ip"] for h in a.get("/hosts/lists")["data"]] == [host_ip]
        assert a.get("/monitor/targets")[0]["targets"] == [f"{host_ip}:{AGENT_PORT}"]
        counts = wait_until(lambda: (c := a.get("/overview/count")["data"])["upSum"] == 1 and c, timeout=60)
        assert counts["monitorSum"] == 1

        # A rule that fires at once: more than 0 established TCP connections.
        added = a.rule("/alert/add", {"alertName": "tcp-busy", "desc": "any connection", "metrics": "TCP连接数",
                                      "threshold": "0", "duration": "0", "severity": "严重",
                                      "alertTargets": [{"ip": host_ip, "hostId": 1}]})
        assert added == {"code": 200, "data": None, "msg": "添加告警配置成功"}
        assert "tcp-busy" in live.read_text(encoding="utf-8")
        alert = wait_until(lambda: next((x for x in a.alerts() if x["alertName"] == "tcp-busy"), None), timeout=90)
        assert (alert["ip"], alert["handleState"], alert["alertEndTime"], alert["level"]) == (host_ip, "待确认", "", "严重")
        assert alert["metric"] == "TCP连接数" and alert["userName"] == "alice" and alert["departmentName"] == "ops"

        # The dashboard sees it.
        counts = a.get("/overview/count")["data"]
        assert counts["currentMonthSum"] >= 1 and counts["unProcess"] >= 1
        assert {"name": "严重", "value": 1} in a.get("/overview/pie")["data"]["level"]
        now = int(time.time() * 1000)
        line = a.get("/overview/line", start=str(now - 86400000), end=str(now + 60000))
        assert [s["name"] for s in line["data"]] == ["严重"]
        assert [x["alertName"] for x in a.get("/overview/alert_count")["data"]["alert"]] == ["tcp-busy"]

        # A second instance on the same database serves the same answers.
        second = make_service(prom_port, f"  rule_dir: {tmp_path / 'second'}\n  restart_command: 'true'\n")
        (tmp_path / "second").mkdir()
        (tmp_path / "second" / "prometheus.yml").write_text(f"rule_files:\n  - {tmp_path / 'second' / 'node_rules.yaml'}\n")
        # Registered before the rule changes below, which tell every registered instance.
        second.start().wait_serving().wait_registered()
        b = Instance(second)
        for path in ("/alert/list", "/monitor/targets", "/hosts/lists"):
            assert b.get(path) == a.get(path), path

        # Handling: confirm, then complete.
        assert b.post("/alert/updateState", {"ids": [alert["id"]], "state": "已确认"})["msg"] == "已更新处理状态"
        assert next(x for x in a.alerts() if x["id"] == alert["id"])["handleState"] == "已确认"
        assert a.post("/alert/updateState", {"ids": [alert["id"]], "state": "已完成"})["msg"] == "已更新处理状态"
        handled = next(x for x in b.alerts() if x["id"] == alert["id"])
        assert handled["handleState"] == "已完成" and handled["confirmTime"] and handled["completeTime"]

        # The rule changed so that it cannot fire: the occurrence ends. The peer rewrites its file too.
        rule, = a.get("/alert/query", page=1, size=10)["data"]
        changed = dict(rule, threshold="100000000", alertTargets=[{"ip": host_ip, "hostId": 1}])
        assert a.rule("/alert/update", changed)["msg"] == "已更新告警配置"
        assert "> 100000000" in (tmp_path / "second" / "node_rules.yaml").read_text(encoding="utf-8")
        ended = wait_until(lambda: next((x["alertEndTime"] for x in a.alerts()
                                         if x["id"] == alert["id"] and x["alertEndTime"]), None), timeout=90)
        assert datetime.datetime.strptime(ended, "%Y-%m-%d %H:%M:%S")

        # The agent stops answering: the host is counted as monitored but no longer up.
        exporter.send_signal(signal.SIGTERM)
        exporter.wait()
        counts = wait_until(lambda: (c := a.get("/overview/count")["data"])["upSum"] == 0 and c, timeout=60)
        assert counts["monitorSum"] == 1
        assert b.get("/overview/count")["data"] == counts
    finally:
        for proc in (exporter, prometheus):
            if proc.poll() is None:
                proc.terminate()
                proc.wait()
