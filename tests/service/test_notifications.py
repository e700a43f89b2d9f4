"""Alert notifications: channels of every kind against receivers that check what the real ones
check, once across instances, retries and failures, silences, and the department checks."""
import contextlib
import email
import email.policy
import http.server
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import urllib.parse

import pytest
import requests

from conftest import firing, free_port, query, remote_config, wait_for_port, wait_until

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
KEY = "test-notify-key"
PULL = "  pull_interval: 1s\n"
# The receivers of the tests listen on loopback, which channels may not reach by default.
FAST = (f"notifications:\n  secret_key: {KEY}\n  first_retry: 200ms\n  max_retry: 1s\n  max_attempts: 3\n"
        "  blocked_networks: 169.254.0.0/16\n")
# The defaults' blocked networks (loopback among them), quick retries.
BLOCKING = f"notifications:\n  secret_key: {KEY}\n  first_retry: 200ms\n  max_retry: 1s\n  max_attempts: 3\n"
ALICE = {"userId": 1, "userName": "alice", "departmentId": 1, "departmentName": "ops"}
BOB = {"userId": 2, "userName": "bob", "departmentId": 2, "departmentName": "dev"}
SECRETS = {"hook": "hook-secret", "dingtalk": "ding-secret", "feishu": "feishu-secret"}
TOKENS = {"wecom": "wecom-key", "dingtalk": "ding-token", "feishu": "feishu-token"}


def user_header(user):
    return urllib.parse.quote(json.dumps(user))


class Receiver:
    def __init__(self):
        self.port = free_port()
        args = [sys.executable, str(TOOLS / "notify_receiver.py"), "--port", str(self.port)]
        args += [f"--secret={k}={v}" for k, v in SECRETS.items()] + [f"--token={k}={v}" for k, v in TOKENS.items()]
        self.proc = subprocess.Popen(args)
        wait_for_port(self.port, self.proc)
        self.url = f"http://127.0.0.1:{self.port}"

    def received(self):
        return requests.get(self.url + "/_received", timeout=5).json()

    def control(self, path, body):
        requests.post(self.url + path, json=body, timeout=5)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


class Api:
    def __init__(self, service):
        self.url = f"http://127.0.0.1:{service.port}/api/quor-plugin-monitor"

    def call(self, method, path, user=ALICE, body=None, **params):
        r = requests.request(method, self.url + path, params=params, json=body, timeout=30,
                             headers={"user": user_header(user), "authToken": "t"})
        assert r.status_code == 200, r.text
        return r.json()

    def add_channel(self, user=ALICE, **channel):
        reply = self.call("POST", "/notify/channel/add", user, channel)
        assert reply["code"] == 200, reply
        return reply["data"]["id"]


def add_rule(database, name, label, department=1, ip="127.0.0.2"):
    """A rule with one target, written the way the rule routes store it."""
    return query(database, "WITH r AS (INSERT INTO rules (alert_name, alert_label, severity, department_id, "
                           "department_name, user_name) VALUES (%s, %s, '严重', %s, 'ops', 'alice') RETURNING id) "
                           "INSERT INTO rule_targets (rule_id, ip, host_id) SELECT id, %s, 1 FROM r RETURNING rule_id",
                 name, label, department, ip)[0][0]


def start(make_service, nacos, database, fake_monitoring, extra=FAST):
    nacos.publish("quor-monitor", remote_config(database))
    return make_service(fake_monitoring.port, PULL + extra).start().wait_serving()


def by_kind(messages, kind):
    return [m for m in messages if m["kind"] == kind]


