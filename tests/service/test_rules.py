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
import time
import urllib.parse

import pytest
import requests
import yaml

from conftest import HostsStandin, Monitoring, free_port, query, remote_config, wait_until

# A registry of its own for every test, so that the peers a service sees are the test's alone.
pytestmark = pytest.mark.own_registry

API = "/api/quor-plugin-monitor"
WEB = "127.0.0.1:8443"
OPS = {"userId": 11, "userName": "alice", "departmentId": 7, "departmentName": "ops"}
OTHER_DEPT = {"userId": 12, "userName": "bob", "departmentId": 8, "departmentName": "dev"}
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
# Host ids 1..4 are the inventory of these tests; which of them carry the agent is up to each test.
HOSTS = {1: "127.0.0.2", 2: "127.0.0.3", 3: "127.0.0.4", 4: "127.0.0.5"}
# The hosts service's inventory: hosts 1 and 2 of department 7 ("ops"), 3 and 4 of department 8
# ("dev"); the token "tok" sees them all, "tok-ops" only those of department 7.
INVENTORY = {"hosts": [{"id": h, "uuid": f"u{h}", "ip": ip, "departmentName": "ops" if h <= 2 else "dev",
                        "departmentId": 7 if h <= 2 else 8, "operatingSystem": "linux", "architecture": "x86_64",
                        "version": "12", "agentStatus": "online"} for h, ip in HOSTS.items()],
             "tokens": {"tok": {"all": True}, "tok-ops": {"departmentIds": [7]}}}
PEER_TIMEOUT = 5  # seconds a peer has to answer the regeneration notice
# A real peer rewrites, checks and reloads its file before it answers: slow on a loaded machine.
REAL_PEER_TIMEOUT = 60
PEER_SECRET = "peer-s3cret"  # shared by the instances, sent with each notice


@pytest.fixture
def gateway(nacos, tmp_path):
    """The one hosts-service stand-in of the test's registry, serving INVENTORY until a test
    writes another: rule changes take their hosts from it."""
    workdir = tmp_path / "gateway"
    workdir.mkdir()
    standin = HostsStandin(nacos, workdir, INVENTORY, "http://127.0.0.1:1")
    yield standin
    standin.stop()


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

    def __init__(self, make_service, workdir, peer_timeout=PEER_TIMEOUT):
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
            f"replication:\n  peer_timeout: {peer_timeout}s\n  peer_secret: {PEER_SECRET}\n"))
        self.service.start().wait_serving()
        self.url = f"http://127.0.0.1:{self.service.port}{API}"
        # At start the service brings the rule file in line with the store (an empty group here) and
        # restarts the monitoring server: a test starts once that is over.
        wait_until(lambda: "rewritten from the stored rules" in self.service.log(), timeout=20)
        assert "监控规则" in self.live.read_text(encoding="utf-8")

    def restart_with(self, script):
        self.restart_script.write_text(script)

    def call(self, method, path, body=None, user=OPS, token="tok", current_ip=WEB, params=None, raw=None):
        headers = {"authToken": token, "currentIp": current_ip, "user": user_header(user),
                   "X-Quor-Peer-Secret": PEER_SECRET}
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


def target_groups(node):
    """The node's scrape targets by group label."""
    groups = requests.get(node.url + "/monitor/targets", timeout=10).json()
    return {g["labels"]["group"]: g["targets"] for g in groups}


@pytest.fixture
def start_node(make_service, nacos, database, gateway, tmp_path):
    """start_node(name) starts a service (all of them on one database) beside a Prometheus of its own."""
    nacos.publish("quor-monitor", remote_config(database))
    nodes = []

    def start(name="a", peer_timeout=PEER_TIMEOUT):
        nodes.append(Node(make_service, tmp_path / f"node-{name}", peer_timeout))
        nodes[-1].service.wait_registered()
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


def test_added_rule_is_stored_written_and_loaded_by_prometheus(node, database, gateway):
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
    # The first commit backs up the file it found: the empty group written at start. The try leaves nothing behind.
    assert (node.dir / "node_rules.yaml.bak").read_text() == 'groups:\n  - name: "监控规则"\n    rules: []\n'
    assert not (node.dir / "test.yaml").exists()

    loaded = wait_until(lambda: node.prometheus_rules().get("cpu-high"), timeout=30)
    assert loaded["labels"] == {"severity": "严重", "metric": "cpu使用率"}
    assert f'group="{label}"' in loaded["query"] and 'departmentName="ops"' in loaded["query"]
    assert loaded["duration"] == 60
    # Every chosen host carries the agent: nothing to install.
    assert gateway.runs() == []


