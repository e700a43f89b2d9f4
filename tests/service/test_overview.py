"""The dashboard and the metric query pass-through, against a stand-in monitoring server whose
answers the test chooses and alerts stored directly in PostgreSQL."""
import datetime
import http.client
import itertools
import json
import socket
import threading

import pytest
import requests

from conftest import PlatformNode, query, remote_config, shanghai_now

# A registry of its own for every test, so that only the test's gateway is found.
pytestmark = pytest.mark.own_registry

TOKEN = "dash-token"
HOSTS = [{"id": i, "uuid": f"u{i}", "ip": f"127.0.1.{i}", "departmentName": "ops", "departmentId": 7,
          "operatingSystem": "linux", "architecture": "x86_64", "version": "12", "agentStatus": "online"}
         for i in (1, 2, 3)]
INVENTORY = {"hosts": HOSTS, "tokens": {TOKEN: {"all": True}, "one-host": {"departmentIds": [9]}}}


@pytest.fixture
def node(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path):
    n = PlatformNode(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path, INVENTORY, TOKEN)
    for h in HOSTS[:2]:  # host 3 has no agent: not visible
        query(database, "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
                        "VALUES (%s, %s, '1.5.0', '2024-05-01 08:00:00') RETURNING id", h["id"], h["ip"])
    return n


NAMES = itertools.count()


def store_alert(database, ip, level="严重", metric="cpu使用率", when=None, end="", state="待确认", name=None):
    name = name or f"alert-{next(NAMES)}"
    when = when or shanghai_now().strftime("%Y-%m-%d %H:%M:%S")
    query(database, "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, "
                    "metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state) "
                    "VALUES (%s, 'g', %s, 'u', 'd', %s, 's', %s, 'd', %s, %s, '', '', %s) RETURNING id",
          name, ip, level, metric, when, end, state)


def up_reply(*instances_and_values):
    return json.dumps({"status": "success", "data": {"resultType": "vector", "result": [
        {"metric": {"__name__": "up", "instance": i, "job": "node"}, "value": [1, v]}
        for i, v in instances_and_values]}})


def test_counters_cover_only_the_callers_hosts(node, fake_monitoring):
    this_month = shanghai_now()
    last_month = (this_month.replace(day=1) - datetime.timedelta(days=1)).strftime("%Y-%m-%d 23:59:59")
    store_alert(node.database, "127.0.1.1")                                   # firing, this month
    store_alert(node.database, "127.0.1.2", end="2099-01-01 00:00:00")        # waiting, this month
    store_alert(node.database, "127.0.1.2", end="2099-01-01 00:00:00", state="已完成")
    store_alert(node.database, "127.0.1.1", when=last_month, end="x", state="已确认")  # waiting, last month
    store_alert(node.database, "127.0.1.3")                                   # host without agent
    # Both queries answer with every series; the service counts the permitted ones.
    fake_monitoring.replies["/api/v1/query"] = (200, up_reply(("127.0.1.1:9100", "1"), ("127.0.1.2:9100", "1"),
                                                              ("10.9.9.9:9100", "1")), {})
    assert node.get("/overview/count") == (200, {"code": 200, "msg": "获取到概览信息", "data": {
        "currentMonthSum": 3, "monitorSum": 4, "upSum": 2, "unProcess": 3}})
    queries = [path for path, _ in fake_monitoring.seen if path.startswith("/api/v1/query")]
    assert queries[-2:] == ["/api/v1/query?query=up%7Bgroup%3D%27%27%7D%3D%3D1",
                            "/api/v1/query?query=up%7Bgroup%3D%27%27%7D%3D%3D0"]