def test_each_kind_hears_firing_then_resolved_once(make_service, nacos, database, fake_monitoring, receiver):
    svc = start(make_service, nacos, database, fake_monitoring)
    api = Api(svc)
    channels = [
        api.add_channel(name="hook", kind="webhook", url=receiver.url + "/webhook/hook", secret=SECRETS["hook"]),
        api.add_channel(name="wecom", kind="wecom", url=receiver.url + "/wecom/send", token=TOKENS["wecom"]),
        api.add_channel(name="ding", kind="dingtalk", url=receiver.url + "/dingtalk/send", token=TOKENS["dingtalk"],
                        secret=SECRETS["dingtalk"]),
        api.add_channel(name="feishu", kind="feishu", url=receiver.url + "/feishu/hook", token=TOKENS["feishu"],
                        secret=SECRETS["feishu"]),
    ]
    rule = add_rule(database, "cpu", "g-notify")
    add_rule(database, "quiet", "g-quiet")
    reply = api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": channels})
    assert reply["code"] == 200, reply
    assert api.call("GET", "/notify/rule/channels", ruleId=rule)["data"]["channelIds"] == channels

    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-notify"),
                           firing("quiet", "127.0.0.2:9100", group="g-quiet"))
    got = wait_until(lambda: (lambda r: r if len(r["received"]) >= 4 else None)(receiver.received()), timeout=30)
    alert_id = query(database, "SELECT id FROM alerts WHERE alert_name = 'cpu'")[0][0]
    hook = by_kind(got["received"], "webhook")[0]
    assert hook["idempotencyKey"] == f"{alert_id}-firing"
    assert {k: hook["body"][k] for k in ("state", "alertName", "severity", "host", "description", "startsAt")} == {
        "state": "firing", "alertName": "cpu", "severity": "严重", "host": "127.0.0.2", "description": "d",
        "startsAt": "2024-05-01T08:30:00+08:00"}
    for kind in ("wecom", "dingtalk"):
        assert "【告警】cpu" in by_kind(got["received"], kind)[0]["body"]["text"]["content"]
    assert "【告警】cpu" in by_kind(got["received"], "feishu")[0]["body"]["content"]["text"]

    # The rule goes, and with it its links: the end still follows the start.
    query(database, "DELETE FROM rules WHERE id = %s RETURNING id", rule)
    fake_monitoring.alerts(firing("quiet", "127.0.0.2:9100", group="g-quiet"))
    received_count(receiver, 8)
    # Once nothing is pending, nothing more can be sent: anything sent twice, or for the rule
    # without channels, has arrived by then (the receiver records a message before it answers).
    wait_until(lambda: outbox_statuses(database) == [("sent", 8)], timeout=30)
    got = receiver.received()
    assert got["refused"] == []
    assert sorted((m["kind"], m["body"].get("state") or m["body"].get("msgtype") or m["body"].get("msg_type"))
                  for m in got["received"]) == sorted(
        [("webhook", "firing"), ("webhook", "resolved"), ("wecom", "text"), ("wecom", "text"),
         ("dingtalk", "text"), ("dingtalk", "text"), ("feishu", "text"), ("feishu", "text")])
    assert "【恢复】cpu" in by_kind(got["received"], "wecom")[1]["body"]["text"]["content"]

    # Secrets are write-only: the list says which are set, the log never holds one.
    listed = api.call("GET", "/notify/channel/list")["data"]
    assert [(c["name"], c["hasSecret"], c["hasToken"]) for c in listed] == [
        ("hook", True, False), ("wecom", False, True), ("ding", True, True), ("feishu", True, True)]
    text = json.dumps(listed) + svc.log() + "".join(svc.output())
    stored = "".join(r[0] for r in query(database, "SELECT secrets FROM monitor_notify_channels"))
    for secret in list(SECRETS.values()) + list(TOKENS.values()):
        assert secret not in text and secret not in stored
    assert svc.stop() == 0


def outbox_statuses(database):
    """[(status, count)] of the outbox: once none is pending, nothing more can be sent."""
    return query(database, "SELECT status, count(*) FROM monitor_notify_outbox GROUP BY 1")


def received_count(receiver, n):
    return wait_until(lambda: (lambda r: r if len(r["received"]) >= n else None)(receiver.received()), timeout=40)


