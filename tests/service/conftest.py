"""Shared fixtures for the black-box tests of the service binary.

The PostgreSQL and Redis servers come from scripts/test (QPM_TEST_* variables); the Nacos
stand-in, Prometheus and node_exporter are started here on loopback.
"""
import contextlib
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import uuid

import psycopg2
import requests
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NACOS_USER, NACOS_PASSWORD = "nacos", "standin-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=15.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"process exited early with {proc.returncode}")
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port}")


def wait_until(check, timeout=30.0, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


def shanghai_now():
    """The wall clock of the zone the service stamps its times in, whatever the machine's zone."""
    import datetime
    import zoneinfo
    return datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Shanghai")).replace(tzinfo=None, microsecond=0)


def env(name):
    value = os.environ.get(name)
    if not value:
        pytest.exit(f"{name} is not set: run the tests through scripts/test")
    return value


@pytest.fixture(scope="session")
def binary():
    path = pathlib.Path(os.environ.get("QPM_BINARY", ROOT / "build" / "src" / "quor-plugin-monitor")).resolve()
    assert path.exists(), f"build the service first: {path} is missing"
    return str(path)


class Nacos:
    """The Nacos stand-in, reached through its HTTP API like any Nacos server."""

    def __init__(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}/nacos"

    def call(self, method, path, **params):
        params.update(username=NACOS_USER, password=NACOS_PASSWORD)
        data = urllib.parse.urlencode(params)
        url = self.base + path
        body = None
        if method in ("POST", "PUT"):
            body = data.encode()
        else:
            url += "?" + data
        req = urllib.request.Request(url, data=body, method=method)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def get_config(self, data_id, group="DEFAULT_GROUP"):
        status, body = self.call("GET", "/v1/cs/configs", dataId=data_id, group=group)
        return body if status == 200 else None

    def publish(self, data_id, content, group="DEFAULT_GROUP", type="yaml"):
        status, body = self.call("POST", "/v1/cs/configs", dataId=data_id, group=group, content=content, type=type)
        assert (status, body) == (200, "true"), body

    def delete(self, data_id, group="DEFAULT_GROUP"):
        self.call("DELETE", "/v1/cs/configs", dataId=data_id, group=group)

    def instances(self, service):
        import json
        status, body = self.call("GET", "/v1/ns/instance/list", serviceName=service)
        return json.loads(body)["hosts"]


def start_nacos(port=None):
    """A Nacos stand-in of its own (on `port` if given); stop it with .stop()."""
    port = port or free_port()
    proc = subprocess.Popen([sys.executable, str(ROOT / "tools" / "nacos_standin.py"), "--port", str(port),
                             "--username", NACOS_USER, "--password", NACOS_PASSWORD],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, proc)
    nacos = Nacos(port)
    nacos.stop = lambda: (proc.terminate(), proc.wait())
    return nacos


def pytest_configure(config):
    config.addinivalue_line("markers", "own_registry: the test gets a Nacos stand-in of its own, not the shared one")


SHARED_REGISTRY = []  # the session's Nacos stand-in, started by the first test that asks for it


@pytest.fixture
def nacos(request):
    """The Nacos stand-in. Tests share one for the session; a test or module marked
    `own_registry` gets one of its own, started for it and stopped after it, where what the
    registry lists must be the test's alone (its gateway, its peers) or a test stops the registry."""
    if request.node.get_closest_marker("own_registry"):
        registry = start_nacos()
        yield registry
        registry.stop()
        return
    if not SHARED_REGISTRY:
        SHARED_REGISTRY.append(start_nacos())
        request.config.add_cleanup(SHARED_REGISTRY[0].stop)
    yield SHARED_REGISTRY[0]


class HostsStandin:
    """The hosts-service stand-in (the platform's gateway) serving an inventory the test may rewrite."""

    def __init__(self, nacos, workdir, inventory, service_url):
        self.inventory = workdir / "inventory.json"
        self.write(inventory)
        self.port = free_port()
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tools" / "hosts_standin.py"), "--port", str(self.port),
             "--nacos", f"127.0.0.1:{nacos.port}", "--nacos-user", NACOS_USER, "--nacos-password", NACOS_PASSWORD,
             "--inventory", str(self.inventory), "--service-url", service_url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc)
        # It listens a moment before its registration lands.
        wait_until(lambda: self.port in [h["port"] for h in nacos.instances("quor-gateway")], timeout=10)

    def write(self, inventory):
        import json
        self.inventory.write_text(json.dumps(inventory, ensure_ascii=False))

    def runs(self):
        """The script runs received so far: {"headerToken", "body", "subLogIds"} each."""
        import json
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_standin/runs", timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture
def hosts_standin(nacos, tmp_path):
    """Starts the stand-in: hosts_standin(inventory, service_url="http://127.0.0.1:1")."""
    started = []

    def start(inventory, service_url="http://127.0.0.1:1"):
        workdir = tmp_path / f"hosts{len(started)}"
        workdir.mkdir()
        started.append(HostsStandin(nacos, workdir, inventory, service_url))
        return started[-1]

    yield start
    for standin in started:
        standin.stop()


