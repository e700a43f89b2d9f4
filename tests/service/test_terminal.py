"""The web terminal against a real OpenSSH server: sshd runs on 127.0.0.1 with its own
configuration, a throw-away host key and a throw-away system user with a password, and the
terminal is driven with a real WebSocket client."""
import asyncio
import base64
import json
import os
import secrets
import shutil
import socket
import subprocess
import urllib.parse

import pytest
import websockets

from conftest import free_port, remote_config, wait_for_port, wait_until

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
DEADLINE = 20.0


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


class Sshd:
    """One sshd on a loopback port; `restart(new_key=True)` keeps the port and changes the host key."""

    def __init__(self, workdir, user):
        self.workdir, self.user, self.port, self.proc = workdir, user, free_port(), None
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.generation = 0
        self.make_key()

    def make_key(self):
        self.generation += 1
        self.key = self.workdir / f"host_key_{self.generation}"
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.key)])

    def start(self):
        config = self.workdir / "sshd_config"
        config.write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.key}\nPidFile {self.workdir / 'sshd.pid'}\n"
            "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
            f"AuthorizedKeysFile none\nPermitRootLogin no\nAllowUsers {self.user}\nStrictModes no\n"
            "PrintMotd no\nPrintLastLog no\nLogLevel DEBUG1\n")
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory
        self.log_path = self.workdir / "sshd.log"
        self.log = open(self.log_path, "a")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdout=self.log, stderr=self.log)
        wait_for_port(self.port, self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()

    def restart_with_new_key(self):
        self.stop()
        self.make_key()
        return self.start()


@pytest.fixture(scope="module")
def account():
    if os.geteuid() != 0:
        pytest.skip("the terminal tests create a system user with a password, which needs root")
    user = "qpmt" + secrets.token_hex(4)
    password = "pw-" + secrets.token_hex(8)
    run(["useradd", "-m", "-s", "/bin/bash", user])
    run(["chpasswd"], input=f"{user}:{password}\n")
    yield user, password
    subprocess.run(["pkill", "-KILL", "-u", user], capture_output=True)
    subprocess.run(["userdel", "-r", "-f", user], capture_output=True)


@pytest.fixture
def sshd(account, tmp_path):
    server = Sshd(tmp_path / "sshd", account[0]).start()
    yield server
    server.stop()


@pytest.fixture
def service(make_service, nacos, database, fake_monitoring):
    nacos.publish("quor-monitor", remote_config(database))
    return make_service(fake_monitoring.port).start().wait_serving()


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def login(user, password, port, ip="127.0.0.1"):
    return b64(json.dumps({"username": user, "password": password, "ipaddress": ip, "port": port}))


def keys(text):
    return "1" + b64(text)


def resize(columns, rows):
    return "2" + b64(json.dumps({"Columns": columns, "Rows": rows}))


def url(service, msg):
    return f"ws://127.0.0.1:{service.port}/api/quor-plugin-monitor/webterminal?msg={urllib.parse.quote(msg)}"


async def read_until(ws, needle, seen=None, deadline=DEADLINE):
    """Reads binary output until `needle` appears; returns everything read (bytes)."""
    seen = seen if seen is not None else bytearray()

    wanted = needle.encode()

    async def loop():
        # Only the new bytes (and the needle's length before them) are searched: a paste's
        # output runs to megabytes in small messages, and searching all of it each time is
        # quadratic.
        searched_to = 0
        while seen.find(wanted, searched_to) < 0:
            searched_to = max(0, len(seen) - len(wanted) + 1)
            message = await ws.recv()
            assert isinstance(message, bytes), f"output must come as binary messages, got {message!r}"
            seen.extend(message)
        return bytes(seen)

    try:
        return await asyncio.wait_for(loop(), deadline)
    except asyncio.TimeoutError:
        raise AssertionError(f"no {needle!r} within {deadline} s; {len(seen)} bytes read, ending {bytes(seen[-200:])!r}")


async def next_text(ws):
    """Skips output until the next text message, which it returns."""
    while True:
        message = await asyncio.wait_for(ws.recv(), DEADLINE)
        if isinstance(message, str):
            return message


async def first_text(service, msg):
    """Opens a terminal whose start fails: returns the one text message, and checks the close."""
    async with websockets.connect(url(service, msg)) as ws:
        text = await asyncio.wait_for(ws.recv(), DEADLINE)
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), DEADLINE)
    return text


