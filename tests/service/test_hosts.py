"""Hosts and agents through the HTTP API: host lists, batches, the agent cycle with the hosts
service posting script results back, busy hosts, removal checks, departed hosts and the scrape
targets the monitoring server reads."""
import json
import os

import pytest
import redis
import requests

from conftest import PlatformNode, query, wait_until

# A registry of its own for every test, so that only the test's gateway is found.
pytestmark = pytest.mark.own_registry

API = "/api/quor-plugin-monitor"
TOKEN = "t0k3n-secret"
WEB = "127.0.0.1:8443"
HOSTS = [
    {"id": 1, "uuid": "u1", "ip": "127.0.0.2", "departmentName": "ops", "departmentId": 7, "operatingSystem": "linux",
     "architecture": "x86_64", "version": "12", "agentStatus": "online", "osInfo": "Debian 12"},
    {"id": 2, "uuid": "u2", "ip": "127.0.0.3", "departmentName": "ops", "departmentId": 7, "operatingSystem": "linux",
     "architecture": "x86_64", "version": "12", "agentStatus": "online", "osInfo": "Debian 12"},
    {"id": 3, "uuid": "u3", "ip": "127.0.0.4", "departmentName": "dev", "departmentId": 8, "operatingSystem": "linux",
     "architecture": "aarch64", "version": "12", "agentStatus": "offline", "osInfo": "Debian 12"},
]
INVENTORY = {"hosts": HOSTS, "tokens": {TOKEN: {"all": True}, "tok-ops": {"departmentIds": [7]}},
             "batches": [{"id": 5, "name": "web", "description": "web tier", "createdAt": "2024-05-01 08:00:00",
                          "userName": "alice", "hostIds": [1, 2]}]}


@pytest.fixture
def store():
    host, port = os.environ["QPM_TEST_REDIS"].split(":")
    client = redis.Redis(host=host, port=int(port), password=os.environ["QPM_TEST_REDIS_PASSWORD"],
                         decode_responses=True)
    for key in client.scan_iter("monitor:id-*"):
        client.delete(key)
    yield client
    for key in client.scan_iter("monitor:id-*"):
        client.delete(key)


@pytest.fixture
def node(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path):
    return PlatformNode(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path, INVENTORY, TOKEN)


def ok(msg, data=None):
    return {"code": 200, "data": data, "msg": msg}


def fail(msg, data=None):
    return {"code": 400, "data": data, "msg": msg}


def register(node, *host_ids):
    for h in host_ids:
        ip = next(x["ip"] for x in HOSTS if x["id"] == h)
        query(node.database, "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
                             "VALUES (%s, %s, '1.5.0', '2024-05-01 08:00:00') RETURNING id", h, ip)


def test_agent_cycle_from_install_to_scrape_target(node):
    assert node.get("/monitor/targets") == (200, [{"targets": None, "labels": {"group": "", "userName": "",
                                                                               "departmentName": ""}}])
    assert node.operate("/agent/register", [1, 2]) == (200, ok("已开始注册监控组件"))
    run, = node.hosts.runs()
    body = run["body"]
    assert run["headerToken"] == TOKEN and body["AuthToken"] == TOKEN
    assert (body["type"], body["timeout"], body["hostIds"], body["webIp"]) == ("1", 300, [1, 2], WEB)
    assert body["command"].endswith(f"&& sh /tmp/install_node_exporter.sh {WEB}")
    assert "https://127.0.0.1:8443/tamex-manager/monitor/scripts/install_node_exporter.sh" in body["command"]

    assert node.complete(run, 1, "安装成功\n监控组件版本: 1.5.0\n") == (200, ok("已安装监控组件"))
    assert node.complete(run, 2, "curl: (60) SSL certificate problem") == (200, fail("监控组件操作失败"))
    assert node.registered() == [(1, "127.0.0.2", " 1.5.0")]
    assert [(u["body"]["status"], u["token"]) for u in node.log_updates()] == [("成功", TOKEN), ("失败", TOKEN)]

    status, listed = node.get("/hosts/lists")
    assert (listed["code"], listed["total"], [h["hostId"] for h in listed["data"]]) == (200, 1, [1])
    assert node.get("/monitor/targets")[1][0]["targets"] == ["127.0.0.2:9100"]
    status, missing = node.get("/hosts/notInstalled")
    assert [h["id"] for h in missing["data"]] == [2, 3]

    # A second install result for the registered host keeps its row.
    assert node.complete(run, 1, "已经安装\n监控组件版本: 9.9\n") == (200, fail("该机器已经注册监控agent"))
    assert node.registered() == [(1, "127.0.0.2", " 1.5.0")]
    log = node.service.log()
    assert '执行脚本结果：{\\"AuthToken\\":\\"\\",\\"hostId\\":\\"1\\"' in log and TOKEN not in log