def test_changes_reach_every_instance(start_node, database):
    a, b = start_node("a", REAL_PEER_TIMEOUT), start_node("b", REAL_PEER_TIMEOUT)
    register_agents(database, 1)

    assert a.add(rule()) == (200, ok("添加告警配置成功"))
    added = time.monotonic()
    label = label_of(database, "cpu-high")
    # B hears of the new rule from the database and serves it among its scrape targets within 2 s.
    wait_until(lambda: label in target_groups(b), timeout=2)
    assert time.monotonic() - added < 2
    assert target_groups(b)[label] == ["127.0.0.2:9100"]
    assert a.file_rule_names() == b.file_rule_names() == ["cpu-high"]
    assert b.file_rules()[0]["expr"] == cpu_expression(label_of(database, "cpu-high"))
    wait_until(lambda: all("cpu-high" in n.prometheus_rules() for n in (a, b)), timeout=30)

    (rule_id,), = query(database, "SELECT id FROM rules")
    assert b.call("GET", "/alert/delete", params={"id": rule_id}) == (200, ok("删除成功"))
    assert stored_rules(database) == []
    assert query(database, "SELECT count(*) FROM rule_targets") == [(0,)]
    assert a.file_rule_names() == b.file_rule_names() == []
    wait_until(lambda: label not in target_groups(a), timeout=2)
    wait_until(lambda: "cpu-high" not in a.prometheus_rules(), timeout=30)


class FakePeer:
    """An instance registered under the service's name that answers the notice with a fixed body, or
    never answers when the body is None."""

    def __init__(self, nacos, body):
        self.requests = []
        self.arrivals = []  # time.monotonic() of each request
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.arrivals.append(time.monotonic())
                outer.requests.append((self.path, self.headers.get("AuthToken"),
                                       self.headers.get("X-Quor-Peer-Secret")))
                if body is None:
                    outer.release.wait(60)
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        status, answer = nacos.call("POST", "/v1/ns/instance", serviceName="quor-plugin-monitor", ip="127.0.0.1",
                                    port=str(self.server.server_address[1]), healthy="true", enabled="true",
                                    weight="1.0", ephemeral="false")
        assert (status, answer) == (200, "ok")


@pytest.fixture
def fake_peers():
    peers = []

    def make(nacos, body):
        peers.append(FakePeer(nacos, body))
        return peers[-1]

    yield make
    for peer in peers:
        peer.release.set()
        peer.server.shutdown()


PEER_FAILURE = "告警规则配置文件有误:  FAILED: node_rules.yaml: yaml: line 3: did not find expected key"
NOT_JSON = "parse error at line 1, column 1: syntax error while parsing value - invalid literal"


def timed_out(port):
    """The HTTP client's words for a peer at `port` that has not answered by the deadline."""
    return (re.escape(f"GET http://127.0.0.1:{port}{API}/alert/update: Operation timed out after ") +
            r"\d+ milliseconds with 0 bytes received")


@pytest.mark.parametrize("answer,msg", [  # the peer's answer; its port -> the refusal's msg (a pattern)
    (json.dumps({"code": 400, "data": None, "msg": PEER_FAILURE}, ensure_ascii=False),
     lambda port: re.escape(PEER_FAILURE)),
    ("<html><body>502 Bad Gateway</body></html>", lambda port: re.escape(NOT_JSON)),
    (None, timed_out),
], ids=["code-400", "not-json", "no-answer"])
def test_failing_peer_fails_the_change_and_is_asked_again_while_the_others_are_told(node, nacos, database, fake_peers,
                                                                                     answer, msg):
    register_agents(database, 1)
    failing = fake_peers(nacos, answer)
    other = fake_peers(nacos, json.dumps({"code": 200, "data": None, "msg": "成功更新告警配置"}, ensure_ascii=False))

    status, reply = node.add(rule())

    if answer is None:
        # A peer that never answers holds the change no longer than its deadline, counted from the
        # notice (the instance's own rewrite before it is not the peer's).
        assert time.monotonic() - failing.arrivals[0] < PEER_TIMEOUT + 3
    assert (status, reply["code"], reply["data"]) == (200, 400, None)
    assert re.fullmatch(msg(failing.server.server_address[1]), reply["msg"]), reply["msg"]
    # Every peer is told at once, with the shared secret and never the caller's token.
    notice = (API + "/alert/update", None, PEER_SECRET)
    assert failing.requests[0] == notice
    assert other.requests == [notice]
    # The change itself is done: stored, and in this instance's file.
    assert stored_rules(database) == [("cpu-high", "80", "严重")]
    assert node.file_rule_names() == ["cpu-high"]
    # The failing peer is asked again in the background; the one that answered is not.
    wait_until(lambda: len(failing.requests) >= 2, timeout=PEER_TIMEOUT + 15)
    assert failing.requests[1] == notice
    assert other.requests == [notice]


def test_an_instance_does_not_notify_itself(node, nacos, database, fake_peers):
    """The instance is among the registered ones under the address it registered: it tells only
    the others, so one change restarts its monitoring server once."""
    register_agents(database, 1)
    assert node.service.port in [h["port"] for h in nacos.instances("quor-plugin-monitor")]
    peer = fake_peers(nacos, json.dumps({"code": 200, "data": None, "msg": "成功更新告警配置"}, ensure_ascii=False))
    restarts = node.dir / "restarts"
    node.restart_with(f"echo >> {shlex.quote(str(restarts))}; kill -HUP {node.prometheus.server.pid}\n")
    # The answer comes once every peer of the round has answered, a notice to itself included.
    assert node.add(rule()) == (200, ok("添加告警配置成功"))
    assert peer.requests == [(API + "/alert/update", None, PEER_SECRET)]
    assert len(restarts.read_text().splitlines()) == 1


