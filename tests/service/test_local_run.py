"""The local run as the README shows it: scripts/dev-up brings up every neighbour and the
service, and the README's first requests, run as printed, in order, do what their comments say;
the run's Prometheus scrapes the service's own metrics."""
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest
import requests

from conftest import ROOT, free_port, wait_until


def first_requests():
    """The shell block of the README's "First requests"."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## First requests"):]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


@pytest.fixture
def local_run(binary, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("scripts/dev-up installs packages and creates a terminal account, which needs root")
    if Path(binary).resolve() != (ROOT / "build" / "src" / "quor-plugin-monitor").resolve():
        pytest.skip("scripts/dev-up runs the binary of build/, not the one under test")
    run, port = tmp_path / "run", free_port()
    log = open(tmp_path / "dev-up.log", "w")
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "dev-up")], cwd=ROOT, stdout=log, stderr=subprocess.STDOUT,
                            env=dict(os.environ, QPM_PORT=str(port), QPM_RUN_DIR=str(run)), start_new_session=True)
    try:
        def ready():
            assert proc.poll() is None, (tmp_path / "dev-up.log").read_text()
            try:
                return requests.get(f"http://127.0.0.1:{port}/readyz", timeout=5).status_code == 200
            except requests.ConnectionError:
                return False
        wait_until(ready, timeout=300, step=1)
        yield run
    finally:
        # Ctrl-C: the service stops first, then every neighbour.
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()


def test_the_readmes_first_requests_run_as_printed(local_run):
    script = first_requests().replace(". .run/env", f". {local_run / 'env'}")
    started = time.monotonic()
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=ROOT, capture_output=True, text=True,
                          timeout=400)
    out = done.stdout
    assert done.returncode == 0, f"{out}\n{done.stderr}"
    for answer in ('"msg":"已开始注册监控组件"', '"msg":"添加告警配置成功"', '"alertName":"tcp-busy"',
                   '"handleState":"待确认"', '"msg":"已更新处理状态"', "quor_monitor_collector_cycles_total ",
                   "ok\nready\n", "Subject: =?UTF-8?B?", "['firing', 'resolved']"):
        assert answer in out, (answer, out)
    # The run's Prometheus scrapes the service's own metrics.
    assert re.search(r'"job":"quor-plugin-monitor".*?"value":\[[0-9.]+,"1"\]', out), out
    assert time.monotonic() - started < 300
