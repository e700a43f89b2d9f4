"""Start-up and shutdown of the real binary."""
import signal
import subprocess
import urllib.request

import pytest

from conftest import free_port, wait_for_port


def run_once(binary, cwd):
    return subprocess.run([binary], cwd=cwd, capture_output=True, text=True, timeout=30)


def test_missing_config_file_ends_with_255_and_both_lines(binary, tmp_path):
    result = run_once(binary, tmp_path)
    reason = "open ./config.yaml: no such file or directory"
    assert result.returncode == 255
    assert result.stdout == (
        f"open ./config.yaml failed! err = {reason}\n" f"failed to load configure, exit.. {reason}\n"
    )


@pytest.mark.parametrize(
    "content",
    [
        "nacos: [unclosed\n",
        "",
        "# nothing but a comment\n",
        "nacos: {password: [TopSecret]}\n",
    ],
)
def test_undecodable_config_ends_with_255_without_showing_content(binary, tmp_path, content):
    (tmp_path / "config.yaml").write_text(content)
    result = run_once(binary, tmp_path)
    assert result.returncode == 255
    lines = result.stdout.splitlines()
    assert lines[0] == "yaml Unmarshal ./config.yaml failed!"
    assert lines[1].startswith("failed to load configure, exit.. yaml")
    assert "TopSecret" not in result.stdout + result.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_shutdown_signal_while_serving_exits_0(start_service, sig):
    port = free_port()
    proc = start_service(f"http_server:\n  port: {port}\n  listen_ip: 127.0.0.1\n")
    wait_for_port(port, proc)
    proc.send_signal(sig)
    assert proc.wait(timeout=10) == 0


@pytest.mark.parametrize("port_text", ["{port}", '"{port}"'])
def test_port_as_bare_number_or_text_serves_the_routes(start_service, port_text):
    port = free_port()
    proc = start_service("http_server:\n  port: " + port_text.format(port=port) + "\n  listen_ip: 127.0.0.1\n")
    wait_for_port(port, proc)
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/api/quor-plugin-monitor/no-such-route", timeout=5)
        raise AssertionError("an unknown route must not succeed")
    except urllib.error.HTTPError as e:
        assert e.code == 404
        assert e.read() == b"404 page not found"
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