def test_counters_never_fail(node, fake_monitoring):
    node.hosts.stop()
    assert node.get("/overview/count") == (200, {"code": 200, "msg": "获取到概览信息", "data": {
        "currentMonthSum": 0, "monitorSum": 0, "upSum": 0, "unProcess": 0}})
    log = node.service.log()
    for line in ("未获取到本月告警数目：", "未获取到在线/监控机器统计：", "未获取到未处理告警统计："):
        assert f'level=error msg="{line}' in log
    assert node.get("/overview/pie") == (200, {"code": 200, "msg": "获取到监控概览饼图数据",
                                               "data": {"metric": None, "level": None}})
    # The hosts service's failure comes before the timestamps are looked at.
    status, reply = node.get("/overview/line")
    assert reply["code"] == 400 and reply["msg"].startswith("未获取到告警级别趋势分布：")
    assert "请检查时间戳是否正确" not in reply["msg"]


def test_a_monitoring_reply_of_the_wrong_shape_counts_nothing(node, fake_monitoring):
    fake_monitoring.replies["/api/v1/query"] = (200, '{"status":"success","data":{"result":[{"metric":{"instance":5}}]}}', {})
    status, reply = node.get("/overview/count")
    assert (reply["data"]["monitorSum"], reply["data"]["upSum"]) == (0, 0)
    assert 'field \\"data.result[0].metric.instance\\": expected a string' in node.service.log()
    fake_monitoring.replies["/api/v1/query"] = (200, '{"status":"error","errorType":"bad_data"}', {})
    assert node.get("/overview/count")[1]["data"]["monitorSum"] == 0


def test_distributions_fold_other_levels(node):
    for level in ("严重", "严重", "严重", "info", "", "紧急"):
        store_alert(node.database, "127.0.1.1", level=level, metric="内存使用率" if level == "info" else "cpu使用率")
    status, reply = node.get("/overview/pie")
    assert reply["msg"] == "获取到监控概览饼图数据"
    assert sorted((x["name"], x["value"]) for x in reply["data"]["level"][:-1]) == [("严重", 3), ("紧急", 1)]
    assert reply["data"]["level"][-1] == {"name": "其他", "value": 2}
    assert sorted((x["name"], x["value"]) for x in reply["data"]["metric"]) == [("cpu使用率", 5), ("内存使用率", 1)]


def test_line_chart_draws_each_day_per_level(node):
    for day, level in (("2024-05-01", "严重"), ("2024-05-01", "info"), ("2024-05-01", "debug"),
                       ("2024-05-02", "严重"), ("2024-05-02", "严重"), ("2024-05-03", "紧急")):
        store_alert(node.database, "127.0.1.1", level=level, when=f"{day} 10:00:00")
    # The bounds are exact to the second, inclusive at both ends.
    for when in ("2024-04-30 23:59:59", "2024-05-04 00:00:00", "2024-05-04 00:00:01"):
        store_alert(node.database, "127.0.1.1", level="紧急", when=when)
    start, end = 1714492800000, 1714752000000  # 2024-05-01 00:00 to 2024-05-04 00:00, +08:00
    status, reply = node.get("/overview/line", start=str(start), end=str(end))
    assert reply["code"] == 200 and reply["msg"] == "获取监控概览折线图数据"
    series = {s["name"]: s["data"] for s in reply["data"]}
    may1, day = 1714521600000, 86400000  # points sit at each date's 00:00 UTC
    assert series == {"严重": [[may1, 1], [may1 + day, 2]], "紧急": [[may1 + 2 * day, 1], [may1 + 3 * day, 1]],
                      "其他": [[may1, 2]]}
    assert node.get("/overview/line", start=str(start)) == (200, {"code": 400, "data": None,
                                                                  "msg": "未获取到告警级别趋势分布：请检查时间戳是否正确"})


def test_latest_alerts_are_six_of_each_state(node):
    for i in range(8):
        store_alert(node.database, "127.0.1.1", name=f"firing-{i}")
        store_alert(node.database, "127.0.1.2", name=f"done-{i}", end="2099-01-01 00:00:00", state="已完成")
    store_alert(node.database, "127.0.1.2", name="waiting", end="2099-01-01 00:00:00", state="已确认")
    store_alert(node.database, "127.0.1.2", name="confirmed-firing", state="已确认")
    store_alert(node.database, "127.0.1.3", name="invisible", end="2099-01-01 00:00:00")
    status, reply = node.get("/overview/alert_count")
    assert reply["msg"] == "获取到各状态告警列表统计"
    data = reply["data"]
    assert len(data["alert"]) == 6 and all(a["alertEndTime"] == "" for a in data["alert"])
    assert [a["alertName"] for a in data["confirm"]] == ["waiting"]
    assert [a["alertName"] for a in data["complete"]] == [f"done-{i}" for i in range(7, 1, -1)]