def user_processes(user):
    out = subprocess.run(["pgrep", "-u", user], capture_output=True, text=True)
    return out.stdout.split()


def test_shell_runs_commands_and_follows_window_changes(service, sshd, account):
    user, password = account

    async def scenario():
        async with websockets.connect(url(service, login(user, password, sshd.port))) as ws:
            await read_until(ws, "$ ")
            await ws.send(keys("echo out-$((6*7)); echo err-$((7*6)) >&2\n"))
            out = await read_until(ws, "err-42")
            assert b"out-42" in out
            await ws.send(keys("stty size; echo size-$((1+1))\n"))
            out = await read_until(ws, "size-2\r\n", bytearray())
            assert b"150 30\r\n" in out  # the starting window: 30 columns, 150 rows
            await ws.send(resize(120, 40))
            await ws.send(keys("stty size; echo resized-$((5+5))\n"))
            out = await read_until(ws, "resized-10\r\n", bytearray())
            assert b"40 120\r\n" in out
            # A size with a zero, an unknown type and an empty message change nothing.
            await ws.send(resize(100, 0))
            await ws.send("3" + b64("echo ignored-$((1+1))\n"))
            await ws.send("")
            await ws.send(keys("stty size; echo still-$((2+2))\n"))
            out = await read_until(ws, "still-4\r\n", bytearray())
            assert b"40 120\r\n" in out
            assert b"ignored-2" not in out

    asyncio.run(scenario())
    # sshd prefers chacha20-poly1305 but takes the client's first choice it supports.
    assert "kex: client->server cipher: aes128-ctr" in sshd.log_path.read_text()


def test_exit_closes_the_websocket(service, sshd, account):
    user, password = account

    async def scenario():
        async with websockets.connect(url(service, login(user, password, sshd.port))) as ws:
            await read_until(ws, "$ ")
            await ws.send(keys("exit\n"))
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await asyncio.wait_for(ws.recv(), DEADLINE)

    asyncio.run(scenario())
    assert wait_until(lambda: "LoopRead 退出" in service.log(), timeout=DEADLINE)


def test_closing_the_websocket_ends_the_ssh_session(service, sshd, account):
    user, password = account

    async def scenario():
        ws = await websockets.connect(url(service, login(user, password, sshd.port)))
        await read_until(ws, "$ ")
        await ws.send(keys("sleep 600 & echo started-$((3*3))\n"))
        await read_until(ws, "started-9")
        assert user_processes(user), "the shell runs on the server"
        await ws.close()

    asyncio.run(scenario())
    wait_until(lambda: not user_processes(user), timeout=DEADLINE)
    log = service.log()
    assert "LoopRead 退出" in log and "reading webSocket message err:" in log


def test_a_wrong_password_gets_the_ssh_librarys_text(service, sshd, account):
    text = asyncio.run(first_text(service, login(account[0], "not-the-password", sshd.port)))
    assert isinstance(text, str) and text.startswith("Access denied"), text


def test_a_changed_host_key_is_refused(service, sshd, account):
    user, password = account

    async def opens():
        async with websockets.connect(url(service, login(user, password, sshd.port))) as ws:
            await read_until(ws, "$ ")

    asyncio.run(opens())  # the first key is recorded
    recorded = (service.workdir / "data" / "known_hosts").read_text()
    assert f"[127.0.0.1]:{sshd.port} " in recorded
    asyncio.run(opens())  # the same key again is accepted
    sshd.restart_with_new_key()
    text = asyncio.run(first_text(service, login(user, password, sshd.port)))
    assert "host key" in text and "does not match" in text, text


@pytest.mark.parametrize("msg, expected", [
    (b64(json.dumps({"username": "u", "ipaddress": "127.0.0.1", "port": 22})), "IP地址或密码不能为空"),
    (b64(json.dumps({"username": "u", "password": "p", "port": 22})), "IP地址或密码不能为空"),
    (b64("null"), "IP地址或密码不能为空"),
    ("not base64!", "illegal base64 data at input byte 3"),
])
def test_a_bad_login_message_gets_its_error_text(service, msg, expected):
    assert asyncio.run(first_text(service, msg)) == expected