def test_a_robot_gets_a_long_text_cut_to_the_size_it_takes(make_service, nacos, database, fake_monitoring,
                                                           receiver):
    svc = start(make_service, nacos, database, fake_monitoring)
    api = Api(svc)
    template = "{{description}}" * 3  # three times 9,001 bytes: past what any robot takes
    channels = [
        api.add_channel(name="wecom", kind="wecom", url=receiver.url + "/wecom/send", token=TOKENS["wecom"],
                        firingTemplate=template),
        api.add_channel(name="ding", kind="dingtalk", url=receiver.url + "/dingtalk/send", token=TOKENS["dingtalk"],
                        secret=SECRETS["dingtalk"], firingTemplate=template),
        api.add_channel(name="feishu", kind="feishu", url=receiver.url + "/feishu/hook", token=TOKENS["feishu"],
                        secret=SECRETS["feishu"], firingTemplate=template),
    ]
    rule = add_rule(database, "cpu", "g-long")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": channels})
    alert = firing("cpu", "127.0.0.2:9100", group="g-long")
    alert["annotations"]["description"] = "d" + "告警" * 1500  # multi-byte characters wherever the cut falls
    fake_monitoring.alerts(alert)

    wait_until(lambda: outbox_statuses(database) == [("sent", 3)], timeout=30)
    got = receiver.received()
    assert got["refused"] == []
    full = alert["annotations"]["description"] * 3
    texts = {m["kind"]: m["body"]["text"]["content"] if m["kind"] != "feishu" else m["body"]["content"]["text"]
             for m in got["received"]}
    assert sorted(texts) == ["dingtalk", "feishu", "wecom"]
    for kind, text in texts.items():
        assert text.endswith("…") and full.startswith(text[:-1]), kind
    assert len(texts["wecom"].encode()) <= 2048 < len(texts["dingtalk"].encode()) <= 20000
    assert svc.stop() == 0


def test_once_across_instances_and_a_killed_sender_loses_nothing(make_service, nacos, database, fake_monitoring,
                                                                   receiver):
    # One sender, so that one claim takes the three messages, in the order of their channels.
    first = start(make_service, nacos, database, fake_monitoring, FAST + "  senders: 1\n")
    api = Api(first)
    channels = [api.add_channel(name="before", kind="webhook", url=receiver.url + "/webhook/before"),
                api.add_channel(name="hook", kind="webhook", url=receiver.url + "/webhook/hook",
                                secret=SECRETS["hook"]),
                api.add_channel(name="after", kind="webhook", url=receiver.url + "/webhook/after")]
    rule = add_rule(database, "cpu", "g-once")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": channels})

    # The instance claims the three messages, delivers the first and is killed while the receiver
    # holds the second: for the second a crash between its send and its record, for the third
    # between its claim and its send. The next instance sends the second again, with the same key,
    # and the third once; the first, delivered before the crash, is not sent again.
    receiver.control("/_hold", {"prefix": "/webhook/hook"})
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-once"))
    wait_until(lambda: receiver.received()["holding"] == 1, timeout=30)
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait()
    receiver.control("/_release", {})
    second = start(make_service, nacos, database, fake_monitoring)
    received_count(receiver, 4)
    wait_until(lambda: outbox_statuses(database) == [("sent", 3)], timeout=20)
    alert_id = query(database, "SELECT id FROM alerts")[0][0]
    assert sorted((m["path"], m["idempotencyKey"]) for m in receiver.received()["received"]) == [
        ("/webhook/after", f"{alert_id}-firing"), ("/webhook/before", f"{alert_id}-firing"),
        ("/webhook/hook", f"{alert_id}-firing"), ("/webhook/hook", f"{alert_id}-firing")]

    # Two instances on one database: each occurrence is heard once.
    third = start(make_service, nacos, database, fake_monitoring)
    fake_monitoring.alerts(*[firing("cpu", f"127.0.0.{i}:9100", group="g-once") for i in range(2, 32)])
    received_count(receiver, 4 + 3 * 29)
    wait_until(lambda: outbox_statuses(database) == [("sent", 3 + 3 * 29)], timeout=30)
    keys = [(m["path"], m["idempotencyKey"]) for m in receiver.received()["received"]][4:]
    assert len(keys) == 3 * 29 and len(set(keys)) == 3 * 29
    assert second.stop() == 0 and third.stop() == 0


