"""Start-up, registration and shutdown of the real binary."""
import json
import signal
import socket
import subprocess
import urllib.request

import pytest

from conftest import remote_config, wait_for_port, wait_until


def run_once(binary, cwd):
    return subprocess.run([binary], cwd=cwd, capture_output=True, text=True, timeout=60)


def test_missing_config_file_ends_with_255_and_both_lines(binary, tmp_path):
    result = run_once(binary, tmp_path)
    reason = "open ./config.yaml: no such file or directory"
    assert result.returncode == 255
    assert result.stdout == (
        f"open ./config.yaml failed! err = {reason}\n" f"failed to load configure, exit.. {reason}\n"
    )


@pytest.mark.parametrize(
    "content",
    ["nacos: [unclosed\n", "", "# nothing but a comment\n", "nacos: {password: [TopSecret]}\n"],
)
def test_undecodable_config_ends_with_255_without_showing_content(binary, tmp_path, content):
    (tmp_path / "config.yaml").write_text(content)
    result = run_once(binary, tmp_path)
    assert result.returncode == 255
    lines = result.stdout.splitlines()
    assert lines[0] == "yaml Unmarshal ./config.yaml failed!"
    assert lines[1].startswith("failed to load configure, exit.. yaml")
    assert "TopSecret" not in result.stdout + result.stderr


@pytest.mark.parametrize("nacos_port", ["1", ""])
def test_unreachable_configuration_centre_ends_with_255_on_stderr(binary, tmp_path, nacos_port):
    (tmp_path / "config.yaml").write_text(
        f"nacos: {{user_name: nacos, password: pw, ip: 127.0.0.1, port: '{nacos_port}'}}\n"
        "http_server: {port: 1}\nmonitor_server: {ip: 127.0.0.1, port: 1}\n")
    result = run_once(binary, tmp_path)
    assert result.returncode == 255
    assert result.stdout == ""
    assert 'level=error msg="nacos init failed,exit...:' in result.stderr
    assert "pw" not in result.stderr.replace("pwd", "")
    assert not (tmp_path / "log" / "quor-monitor.log").exists()


def test_wrong_nacos_password_stops_the_start(binary, tmp_path, nacos):
    (tmp_path / "config.yaml").write_text(
        f"nacos: {{user_name: nacos, password: wrong, ip: 127.0.0.1, port: {nacos.port}}}\n"
        "http_server: {port: 1}\nmonitor_server: {ip: 127.0.0.1, port: 1}\n")
    result = run_once(binary, tmp_path)
    assert result.returncode == 255
    assert "nacos init failed,exit...:拉取nacos yaml配置失败" in result.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_serves_registers_and_deregisters_on_signal(make_service, nacos, database, fake_monitoring, sig):
    nacos.publish("quor-monitor", remote_config(database))
    nacos.publish("quor-monitor-init", "an old entry", type="json")
    svc = make_service(fake_monitoring.port).start().wait_serving()
    address = f"127.0.0.1:{svc.port}"
    # The instance registers just after it starts listening.
    mine = []
    def registered():
        mine[:] = [h for h in nacos.instances("quor-plugin-monitor") if f"{h['ip']}:{h['port']}" == address]
        return mine
    wait_until(registered)
    assert len(mine) == 1
    assert mine[0]["ephemeral"] is False and mine[0]["metadata"] == {"version": "latest"}

    assert nacos.get_config("quor-monitor-init") is None
    permissions = nacos.get_config("quor-plugin-monitor-init")
    assert permissions.startswith('{\n\t"version": "2.3.0",\n\t"permissions": {')
    routes = json.loads(permissions)["gateway"]["routes"]
    assert [r["id"] for r in routes] == ["webterminal", "quor-plugin-monitor"]
    assert routes[1]["filters"] == ["StripPrefix=0", "AuthenticationFilter"]

    try:
        urllib.request.urlopen(f"http://{address}/api/quor-plugin-monitor/no-such-route", timeout=5)
        raise AssertionError("an unknown route must not succeed")
    except urllib.error.HTTPError as e:
        assert e.code == 404 and e.read() == b"404 page not found"

    assert svc.stop(sig) == 0
    assert not [h for h in nacos.instances("quor-plugin-monitor") if f"{h['ip']}:{h['port']}" == address]
    assert 'level=info msg="数据库初始化成功"' in svc.log()