def test_a_notice_without_the_peer_secret_is_refused(node):
    r = requests.get(node.url + "/alert/update", timeout=30)
    assert (r.status_code, r.json()) == (200, fail("peer secret does not match"))
    assert node.call("GET", "/alert/update") == (200, ok("成功更新告警配置"))


def test_same_rule_twice_is_refused(node, database):
    register_agents(database, 1, 2)
    assert node.add(rule(targets=(1,))) == (200, ok("添加告警配置成功"))
    # Same six defining fields; other hosts do not make it another rule.
    assert node.add(rule(targets=(2,))) == (200, fail("请勿重复添加告警规则"))
    assert stored_rules(database) == [("cpu-high", "80", "严重")]
    assert stored_targets(database, "cpu-high") == [(1, "127.0.0.2")]


def test_rules_differing_only_in_threshold_are_two_rules(node, database):
    register_agents(database, 1, 2)
    assert node.add(rule(targets=(1,))) == (200, ok("添加告警配置成功"))
    assert node.add(rule(threshold="95", targets=(2,)), user=OTHER_DEPT) == (200, ok("添加告警配置成功"))
    assert stored_rules(database) == [("cpu-high", "80", "严重"), ("cpu-high", "95", "严重")]
    # Newest first, as the store lists them.
    assert [r["expr"][-4:] for r in node.file_rules()] == ["> 95", "> 80"]


def test_abnormal_hosts_without_agent_are_left_out_and_counted(node, database, gateway):
    register_agents(database, 1, 2)

    reply = node.add(rule(targets=(1,), abnormal=(3, 2, 4)))

    assert reply == (200, ok("部分主机告警规则配置成功，有2台机器状态异常且未注册过监控组件，无法配置告警规则"))
    # Registered abnormal hosts come first, then the registered chosen ones.
    assert stored_targets(database, "cpu-high") == [(2, "127.0.0.3"), (1, "127.0.0.2")]
    assert node.file_rule_names() == ["cpu-high"]
    assert gateway.runs() == []


def test_host_without_agent_gets_one_install_request(node, database, gateway):
    register_agents(database, 1)

    assert node.add(rule(targets=(1, 2))) == (200, ok("添加告警配置成功"))

    runs = gateway.runs()
    assert len(runs) == 1
    run, body = runs[0], runs[0]["body"]
    assert run["headerToken"] == body["AuthToken"] == "tok"
    assert (body["type"], body["timeout"], body["hostIds"], body["webIp"]) == ("1", 300, [2], WEB)
    assert UUID.match(body["taskId"])
    assert WEB in body["command"]
    # The host is on the rule at once; its agent is on its way.
    assert stored_targets(database, "cpu-high") == [(1, "127.0.0.2"), (2, "127.0.0.3")]


def threshold_refusal(threshold):
    return f"告警阈值必须是数字，请重新填写: {threshold}"


def address_refusal(current_ip):
    return f"管理服务器地址格式有误，无法安装监控组件: {current_ip}"


REFUSED_ADDS = [  # case, rule body, request options, HTTP status, the refusal's msg
    ("batch-without-hosts", rule(targets=(), batches="web"), {}, 200, "批次中无(连接)主机，请重新选择"),
    ("batch-only-abnormal", rule(targets=(), abnormal=(1,), batches="web"), {}, 200, "批次中无(连接)主机，请重新选择"),
    ("no-hosts", rule(targets=()), {}, 200, "请选择监控机器"),
    ("only-abnormal", rule(targets=(), abnormal=(1,)), {}, 200, "请选择监控机器"),
    ("targets-null", rule(alertTargets=None), {}, 200, "请选择监控机器"),
    ("not-json", None, {"raw": b"alertName=cpu"}, 400, "parameter error"),
    ("cpu-threshold-word", rule(threshold="abc"), {}, 200, threshold_refusal("abc")),
    ("cpu-threshold-promql", rule(threshold="80 or vector(1)"), {}, 200, threshold_refusal("80 or vector(1)")),
    ("memory-threshold-empty", rule(metrics="内存使用率", threshold=""), {}, 200, threshold_refusal("")),
    # Only hosts the caller's token may see, chosen or abnormal; a token the hosts service refuses
    # gets its words.
    ("host-of-another-department", rule(targets=(1, 3)), {"token": "tok-ops"}, 200, "无权操作该主机: hostId=3"),
    ("abnormal-host-of-another-department", rule(targets=(1,), abnormal=(4,)), {"token": "tok-ops"}, 200,
     "无权操作该主机: hostId=4"),
    ("token-refused", rule(), {"token": "nobody"}, 200, "token invalid"),
    # The database cannot keep a NUL, so the file would match names that no stored rule and no
    # scrape target carries.
    ("nul-in-user-name", rule(), {"user": {**OPS, "userName": "al\x00ice"}}, 200, "用户名(userName)不能包含NUL字符"),
    ("nul-in-department-name", rule(), {"user": {**OPS, "departmentName": "o\x00ps"}}, 200,
     "部门名称(departmentName)不能包含NUL字符"),
    ("nul-in-rule-name", rule("cpu\x00high"), {}, 200, "告警名称(alertName)不能包含NUL字符"),
    ("nul-in-severity", rule(severity="严\x00重"), {}, 200, "告警级别(severity)不能包含NUL字符"),
    # Host 2 has no agent, so the rule would install one, with the management address in the command.
    *[(f"management-address-{current_ip!r}", rule(targets=(1, 2)), {"current_ip": current_ip}, 200,
       address_refusal(current_ip))
      for current_ip in ["evil;rm -rf /", "127.0.0.1:8443/../x", "$(id)", ""]],
]