def pg_connect(dbname="postgres"):
    conn = psycopg2.connect(host=env("QPM_TEST_PG_HOST"), port=env("QPM_TEST_PG_PORT"),
                            user=env("QPM_TEST_PG_USER"), dbname=dbname)
    conn.autocommit = True
    return conn


@pytest.fixture
def database():
    name = "svc_" + uuid.uuid4().hex[:12]
    with contextlib.closing(pg_connect()) as admin:
        admin.cursor().execute(f"CREATE DATABASE {name}")
    yield name
    with contextlib.closing(pg_connect()) as admin:  # a new connection: the server may have restarted
        admin.cursor().execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def remote_config(database, level="debug", driver="file", **overrides):
    redis_host = env("QPM_TEST_REDIS")
    doc = {
        "log": f"  level: {level}\n  driver: {driver}\n  path: ./log/quor-monitor.log\n  max_file: 3\n  max_size: 10485760\n",
        "http_server": "  server_name: quor-plugin-monitor\n",
        "psql_server": f"  db_addr: 127.0.0.1\n  port: \"{env('QPM_TEST_PG_PORT')}\"\n  user_name: "
                       f"{env('QPM_TEST_PG_USER')}\n  password: unused\n  data_base: {database}\n",
        "redis_server": f"  deploy_mode: standalone\n  host: \"{redis_host}\"\n  password: "
                        f"\"{env('QPM_TEST_REDIS_PASSWORD')}\"\n  defaultDB: 0\n  dialTimeout: 5s\n",
    }
    doc.update(overrides)
    return "".join(f"{k}:\n{v}" for k, v in doc.items())


class Service:
    def __init__(self, binary, workdir, nacos, port, monitor_port, extra_config="", http_extra=""):
        self.binary, self.workdir, self.nacos, self.port = binary, workdir, nacos, port
        # The service rewrites its rule file at start when it differs from the store: unless a test
        # names its own, each service gets a rule directory of its own and a restart that does nothing.
        rule_defaults = ""
        if "rule_dir:" not in extra_config:
            rules = workdir.parent / f"{workdir.name}-rules"  # beside the service's directory, not in it
            rules.mkdir()
            (rules / "prometheus.yml").write_text(f"rule_files:\n  - {rules / 'node_rules.yaml'}\n")
            rule_defaults += f"  rule_dir: {rules}\n"
        if "restart_command:" not in extra_config:
            rule_defaults += "  restart_command: 'true'\n"
        (workdir / "config.yaml").write_text(
            f"nacos:\n  user_name: {NACOS_USER}\n  password: {NACOS_PASSWORD}\n  ip: 127.0.0.1\n  port: {nacos.port}\n"
            f"http_server:\n  port: {port}\n  listen_ip: 127.0.0.1\n{http_extra}"
            f"monitor_server:\n  ip: 127.0.0.1\n  port: {monitor_port}\n{rule_defaults}{extra_config}")
        self.proc = None

    def start(self, preexec_fn=None, env=None):
        self.stdout = open(self.workdir / "stdout.txt", "a")
        self.stderr = open(self.workdir / "stderr.txt", "a")
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, stdout=self.stdout, stderr=self.stderr,
                                     preexec_fn=preexec_fn, env=env)
        return self

    def wait_serving(self):
        # A start under the sanitizers on a loaded machine can take long; an exit fails at once.
        wait_for_port(self.port, self.proc, timeout=60)
        return self

    def wait_registered(self):
        """Until the registry lists this instance, which it does only once the port is open."""
        wait_until(lambda: self.port in [h["port"] for h in self.nacos.instances("quor-plugin-monitor")], timeout=15)
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=20)

    def log(self):
        path = self.workdir / "log" / "quor-monitor.log"
        return path.read_text() if path.exists() else ""

    def output(self):
        return (self.workdir / "stdout.txt").read_text(), (self.workdir / "stderr.txt").read_text()


