"""The hosts-service stand-in: registration as the gateway, results posted back, and host lists that
follow every rewrite of the inventory."""
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

from conftest import NACOS_PASSWORD, NACOS_USER, ROOT, free_port, wait_for_port, wait_until

INVENTORY = {
    "hosts": [{"id": 1, "uuid": "u1", "ip": "127.0.0.2", "departmentName": "ops", "departmentId": 7,
               "operatingSystem": "linux", "architecture": "x86_64", "version": "12", "agentStatus": "online"}],
    "tokens": {"tok": {"all": True}},
}


def test_results_are_posted_back_like_the_hosts_service_does(nacos, tmp_path):
    received = []

    class Capture(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            received.append((self.path, self.headers.get("AuthToken"), json.loads(body)))
            data = b'{"code":200,"data":null,"msg":"ok"}'
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    capture = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Capture)
    threading.Thread(target=capture.serve_forever, daemon=True).start()
    inventory = tmp_path / "inventory.json"
    inventory.write_text(json.dumps(INVENTORY))
    port = free_port()
    proc = subprocess.Popen([sys.executable, str(ROOT / "tools" / "hosts_standin.py"), "--port", str(port),
                             "--nacos", f"127.0.0.1:{nacos.port}", "--nacos-user", NACOS_USER,
                             "--nacos-password", NACOS_PASSWORD, "--inventory", str(inventory),
                             "--service-url", f"http://127.0.0.1:{capture.server_address[1]}", "--auto-complete"])
    try:
        wait_for_port(port, proc)
        # The stand-in listens a moment before its registration lands.
        assert wait_until(lambda: [h["port"] for h in nacos.instances("quor-gateway")], timeout=10) == [port]
        run = {"AuthToken": "tok", "timeout": 300, "webIp": "127.0.0.1:8000", "type": "1", "taskId": "t-1",
               "hostIds": [1], "command": "bash install.sh"}
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/hosts/runScript", data=json.dumps(run).encode(),
                                     headers={"AuthToken": "tok", "Content-Type": "application/json"}, method="POST")
        assert json.loads(urllib.request.urlopen(req, timeout=5).read())["code"] == "0"
        wait_until(lambda: received, timeout=10)
        path, token, result = received[0]
        assert path == "/api/quor-plugin-monitor/hosts/scriptResult" and token == "tok"
        assert result["hostId"] == "1" and result["ip"] == "127.0.0.2" and result["type"] == "1"
        assert "安装成功" in result["stdout"] and "版本: 1.5.0" in result["stdout"]
        assert result["subLogId"]
    finally:
        proc.terminate()
        proc.wait()
        capture.shutdown()
    assert nacos.instances("quor-gateway") == []


def test_host_lists_follow_every_rewrite_of_the_inventory(hosts_standin):
    standin = hosts_standin(INVENTORY)

    def host_list(token="tok"):
        req = urllib.request.Request(f"http://127.0.0.1:{standin.port}/api/hosts/list?paged=false",
                                     headers={"AuthToken": token})
        return json.loads(urllib.request.urlopen(req, timeout=5).read())

    host = INVENTORY["hosts"][0]
    # Back-to-back rewrites, some of one size and time stamp, each answered at once.
    for status in ("online", "online", "abnorm", "online", "abnorm"):
        standin.write({**INVENTORY, "hosts": [{**host, "agentStatus": status}]})
        assert [h["agentStatus"] for h in host_list()["data"]["results"]] == [status]
    standin.write({**INVENTORY, "tokens": {}})
    assert host_list() == {"code": "401", "message": "token invalid", "data": None}
    # Once settled, served from memory: a file changed behind the stand-in's back with its size and
    # time stamp kept (what the stand-in compares) is not read again, so the answer keeps the old
    # address; the next ordinary rewrite is read.
    standin.write(INVENTORY)
    assert [h["ip"] for h in host_list()["data"]["results"]] == ["127.0.0.2"]
    wait_until(lambda: time.time() - standin.inventory.stat().st_mtime > 1.2, timeout=5, step=0.1)
    assert [h["ip"] for h in host_list()["data"]["results"]] == ["127.0.0.2"]
    settled = standin.inventory.stat()
    standin.write({**INVENTORY, "hosts": [{**host, "ip": "127.0.0.8"}]})
    os.utime(standin.inventory, ns=(settled.st_atime_ns, settled.st_mtime_ns))
    assert (standin.inventory.stat().st_size, standin.inventory.stat().st_mtime_ns) == (
        settled.st_size, settled.st_mtime_ns)
    assert [h["ip"] for h in host_list()["data"]["results"]] == ["127.0.0.2"]
    standin.write({**INVENTORY, "hosts": [{**host, "ip": "127.0.0.9"}]})
    assert [h["ip"] for h in host_list()["data"]["results"]] == ["127.0.0.9"]