def test_refused_adds_leave_no_trace(node, database, gateway):
    """Every refused add, one after the other on one service: each gets its own refusal, and none
    stores a rule, writes the rule file or sends an install."""
    register_agents(database, 1)
    written_at_start = node.live.read_text()
    for case, body, options, status, msg in REFUSED_ADDS:
        assert node.add(body, **options) == (status, fail(msg)), case
        assert stored_rules(database) == [], case
        assert node.live.read_text() == written_at_start, case
        assert gateway.runs() == [], case


ACCEPTED_THRESHOLDS = [  # case (the rule's name), metric, threshold
    ("cpu-negative", "cpu使用率", "-1.5"),
    ("down-word", "服务器宕机", "abc"),
    ("down-empty", "服务器宕机", ""),
]


def test_threshold_that_is_a_number_or_unused_is_accepted(node, database):
    register_agents(database, 1)
    for case, metrics, threshold in ACCEPTED_THRESHOLDS:
        assert node.add(rule(case, metrics=metrics, threshold=threshold)) == (200, ok("添加告警配置成功")), case
        label = label_of(database, case)
        expected = (f"up{{group='{label}',userName='alice',departmentName='ops'}} == 0" if metrics == "服务器宕机"
                    else cpu_expression(label, threshold=threshold))
        assert [(r["labels"]["metric"], r["expr"]) for r in node.file_rules() if r["alert"] == case] == [
            (metrics, expected)], case
    assert stored_rules(database) == [(case, threshold, "严重") for case, _, threshold in ACCEPTED_THRESHOLDS]


@pytest.mark.parametrize("script,stderr", [
    ("echo 'prometheus.service: start request repeated too quickly' >&2; exit 1\n",
     "prometheus.service: start request repeated too quickly"),
    ("printf 'warning: reload took 12s\\n\\n' >&2\n", "warning: reload took 12s"),
    ("exit 3\n", ""),
], ids=["fails-loudly", "exit-0-with-stderr", "fails-silently"])
def test_restart_is_judged_by_its_standard_error(node, database, script, stderr):
    register_agents(database, 1)
    assert node.add(rule("first")) == (200, ok("添加告警配置成功"))
    before = node.live.read_bytes()
    node.restart_with(script)

    status, reply = node.add(rule("second", threshold="90"))

    if stderr:
        # Trailing line feeds of the command's error output are dropped.
        assert (status, reply) == (200, fail("重启prometheus失败:" + stderr))
        assert node.live.read_bytes() == before
        assert [name for name, *_ in stored_rules(database)] == ["first"]
        # The metrics page counts the failed restart and the restore.
        page = requests.get(f"http://127.0.0.1:{node.service.port}/metrics", timeout=10).text
        assert 'quor_monitor_rule_file_commits_total{outcome="restart_failed"} 1\n' in page
        assert 'quor_monitor_rule_file_restores_total{result="restored"} 1\n' in page
    else:
        assert (status, reply) == (200, ok("添加告警配置成功"))
        assert node.file_rule_names() == ["second", "first"]
        assert [name for name, *_ in stored_rules(database)] == ["first", "second"]


def rule_snapshot(database):
    return (query(database, "SELECT * FROM rules ORDER BY id"), query(database, "SELECT * FROM rule_targets ORDER BY id"))


REFUSED_CHANGES = [  # case, path, caller (call options), change to the stored rule (None: no body), raw body,
                    # HTTP status, msg
    ("update-other-department", "/alert/update", {"user": OTHER_DEPT}, {"threshold": "90"}, None, 200,
     "跨部门不能操作，无法编辑"),
    ("delete-other-department", "/alert/delete", {"user": OTHER_DEPT}, None, None, 200, "跨部门不能操作，无法删除"),
    ("update-without-hosts", "/alert/update", {}, {"targets": ()}, None, 200, "请选择监控机器"),
    ("update-batch-without-hosts", "/alert/update", {}, {"targets": (), "batches": "web"}, None, 200,
     "批次中无(连接)主机，请重新选择"),
    ("update-bad-threshold", "/alert/update", {}, {"threshold": "90%"}, None, 200, threshold_refusal("90%")),
    ("update-not-json", "/alert/update", {}, None, b"alertName=cpu", 400, "parameter error"),  # as add answers it
    ("update-host-of-another-department", "/alert/update", {"token": "tok-ops"}, {"targets": (1, 4)}, None, 200,
     "无权操作该主机: hostId=4"),
    ("update-nul-in-rule-name", "/alert/update", {}, {"name": "cpu\x00high"}, None, 200,
     "告警名称(alertName)不能包含NUL字符"),
    ("update-nul-in-severity", "/alert/update", {}, {"severity": "紧\x00急"}, None, 200,
     "告警级别(severity)不能包含NUL字符"),
]


