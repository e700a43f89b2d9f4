"""The Debian package: installed on this machine, its unit's command line run as the service user
in the unit's working directory against the local neighbours, then purged. Runs when
QPM_PACKAGE names the package (scripts/test builds it) and the tests run as root."""
import configparser
import os
import pwd
import shutil
import signal
import subprocess
from pathlib import Path

import pytest
import requests

from conftest import Service, free_port, remote_config, wait_for_port, wait_until

PACKAGE = os.environ.get("QPM_PACKAGE", "")
pytestmark = pytest.mark.skipif(not PACKAGE or os.geteuid() != 0, reason="needs QPM_PACKAGE and root")
UNIT = "/usr/lib/systemd/system/quor-plugin-monitor.service"


def unit_settings():
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(UNIT)
    return parser["Service"]


@pytest.fixture
def installed():
    subprocess.run(["dpkg", "-i", PACKAGE], check=True, capture_output=True, timeout=120)
    yield
    subprocess.run(["dpkg", "--purge", "quor-plugin-monitor"], check=True, capture_output=True, timeout=120)
    assert not os.path.exists("/var/lib/quor-plugin-monitor")
    shutil.rmtree("/var/lib/quor-plugin-monitor-rules", ignore_errors=True)


def test_the_installed_unit_command_serves_as_the_service_user(installed, nacos, database, fake_monitoring):
    service = unit_settings()
    user, workdir, command = service["User"], service["WorkingDirectory"], service["ExecStart"]
    account = pwd.getpwnam(user)
    assert account.pw_shell in ("/usr/sbin/nologin", "/bin/false")
    assert os.stat(workdir).st_uid == account.pw_uid
    assert os.readlink(os.path.join(workdir, "config.yaml")) == "/etc/quor-plugin-monitor/config.yaml"
    assert os.access(command, os.X_OK)

    # The working directory gets a configuration for the local neighbours in place of the link.
    os.unlink(os.path.join(workdir, "config.yaml"))
    nacos.publish("quor-monitor", remote_config(database))
    config = Service(command, Path(workdir), nacos, free_port(), fake_monitoring.port)
    rules = Path(workdir + "-rules")
    shutil.chown(rules, user)
    shutil.chown(rules / "prometheus.yml", user)
    shutil.chown(os.path.join(workdir, "config.yaml"), user)

    # setpriv becomes the service (runuser would stay between, and end it on SIGTERM itself).
    proc = subprocess.Popen(["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--", command],
                            cwd=workdir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for_port(config.port, proc, timeout=30)
        r = requests.get(f"http://127.0.0.1:{config.port}/api/quor-plugin-monitor/alert/metrics", timeout=10)
        assert (r.status_code, r.json()["msg"]) == (200, "获取到监控指标和告警级别")
        # It wrote its log and rule file as the service user.
        assert os.stat(os.path.join(workdir, "log", "quor-monitor.log")).st_uid == account.pw_uid
        # The rule file is compared with the store, and written, just after the start.
        wait_until(lambda: (rules / "node_rules.yaml").exists(), timeout=30)
        assert os.stat(rules / "node_rules.yaml").st_uid == account.pw_uid
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
