"""The operator's routes beside the API prefix: the service's own metrics in the Prometheus text
format (checked by promtool), and the liveness probe."""
import re
import subprocess
from pathlib import Path

import requests

from conftest import remote_config, wait_until

API = "/api/quor-plugin-monitor"
PULL = "  pull_interval: 1s\n"


def scrape(svc):
    r = requests.get(f"http://127.0.0.1:{svc.port}/metrics", timeout=10)
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    return r.text


def sample(page, name, **labels):
    """The value of one sample, labels matched exactly; None when absent."""
    for line in page.splitlines():
        m = re.fullmatch(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)', line)
        if not m or m.group(1) != name:
            continue
        found = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        if found == labels:
            return float(m.group(3))
    return None


def test_metrics_count_requests_and_collections_and_pass_promtool(make_service, nacos, database, fake_monitoring):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, PULL).start().wait_serving()
    base = f"http://127.0.0.1:{svc.port}"

    before = scrape(svc)
    route = API + "/alert/metrics"
    assert sample(before, "quor_monitor_http_requests_total", route=route, method="GET", status="200") is None
    assert requests.get(base + route, timeout=10).status_code == 200
    assert requests.get(base + "/no/such/path", timeout=10).status_code == 404
    page = scrape(svc)
    assert sample(page, "quor_monitor_http_requests_total", route=route, method="GET", status="200") == 1
    assert sample(page, "quor_monitor_http_request_duration_seconds_count", route=route, method="GET") == 1
    # Paths no route serves share one series, whatever they are.
    assert sample(page, "quor_monitor_http_requests_total", route="unmatched", method="GET", status="404") == 1
    assert sample(page, "quor_monitor_collector_last_success_timestamp_seconds") > 0
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
                 "process_cpu_seconds_total", "quor_monitor_terminals_open"):
        assert sample(page, name) is not None, name
    # The collector may hold the pool's one open connection at this moment: count both states.
    in_use = sample(page, "quor_monitor_db_pool_connections", state="in_use")
    idle = sample(page, "quor_monitor_db_pool_connections", state="idle")
    assert in_use is not None and idle is not None and in_use + idle >= 1, (in_use, idle)
    for neighbour in ("postgresql", "redis", "prometheus"):
        assert sample(page, "quor_monitor_neighbour_up", neighbour=neighbour) == 1, neighbour

    # A failed fetch moves the failure counter; the collection goes on.
    failures = sample(page, "quor_monitor_collector_failures_total")
    fake_monitoring.status, fake_monitoring.body = 500, "down"
    wait_until(lambda: sample(scrape(svc), "quor_monitor_collector_failures_total") > failures, timeout=20)
    fake_monitoring.status, fake_monitoring.body = 200, '{"status":"success","data":{"alerts":[]}}'

    checked = subprocess.run(["promtool", "check", "metrics"], input=scrape(svc), capture_output=True, text=True,
                             timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_health_answers_and_probes_are_not_logged(make_service, nacos, database, fake_monitoring):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port).start().wait_serving()
    base = f"http://127.0.0.1:{svc.port}"
    for path in ("/healthz", "/readyz", "/metrics"):
        r = requests.get(base + path, timeout=10)
        assert r.status_code == 200, (path, r.text)
    assert requests.get(base + "/healthz", timeout=10).text == "ok\n"
    assert requests.get(base + "/readyz", timeout=10).text == "ready\n"
    # The prefix stays as it is: the operator's routes are not under it.
    assert requests.get(base + API + "/metrics", timeout=10).status_code == 404
    requests.get(base + API + "/alert/metrics", timeout=10)
    log = wait_until(lambda: (lambda text: text if "/alert/metrics" in text else None)(svc.log()), timeout=10)
    for path in ("/healthz", "/readyz", "req_uri:/metrics"):
        assert path not in log, path


def test_the_alerting_rules_on_the_services_metrics_load_and_fire_as_their_tests_say():
    deploy = Path(__file__).resolve().parents[2] / "deploy"
    for command in (["promtool", "check", "rules", "quor-monitor-alerts.yml"],
                    ["promtool", "test", "rules", "quor-monitor-alerts.test.yml"]):
        done = subprocess.run(command, cwd=deploy, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
