"""Alert rules through the HTTP API: the store, the rule file, a real Prometheus reading that file,
and the other instances that regenerate theirs.

Every service here owns the rule file of a Prometheus of its own: rule_dir holds prometheus.yml
(whose rule_files lists rule_dir/node_rules.yaml) and the restart command sends SIGHUP to that
Prometheus through a small script the test may rewrite.
"""
import http.server
import json
import re
import shlex
import threading
import urllib.parse

import pytest
import requests
import yaml

from conftest import Monitoring, free_port, query, remote_config, start_nacos, wait_until

API = "/api/quor-plugin-monitor"
WEB = "127.0.0.1:8443"
OPS = {"userId": 11, "userName": "alice", "departmentId": 7, "departmentName": "ops"}
OTHER_DEPT = {"userId": 12, "userName": "bob", "departmentId": 8, "departmentName": "dev"}
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
# Host ids 1..4 are the inventory of these tests; which of them carry the agent is up to each test.
HOSTS = {1: "127.0.0.2", 2: "127.0.0.3", 3: "127.0.0.4", 4: "127.0.0.5"}


@pytest.fixture
def nacos():
    """A registry of its own for every test, so that the peers a service sees are the test's alone."""
    registry = start_nacos()
    yield registry
    registry.stop()


def user_header(user):
    return urllib.parse.quote(json.dumps(user, ensure_ascii=False))


def rule(name="cpu-high", metrics="cpu使用率", threshold="80", duration="60", severity="严重",
         targets=(1,), abnormal=(), batches="", **extra):
    body = {"alertName": name, "desc": f"{name} desc", "metrics": metrics, "threshold": threshold,
            "duration": duration, "severity": severity,
            "alertTargets": [{"ip": HOSTS[h], "hostId": h} for h in targets],
            "abnormalTargets": [{"ip": HOSTS[h], "hostId": h} for h in abnormal], "batches_str": batches}
    body.update(extra)
    return body


def register_agents(database, *host_ids):
    for h in host_ids:
        query(database, "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
                        "VALUES (%s, %s, '1.5.0', '2024-05-01 08:00:00') RETURNING id", h, HOSTS[h])


def stored_rules(database):
    return query(database, "SELECT alert_name, alarm_threshold, severity FROM rules ORDER BY id")


def stored_targets(database, name):
    return query(database, "SELECT t.host_id, t.ip FROM rule_targets t JOIN rules r ON r.id = t.rule_id "
                           "WHERE r.alert_name = %s ORDER BY t.id", name)


def label_of(database, name):
    return query(database, "SELECT alert_label FROM rules WHERE alert_name = %s", name)[0][0]


def cpu_expression(label, user="alice", department="ops", threshold="80"):
    return ("100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total{mode='idle',"
            f"group='{label}',userName='{user}',departmentName='{department}'}}[5m])) * 100) > {threshold}")


