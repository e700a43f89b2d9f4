"""The Nacos stand-in speaks the protocol of the official clients."""
import pathlib
import subprocess

from conftest import NACOS_PASSWORD, NACOS_USER

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "nacos-node-check"


def test_official_node_client_works_against_the_stand_in(nacos):
    result = subprocess.run(["node", str(CHECK / "check.js"), f"127.0.0.1:{nacos.port}", NACOS_USER, NACOS_PASSWORD],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "nacos node client: ok"


def test_official_node_client_is_refused_with_a_wrong_password(nacos):
    result = subprocess.run(["node", str(CHECK / "check.js"), f"127.0.0.1:{nacos.port}", NACOS_USER, "wrong"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert "403" in result.stderr