def test_retries_back_off_and_refusals_are_failed_and_listed(make_service, nacos, database, fake_monitoring, receiver):
    svc = start(make_service, nacos, database, fake_monitoring)
    api = Api(svc)
    receiver.control("/_fail", {"/webhook/flaky": [500, 503], "/webhook/gone": [404], "/webhook/down": [500] * 9})
    channels = {name: api.add_channel(name=name, kind="webhook", url=f"{receiver.url}/webhook/{name}")
                for name in ("flaky", "gone", "down")}
    channels["wecom"] = api.add_channel(name="wecom", kind="wecom", url=receiver.url + "/wecom/send",
                                        token="not-the-robot-key")
    rule = add_rule(database, "cpu", "g-retry")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": list(channels.values())})
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-retry"))

    outcome = wait_until(lambda: (lambda rows: rows if all(r[1] != "pending" for r in rows) and len(rows) == 4
                                  else None)(query(database, "SELECT c.name, o.status, o.attempts FROM "
                                                             "monitor_notify_outbox o JOIN monitor_notify_channels c "
                                                             "ON c.id = o.channel_id ORDER BY c.id")), timeout=30)
    assert outcome == [("flaky", "sent", 3), ("gone", "failed", 1), ("down", "failed", 3), ("wecom", "failed", 1)]
    failed = api.call("GET", "/notify/failed", page=1, size=10)
    assert failed["total"] == 3
    assert [(m["channelName"], m["state"], m["attempts"]) for m in failed["data"]] == [
        ("wecom", "firing", 1), ("down", "firing", 3), ("gone", "firing", 1)]
    assert "404" in failed["data"][2]["lastError"]
    assert "not-the-robot-key" not in json.dumps(failed) + svc.log()
    page = requests.get(f"http://127.0.0.1:{svc.port}/metrics", timeout=10).text
    assert 'quor_monitor_notifications_total{outcome="failed"} 3' in page
    assert 'quor_monitor_notifications_total{outcome="sent"} 1' in page
    # Another department sees none of them.
    assert api.call("GET", "/notify/failed", BOB, page=1, size=10)["total"] == 0
    assert svc.stop() == 0


def test_silences_hold_matching_occurrences_of_their_department(make_service, nacos, database, fake_monitoring,
                                                                receiver):
    svc = start(make_service, nacos, database, fake_monitoring)
    api = Api(svc)
    hook = api.add_channel(name="hook", kind="webhook", url=receiver.url + "/webhook/plain")
    rule = add_rule(database, "cpu", "g-silence")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": [hook]})
    window = {"startsAt": "2020-01-01 00:00:00", "endsAt": "2099-01-01T00:00:00+08:00"}
    cases = [  # (user, silence, expected message)
        (ALICE, {**window, "comment": "nothing to match"}, "静默规则至少需要一个匹配条件"),
        (ALICE, {**window, "host": "x", "startsAt": "yesterday-ish"}, "静默时间格式错误"),
        (ALICE, {"startsAt": "2030-01-01 00:00:00", "endsAt": "2029-01-01 00:00:00", "host": "x"},
         "静默结束时间必须晚于开始时间"),
        (BOB, {**window, "host": "127.0.0.2"}, "添加静默规则成功"),  # another department's: holds nothing here
        (ALICE, {**window, "host": "127.0.0.3", "ruleName": "cpu"}, "添加静默规则成功"),
    ]
    for user, silence, message in cases:
        assert api.call("POST", "/notify/silence/add", user, silence)["msg"] == message, silence
    listed = api.call("GET", "/notify/silence/list")["data"]
    assert [(s["host"], s["ruleName"]) for s in listed] == [("127.0.0.3", "cpu")]

    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-silence"),
                           firing("cpu", "127.0.0.3:9100", group="g-silence"))
    received_count(receiver, 1)
    fake_monitoring.alerts()
    received_count(receiver, 2)
    wait_until(lambda: query(database, "SELECT count(*) FROM monitor_notify_outbox WHERE status = 'pending'") == [(0,)]
               and query(database, "SELECT count(*) FROM monitor_notify_outbox") == [(4,)], timeout=30)
    got = receiver.received()["received"]
    assert [(m["body"]["host"], m["body"]["state"]) for m in got] == [("127.0.0.2", "firing"), ("127.0.0.2", "resolved")]
    # The silenced occurrence is stored as always; its messages are marked, not sent.
    assert query(database, "SELECT a.ip, o.state, o.status FROM monitor_notify_outbox o JOIN alerts a ON "
                           "a.id = o.alert_id WHERE a.ip = '127.0.0.3' ORDER BY o.id") == [
        ("127.0.0.3", "firing", "silenced"), ("127.0.0.3", "resolved", "silenced")]

    silence = listed[0]["id"]
    assert api.call("GET", "/notify/silence/delete", BOB, id=silence)["msg"] == "跨部门不能操作该静默规则"
    assert api.call("GET", "/notify/silence/delete", id=silence)["msg"] == "删除成功"
    assert api.call("GET", "/notify/silence/delete", id=silence)["msg"] == "静默规则不存在"
    assert svc.stop() == 0