MALFORMED_WEB = ["evil.example;reboot", "$(id)", "127.0.0.1:8443/x", "[::1", ""]


def test_malformed_management_address_sends_nothing(node, store):
    """Every operation with every malformed address, on one service: each is refused with the address
    named, and none sends a script or marks a host."""
    for path in ("/agent/register", "/agent/update", "/agent/remove"):
        for web in MALFORMED_WEB:
            case = f"{path} with webIp {web!r}"
            assert node.operate(path, [1], web=web) == (200, fail(f"管理服务器地址格式有误: {web}")), case
            assert node.hosts.runs() == [], case
            assert store.get("monitor:id-1") is None, case


@pytest.mark.parametrize("path,msg", [("/agent/register", "请先勾选安装监控主机"), ("/agent/update", "请先勾选更新监控主机"),
                                      ("/agent/testRemove", "请先勾选卸载监控主机"), ("/agent/remove", "请先勾选卸载监控主机")])
def test_agent_operations_need_hosts_and_a_readable_body(node, path, msg):
    assert node.operate(path, []) == (200, fail(msg))
    status, reply = node.post(path, raw=b'{"hostIds": "1"}')
    assert (status, reply) == (400, fail('field "hostIds": expected an array, got a string'))


def test_update_skips_busy_hosts_and_marks_the_others(node, store):
    register(node, 1, 2, 3)
    store.set("monitor:id-2", json.dumps({"Time": "2024-05-01T08:00:00+08:00", "Status": "正在卸载"}), ex=300)
    assert node.operate("/agent/update", [1, 2, 3]) == (200, fail("有1台机器正在进行其他操作，不能升级"))
    run, = node.hosts.runs()
    assert (run["body"]["type"], run["body"]["hostIds"]) == ("3", [1, 3])
    assert [json.loads(store.get(f"monitor:id-{h}"))["Status"] for h in (1, 2, 3)] == ["正在升级", "正在卸载", "正在升级"]
    status, listed = node.get("/hosts/lists", paged="false")
    assert [h["monitorAgentStatus"] for h in listed["data"]] == ["正在升级", "正在卸载", "正在升级"]

    # The result clears the mark and records the new version.
    assert node.complete(run, 1, "升级成功\n监控组件版本: 1.6.0") == (200, ok("已升级监控组件"))
    assert store.get("monitor:id-1") is None
    assert node.registered()[0] == (1, "127.0.0.2", " 1.6.0")


def test_hosts_in_rules_are_kept_from_removal(node, store):
    register(node, 1, 2)
    added = requests.post(node.url + "/alert/add", headers={
        "authToken": TOKEN, "currentIp": WEB,
        "user": "%7B%22userId%22%3A1%2C%22userName%22%3A%22alice%22%2C%22departmentId%22%3A7%2C%22departmentName%22%3A%22ops%22%7D"},
        json={"alertName": "cpu", "metrics": "cpu使用率", "threshold": "80", "duration": "60", "severity": "严重",
              "alertTargets": [{"ip": "127.0.0.2", "hostId": 1}]}, timeout=30)
    assert (added.status_code, added.json()) == (200, ok("添加告警配置成功"))
    assert query(node.database, "SELECT count(*) FROM rule_targets") == [(1,)]

    assert node.operate("/agent/testRemove", [1, 2]) == (200, fail("不可以卸载的主机id列表", {"canNotRemove": [1]}))
    assert node.operate("/agent/testRemove", [2]) == (200, ok("可以全部卸载"))
    assert node.operate("/agent/remove", [1]) == (200, ok("正在卸载监控组件"))
    assert node.hosts.runs() == []
    assert node.operate("/agent/remove", [1, 2]) == (200, ok("正在卸载监控组件"))
    run, = node.hosts.runs()
    assert (run["body"]["type"], run["body"]["hostIds"]) == ("2", [2])
    assert run["body"]["command"].endswith("&& sh /tmp/remove_node_exporter.sh")
    assert json.loads(store.get("monitor:id-2"))["Status"] == "正在卸载"
    assert node.complete(run, 2, "卸载成功") == (200, ok("已卸载监控组件"))
    assert [h for h, *_ in node.registered()] == [1]


