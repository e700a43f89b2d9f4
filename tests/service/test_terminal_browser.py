"""The web terminal through its real client: tools/terminal-page (xterm.js) in headless Chromium,
served with the gateway's relay so that page and WebSocket share one origin, against the local
sshd. A screenshot of the page is kept in build/test-output/terminal-page.png."""
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, free_port, remote_config, wait_for_port, wait_until
from test_terminal import account, sshd, user_processes  # noqa: F401 (fixtures)

PAGE = ROOT / "tools" / "terminal-page"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


@pytest.fixture
def page_server():
    """page_server(service_address=None) serves the page (relaying /api/ to the service when given)."""
    started = []

    def start(service_address=None):
        port = free_port()
        args = [sys.executable, str(PAGE / "serve.py"), "--port", str(port)]
        if service_address:
            args += ["--service", service_address]
        started.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for_port(port, started[-1])
        return f"http://127.0.0.1:{port}"

    yield start
    for proc in started:
        proc.terminate()
        proc.wait()


def test_the_terminal_page_in_a_browser(make_service, nacos, database, fake_monitoring, sshd, account, page_server):
    if not (PAGE / "node_modules" / "puppeteer-core").exists():
        pytest.skip("tools/terminal-page has no node_modules: run npm ci there (scripts/test does)")
    user, password = account
    # Hosts keep a UTF-8 locale; the throw-away account gets one, or its shell's line editor reads
    # the bytes of a Chinese character as meta keys.
    profile = Path(f"~{user}").expanduser() / ".profile"
    with open(profile, "a") as f:
        f.write("export LANG=C.UTF-8\n")
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port).start().wait_serving()
    gateway = page_server(f"127.0.0.1:{svc.port}")
    elsewhere = page_server() + f"/?service=ws://127.0.0.1:{svc.port}"
    # Kept where a person finds it after the run: beside the build.
    screenshot = ROOT / "build" / "test-output" / "terminal-page.png"
    screenshot.parent.mkdir(parents=True, exist_ok=True)
    screenshot.unlink(missing_ok=True)

    config = {"page": gateway + "/", "elsewhere": elsewhere, "host": "127.0.0.1", "port": sshd.port, "user": user,
              "password": password, "screenshot": str(screenshot), "chromium": CHROMIUM}
    done = subprocess.run(["node", str(PAGE / "drive.js"), json.dumps(config)], cwd=PAGE, capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    print(f"screenshot of the terminal page: {screenshot}")

    assert seen["command"] == "hi-42"
    resize = seen["resize"]
    assert resize["after"] != resize["before"]
    assert resize["stty"] == resize["after"]  # `stty size` says rows then columns, as the page sent them
    assert seen["chinese"] == "中文-ok"
    assert screenshot.stat().st_size > 1000
    # The closed tab ended the SSH session.
    wait_until(lambda: not user_processes(user), timeout=20)
    # From another origin the upgrade is refused before any shell: no text, an abnormal close.
    assert seen["elsewhere"] == {"closeCode": 1006, "texts": []}
    assert "获取websocket连接失败:websocket: request origin not allowed" in svc.log()
