"""The local run as the README shows it: scripts/dev-up brings up every neighbour and the
service, and the README's first requests, run as printed, in order, do what their comments say;
the run's Prometheus scrapes the service's own metrics. The run keeps its passwords to its owner
(files 0600, no password on a command line), its channels reach its receivers' address and no
other loopback address, and runs side by side each have a terminal account of their own."""
import asyncio
import os
import pwd
import re
import signal
import socket
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest
import requests
import websockets
import yaml

from conftest import ROOT, free_port, wait_until
from test_terminal import keys, login, read_until

RECEIVERS_IP = "127.0.0.9"
# The identity of the README's requests: alice of department 1.
USER = urllib.parse.quote('{"userId":1,"userName":"alice","departmentId":1,"departmentName":"ops"}', safe="")


def first_requests():
    """The shell block of the README's "First requests"."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## First requests"):]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


class LocalRun:
    """scripts/dev-up in a directory of its own, on a port of its own; stop() is its Ctrl-C."""

    def __init__(self, workdir):
        self.dir, self.port = workdir / "run", free_port()
        self.log_path = workdir / "dev-up.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "dev-up")], cwd=ROOT, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     env=dict(os.environ, QPM_PORT=str(self.port), QPM_RUN_DIR=str(self.dir)))
        try:
            wait_until(self.ready, timeout=300, step=1)
        except BaseException:
            self.stop()
            raise
        self.env = dict(line.split("=", 1) for line in (self.dir / "env").read_text().splitlines())
        # What dev-up prints: the Nacos stand-in, and the terminal's sshd with its account.
        printed = self.log_path.read_text()
        self.nacos = re.search(r"Nacos stand-in (http://\S+/nacos)", printed).group(1)
        sshd = re.search(r"sshd for the web terminal: 127\.0\.0\.1:(\d+), user (\S+), password (\S+)", printed)
        self.sshd_port, self.ssh_user, self.ssh_password = int(sshd.group(1)), sshd.group(2), sshd.group(3)

    def ready(self):
        assert self.proc.poll() is None, self.log_path.read_text()
        try:
            return requests.get(f"http://127.0.0.1:{self.port}/readyz", timeout=5).status_code == 200
        except requests.ConnectionError:
            return False

    def stop(self):
        # Ctrl-C: the service stops first, then every neighbour.
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=90)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()

    def secrets(self):
        """Every password and key of the run: the service's, the neighbours' and the receivers'."""
        config = yaml.safe_load((self.dir / "service" / "config.yaml").read_text())
        nacos_password = config["nacos"]["password"]
        document = requests.get(f"{self.nacos}/v1/cs/configs", timeout=10, params={
            "dataId": "quor-monitor", "group": "DEFAULT_GROUP", "username": "nacos", "password": nacos_password})
        remote = yaml.safe_load(document.text)
        found = {"nacos": nacos_password, "secret_key": config["notifications"]["secret_key"],
                 "redis": remote["redis_server"]["password"], "hook": self.env["hook_secret"],
                 "mail": self.env["mail_password"], "ssh": self.ssh_password}
        assert all(len(value) >= 12 for value in found.values()), found
        return found