def test_metric_queries_pass_through(node, fake_monitoring):
    fake_monitoring.replies["/api/v1/query"] = (200, '{"status":"success","data":{"result":[]}}',
                                                {"X-Upstream": "prometheus", "Content-Type": "application/json"})
    fake_monitoring.replies["/api/v1/query_range"] = (400, '{"status":"error","error":"bad range"}', {})
    r = requests.get(node.url + "/monitor/query?query=up%7Bjob%3D%22node%22%7D&time=1", timeout=10,
                     headers={"X-Forwarded-For": "10.1.1.1", "Connection": "keep-alive, X-Secret", "X-Secret": "s",
                              "authToken": "tok", "Cookie": "session=1", "user": "%7B%7D", "Accept": "application/json"})
    assert (r.status_code, r.text) == (200, '{"status":"success","data":{"result":[]}}')
    assert r.headers["X-Upstream"] == "prometheus" and r.headers["Content-Type"] == "application/json"
    # The collector fetches alerts from the same server meanwhile: only the queries count here.
    def last_query():
        return [seen for seen in fake_monitoring.seen if seen[0].startswith("/api/v1/query")][-1]

    path, headers = last_query()
    assert path == "/api/v1/query?query=up%7Bjob%3D%22node%22%7D&time=1"
    assert headers["X-Forwarded-For"] == "10.1.1.1, 127.0.0.1"
    assert "X-Secret" not in headers
    # Only what Prometheus needs goes on: never the caller's credentials or identity.
    assert headers["Accept"] == "application/json"
    assert not {"authtoken", "cookie", "user"} & {name.lower() for name in headers}
    r = requests.get(node.url + "/monitor/query_range?query=up&step=x", timeout=10)
    assert (r.status_code, r.json()) == (400, {"status": "error", "error": "bad range"})
    assert last_query()[0] == "/api/v1/query_range?query=up&step=x"

    fake_monitoring.server.shutdown()
    fake_monitoring.server.server_close()
    r = requests.get(node.url + "/monitor/query?query=up", timeout=10)
    assert (r.status_code, r.content) == (502, b"")
    assert "监控数据query报错:" in node.service.log()


CUT_CHUNKED = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"10\r\n{\"status\":\"succe\r\n")
CUT_LENGTH = b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"status\":\"succe"
UNTIL_CLOSE = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + b'{"status":"success"}' * 5000


@pytest.mark.parametrize("reply,whole", [  # what the monitoring server sends before it closes; the body if whole
    (CUT_CHUNKED, None),
    (CUT_LENGTH, None),
    (UNTIL_CLOSE, b'{"status":"success"}' * 5000),
], ids=["chunked-cut", "length-cut", "until-close"])
def test_a_pass_through_answer_ends_as_the_monitoring_server_ended_it(make_service, nacos, database, reply, whole):
    """The monitoring server sends the status and all or part of the body, then drops the
    connection: a body cut short must not reach the client as a whole answer, and a body that
    ends with the connection arrives whole."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return  # closed at the end of the test
            request = conn.recv(65536)
            if request.startswith(b"GET /api/v1/alerts"):
                body = b'{"status":"success","data":{"alerts":[]}}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            else:
                conn.sendall(reply)
            conn.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(listener.getsockname()[1]).start().wait_serving()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=20)
        conn.request("GET", "/api/quor-plugin-monitor/monitor/query?query=up")
        answer = conn.getresponse()
        assert answer.status == 200
        if whole is None:
            with pytest.raises(http.client.IncompleteRead):
                answer.read()
        else:
            assert answer.read() == whole
    finally:
        listener.shutdown(socket.SHUT_RDWR)  # wakes the accept; a close alone would not
        listener.close()
    server.join(timeout=10)
    assert not server.is_alive()