@pytest.fixture
def make_service(binary, tmp_path, nacos):
    services = []

    def make(monitor_port, extra_config="", http_extra=""):
        workdir = tmp_path / f"svc{len(services)}"
        workdir.mkdir()
        svc = Service(binary, workdir, nacos, free_port(), monitor_port, extra_config, http_extra)
        services.append(svc)
        return svc

    yield make
    for svc in services:
        if svc.proc is not None and svc.proc.poll() is None:
            svc.proc.kill()
            svc.proc.wait()


class Monitoring:
    """A real Prometheus scraping a real node_exporter, with a rule file the test writes."""

    def __init__(self, workdir, rules=None):
        self.workdir = workdir
        self.port, self.exporter_port = free_port(), free_port()
        # A rule file written by someone else (the service) when given; the test's own otherwise.
        self.rules = pathlib.Path(rules) if rules else workdir / "rules.yaml"

    def write_rules(self, alerts):
        rules = "".join(
            f"      - alert: {name}\n        expr: {expr}\n        for: 0s\n        labels:\n"
            f"          severity: \"{severity}\"\n          metric: cpu\n        annotations:\n"
            f"          summary: \"{name} summary\"\n          description: \"value {{{{ $value }}}}\"\n"
            for name, expr, severity in alerts)
        self.rules.write_text("groups:\n  - name: test\n    rules:\n" + rules if rules else "groups: []\n")

    def start(self, alerts=None, scrape_configs=""):
        """Starts with the given alerts in the test's rule file, or with alerts=None on the rule file
        given at construction as it is. `scrape_configs` adds jobs to the scrape list."""
        if alerts is not None:
            self.write_rules(alerts)
        (self.workdir / "prometheus.yml").write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            f"rule_files:\n  - {self.rules}\n"
            "scrape_configs:\n  - job_name: node\n    static_configs:\n"
            f"      - targets: ['127.0.0.1:{self.exporter_port}']\n"
            "        labels: {group: g-test, userName: alice, departmentName: ops}\n" + scrape_configs)
        self.exporter = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{self.exporter_port}",
             "--collector.disable-defaults", "--collector.loadavg"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = subprocess.Popen(
            ["prometheus", f"--config.file={self.workdir / 'prometheus.yml'}",
             f"--storage.tsdb.path={self.workdir / 'data'}", f"--web.listen-address=127.0.0.1:{self.port}",
             "--web.enable-lifecycle"],
            stdout=subprocess.DEVNULL, stderr=open(self.workdir / "prometheus.log", "w"))
        wait_for_port(self.exporter_port, self.exporter)
        wait_for_port(self.port, self.server)
        # Prometheus listens before it is ready and answers in plain text until then, which a
        # service starting beside it takes for a broken alert list.
        wait_until(lambda: requests.get(f"http://127.0.0.1:{self.port}/-/ready", timeout=5).status_code == 200,
                   timeout=60)
        return self

    def reload(self):
        self.server.send_signal(signal.SIGHUP)

    def stop(self):
        for p in (self.server, self.exporter):
            p.terminate()
            p.wait()


@pytest.fixture
def monitoring(tmp_path):
    workdir = tmp_path / "monitoring"
    workdir.mkdir()
    m = Monitoring(workdir)
    yield m
    if hasattr(m, "server"):
        m.stop()


def query(database, sql, *args):
    conn = pg_connect(database)
    try:
        cur = conn.cursor()
        cur.execute(sql, args)
        return cur.fetchall()
    finally:
        conn.close()


class FakeMonitoring:
    """A stand-in monitoring server whose alert list answer the test chooses. `replies` answers
    other paths: {path: (status, body, extra headers)}; `seen` records (path with query, headers).
    `alerts` is the alert list it answers from its first request on."""

    def __init__(self, port=0, alerts=()):
        import http.server
        import threading
        outer = self
        self.status, self.body, self.hang = 200, '{"status":"success","data":{"alerts":[]}}', False
        self.delay = 0  # seconds each answer waits
        self.queries_held = None  # an Event: other paths than the alert list wait until it is set
        self.requests = 0
        self.replies, self.seen = {}, []
        self.alerts(*alerts)

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.requests += 1
                outer.seen.append((self.path, dict(self.headers.items())))
                if outer.hang:
                    time.sleep(60)
                    return
                time.sleep(outer.delay)
                if outer.queries_held is not None and not self.path.startswith("/api/v1/alerts"):
                    outer.queries_held.wait(60)
                status, body, headers = outer.replies.get(self.path.split("?")[0], (outer.status, outer.body, {}))
                data = body.encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.queries_held is not None:
            self.queries_held.set()
        self.server.shutdown()
        self.server.server_close()

    def alerts(self, *alerts):
        import json
        self.body = json.dumps({"status": "success", "data": {"alerts": list(alerts)}})