def test_an_unreachable_host_gets_the_connection_error(service):
    closed_port = free_port()
    text = asyncio.run(first_text(service, login("u", "p", closed_port)))
    assert "Connection refused" in text or "connect" in text.lower(), text


def test_origin_rule(service, sshd, account):
    user, password = account
    msg = login(user, password, sshd.port)

    async def attempt(origin):
        async with websockets.connect(url(service, msg), origin=origin) as ws:
            await read_until(ws, "$ ")

    with pytest.raises(websockets.InvalidStatusCode) as refused:
        asyncio.run(attempt("http://elsewhere.example"))
    assert refused.value.status_code == 403
    with pytest.raises(websockets.InvalidStatusCode):
        asyncio.run(attempt(f"http://127.0.0.1:{service.port + 1}"))
    asyncio.run(attempt(f"http://127.0.0.1:{service.port}"))  # the same host is accepted
    assert "获取websocket连接失败:" in service.log()


def upgrade_status(port, origin, host):
    """The status a WebSocket upgrade with these Origin (None: none) and Host headers gets."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((f"GET /api/quor-plugin-monitor/webterminal?msg=x HTTP/1.1\r\nHost: {host}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n" + (f"Origin: {origin}\r\n" if origin else "") + "\r\n").encode())
        return int(s.recv(4096).split(b" ")[1])


# A page whose DNS name its owner re-points at the service (DNS rebinding) sends Origin and Host
# of that name alike: without a list, only literal addresses and the machine's own names pass.
@pytest.mark.parametrize("allowed, cases", [
    ("", [("http://evil.example:{port}", "evil.example:{port}", 403),
          ("http://127.0.0.1:{port}", "127.0.0.1:{port}", 101),
          ("http://localhost:{port}", "localhost:{port}", 101),
          ("http://{hostname}:{port}", "{hostname}:{port}", 101),
          (None, "evil.example:{port}", 101)]),
    ("'https://ops.example.com, http://10.0.0.5:8080'",
     [("https://ops.example.com", "ops.example.com", 101),
      ("http://10.0.0.5:8080", "127.0.0.1:{port}", 101),
      ("http://127.0.0.1:{port}", "127.0.0.1:{port}", 403),
      ("https://evil.example", "evil.example", 403)]),
], ids=["same-host-rule", "listed-origins"])
def test_only_allowed_origins_open_a_terminal(make_service, nacos, database, fake_monitoring, allowed, cases):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, f"terminal:\n  allowed_origins: {allowed or chr(34) * 2}\n")
    svc.start().wait_serving()
    fill = dict(port=svc.port, hostname=socket.gethostname())
    got = [(origin, host, upgrade_status(svc.port, origin and origin.format(**fill), host.format(**fill)))
           for origin, host, _ in cases]
    assert got == [(origin, host, status) for origin, host, status in cases]


@pytest.mark.parametrize("headers", [
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n",  # no key
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 8\r\n",  # another version
    "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",  # no Connection
], ids=["no-key", "old-version", "no-connection-upgrade"])
def test_a_refused_upgrade_is_logged_with_its_reason(service, headers):
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        s.sendall((f"GET /api/quor-plugin-monitor/webterminal?msg=x HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
                   + headers + "\r\n").encode())
        answer = s.recv(4096).decode(errors="replace")
    assert answer.startswith("HTTP/1.1 ") and not answer.startswith("HTTP/1.1 101"), answer
    wait_until(lambda: "获取websocket连接失败:websocket: " in service.log(), timeout=10)


def test_the_login_never_reaches_the_log(service, sshd, account):
    user, password = account
    msg = login(user, password, sshd.port)

    async def scenario():
        async with websockets.connect(url(service, msg)) as ws:
            await read_until(ws, "$ ")
            await ws.send(keys("exit\n"))
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await asyncio.wait_for(ws.recv(), DEADLINE)

    asyncio.run(scenario())
    wait_until(lambda: "webterminal" in service.log(), timeout=DEADLINE)
    out, err = service.output()
    for text in (service.log(), out, err):
        assert password not in text and msg not in text and urllib.parse.quote(msg) not in text


# sshd listens on 127.0.0.1: host 1 of the ops department.
TOKEN_INVENTORY = {"hosts": [{"id": 1, "uuid": "u1", "ip": "127.0.0.1", "departmentName": "ops", "departmentId": 7},
                             {"id": 2, "uuid": "u2", "ip": "127.0.0.3", "departmentName": "dev", "departmentId": 8}],
                   "tokens": {"tok-ops": {"departmentIds": [7]}, "tok-dev": {"departmentIds": [8]}}}
TOKEN_CASES = [  # case, authToken header (None: not sent), terminal.require_token, the shell, a refusal or a status
    ("own-host", "tok-ops", False, "shell"),
    ("host-of-another-department", "tok-dev", False, "无权连接该主机: 127.0.0.1"),
    ("token-the-hosts-service-refuses", "nobody", False, "token invalid"),
    ("no-token-no-check", None, False, "shell"),
    ("no-token-when-required", None, True, 401),
    ("own-host-when-required", "tok-ops", True, "shell"),
    ("host-of-another-department-when-required", "tok-dev", True, "无权连接该主机: 127.0.0.1"),
]


def test_with_a_token_the_terminal_reaches_only_the_callers_hosts(make_service, nacos, database, fake_monitoring,
                                                                  hosts_standin, sshd, account):
    user, password = account
    hosts_standin(TOKEN_INVENTORY)
    nacos.publish("quor-monitor", remote_config(database))
    services = {required: make_service(fake_monitoring.port, f"terminal:\n  require_token: {str(required).lower()}\n")
                .start().wait_serving() for required in (False, True)}
    msg = login(user, password, sshd.port)

    def ssh_connections():
        return sshd.log_path.read_text().count("Connection from 127.0.0.1")

    async def attempt(svc, token):
        headers = {"authToken": token} if token is not None else {}
        try:
            async with websockets.connect(url(svc, msg), extra_headers=headers) as ws:
                first = await asyncio.wait_for(ws.recv(), DEADLINE)
                if isinstance(first, bytes):
                    await read_until(ws, "$ ", bytearray(first))
                    return "shell"
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), DEADLINE)
                return first
        except websockets.InvalidStatusCode as refused:
            return refused.status_code

    for case, token, required, expected in TOKEN_CASES:
        connections = ssh_connections()
        assert asyncio.run(attempt(services[required], token)) == expected, case
        # A refusal opens no SSH connection.
        assert ssh_connections() == connections + (expected == "shell"), case
    assert "web terminal refused: 127.0.0.1 is not one of the caller's hosts" in services[False].log()
    assert "获取websocket连接失败:websocket: the request carries no authToken" in services[True].log()


def test_terminals_beyond_the_cap_are_refused_and_a_stop_ends_the_open_ones(make_service, nacos, database,
                                                                             fake_monitoring, sshd, account):
    user, password = account
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, "terminal:\n  max_open: 2\n").start().wait_serving()
    msg = login(user, password, sshd.port)

    async def scenario():
        open_ones = [await websockets.connect(url(svc, msg)) for _ in range(2)]
        for ws in open_ones:
            await read_until(ws, "$ ")
        assert await first_text(svc, msg) == "打开的终端已达上限(2)"
        await open_ones[0].close()  # its place is free again once its thread has ended
        async def opens():
            while True:
                async with websockets.connect(url(svc, msg)) as ws:
                    first = await ws.recv()
                    if isinstance(first, bytes):
                        return
                await asyncio.sleep(0.1)
        await asyncio.wait_for(opens(), DEADLINE)
        # A stop of the service closes the terminal still open and the service exits cleanly.
        assert svc.stop() == 0
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(open_ones[1].recv(), DEADLINE)

    asyncio.run(scenario())
    wait_until(lambda: not user_processes(user), timeout=DEADLINE)


@pytest.mark.parametrize("chunk", [512 * 1024, 1024 * 1024], ids=["half-MiB-messages", "browser-pastes-of-1-MiB"])
def test_a_large_paste_is_echoed_and_read_whole(service, sshd, account, chunk):
    """3 MB typed into a program that reads it all: the echo comes back while the rest is still
    being written, so input and output must move at the same time. A browser sends a paste as one
    message: 1 MiB becomes 1.33 MiB of base64, more than a 1 MiB message cap let through."""
    user, password = account
    size = 3 * 1024 * 1024

    async def scenario():
        async with websockets.connect(url(service, login(user, password, sshd.port)), max_size=None) as ws:
            await read_until(ws, "$ ")
            # In canonical mode the terminal keeps at most 4 KiB of a line and drops the rest, so
            # the paste starts only once the shell has shown that stty has run.
            await ws.send(keys(f"stty -icanon; echo raw-$((2+3)); head -c {size} | wc -c; echo pasted-$((4+4))\n"))
            await read_until(ws, "raw-5")
            for _ in range(size // chunk):
                await ws.send(keys("a" * chunk))
            out = await read_until(ws, "pasted-8")
            assert f"{size}\r\n".encode() in out

    asyncio.run(scenario())


def test_a_paste_into_a_program_that_echoes_it_leaves_ctrl_c_working(service, sshd, account):
    """cat echoes every line it reads while the rest of the paste is still being written; the
    shell's output must be read in between, or both directions fill and Ctrl-C never arrives."""
    user, password = account
    line = "x" * 63 + "\n"
    paste = line * (3 * 1024 * 1024 // len(line))
    chunk = 1024 * 1024  # a browser sends each paste as one message

    async def scenario():
        async with websockets.connect(url(service, login(user, password, sshd.port)), max_size=None) as ws:
            await read_until(ws, "$ ")
            await ws.send(keys("echo started-$((1+0)); cat\n"))
            await read_until(ws, "started-1\r\n")
            seen = bytearray()
            # Read all along, as a browser does, while the paste goes out.
            reader = asyncio.create_task(read_until(ws, "^C", seen, deadline=120))
            for start in range(0, len(paste), chunk):
                await ws.send(keys(paste[start:start + chunk]))
            await ws.send(keys("\x03"))
            out = await reader
            # The terminal echoes every line it takes in before the Ctrl-C behind them; cat writes
            # most of them again (the Ctrl-C drops what it had not read yet).
            assert out.count(line.rstrip("\n").encode()) > len(paste) // len(line)
            # Keys typed before the prompt are dropped by the shell, as in any terminal.
            await read_until(ws, "$ ", bytearray(out[out.index(b"^C"):]))
            await ws.send(keys("echo after-$((2+2))\n"))
            await read_until(ws, "after-4")

    asyncio.run(scenario())


def test_a_message_beyond_the_limit_is_answered_and_the_terminal_goes_on(make_service, nacos, database,
                                                                        fake_monitoring, sshd, account):
    user, password = account
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, "terminal:\n  max_input: 65536\n").start().wait_serving()

    async def scenario():
        async with websockets.connect(url(svc, login(user, password, sshd.port)), max_size=None) as ws:
            await read_until(ws, "$ ")
            big = keys("a" * 60000)
            await ws.send(big)
            assert await next_text(ws) == f"输入过大({len(big)}字节,上限65536字节),已丢弃"
            await ws.send(keys("echo ok-$((1+2))\n"))
            out = await read_until(ws, "ok-3")
            assert b"aaaa" not in out

    asyncio.run(scenario())