@pytest.fixture(scope="module")
def local_run(binary, tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("scripts/dev-up installs packages and creates a terminal account, which needs root")
    if Path(binary).resolve() != (ROOT / "build" / "src" / "quor-plugin-monitor").resolve():
        pytest.skip("scripts/dev-up runs the binary of build/, not the one under test")
    run = LocalRun(tmp_path_factory.mktemp("local-run"))
    yield run
    run.stop()


def test_the_readmes_first_requests_run_as_printed(local_run):
    script = first_requests().replace(". .run/env", f". {local_run.dir / 'env'}")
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


def test_the_runs_passwords_stay_with_its_owner(local_run):
    secrets = local_run.secrets()
    holders = []
    for path in sorted(p for p in local_run.dir.rglob("*") if p.is_file() and not p.is_symlink()):
        content = path.read_bytes()
        held = [name for name, value in secrets.items() if value.encode() in content]
        if held:
            holders.append((path.relative_to(local_run.dir), held, oct(path.stat().st_mode & 0o777)))
    assert {str(path) for path, _, _ in holders} >= {"env", "service/config.yaml"}, holders
    readable_by_others = [h for h in holders if h[2] != "0o600"]
    # Every local user reads every command line; a password on one is given away.
    on_command_lines = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            words = cmdline.read_bytes().split(b"\0")
        except OSError:  # the process ended meanwhile
            continue
        for name, value in secrets.items():
            if any(value.encode() in word for word in words):
                on_command_lines.append((name, b" ".join(words).decode(errors="replace")))
    assert (readable_by_others, on_command_lines) == ([], [])


# Where a channel of the run may send: its receivers' address, and no other address of loopback,
# where Prometheus (with its /-/quit and /-/reload), the database and the stand-ins listen. A send
# is refused before any connection is made; the other loopback addresses get a listener of the
# test's all the same, so that the refusal cannot be a closed port's.
DESTINATIONS = [
    ("the webhook receiver", "{receiver}/webhook/plain", None),
    ("Prometheus' quit", "{prometheus}/-/quit", "127.0.0.1"),
    ("Prometheus' reload", "{prometheus}/-/reload", "127.0.0.1"),
    ("another loopback address", "http://127.0.0.2:{listener}/-/quit", "127.0.0.2"),
    ("IPv6 loopback", "http://[::1]:{listener}/-/quit", "::1"),
]


@pytest.mark.parametrize("name, url, refused_ip", DESTINATIONS, ids=[d[0] for d in DESTINATIONS])
def test_channels_reach_the_receivers_and_no_other_loopback_address(local_run, name, url, refused_ip):
    env = local_run.env
    with socket.socket(socket.AF_INET6 if ":" in (refused_ip or "") else socket.AF_INET) as listener:
        listener.bind((refused_ip or "127.0.0.1", 0))
        listener.listen(8)
        url = url.format(receiver=env["receiver"], prometheus=env["prometheus"], listener=listener.getsockname()[1])
        tested = send_test_message(env, name, url)
    if refused_ip is None:
        for receiver in (env["receiver"], env["smtp"]):  # the receivers' address, not the neighbours'
            assert urllib.parse.urlsplit(receiver).hostname == RECEIVERS_IP, env
        assert tested["msg"] == "测试通知已发送", tested
        received = requests.get(f"{env['receiver']}/_received", timeout=10).json()["received"]
        assert "/webhook/plain" in [m["path"] for m in received], received
    else:
        assert tested["msg"] == f"测试发送失败: the address {refused_ip} of {url} is not allowed", tested
    assert requests.get(f"{env['prometheus']}/-/healthy", timeout=10).status_code == 200


def send_test_message(env, name, url):
    """A webhook channel to `url` and the answer of its test send."""
    api, headers = env["api"], {"user": USER}
    added = requests.post(f"{api}/notify/channel/add", headers=headers, timeout=10,
                          json={"name": f"to {name}", "kind": "webhook", "url": url}).json()
    assert added["msg"] == "添加通知渠道成功", added
    return requests.post(f"{api}/notify/channel/test", headers=headers, json={"id": added["data"]["id"]},
                         timeout=30).json()


def test_runs_side_by_side_have_terminal_accounts_of_their_own(local_run, tmp_path):
    other = LocalRun(tmp_path)
    try:
        ours, theirs = local_run.ssh_user, other.ssh_user
        assert ours != theirs
        assert pwd.getpwnam(theirs)
    finally:
        other.stop()
    # The other run's exit removed its own account, and left this run's and its terminal alone.
    with pytest.raises(KeyError):
        pwd.getpwnam(theirs)
    assert pwd.getpwnam(ours)

    async def shell():
        msg = login(ours, local_run.ssh_password, local_run.sshd_port)
        terminal = f"ws://127.0.0.1:{local_run.port}/api/quor-plugin-monitor/webterminal?msg={urllib.parse.quote(msg)}"
        async with websockets.connect(terminal) as ws:
            await ws.send(keys("echo still-$((6*7)); exit\n"))
            await read_until(ws, "still-42")

    asyncio.run(shell())