@pytest.fixture
def fake_monitoring():
    m = FakeMonitoring()
    yield m
    m.server.shutdown()


class Alertmanager:
    """A real Alertmanager that keeps the alerts it is sent and routes them to nobody."""

    def __init__(self, workdir):
        port = free_port()
        (workdir / "am.yml").write_text("route:\n  receiver: none\nreceivers:\n  - name: none\n")
        self.proc = subprocess.Popen(["prometheus-alertmanager", f"--config.file={workdir / 'am.yml'}",
                                      f"--storage.path={workdir / 'am-data'}", f"--web.listen-address=127.0.0.1:{port}",
                                      "--cluster.listen-address="], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_port(port, self.proc)
        self.url = f"http://127.0.0.1:{port}"

    def alerts(self):
        """The alerts it holds as active (an ended one is no longer listed)."""
        return requests.get(self.url + "/api/v2/alerts", timeout=5).json()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture
def alertmanager(tmp_path):
    am = Alertmanager(tmp_path)
    yield am
    am.stop()


def firing(name, instance, group="g1", active_at="2024-05-01T00:30:00.5Z", state="firing"):
    return {"labels": {"alertname": name, "group": group, "instance": instance, "severity": "严重",
                       "metric": "cpu", "userName": "alice", "departmentName": "ops", "job": "node"},
            "annotations": {"summary": "s", "description": "d"}, "state": state, "activeAt": active_at,
            "value": "1"}


class PlatformNode:
    """A service beside the hosts stand-in (which posts script results back to it), a stand-in
    monitoring server and a rule directory whose restarts do nothing."""

    def __init__(self, make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path, inventory, token,
                 monitor_extra="", env=None):
        rule_dir = tmp_path / "rules"
        rule_dir.mkdir()
        (rule_dir / "prometheus.yml").write_text(f"rule_files:\n  - {rule_dir / 'node_rules.yaml'}\n")
        self.live = rule_dir / "node_rules.yaml"
        nacos.publish("quor-monitor", remote_config(database))
        self.service = make_service(fake_monitoring.port,
                                    f"  rule_dir: {rule_dir}\n  restart_command: 'true'\n{monitor_extra}")
        self.hosts = hosts_standin(inventory, service_url=f"http://127.0.0.1:{self.service.port}")
        self.service.start(env=env).wait_serving()
        self.url = f"http://127.0.0.1:{self.service.port}/api/quor-plugin-monitor"
        self.token = token
        self.database = database

    def get(self, path, token=None, **params):
        r = requests.get(self.url + path, headers={"authToken": token or self.token}, params=params, timeout=30)
        return r.status_code, r.json()

    def post(self, path, body=None, raw=None):
        data = raw if raw is not None else json.dumps(body, ensure_ascii=False).encode()
        r = requests.post(self.url + path, data=data, headers={"Content-Type": "application/json"}, timeout=30)
        return r.status_code, (r.json() if r.content else None)

    def operate(self, path, host_ids, web="127.0.0.1:8443"):
        return self.post(path, {"AuthToken": self.token, "webIp": web, "hostIds": host_ids, "type": "9",
                                "command": "rm -rf /"})

    def complete(self, run, host_id, stdout):
        """The hosts service posts one host's result; returns the service's reply."""
        r = requests.post(f"http://127.0.0.1:{self.hosts.port}/_standin/complete",
                          json={"taskId": run["body"]["taskId"], "hostId": host_id, "stdout": stdout}, timeout=30)
        return r.status_code, (r.json() if r.content else None)

    def log_updates(self):
        r = requests.get(f"http://127.0.0.1:{self.hosts.port}/_standin/logupdates", timeout=5)
        return r.json()

    def registered(self):
        return query(self.database, "SELECT host_id, ip, monitor_version FROM monitor_host_lists ORDER BY host_id")