def test_channels_are_checked_against_the_caller_and_their_input(make_service, nacos, database, fake_monitoring,
                                                                 receiver):
    svc = start(make_service, nacos, database, fake_monitoring)
    api = Api(svc)
    hook = api.add_channel(name="hook", kind="webhook", url=receiver.url + "/webhook/plain")
    rule = add_rule(database, "cpu", "g-check")
    bob_rule = add_rule(database, "mem", "g-bob", department=2)
    bob_hook = api.add_channel(BOB, name="bob", kind="webhook", url=receiver.url + "/webhook/plain")
    cases = [  # (method, path, user, body or params, expected message)
        ("POST", "/notify/channel/add", ALICE, {"kind": "webhook", "url": "http://127.0.0.1/x"}, "通知渠道名称不能为空"),
        ("POST", "/notify/channel/add", ALICE, {"name": "n", "kind": "pager"}, "不支持的通知渠道类型: pager"),
        ("POST", "/notify/channel/add", ALICE, {"name": "n", "kind": "webhook", "url": "file:///etc/passwd"},
         "通知地址必须是 http 或 https 地址"),
        ("POST", "/notify/channel/add", ALICE, {"name": "n", "kind": "email", "url": "http://127.0.0.1"},
         "邮件服务器地址必须是 smtp 或 smtps 地址"),
        ("POST", "/notify/channel/add", ALICE, {"name": "n", "kind": "email", "url": "smtp://127.0.0.1:25",
                                                "mailFrom": "a@example.com", "mailTo": ["b@x\r\nBcc: c@x"]},
         "邮件地址格式错误"),
        ("POST", "/notify/channel/add", ALICE, {"name": "n", "kind": "wecom"}, "该通知渠道需要 token"),
        ("POST", "/notify/channel/add", ALICE, {"name": 5, "kind": "webhook"}, "parameter error"),
        ("POST", "/notify/channel/update", BOB, {"id": hook, "name": "mine", "url": "http://127.0.0.1/x"},
         "跨部门不能操作该通知渠道"),
        ("POST", "/notify/channel/update", ALICE, {"id": hook, "name": "h", "kind": "wecom"}, "通知渠道类型不能修改"),
        ("GET", "/notify/channel/delete", BOB, {"id": hook}, "跨部门不能操作该通知渠道"),
        ("GET", "/notify/channel/delete", ALICE, {"id": 999999}, "通知渠道不存在"),
        ("POST", "/notify/rule/channels", BOB, {"ruleId": rule, "channelIds": [bob_hook]}, "跨部门不能操作该告警规则"),
        ("POST", "/notify/rule/channels", BOB, {"ruleId": bob_rule, "channelIds": [hook]}, "跨部门不能操作该通知渠道"),
        ("POST", "/notify/channel/test", BOB, {"id": hook}, "跨部门不能操作该通知渠道"),
        ("POST", "/notify/channel/test", ALICE, {"id": hook}, "测试通知已发送"),
    ]
    for method, path, user, data, message in cases:
        reply = api.call(method, path, user, body=data if method == "POST" else None,
                         **(data if method == "GET" else {}))
        assert reply["msg"] == message, (path, data, reply)
    assert [m["body"]["alertName"] for m in receiver.received()["received"]] == ["测试通知"]
    assert [c["name"] for c in api.call("GET", "/notify/channel/list", BOB)["data"]] == ["bob"]
    assert svc.stop() == 0