def test_departed_hosts_leave_rules_and_the_rule_file(node, store):
    register(node, 1, 2)
    user = "%7B%22userId%22%3A1%2C%22userName%22%3A%22alice%22%2C%22departmentId%22%3A7%2C%22departmentName%22%3A%22ops%22%7D"
    for name, targets in (("one-host", [1]), ("two-hosts", [1, 2])):
        r = requests.post(node.url + "/alert/add", headers={"authToken": TOKEN, "currentIp": WEB, "user": user},
                          json={"alertName": name, "metrics": "cpu使用率", "threshold": "80", "duration": "60",
                                "severity": "严重",
                                "alertTargets": [{"ip": HOSTS[h - 1]["ip"], "hostId": h} for h in targets]}, timeout=30)
        assert (r.status_code, r.json()) == (200, ok("添加告警配置成功")), name
    store.set("monitor:id-2", json.dumps({"Time": "t", "Status": "正在升级"}), ex=300)

    assert node.post("/removeAgents", {"hostIds": [1, 2, 3]}) == (
        200, ok("监控组件卸载agent数据统计", {"success": [1], "failed": [2], "ignore": [3]}))
    assert [h for h, *_ in node.registered()] == [2]
    # The rule left without hosts goes from the store and, in the background, from the file.
    wait_until(lambda: "one-host" not in node.live.read_text(encoding="utf-8"), timeout=30)
    assert "two-hosts" in node.live.read_text(encoding="utf-8")
    assert query(node.database, "SELECT alert_name FROM rules") == [("two-hosts",)]
    assert query(node.database, "SELECT host_id FROM rule_targets") == [(2,)]
    assert node.post("/removeAgents", {}) == (200, ok("监控组件卸载agent数据统计", {"success": [], "failed": [], "ignore": []}))
    assert node.post("/removeAgents", raw=b"[1]") == (200, fail("expected an object, got an array"))


def test_script_result_of_an_unknown_kind_has_an_empty_answer(node):
    assert node.operate("/agent/register", [1]) == (200, ok("已开始注册监控组件"))
    run, = node.hosts.runs()
    # The result of that run, but of a kind no operation has.
    r = requests.post(node.url + "/hosts/scriptResult", json={
        "AuthToken": TOKEN, "hostId": "1", "type": "7", "taskId": run["body"]["taskId"], "stdout": "安装成功",
        "subLogId": run["subLogIds"]["1"]}, timeout=30)
    assert (r.status_code, r.content) == (200, b"")
    assert node.registered() == []
    assert "脚本执行返回结果错误,请查看具体日志" in node.service.log()


def address_refusal(host_id, ip):
    return fail(f'脚本结果中的主机地址无效: hostId={host_id}, ip="{ip}"')


INSTALLED = "安装成功\n监控组件版本: 1.6.0\n"
UPDATED = "升级成功\n监控组件版本: 1.7.0\n"
SCRIPT_RESULTS = [  # case, type, "ip" of the result, its output, reply, host 1's row afterwards
    ("install-without-address", "1", "", INSTALLED, address_refusal(1, ""), []),
    ("install-with-a-port", "1", "127.0.0.2:9100", INSTALLED, address_refusal(1, "127.0.0.2:9100"), []),
    ("install-with-a-name", "1", "host-1", INSTALLED, address_refusal(1, "host-1"), []),
    ("install-with-a-blank", "1", " 127.0.0.2", INSTALLED, address_refusal(1, " 127.0.0.2"), []),
    ("install-with-a-nul", "1", "127.0.0.2\x00x", INSTALLED, address_refusal(1, "127.0.0.2\x00x"), []),
    ("install-with-an-address", "1", "127.0.0.2", INSTALLED, ok("已安装监控组件"), [(1, "127.0.0.2", " 1.6.0")]),
    ("update-with-a-bad-address", "3", "127.0.0.256", UPDATED, address_refusal(1, "127.0.0.256"),
     [(1, "127.0.0.2", " 1.6.0")]),
    # An update that names no address keeps the recorded one.
    ("update-without-address", "3", "", UPDATED, ok("已升级监控组件"), [(1, "127.0.0.2", " 1.7.0")]),
]