def test_refused_changes_leave_rule_and_file_as_they_were(node, database):
    """Every refused change of one stored rule, one after the other on one service: each gets its own
    refusal and leaves the rows and the rule file as they were."""
    register_agents(database, 1)
    assert node.add(rule()) == (200, ok("添加告警配置成功"))
    (rule_id, label), = query(database, "SELECT id, alert_label FROM rules")
    before, file_before = rule_snapshot(database), node.live.read_bytes()

    for case, path, caller, change, raw, status, msg in REFUSED_CHANGES:
        if path == "/alert/delete":
            reply = node.call("GET", path, params={"id": rule_id}, **caller)
        elif raw is not None:
            reply = node.call("POST", path, raw=raw, **caller)
        else:
            reply = node.call("POST", path, {**rule(**change), "id": rule_id, "alertLabel": label}, **caller)
        assert reply == (status, fail(msg)), case
        assert rule_snapshot(database) == before, case
        assert node.live.read_bytes() == file_before, case


def test_a_rule_id_not_stored_is_refused_whatever_the_callers_department(node, database):
    """An unknown id once read as department 0, so a caller that claimed 0 passed the check."""
    register_agents(database, 1)
    assert node.add(rule()) == (200, ok("添加告警配置成功"))
    (label,), = query(database, "SELECT alert_label FROM rules")
    before, file_before = rule_snapshot(database), node.live.read_bytes()
    nobody = {"userId": 99, "userName": "mallory", "departmentId": 0, "departmentName": ""}
    assert node.call("GET", "/alert/delete", user=nobody, params={"id": 424242}) == (200, fail("告警配置不存在"))
    assert node.call("POST", "/alert/update", {**rule(threshold="90"), "id": 424242, "alertLabel": label},
                     user=nobody) == (200, fail("告警配置不存在"))
    assert rule_snapshot(database) == before
    assert node.live.read_bytes() == file_before


def test_targets_take_the_address_of_the_host_record_not_of_the_body(node, database):
    """A body naming a host by id with another address once put that address in the scrape targets."""
    register_agents(database, 1, 2)
    forged = rule(targets=(1,))
    forged["alertTargets"][0]["ip"] = "10.9.9.9"
    assert node.add(forged, token="tok-ops") == (200, ok("添加告警配置成功"))
    assert stored_targets(database, "cpu-high") == [(1, "127.0.0.2")]

    (rule_id, label), = query(database, "SELECT id, alert_label FROM rules")
    changed = {**rule(targets=(1, 2)), "id": rule_id, "alertLabel": label}
    changed["alertTargets"][1]["ip"] = "10.9.9.9"
    assert node.call("POST", "/alert/update", changed, token="tok-ops") == (200, ok("已更新告警配置"))
    assert stored_targets(database, "cpu-high") == [(1, "127.0.0.2"), (2, "127.0.0.3")]


def test_update_changes_rule_but_keeps_owner_and_label(node, database):
    register_agents(database, 1, 2)
    assert node.add(rule()) == (200, ok("添加告警配置成功"))
    (rule_id, label), = query(database, "SELECT id, alert_label FROM rules")
    colleague = {"userId": 13, "userName": "carol", "departmentId": 7, "departmentName": "ops-2"}

    changed = {**rule(threshold="90", severity="紧急", targets=(2, 1)), "id": rule_id, "alertLabel": label}
    assert node.call("POST", "/alert/update", changed, user=colleague) == (200, ok("已更新告警配置"))

    assert query(database, "SELECT alarm_threshold, severity, alert_label, user_id, user_name, department_id, "
                           "department_name FROM rules") == [("90", "紧急", label, 11, "alice", 7, "ops")]
    assert stored_targets(database, "cpu-high") == [(2, "127.0.0.3"), (1, "127.0.0.2")]
    (entry,) = node.file_rules()
    assert (entry["expr"], entry["labels"]["severity"]) == (cpu_expression(label, threshold="90"), "紧急")
    assert entry["annotations"]["description"] == "CPU使用大于90%，当前使用率{{ $value }}%. "


def firing_alerts(monitoring):
    r = requests.get(f"http://127.0.0.1:{monitoring.port}/api/v1/alerts", timeout=5)
    return [a for a in r.json()["data"]["alerts"] if a["state"] == "firing"]