@pytest.mark.parametrize("port_text", ["{port}", '"{port}"'])
def test_port_as_bare_number_or_text_listens_on_that_port(make_service, nacos, database, fake_monitoring, port_text):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port)
    text = (svc.workdir / "config.yaml").read_text()
    (svc.workdir / "config.yaml").write_text(text.replace(f"port: {svc.port}\n", "port: " + port_text.format(port=svc.port) + "\n"))
    svc.start().wait_serving()
    assert svc.stop() == 0


def test_survives_a_broken_pipe_and_writes_nothing_in_its_directory(make_service, nacos, database, fake_monitoring):
    # A peer resetting a connection raises SIGPIPE on the next write; it must not end the service.
    nacos.publish("quor-monitor", remote_config(database, driver="stdout"))
    svc = make_service(fake_monitoring.port).start().wait_serving()
    svc.proc.send_signal(signal.SIGPIPE)
    address = f"http://127.0.0.1:{svc.port}/api/quor-plugin-monitor/no-such-route"
    with pytest.raises(urllib.error.HTTPError) as answer:
        urllib.request.urlopen(address, timeout=5)
    assert answer.value.code == 404
    assert svc.proc.poll() is None
    assert svc.stop() == 0
    assert sorted(p.name for p in svc.workdir.iterdir()) == ["config.yaml", "stderr.txt", "stdout.txt"]


def ask_health(host, port):
    with urllib.request.urlopen(f"http://{host}:{port}/healthz", timeout=5) as r:
        return r.status, r.read()


@pytest.mark.parametrize("listen_ip, reach", [
    ("'::1'", "[::1]"),
    ("'[::1]'", "[::1]"),
    ("'::'", "[::1]"),
    ("127.0.0.1", "127.0.0.1"),
], ids=["v6-bare", "v6-bracketed", "v6-any", "v4"])
def test_listens_on_the_address_given_with_or_without_brackets(make_service, nacos, database, fake_monitoring,
                                                               listen_ip, reach):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port)
    text = (svc.workdir / "config.yaml").read_text()
    (svc.workdir / "config.yaml").write_text(text.replace("listen_ip: 127.0.0.1\n", f"listen_ip: {listen_ip}\n"))
    svc.start()
    wait_for_port(svc.port, svc.proc, timeout=60, host=reach.strip("[]"))
    assert ask_health(reach, svc.port) == (200, b"ok\n")
    svc.wait_registered()
    assert svc.stop() == 0


def test_a_failed_listen_ends_the_start_with_255(make_service, nacos, database, fake_monitoring):
    # The unit restarts the service after a failure only: a port another process holds, or an
    # address this machine does not have, must not look like a clean stop.
    nacos.publish("quor-monitor", remote_config(database))
    taken = make_service(fake_monitoring.port)
    elsewhere = make_service(fake_monitoring.port)
    text = (elsewhere.workdir / "config.yaml").read_text()
    (elsewhere.workdir / "config.yaml").write_text(text.replace("listen_ip: 127.0.0.1\n", "listen_ip: 192.0.2.1\n"))
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", taken.port))
        holder.listen()
        for svc, reason in ((taken, "Address already in use"), (elsewhere, "Cannot assign requested address")):
            svc.start()
            assert svc.proc.wait(timeout=60) == 255
            assert "listen tcp" in svc.log() and reason in svc.log(), svc.log()
            assert not [h for h in nacos.instances("quor-plugin-monitor") if h["port"] == svc.port]