def test_a_result_without_a_valid_address_registers_nothing(node):
    """An install result without an address once became a monitored host with an empty IP, served
    to the monitoring server as the target ":9100"."""
    for case, kind, ip, stdout, reply, rows in SCRIPT_RESULTS:
        assert node.post("/hosts/scriptResult", {"AuthToken": TOKEN, "hostId": "1", "type": kind, "taskId": "t-1",
                                                 "stdout": stdout, "ip": ip, "subLogId": "1"}) == (200, reply), case
        assert node.registered() == rows, case
    status, targets = node.get("/monitor/targets")
    assert targets[0]["targets"] == ["127.0.0.2:9100"]
    assert 'script result refused: host 1 has no valid address \\"\\"' in node.service.log()


def test_a_broken_result_is_refused_without_logging_its_token(node):
    status, reply = node.post("/hosts/scriptResult", raw=('{"AuthToken":"' + TOKEN + '", "hostId": 1').encode())
    assert (status, reply["code"]) == (200, 400)
    status, reply = node.post("/hosts/scriptResult", {"AuthToken": TOKEN, "hostId": 1})
    assert (status, reply) == (200, fail('field "hostId": expected a string, got the number 1'))
    log = node.service.log()
    assert "执行脚本结果：<" in log and "解析出错:" in log and TOKEN not in log


@pytest.mark.parametrize("params,expect", [
    ({}, {"code": 200, "total": 3, "page": 1, "size": 10, "ids": [1, 2, 3]}),
    ({"paged": "false"}, {"code": 200, "total": 3, "page": 0, "size": 0, "ids": [1, 2, 3]}),
    ({"paged": "false", "page": "4", "size": "1"}, {"code": 200, "total": 3, "page": 4, "size": 1, "ids": [1, 2, 3]}),
    ({"page": "2", "size": "2"}, {"code": 200, "total": 3, "page": 2, "size": 2, "ids": [3]}),
    ({"page": "3", "size": "2"}, {"code": 400, "msg": "页码超出"}),
    ({"page": "x"}, {"code": 400, "msg": 'invalid number "x"'}),
])
def test_host_lists_page_like_every_list(node, params, expect):
    register(node, 1, 2, 3)
    status, reply = node.get("/hosts/lists", **params)
    assert status == 200 and reply["code"] == expect["code"]
    if expect["code"] != 200:
        assert reply == fail(expect["msg"])
        return
    assert (reply["total"], reply["page"], reply["size"]) == (expect["total"], expect["page"], expect["size"])
    assert [h["hostId"] for h in reply["data"]] == expect["ids"]


def test_lists_and_batches_follow_the_callers_token(node):
    register(node, 1, 3)
    assert [h["ip"] for h in node.get("/hosts/lists", token="tok-ops")[1]["data"]] == ["127.0.0.2"]
    assert [h["id"] for h in node.get("/hosts/notInstalled", token="tok-ops")[1]["data"]] == [2]
    assert node.get("/hosts/notInstalled", token="unknown") == (200, fail("token invalid", []))
    assert node.get("/hosts/lists", token="unknown") == (200, fail("token invalid"))
    status, batches = node.get("/hosts/batches")
    assert (batches["code"], batches["msg"], [b["id"] for b in batches["data"]]) == (200, "已获取全部批次", [5])
    status, members = node.get("/hosts/batchIps", id="5")
    assert (members["code"], members["msg"], [h["id"] for h in members["data"]]) == (200, "已获取批次内所有主机", [1, 2])