def test_names_with_quote_and_newline_still_select_their_hosts(node, database):
    register_agents(database, 1)
    owner = {"userId": 21, "userName": "o'neil", "departmentId": 9, "departmentName": "R'D\nx"}

    reply = node.add(rule("host-down", metrics="服务器宕机", threshold="", duration="0"), user=owner)

    assert reply == (200, ok("添加告警配置成功"))
    assert query(database, "SELECT user_name, department_name FROM rules") == [("o'neil", "R'D\nx")]
    label = label_of(database, "host-down")
    # A host of the rule that does not answer its scrape, labelled as the service labels the rule's hosts.
    node.down_targets.write_text(json.dumps([{"targets": [f"127.0.0.1:{free_port()}"], "labels": {
        "group": label, "userName": "o'neil", "departmentName": "R'D\nx"}}]))
    alert = wait_until(lambda: [a for a in firing_alerts(node.prometheus) if a["labels"]["alertname"] == "host-down"],
                       timeout=40)[0]
    assert (alert["labels"]["userName"], alert["labels"]["departmentName"]) == ("o'neil", "R'D\nx")
    assert alert["annotations"]["summary"] == "服务器宕机，请尽快处理!"
    assert node.prometheus_rules()["host-down"]["health"] == "ok"


def test_notice_regenerates_file_and_drops_rules_without_hosts(node, database):
    register_agents(database, 1, 2)
    assert node.add(rule("kept", targets=(1,))) == (200, ok("添加告警配置成功"))
    assert node.add(rule("orphan", targets=(2,))) == (200, ok("添加告警配置成功"))
    wait_until(lambda: {"kept", "orphan"} <= set(node.prometheus_rules()), timeout=30)
    query(database, "DELETE FROM rule_targets WHERE host_id = 2 RETURNING id")

    assert node.call("GET", "/alert/update") == (200, ok("成功更新告警配置"))

    assert [name for name, *_ in stored_rules(database)] == ["kept"]
    assert node.file_rule_names() == ["kept"]
    wait_until(lambda: set(node.prometheus_rules()) == {"kept"}, timeout=30)


def rule_id_of(database, name):
    return query(database, "SELECT id, alert_label FROM rules WHERE alert_name = %s", name)[0]


def lose_hosts_then_add(node, database):
    """Rule "c" loses its only host (its agent was removed), then a rule is added before any
    regeneration has dropped "c"."""
    rule_id, _ = rule_id_of(database, "c")
    query(database, "DELETE FROM rule_targets WHERE rule_id = %s RETURNING id", rule_id)
    return node.add(rule("d", threshold="70", targets=(1,)))


FILE_CHANGES = [  # step, the change, its reply
    ("add a", lambda node, db: node.add(rule("a", targets=(1,))), ok("添加告警配置成功")),
    ("add b", lambda node, db: node.add(rule("b", threshold="90", targets=(2,))), ok("添加告警配置成功")),
    ("add c", lambda node, db: node.add(rule("c", threshold="95", targets=(2,))), ok("添加告警配置成功")),
    ("update a", lambda node, db: update_call(node, "a", *rule_id_of(db, "a"), threshold="85", targets=(1, 2))(),
     ok("已更新告警配置")),
    ("delete b", lambda node, db: node.call("GET", "/alert/delete", params={"id": rule_id_of(db, "b")[0]}),
     ok("删除成功")),
    ("c loses its hosts, then add d", lose_hosts_then_add, ok("添加告警配置成功")),
]


def test_every_change_leaves_the_file_a_regeneration_or_a_start_would_write(node, database):
    """A rule added last in the file and first by a regeneration made every reconcile and every
    start find the file "differs from the stored rules", rewrite it and restart the monitoring
    server."""
    register_agents(database, 1, 2)
    restarts = node.dir / "restarts"
    restarts.touch()
    node.restart_with(f"echo >> {shlex.quote(str(restarts))}; kill -HUP {node.prometheus.server.pid}\n")
    for step, change, reply in FILE_CHANGES:
        assert change(node, database) == (200, reply), step
        after_change = node.live.read_bytes()
        assert node.call("GET", "/alert/update") == (200, ok("成功更新告警配置")), step
        assert node.live.read_bytes() == after_change, step
    assert node.file_rule_names() == ["d", "a"]

    # A new start compares the file with the store, finds them equal and leaves the server alone.
    restarts_before, log_before = len(restarts.read_text().splitlines()), len(node.service.log())
    assert node.service.stop() == 0
    node.service.start().wait_serving()
    started_log = wait_until(lambda: (lambda text: text if "matches the stored rules" in text else None)(
        node.service.log()[log_before:]), timeout=20)
    assert "differs from the stored rules" not in started_log
    assert len(restarts.read_text().splitlines()) == restarts_before


QUERY_INVENTORY = {
    "hosts": [{"id": 1, "uuid": "u1", "ip": "127.0.0.2", "departmentName": "ops", "departmentId": 7},
              {"id": 2, "uuid": "u2", "ip": "127.0.0.3", "departmentName": "dev", "departmentId": 8}],
    "tokens": {"tok": {"all": True}, "tok-ops": {"departmentIds": [7]}},
}