def test_by_default_no_secret_is_kept_without_a_key_and_loopback_is_out_of_reach(make_service, nacos, database,
                                                                                  fake_monitoring, receiver):
    svc = start(make_service, nacos, database, fake_monitoring, extra="")
    api = Api(svc)
    reply = api.call("POST", "/notify/channel/add", body={"name": "n", "kind": "webhook",
                                                          "url": receiver.url + "/webhook/hook", "secret": "s"})
    assert reply["msg"] == "未设置 notifications.secret_key，无法保存通知密钥"
    plain = api.add_channel(name="plain", kind="webhook", url=receiver.url + "/webhook/plain")
    # The service's neighbours listen on loopback: a channel cannot be pointed at them.
    reply = api.call("POST", "/notify/channel/test", body={"id": plain})
    assert reply["msg"] == f"测试发送失败: the address 127.0.0.1 of {receiver.url}/webhook/plain is not allowed", reply
    assert receiver.received()["received"] == []
    assert svc.stop() == 0


class ConnectionRecorder:
    """A listener that counts the connections it accepts and closes each at once."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.accepted += 1
            conn.close()
        self.sock.close()

    def close(self):
        """Closes the port: from here on nothing listens there."""
        self.closing.set()
        self.thread.join()


def send_test(api, channel):
    """The raw reply of the test route, byte for byte."""
    r = requests.post(api.url + "/notify/channel/test", json={"id": channel}, timeout=30,
                      headers={"user": user_header(ALICE), "authToken": "t"})
    assert r.status_code == 200, r.text
    return r.content


@pytest.mark.parametrize("kind, scheme, fields", [
    ("webhook", "http", {"secret": "hook-secret"}),
    ("email", "smtp", {"mailFrom": "monitor@example.com", "mailTo": ["ops@example.com"], "mailUser": "alerts",
                       "password": "mail-pass"}),
])
def test_a_blocked_address_is_never_connected_to(make_service, nacos, database, fake_monitoring, kind, scheme,
                                                 fields):
    listener = ConnectionRecorder()
    svc = start(make_service, nacos, database, fake_monitoring, BLOCKING)
    api = Api(svc)
    url = f"{scheme}://127.0.0.1:{listener.port}" + ("/hook?x=1" if scheme == "http" else "")
    channel = api.add_channel(name=kind, kind=kind, url=url, **fields)
    refusal = f"the address 127.0.0.1 of {url.split('?')[0]} is not allowed"
    while_open = send_test(api, channel)
    assert json.loads(while_open)["msg"] == "测试发送失败: " + refusal

    # A queued message fails at once, for good: no retry would pass.
    rule = add_rule(database, "cpu", "g-blocked")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": [channel]})
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-blocked"))
    done = wait_until(lambda: query(database, "SELECT status, attempts, last_error FROM monitor_notify_outbox "
                                              "WHERE status <> 'pending' OR attempts > 0"), timeout=30)
    assert done == [("failed", 1, refusal)]
    assert listener.accepted == 0  # not even a handshake, let alone a greeting or a login

    # What listens there makes no difference to the answer.
    listener.close()
    assert send_test(api, channel) == while_open
    assert svc.stop() == 0


def test_a_channel_pointed_elsewhere_must_be_given_its_secrets_again(make_service, nacos, database,
                                                                     fake_monitoring, receiver):
    svc = start(make_service, nacos, database, fake_monitoring)
    api = Api(svc)
    mail_fields = {"mailFrom": "monitor@example.com", "mailTo": ["ops@example.com"], "mailUser": "alerts"}
    hook = api.add_channel(name="hook", kind="webhook", url=receiver.url + "/webhook/hook", secret=SECRETS["hook"])
    ding = api.add_channel(name="ding", kind="dingtalk", url=receiver.url + "/dingtalk/send", token=TOKENS["dingtalk"],
                           secret=SECRETS["dingtalk"])
    mail = api.add_channel(name="mail", kind="email", url="smtp://127.0.0.1:2525", password="mail-pass",
                           **mail_fields)
    elsewhere = f"http://127.0.0.1:{free_port()}"
    again = "修改通知地址时需要重新填写密钥: "
    cases = [  # (channel, update, expected message)
        (hook, {"name": "hook", "url": elsewhere + "/webhook/hook"}, again + "secret"),
        (ding, {"name": "ding", "url": elsewhere + "/dingtalk/send"}, again + "secret, token"),
        (ding, {"name": "ding", "url": elsewhere + "/dingtalk/send", "token": "t"}, again + "secret"),
        (mail, {"name": "mail", "url": "smtps://127.0.0.1:4650", **mail_fields}, again + "password"),
        (hook, {"name": "hook", "url": receiver.url + "/webhook/hook"}, "更新通知渠道成功"),  # the same address
        (mail, {"name": "mail", "url": "smtp://127.0.0.1:2525", **mail_fields}, "更新通知渠道成功"),
        (ding, {"name": "ding", "url": receiver.url + "/dingtalk/send?v=2", "token": TOKENS["dingtalk"],
                "secret": SECRETS["dingtalk"]}, "更新通知渠道成功"),
        (hook, {"name": "hook", "url": receiver.url + "/webhook/plain", "secret": ""}, "更新通知渠道成功"),
    ]
    for channel, update, message in cases:
        assert api.call("POST", "/notify/channel/update", body={"id": channel, **update})["msg"] == message, update
    listed = {c["id"]: (c["url"], c["hasSecret"], c["hasToken"], c["hasPassword"])
              for c in api.call("GET", "/notify/channel/list")["data"]}
    assert listed == {hook: (receiver.url + "/webhook/plain", False, False, False),
                      ding: (receiver.url + "/dingtalk/send?v=2", True, True, False),
                      mail: ("smtp://127.0.0.1:2525", False, False, True)}
    # The secrets given with the new address are the ones it gets.
    for channel in (hook, ding):
        assert json.loads(send_test(api, channel))["msg"] == "测试通知已发送"
    assert receiver.received()["refused"] == []
    assert svc.stop() == 0


class LargeReplies:
    """A webhook receiver that takes every message and answers 200 with a 1 MiB body, its length
    announced, or chunked when the path ends in /chunked."""

    def __init__(self):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                outer.paths.append(self.path)
                block = b"x" * (64 << 10)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                if self.path.endswith("/chunked"):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for _ in range(16):
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.send_header("Content-Length", str(16 * len(block)))
                    self.end_headers()
                    self.wfile.write(block * 16)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_receivers_reply_is_judged_by_its_status_and_code_alone(make_service, nacos, database, fake_monitoring,
                                                                   receiver):
    large = LargeReplies()
    try:
        svc = start(make_service, nacos, database, fake_monitoring)
        api = Api(svc)
        # A robot's refusal names its code: the rest of its reply is the chosen address's words.
        robots = [("wecom", "/wecom/send", 93000), ("dingtalk", "/dingtalk/send", 310000),
                  ("feishu", "/feishu/hook", 19021)]
        for kind, path, code in robots:
            channel = api.add_channel(name=kind, kind=kind, url=receiver.url + path, token="not-the-token")
            assert json.loads(send_test(api, channel))["msg"] == (
                f"测试发送失败: the robot refused the message: code {code}"), kind
        # A 2xx took the message, however long the body after it.
        for path in ("/announced", "/chunked"):
            channel = api.add_channel(name=path, kind="webhook", url=large.url + path)
            assert json.loads(send_test(api, channel))["msg"] == "测试通知已发送", path
        delivered = api.add_channel(name="delivered", kind="webhook", url=large.url + "/delivered")
        rule = add_rule(database, "cpu", "g-large")
        api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": [delivered]})
        fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-large"))
        done = wait_until(lambda: query(database, "SELECT status, attempts FROM monitor_notify_outbox "
                                                  "WHERE status <> 'pending' OR attempts > 0"), timeout=30)
        assert done == [("sent", 1)]
        assert large.paths.count("/delivered") == 1
        assert svc.stop() == 0
    finally:
        large.stop()


@pytest.fixture
def mailbox(tmp_path):
    cert, key = tmp_path / "mail-cert.pem", tmp_path / "mail-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    port, folder = free_port(), tmp_path / "mail"
    proc = subprocess.Popen(["/usr/bin/python3", str(TOOLS / "mailbox.py"), "--port", str(port), "--cert", str(cert),
                             "--key", str(key), "--dir", str(folder), "--user", "alerts", "--password", "mail-pass"])
    wait_for_port(port, proc)
    yield {"url": f"smtp://127.0.0.1:{port}", "ca": cert, "folder": folder}
    proc.terminate()
    proc.wait()


def test_mail_goes_through_starttls_with_a_login(make_service, nacos, database, fake_monitoring, mailbox):
    svc = start(make_service, nacos, database, fake_monitoring, FAST + f"  ca_file: {mailbox['ca']}\n")
    api = Api(svc)
    channel = api.add_channel(name="mail", kind="email", url=mailbox["url"], mailFrom="monitor@example.com",
                              mailTo=["ops@example.com", "oncall@example.com"], mailUser="alerts", password="mail-pass")
    rule = add_rule(database, "cpu", "g-mail")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": [channel]})
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-mail"))

    mails = wait_until(lambda: sorted(mailbox["folder"].glob("*.eml")) or None, timeout=30)
    message = email.message_from_bytes(mails[0].read_bytes(), policy=email.policy.default)
    assert message["X-Envelope-To"] == "ops@example.com, oncall@example.com"
    assert str(message["Subject"]) == "[告警] cpu 127.0.0.2 (严重)"
    assert "主机：127.0.0.2" in message.get_content()
    assert "mail-pass" not in svc.log() + json.dumps(api.call("GET", "/notify/channel/list")["data"])
    assert svc.stop() == 0


def test_alertmanager_takes_the_alert_and_its_end(make_service, nacos, database, fake_monitoring, alertmanager):
    svc = start(make_service, nacos, database, fake_monitoring)
    api = Api(svc)
    channel = api.add_channel(name="am", kind="alertmanager", url=alertmanager.url)
    rule = add_rule(database, "cpu", "g-am")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": [channel]})
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-am"))

    held = wait_until(lambda: alertmanager.alerts() or None, timeout=30)
    assert [(a["labels"]["alertname"], a["labels"]["instance"], a["labels"]["severity"], a["status"]["state"])
            for a in held] == [("cpu", "127.0.0.2", "严重", "active")]
    assert held[0]["endsAt"].startswith("2099-")  # sent once: held until its end is sent
    fake_monitoring.alerts()
    wait_until(lambda: not alertmanager.alerts(), timeout=30)  # ended: no longer active
    # The end is marked sent once Alertmanager has answered, a moment after it stored the end.
    wait_until(lambda: query(database, "SELECT state, status FROM monitor_notify_outbox ORDER BY id") == [
        ("firing", "sent"), ("resolved", "sent")], timeout=30)
    assert svc.stop() == 0
