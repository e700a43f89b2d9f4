"""Resource limits of the running service: the descriptor limit a service manager gives by default."""
import concurrent.futures
import itertools
import resource
import socket
import threading
import time

import pytest
import requests

from conftest import FakeMonitoring, remote_config, wait_until

IDLE_CONNECTIONS = 1500


def test_many_idle_connections_under_the_default_descriptor_limit_leave_the_service_serving(
        make_service, nacos, database, fake_monitoring, tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip(f"the hard descriptor limit ({hard}) leaves no room above 1024")
    # This test holds the idle connections itself.
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, IDLE_CONNECTIONS + 512), hard))
    rule_dir = tmp_path / "rules"
    rule_dir.mkdir()
    (rule_dir / "prometheus.yml").write_text(f"rule_files:\n  - {rule_dir / 'node_rules.yaml'}\n")
    nacos.publish("quor-monitor", remote_config(database))
    service = make_service(fake_monitoring.port, f"  rule_dir: {rule_dir}\n  restart_command: 'true'\n")
    # What a service manager gives by default: a soft limit of 1024 below a higher hard one.
    service.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))).wait_serving()
    url = f"http://127.0.0.1:{service.port}/api/quor-plugin-monitor"
    idle = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            idle.append(socket.create_connection(("127.0.0.1", service.port), timeout=10))
        r = requests.get(url + "/alert/metrics", timeout=30)
        assert (r.status_code, r.json()["code"]) == (200, 200)
        # A rule-file rewrite runs commands (promtool, cp, the restart), each needing descriptors.
        r = requests.get(url + "/alert/update", timeout=60)
        assert (r.status_code, r.json()) == (200, {"code": 200, "data": None, "msg": "成功更新告警配置"})
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def closed_by_the_service(s):
    """Whether the service has closed this connection (it never sent a request)."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        s.setblocking(True)


def health_on(s, port):
    s.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return s.recv(4096).split(b"\r\n", 1)[0]


def test_one_client_holding_many_connections_leaves_the_others_served(make_service, nacos, database,
                                                                     fake_monitoring):
    # 612 descriptors leave the server 100 connections beside the 512 kept for everything else;
    # one address (127.0.0.2, outside the trusted networks) may hold 10 of them.
    nacos.publish("quor-monitor", remote_config(database))
    service = make_service(fake_monitoring.port, http_extra="  max_connections_per_source: 10\n")
    service.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (612, 612))).wait_serving()
    port = service.port
    flood, local = [], []
    try:
        for _ in range(120):
            s = socket.socket()
            s.settimeout(10)
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", port))
            flood.append(s)
        # Beyond its ten, each of its connections is closed as soon as it is accepted.
        def closed():
            ended = [s for s in flood if closed_by_the_service(s)]
            return ended if len(ended) >= 110 else None
        ended = wait_until(closed, timeout=15)
        kept = [s for s in flood if s not in ended]
        assert len(ended) == 110
        assert [health_on(s, port) for s in kept] == [b"HTTP/1.1 200 OK"] * 10
        # Loopback itself is trusted and not limited: the health probe and the gateway beside it.
        for _ in range(20):
            local.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        assert [health_on(s, port) for s in local] == [b"HTTP/1.1 200 OK"] * 20
        metrics = requests.get(f"http://127.0.0.1:{port}/metrics", timeout=10).text
        assert 'quor_monitor_http_connections_refused_total{reason="per_source_limit"} 110' in metrics
        assert 'quor_monitor_http_connections_refused_total{reason="connection_limit"} 0' in metrics
        # Its places come back as its connections end.
        for s in kept:
            s.close()

        def served_again():
            with socket.socket() as s:
                s.settimeout(10)
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", port))
                try:
                    return health_on(s, port) == b"HTTP/1.1 200 OK"
                except OSError:
                    return False
        wait_until(served_again, timeout=10)
    finally:
        for s in flood + local:
            s.close()


def test_a_connection_that_sends_no_request_is_closed_after_the_read_timeout(make_service, nacos, database,
                                                                            fake_monitoring):
    nacos.publish("quor-monitor", remote_config(database))
    service = make_service(fake_monitoring.port, http_extra="  read_timeout: 1s\n").start().wait_serving()
    silent = socket.create_connection(("127.0.0.1", service.port), timeout=15)
    partial = socket.create_connection(("127.0.0.1", service.port), timeout=15)
    try:
        partial.sendall(b"GET /api/quor-plugin-monitor/alert/metrics HTTP/1.1\r\nHost: x\r\n")  # never finished
        for s in (silent, partial):
            assert s.recv(4096) == b""  # closed by the service, not by the 15 s timeout of the socket
    finally:
        silent.close()
        partial.close()


def test_queries_stuck_on_a_slow_monitoring_server_hold_only_their_own_budget(make_service, nacos, database):
    """Relayed queries wait on the monitoring server without a thread: 40 of them stuck leave a
    server of a handful of threads serving, and the budget still bounds how many go upstream."""
    slow = FakeMonitoring()  # lists no alerts at once, holds every query until released
    slow.queries_held = threading.Event()
    nacos.publish("quor-monitor", remote_config(database))
    service = make_service(slow.port, extra_config="hosts_service:\n  budget: 1,0\n",
                           http_extra="  metric_query_budget: 40,4\n  worker_threads: 2\n"
                                      "  rule_change_budget: 1,0\n  agent_operation_budget: 1,0\n")
    service.start().wait_serving()
    url = f"http://127.0.0.1:{service.port}/api/quor-plugin-monitor"
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=48) as pool:
            stuck = [pool.submit(requests.get, url + "/monitor/query?query=up", timeout=60) for _ in range(48)]
            # Forty run and four wait; the others are refused at once, in our words.
            first_done = itertools.islice(concurrent.futures.as_completed(stuck, timeout=20), 4)
            refused = [f.result() for f in first_done]
            for r in refused:
                assert r.status_code == 503
                assert r.json() == {"code": 503, "data": None,
                                    "msg": "metric queries: 40 running and 4 waiting, try again later"}
            # Every other route keeps its threads.
            for _ in range(5):
                started = time.monotonic()
                r = requests.get(url + "/alert/metrics", timeout=10)
                assert (r.status_code, r.json()["code"]) == (200, 200)
                assert time.monotonic() - started < 5  # a held thread would wait for the release
            slow.queries_held.set()
            answered = [f.result(timeout=60) for f in stuck]
            assert sorted(r.status_code for r in answered) == [200] * 44 + [503] * 4
    finally:
        slow.stop()