QUERIES = [  # query parameters, names on the page (newest first), total
    ({"page": 1, "size": 10}, ["e", "d", "c", "b", "a"], 5),
    ({"page": 2, "size": 2}, ["c", "b"], 5),
    ({"page": 1, "size": 1, "search": "紧急"}, ["d"], 2),
    ({"page": 1, "size": 10, "search": "严重"}, ["b"], 1),
    ({"page": 1, "size": 10, "search": "致命"}, [], 0),
    ({"page": 1}, [], 5),
    ({"search": "紧急"}, [], 2),
]


def test_query_pages_and_searches_by_severity(node, database, gateway):
    gateway.write(QUERY_INVENTORY)
    register_agents(database, 1, 2)
    for name, severity, targets in [("a", "紧急", (1, 2)), ("b", "严重", (1,)), ("c", "中等严重", (2,)),
                                    ("d", "紧急", (2,)), ("e", "提示", (1,))]:
        assert node.add(rule(name, severity=severity, targets=targets)) == (200, ok("添加告警配置成功"))

    for params, names, total in QUERIES:
        status, reply = node.call("GET", "/alert/query", params=params)
        assert status == 200, params
        assert {k: v for k, v in reply.items() if k != "data"} == {
            "code": 200, "ok": True, "page": params.get("page", 0), "size": params.get("size", 0),
            "total": total}, params
        assert [r["alertName"] for r in reply["data"]] == names, params


def test_query_shows_every_rule_but_only_the_callers_hosts(node, database, gateway):
    gateway.write(QUERY_INVENTORY)
    register_agents(database, 1, 2)
    assert node.add(rule("both", targets=(1, 2))) == (200, ok("添加告警配置成功"))
    assert node.add(rule("theirs", targets=(2,))) == (200, ok("添加告警配置成功"))

    status, reply = node.call("GET", "/alert/query", token="tok-ops", params={"page": 1, "size": 10})

    assert (status, reply["code"], reply["total"]) == (200, 200, 2)
    shown = {r["alertName"]: r for r in reply["data"]}
    assert [t["ip"] for t in shown["both"]["alertTargets"]] == ["127.0.0.2"]
    assert shown["theirs"]["alertTargets"] == []
    assert (shown["both"]["userName"], shown["both"]["departmentName"]) == ("alice", "ops")
    assert (shown["both"]["userId"], shown["both"]["departmentId"]) == (0, 0)
    assert UUID.match(shown["both"]["alertLabel"])
    # Without a host view there is no rule list; a page that is not a number is refused.
    assert node.call("GET", "/alert/query", token="nobody", params={"page": 1, "size": 10}) == (
        200, fail("token invalid"))
    status, reply = node.call("GET", "/alert/query", params={"page": "one", "size": 10})
    assert (status, reply["code"]) == (200, 400)


def test_metrics_offers_keywords_and_severities(node, database):
    register_agents(database, 1)
    assert node.call("GET", "/alert/metrics") == (200, ok("获取到监控指标和告警级别", {
        "metrics": ["cpu使用率", "内存使用率", "网络流入", "网络流出", "磁盘容量", "服务器宕机", "TCP连接数"],
        "ruleLevel": ["紧急", "严重", "中等严重", "警告"],
        "alertLevel": [], "alertState": ["活跃", "待处理", "已处理"]}))

    for name, severity in [("a", "提示"), ("b", "严重"), ("c", "提示")]:
        assert node.add(rule(name, severity=severity)) == (200, ok("添加告警配置成功"))
    status, reply = node.call("GET", "/alert/metrics")
    assert reply["data"]["ruleLevel"] == ["紧急", "严重", "中等严重", "警告", "提示"]
    assert list(reply["data"]) == ["metrics", "ruleLevel", "alertLevel", "alertState"]


def test_changes_waiting_for_the_rule_file_do_not_hold_other_requests(node, database):
    register_agents(database, 1)
    started, done = node.dir / "restart-started", node.dir / "restart-done"
    gate = node.dir / "restart-gate"  # the first restart holds until the test has been answered
    node.restart_with(f"echo >> {shlex.quote(str(started))}; "
                      f"for i in $(seq 600); do [ -e {shlex.quote(str(gate))} ] && break; sleep 0.05; done; "
                      f"kill -HUP {node.prometheus.server.pid}; echo >> {shlex.quote(str(done))}\n")
    replies = []
    adds = [threading.Thread(target=lambda n=n: replies.append(node.add(rule(f"r{n}", threshold=str(80 + n)))))
            for n in range(4)]
    for t in adds:
        t.start()
    wait_until(started.exists, timeout=20)
    # The first change is restarting Prometheus; the others wait for the rule file. Requests
    # that need no rule file are answered meanwhile.
    status, reply = node.call("GET", "/alert/metrics")
    assert status == 200 and reply["code"] == 200
    assert not done.exists()
    gate.touch()
    for t in adds:
        t.join(timeout=60)
    assert sorted(replies) == [(200, ok("添加告警配置成功"))] * 4
    assert sorted(node.file_rule_names()) == ["r0", "r1", "r2", "r3"]