class Node:
    """One service instance beside its own Prometheus, which loads the service's rule file."""

    def __init__(self, make_service, workdir):
        workdir.mkdir()
        self.dir = workdir
        self.live = workdir / "node_rules.yaml"
        self.down_targets = workdir / "targets.json"
        self.down_targets.write_text("[]")
        self.prometheus = Monitoring(workdir, rules=self.live).start(scrape_configs=(
            "  - job_name: rule-hosts\n    file_sd_configs:\n"
            f"      - files: ['{self.down_targets}']\n        refresh_interval: 1s\n"))
        self.restart_script = workdir / "restart.sh"
        self.restart_with(f"kill -HUP {self.prometheus.server.pid}\n")
        self.service = make_service(self.prometheus.port, (
            f"  rule_dir: {workdir}\n  restart_command: bash {shlex.quote(str(self.restart_script))}\n"
            "replication:\n  peer_timeout: 10s\n"))
        self.service.start().wait_serving()
        self.url = f"http://127.0.0.1:{self.service.port}{API}"

    def restart_with(self, script):
        self.restart_script.write_text(script)

    def stop(self):
        self.service.stop()
        self.prometheus.stop()

    def call(self, method, path, body=None, user=OPS, token="tok", current_ip=WEB, params=None, raw=None):
        headers = {"authToken": token, "currentIp": current_ip, "user": user_header(user)}
        data = raw if raw is not None else (json.dumps(body, ensure_ascii=False).encode() if body is not None else None)
        r = requests.request(method, self.url + path, data=data, headers=headers, params=params, timeout=60)
        return r.status_code, r.json()

    def add(self, body, **kw):
        return self.call("POST", "/alert/add", body, **kw)

    def file_rules(self):
        """The entries of the live rule file, checking the shape the service always writes."""
        doc = yaml.safe_load(self.live.read_text(encoding="utf-8"))
        assert list(doc) == ["groups"] and len(doc["groups"]) == 1
        group = doc["groups"][0]
        assert list(group) == ["name", "rules"] and group["name"] == "监控规则"
        return group["rules"] or []

    def file_rule_names(self):
        return [r["alert"] for r in self.file_rules()]

    def prometheus_rules(self):
        """The alerting rules Prometheus has loaded, by name."""
        r = requests.get(f"http://127.0.0.1:{self.prometheus.port}/api/v1/rules", timeout=5)
        return {rule["name"]: rule for g in r.json()["data"]["groups"] for rule in g["rules"]}


@pytest.fixture
def start_node(make_service, nacos, database, tmp_path):
    """start_node(name) starts a service (all of them on one database) beside a Prometheus of its own."""
    nacos.publish("quor-monitor", remote_config(database))
    nodes = []

    def start(name="a"):
        nodes.append(Node(make_service, tmp_path / f"node-{name}"))
        wait_until(lambda: nodes[-1].service.port in [h["port"] for h in nacos.instances("quor-plugin-monitor")],
                   timeout=15)
        return nodes[-1]

    yield start
    for node in nodes:
        node.prometheus.stop()


@pytest.fixture
def node(start_node):
    return start_node()


def ok(msg, data=None):
    return {"code": 200, "data": data, "msg": msg}


def fail(msg):
    return {"code": 400, "data": None, "msg": msg}


def test_added_rule_is_stored_written_and_loaded_by_prometheus(node, database, hosts_standin):
    standin = hosts_standin({"hosts": [], "tokens": {"tok": {"all": True}}})
    register_agents(database, 1, 2)

    assert node.add(rule(targets=(1, 2), batches="web")) == (200, ok("添加告警配置成功"))

    rows = query(database, "SELECT alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, "
                           "batches, user_id, user_name, department_id, department_name, alert_label FROM rules")
    assert len(rows) == 1
    *fields, label = rows[0]
    assert fields == ["cpu-high", "cpu-high desc", "cpu使用率", "80", "60", "严重", "web", 11, "alice", 7, "ops"]
    assert UUID.match(label)
    assert stored_targets(database, "cpu-high") == [(1, "127.0.0.2"), (2, "127.0.0.3")]

    entries = node.file_rules()
    assert [list(e) for e in entries] == [["alert", "expr", "for", "labels", "annotations"]]
    assert entries[0] == {
        "alert": "cpu-high", "expr": cpu_expression(label), "for": "60s",
        "labels": {"severity": "严重", "metric": "cpu使用率"},
        "annotations": {"description": "CPU使用大于80%，当前使用率{{ $value }}%. ", "summary": "CPU使用率过高,请尽快处理!"}}
    # The first commit backs up the file it found: none, so an empty one. The try leaves nothing behind.
    assert (node.dir / "node_rules.yaml.bak").read_text() == ""
    assert not (node.dir / "test.yaml").exists()

    loaded = wait_until(lambda: node.prometheus_rules().get("cpu-high"), timeout=30)
    assert loaded["labels"] == {"severity": "严重", "metric": "cpu使用率"}
    assert f'group="{label}"' in loaded["query"] and 'departmentName="ops"' in loaded["query"]
    assert loaded["duration"] == 60
    # Every chosen host carries the agent: nothing to install.
    assert standin.runs() == []