def test_an_idle_terminal_ends_after_the_idle_limit(make_service, nacos, database, fake_monitoring, sshd, account):
    user, password = account
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, "terminal:\n  idle_timeout: 2s\n").start().wait_serving()

    async def scenario():
        async with websockets.connect(url(svc, login(user, password, sshd.port))) as ws:
            await read_until(ws, "$ ")
            await ws.send(keys("echo typed-$((1+1))\n"))  # activity puts the end off
            await read_until(ws, "typed-2")
            assert await next_text(ws) == "终端空闲超过2秒,已断开"
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), DEADLINE)

    asyncio.run(scenario())
    wait_until(lambda: not user_processes(user), timeout=DEADLINE)


def test_a_host_that_accepts_and_never_speaks_ssh_is_given_up_after_the_login_limit(make_service, nacos, database,
                                                                                   fake_monitoring):
    """The TCP connect succeeds at once; the key exchange never starts. The login limit ends the
    attempt, and the service closes its end of the connection."""
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, "terminal:\n  login_timeout: 1s\n").start().wait_serving()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    try:
        for _ in range(3):
            text = asyncio.run(first_text(svc, login("u", "p", port)))
            assert "timeout" in text.lower() or "timed out" in text.lower(), text
            conn, _ = listener.accept()
            conn.settimeout(DEADLINE)
            while conn.recv(4096):  # the client's version line, then the end of the connection
                pass
            conn.close()
    finally:
        listener.close()