def assert_file_holds_the_stored_rules(node, database):
    """The live file holds exactly the stored rules that have hosts, each under its own label."""
    stored = sorted(query(database, "SELECT r.alert_name, r.alert_label FROM rules r WHERE EXISTS "
                                    "(SELECT 1 FROM rule_targets t WHERE t.rule_id = r.id)"))
    written = sorted((r["alert"], re.search(r"group='([^']*)'", r["expr"]).group(1)) for r in node.file_rules())
    assert written == stored


def run_together(*calls):
    """Starts every call at once; returns their results in order."""
    results = [None] * len(calls)
    threads = [threading.Thread(target=lambda i=i, call=call: results.__setitem__(i, call())) for i, call in
               enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return results


def existing(node, database, name, targets=(1,)):
    assert node.add(rule(name, targets=targets)) == (200, ok("添加告警配置成功"))
    return query(database, "SELECT id, alert_label FROM rules WHERE alert_name = %s", name)[0]


def hostless(node, database, name):
    """A stored rule whose hosts have all lost their agent: the next regeneration drops it."""
    rule_id, label = existing(node, database, name, targets=(2,))
    query(database, "DELETE FROM rule_targets WHERE rule_id = %s RETURNING id", rule_id)
    return rule_id, label


def update_call(node, name, rule_id, label, **fields):
    body = {**rule(name, **fields), "id": rule_id, "alertLabel": label}
    return lambda: node.call("POST", "/alert/update", body)


def regeneration_call(node):
    return lambda: node.call("GET", "/alert/update")


# Each sets up its stored rules and returns the calls to run at once.
def parallel_adds(node, database):
    return [lambda n=n: node.add(rule(f"p{n}", threshold=str(70 + n))) for n in range(4)]


def add_with_update(node, database):
    rule_id, label = existing(node, database, "base")
    return [lambda: node.add(rule("added")), update_call(node, "base", rule_id, label, threshold="95", targets=(1, 2))]


def update_with_regeneration(node, database):
    # The regeneration drops a rule without hosts unless the update gives it one first.
    rule_id, label = hostless(node, database, "orphan")
    return [update_call(node, "orphan", rule_id, label, targets=(1,)), regeneration_call(node)]


def delete_with_regeneration(node, database):
    rule_id, _ = existing(node, database, "doomed")
    hostless(node, database, "orphan")
    return [lambda: node.call("GET", "/alert/delete", params={"id": rule_id}), regeneration_call(node)]


INTERLEAVINGS = {"parallel adds": parallel_adds, "add with update": add_with_update,
                 "update with regeneration": update_with_regeneration,
                 "delete with regeneration": delete_with_regeneration}


@pytest.mark.parametrize("case", list(INTERLEAVINGS))
def test_rule_file_and_store_agree_after_changes_that_overlap(node, database, case):
    register_agents(database, 1, 2)
    calls = INTERLEAVINGS[case](node, database)
    # A slow restart keeps each commit open long enough for the others to arrive meanwhile.
    node.restart_with(f"sleep 0.5; kill -HUP {node.prometheus.server.pid}\n")
    replies = run_together(*calls)
    for status, reply in replies:
        assert status == 200, replies
    assert_file_holds_the_stored_rules(node, database)


def test_regenerations_asked_for_together_share_one_run(node, database):
    register_agents(database, 1)
    assert node.add(rule("kept")) == (200, ok("添加告警配置成功"))
    restarts = node.dir / "restarts"
    node.restart_with(f"echo >> {shlex.quote(str(restarts))}; sleep 1; kill -HUP {node.prometheus.server.pid}\n")
    replies = run_together(*[lambda: node.call("GET", "/alert/update") for _ in range(8)])
    assert replies == [(200, ok("成功更新告警配置"))] * 8
    # One run may already have begun when the others arrived: they all share the next one.
    assert 1 <= len(restarts.read_text().splitlines()) <= 2
    assert node.file_rule_names() == ["kept"]


def test_a_failed_restart_restores_the_file_and_starts_the_server_again(node, database):
    register_agents(database, 1)
    assert node.add(rule("kept")) == (200, ok("添加告警配置成功"))
    before = node.live.read_text()
    once = node.dir / "failed-once"
    node.restart_with(f"if [ -e {shlex.quote(str(once))} ]; then kill -HUP {node.prometheus.server.pid}; exit 0; fi\n"
                      f"touch {shlex.quote(str(once))}; echo 'stop job timed out' >&2\n")
    assert node.add(rule("new", threshold="90")) == (200, fail("重启prometheus失败:stop job timed out"))
    assert node.live.read_text() == before
    assert [name for name, *_ in stored_rules(database)] == ["kept"]
    wait_until(lambda: "monitoring server restarted with the restored rule file" in node.service.log(), timeout=10)
