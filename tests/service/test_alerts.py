"""The alert list and the handling of alerts through the HTTP API.

Alerts are written straight into the table (the collector is not involved: its monitoring server
reports nothing). The hosts stand-in knows four hosts; two tokens see different departments, and
only hosts 1 to 3 carry the agent, so the alerts of host 4 are visible to no one:

    host 1  127.0.0.2  ops   monitored   seen by OPS_TOKEN
    host 2  127.0.0.3  ops   monitored   seen by OPS_TOKEN
    host 3  127.0.0.4  dev   monitored   seen by DEV_TOKEN
    host 4  127.0.0.5  dev   no agent    seen by no one

EMPTY_TOKEN sees a department without hosts, and the hosts stand-in refuses NO_TOKEN.
"""
import datetime
import json
import zoneinfo

import pytest
import requests

from conftest import pg_connect, query, remote_config, shanghai_now

API = "/api/quor-plugin-monitor"
OPS_TOKEN, DEV_TOKEN, EMPTY_TOKEN, NO_TOKEN = "tok-ops-7f3a9c", "tok-dev-41b2e8", "tok-none-c5d1", "tok-unknown-9d0c"
HOSTS = {1: ("127.0.0.2", 7), 2: ("127.0.0.3", 7), 3: ("127.0.0.4", 8), 4: ("127.0.0.5", 8)}
MONITORED = (1, 2, 3)
SEES = {OPS_TOKEN: {"127.0.0.2", "127.0.0.3"}, DEV_TOKEN: {"127.0.0.4"}, EMPTY_TOKEN: set()}
SHANGHAI = zoneinfo.ZoneInfo("Asia/Shanghai")
FIELDS = ["id", "alertName", "groupId", "ip", "userName", "departmentName", "level", "summary", "metric",
          "description", "alertTime", "alertEndTime", "confirmTime", "completeTime", "handleState"]
COLUMNS = ("id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, "
           "alert_time, alert_end_time, confirm_time, complete_time, handle_state")


def inventory():
    return {"hosts": [{"id": h, "uuid": f"uuid-{h}", "ip": ip, "departmentName": {7: "ops", 8: "dev"}[d],
                       "departmentId": d, "operatingSystem": "linux", "architecture": "x86_64", "version": "12",
                       "agentStatus": "online"} for h, (ip, d) in HOSTS.items()],
            "tokens": {OPS_TOKEN: {"departmentIds": [7]}, DEV_TOKEN: {"departmentIds": [8]},
                       EMPTY_TOKEN: {"departmentIds": [9]}}}


class Alerts:
    """The service with its database, and the alert rows the test writes."""

    def __init__(self, svc, database):
        self.svc, self.database = svc, database
        self.url = f"http://127.0.0.1:{svc.port}{API}"
        self.serial = 0
        self.log_start = 0

    def mark_log(self):
        """Later calls of log() show only what the service logs from now on."""
        self.log_start = len(self.svc.log())

    def log(self):
        return self.svc.log()[self.log_start:]

    def add(self, name, ip, alert_time="2024-05-01 08:30:00", end="", state="待确认", level="严重",
            confirm="", complete=""):
        self.serial += 1
        (row,) = query(self.database, f"INSERT INTO alerts ({COLUMNS.replace('id, ', '', 1)}) VALUES "
                                      "(%s, %s, %s, 'alice', 'ops', %s, 's', 'cpu', 'd', %s, %s, %s, %s, %s) "
                                      f"RETURNING {COLUMNS}",
                       name, f"g-{self.serial}", ip, level, alert_time, end, confirm, complete, state)
        return dict(zip(FIELDS, row))

    def rows(self, *ids):
        return {r[0]: dict(zip(FIELDS, r)) for r in query(self.database, f"SELECT {COLUMNS} FROM alerts "
                                                                         "WHERE id = ANY(%s)", list(ids))}

    def list(self, token=OPS_TOKEN, **params):
        r = requests.get(self.url + "/alert/list", params=params, headers={"authToken": token}, timeout=30)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        return r.json()

    def names(self, token=OPS_TOKEN, **params):
        body = self.list(token, paged="false", **params)
        assert body["code"] == 200, body
        assert body["total"] == len(body["data"])
        return [a["alertName"] for a in body["data"]]

    def update(self, body=None, raw=None, token=OPS_TOKEN):
        data = raw if raw is not None else json.dumps(body, ensure_ascii=False).encode()
        r = requests.post(self.url + "/alert/updateState", data=data, headers={"authToken": token}, timeout=30)
        return r.status_code, r.json()


@pytest.fixture
def alerts(make_service, nacos, database, hosts_standin, fake_monitoring):
    hosts_standin(inventory())
    nacos.publish("quor-monitor", remote_config(database))
    # The reused total must outlast the test's list calls, however slow the machine.
    svc = make_service(fake_monitoring.port, "alerts:\n  debug_count_reuse: 120s\n").start().wait_serving()
    conn = pg_connect(database)
    for h in MONITORED:
        conn.cursor().execute("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
                              "VALUES (%s, %s, '1.5.0', '2024-05-01 08:00:00')", (h, HOSTS[h][0]))
    conn.close()
    return Alerts(svc, database)


def unix_ms(text):
    local = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=SHANGHAI)
    return str(int(local.timestamp() * 1000))


def fail(msg):
    return {"code": 400, "data": None, "msg": msg}


def test_each_token_sees_the_alerts_of_its_own_monitored_hosts(alerts):
    # Interleaved, with addresses that only resemble permitted ones and a host without the agent.
    ips = ["127.0.0.2", "127.0.0.4", "127.0.0.20", "127.0.0.3", "127.0.0.5", "127.0.0.9", "127.0.0.2", "127.0.0."]
    stored = [alerts.add(f"a{i}", ip, end="" if i % 2 else "2024-05-01 09:00:00") for i, ip in enumerate(ips * 3)]

    for token, sees in SEES.items():
        want = [a for a in reversed(stored) if a["ip"] in sees]
        alerts.mark_log()
        body = alerts.list(token, paged="false")
        assert (body["code"], body["total"], body["page"], body["size"]) == (200, len(want), 0, 0)
        assert body["data"] == want  # every field, newest first
        assert all(list(a) == FIELDS for a in body["data"])
        assert f"Filtered alerts: {len(want)} matching alerts out of {len(stored)} total" in alerts.log()
        searched = alerts.list(token, search="true", state="活跃", size="3")
        assert searched == {"code": 200, "data": [a for a in want if not a["alertEndTime"]][:3], "ok": True,
                            "page": 1, "size": 3, "total": len([a for a in want if not a["alertEndTime"]])}

    # The count of all the alerts is reused for a while (alerts.debug_count_reuse); the
    # caller's own count is always fresh.
    alerts.add("late", "127.0.0.2", end="")
    token, sees = next(iter(SEES.items()))
    alerts.mark_log()
    body = alerts.list(token, paged="false")
    assert body["total"] == len([a for a in stored if a["ip"] in sees]) + ("127.0.0.2" in sees)
    assert f"Filtered alerts: {body['total']} matching alerts out of {len(stored)} total" in alerts.log()

    # The hosts service refuses the token: its message, and nothing is shown.
    alerts.mark_log()
    assert alerts.list(NO_TOKEN) == fail("token invalid")
    log = alerts.log()
    assert "MonitorHostAll failed in getAlertsWithPermissions: token invalid" in log
    assert "getAlertsWithPermissions failed: token invalid" in log
    assert "QueryAlerts with pagination failed: token invalid" in log
    whole_log = alerts.svc.log()
    assert not any(token in whole_log for token in (OPS_TOKEN, DEV_TOKEN, NO_TOKEN))


# 26 alerts, 13 of them visible to OPS_TOKEN, between alerts of another department and of a host
# without the agent.
PAGED_IPS = (["127.0.0.2", "127.0.0.5", "127.0.0.3", "127.0.0.4"] * 7)[:26]


def test_an_agent_registered_or_removed_changes_the_visible_alerts_at_once(alerts):
    # The registered hosts are read again whenever their table changed, whoever changed it.
    on_host_4 = alerts.add("disk", "127.0.0.5", end="")
    dev_ips = lambda: {a["ip"] for a in alerts.list(DEV_TOKEN, paged="false")["data"]}
    assert dev_ips() == set()
    conn = pg_connect(alerts.database)
    conn.cursor().execute("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
                          "VALUES (4, '127.0.0.5', '1.5.0', '2024-05-01 08:00:00')")
    assert dev_ips() == {on_host_4["ip"]}
    conn.cursor().execute("DELETE FROM monitor_host_lists WHERE host_id = 4")
    conn.close()
    assert dev_ips() == set()


def test_pages_of_the_visible_alerts(alerts):
    stored = [alerts.add(f"a{i}", ip) for i, ip in enumerate(PAGED_IPS)]
    visible = [a for a in reversed(stored) if a["ip"] in SEES[OPS_TOKEN]]
    assert len(visible) == 13

    cases = [  # query, page and size in the reply, the slice of the visible alerts, the path logged
        ({}, 1, 10, 0, 10, "Calling QueryAlerts with pagination"),
        ({"page": "2", "size": "4"}, 2, 4, 4, 4, "Calling QueryAlerts with pagination"),
        ({"page": "3", "size": "5"}, 3, 5, 10, 3, "Calling QueryAlerts with pagination"),
        ({"page": "-2", "size": "0"}, 1, 10, 0, 10, "Calling QueryAlerts with pagination"),
        ({"page": "2", "size": "13"}, 2, 13, 13, 0, "Calling QueryAlerts with pagination"),  # starts at the end
        ({"paged": "false"}, 0, 0, 0, 13, "Calling QueryAlerts without search"),
        ({"paged": "false", "page": "3", "size": "2"}, 3, 2, 0, 13, "Calling QueryAlerts without search"),
        ({"search": "true", "page": "2", "size": "3"}, 2, 3, 3, 3, "Calling SearchAlerts with pagination"),
        ({"search": "true", "paged": "false", "size": "7"}, 0, 7, 0, 13, "Calling SearchAlerts with search=true"),
    ]
    for params, page, size, first, count, path_line in cases:
        alerts.mark_log()
        body = alerts.list(**params)
        assert body == {"code": 200, "data": visible[first:first + count], "ok": True, "page": page, "size": size,
                        "total": 13}, params
        assert path_line in alerts.log(), params

    errors = [  # query, message, log line
        ({"page": "3", "size": "13"}, "页码超出", "DataPaging failed: 页码超出"),
        ({"search": "true", "page": "6", "size": "3"}, "页码超出", "DataPaging failed: 页码超出"),
        ({"page": "2", "size": str(2**63 - 1)}, "页码超出", "DataPaging failed: 页码超出"),
        ({"page": str(2**63 - 1), "size": "2"}, "读取错误", "DataPaging failed: 读取错误"),
        ({"page": "x"}, 'invalid number "x"', 'Failed to bind query: invalid number \\"x\\"'),
    ]
    for params, msg, logged in errors:
        alerts.mark_log()
        assert alerts.list(**params) == fail(msg), params
        assert logged in alerts.log(), params


def test_state_words_choose_the_search(alerts):
    for ip in ("127.0.0.2", "127.0.0.5"):  # the second set is on a host without the agent
        alerts.add("A1", ip, level="警告")
        alerts.add("A2", ip, state="已确认", confirm="2024-05-01 09:00:00")
        alerts.add("A3", ip, state="已完成", complete="2024-05-01 09:00:00")
        alerts.add("E1", ip, end="2024-05-01 10:00:00")
        alerts.add("E2", ip, end="2024-05-01 10:00:00", state="已确认")
        alerts.add("E3", ip, end="2024-05-01 10:00:00", state="已完成")
    everything = ["E3", "E2", "E1", "A3", "A2", "A1"]

    cases = [  # search texts, names found
        ({"state": "活跃"}, ["A3", "A2", "A1"]),
        ({"state": "活跃", "handleState": "已确认"}, ["A2"]),
        ({"state": "待处理"}, ["E2", "E1"]),
        ({"state": "待处理", "handleState": "已确认"}, ["E2"]),
        ({"state": "待处理", "handleState": "待确认"}, ["E1"]),
        ({"state": "待处理", "handleState": "已完成"}, []),
        ({"state": "已处理"}, ["E3", "A3"]),
        ({"state": "已处理", "handleState": "待确认"}, []),
        ({}, everything),
        ({"state": "firing", "handleState": "已完成"}, ["E3", "A3"]),
        ({"state": "活跃", "level": "警告"}, ["A1"]),
        ({"alertName": "E", "ip": "127.0.0"}, ["E3", "E2", "E1"]),
    ]
    for params, want in cases:
        alerts.mark_log()
        assert alerts.names(search="true", **params) == want, params
        # Without "search" the texts are read and logged but not applied.
        assert alerts.names(**params) == everything, params
        line = ("QuerySearchAlerts params: alertName={alertName}, ip={ip}, level={level}, handleState={handleState}, "
                "alertState={state}, search=true, paged=false").format(
            **{k: params.get(k, "") for k in ("alertName", "ip", "level", "handleState", "state")})
        log = alerts.log()
        assert line in log, params
        assert "Processing with paged=false, search=true" in log, params


def test_time_ranges_and_their_decoding(alerts):
    alerts.add("T1", "127.0.0.2", "2024-05-01 08:30:00", end="2024-05-01 09:00:00")
    alerts.add("T2", "127.0.0.3", "2024-05-03 08:30:00")
    alerts.add("T3", "127.0.0.2", "2024-05-05 08:30:00", end="2024-05-05 10:00:00")
    alerts.add("T4", "127.0.0.5", "2024-05-01 08:30:00")

    def span(start, end):
        return json.dumps({"start": unix_ms(start) if start else "", "end": unix_ms(end) if end else ""})

    assert alerts.names(search="true", alertStart=span("2024-05-01 08:30:00", "2024-05-03 08:30:00")) == ["T2", "T1"]
    assert alerts.names(search="true", alertStart=span("2024-05-04 00:00:00", "")) == ["T3", "T2", "T1"]
    assert alerts.names(search="true", alertEnd=span("2024-05-05 00:00:00", "2024-05-06 00:00:00")) == ["T3"]

    # A range text that does not convert: logged and dropped, except by the waiting search.
    bad = json.dumps({"start": "abc", "end": "1"})
    assert alerts.names(search="true", state="活跃", alertStart=bad) == ["T2"]
    assert '时间戳转换失败：invalid number \\"abc\\"' in alerts.log()
    assert alerts.list(search="true", state="待处理", alertStart=bad) == fail('invalid number "abc"')

    # A value that is not a JSON object of two strings: the decoder's message.
    assert alerts.list(search="true", alertStart='{"start": 1}') == fail('field "start": expected a string, got '
                                                                          'the number 1')
    assert alerts.list(search="true", alertEnd="[1]") == fail("expected an object, got an array")
    broken = alerts.list(search="true", alertStart="{")
    assert broken["code"] == 400 and broken["msg"].startswith("parse error at line 1")
    log = alerts.log()
    assert "Failed to unmarshal alertEnd: expected an object, got an array, value: [1]" in log
    assert f"Failed to unmarshal alertStart: {broken['msg']}, value: {{" in log


def test_handling_states_and_their_times(alerts):
    before = shanghai_now()
    fresh = alerts.add("fresh", "127.0.0.2")
    confirmed = alerts.add("confirmed", "127.0.0.2", state="已确认", confirm="2024-05-01 09:00:00")
    done = alerts.add("done", "127.0.0.3", state="已完成", complete="2024-05-01 09:00:00")
    ids = [fresh["id"], confirmed["id"], done["id"]]

    def stamped(text):
        moment = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
        return before <= moment <= shanghai_now()

    # Confirming sets the state and moves the confirm time; the complete time stays.
    assert alerts.update({"ids": ids, "state": "已确认"}) == (200, {"code": 200, "data": None, "msg": "已更新处理状态"})
    rows = alerts.rows(*ids)
    assert {r["handleState"] for r in rows.values()} == {"已确认"}
    assert all(stamped(r["confirmTime"]) for r in rows.values())
    assert [rows[i]["completeTime"] for i in ids] == ["", "", "2024-05-01 09:00:00"]

    # Completing sets its own time and leaves the confirm time.
    assert alerts.update({"ids": [fresh["id"]], "state": "已完成"})[1]["msg"] == "已更新处理状态"
    row = alerts.rows(fresh["id"])[fresh["id"]]
    assert row["handleState"] == "已完成" and stamped(row["completeTime"])
    assert row["confirmTime"] == rows[fresh["id"]]["confirmTime"]

    # Other states, unknown ids and no ids change nothing and succeed.
    unchanged = alerts.rows(*ids)
    for body in ({"ids": ids, "state": "待确认"}, {"ids": ids, "state": ""}, {"ids": ids, "state": "closed"},
                 {"ids": [987654321], "state": "已确认"}, {"ids": [], "state": "已完成"}, {"state": "已完成"}):
        assert alerts.update(body) == (200, {"code": 200, "data": None, "msg": "已更新处理状态"}), body
    assert alerts.rows(*ids) == unchanged
    assert alerts.names() == ["done", "confirmed", "fresh"]

    # A row the database refuses to change: logged, the next id still changed, and success replied.
    conn = pg_connect(alerts.database)
    conn.cursor().execute("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'row % is locked', OLD.id; END $$")
    conn.cursor().execute(f"CREATE TRIGGER refuse BEFORE UPDATE ON alerts FOR EACH ROW WHEN (OLD.id = {done['id']}) "
                          "EXECUTE FUNCTION refuse()")
    conn.close()
    alerts.mark_log()
    assert alerts.update({"ids": [done["id"], fresh["id"]], "state": "已确认"})[1]["msg"] == "已更新处理状态"
    assert f"id={done['id']} 更新处理状态失败：ERROR: row {done['id']} is locked" in alerts.log()
    after = alerts.rows(*ids)
    assert after[done["id"]] == unchanged[done["id"]]
    assert after[fresh["id"]]["handleState"] == "已确认"


@pytest.mark.parametrize("token, changed", [
    (OPS_TOKEN, {"ops-2", "ops-3"}),
    (DEV_TOKEN, {"dev-4"}),
    (EMPTY_TOKEN, set()),
    (NO_TOKEN, None),  # the hosts service refuses the token: nothing changes, the route fails
])
def test_a_state_changes_only_on_the_callers_hosts(alerts, token, changed):
    added = {name: alerts.add(name, ip)["id"] for name, ip in
             [("ops-2", "127.0.0.2"), ("ops-3", "127.0.0.3"), ("dev-4", "127.0.0.4")]}
    alerts.mark_log()
    status, reply = alerts.update({"ids": list(added.values()), "state": "已确认"}, token=token)
    rows = alerts.rows(*added.values())
    confirmed = {name for name, i in added.items() if rows[i]["handleState"] == "已确认"}
    if changed is None:
        assert reply["code"] != 200 and confirmed == set(), reply
        return
    assert (status, reply) == (200, {"code": 200, "data": None, "msg": "已更新处理状态"})
    assert confirmed == changed
    for name in set(added) - changed:
        assert f"alert {added[name]} left as it is" in alerts.log()


def test_state_change_that_does_not_decode_is_a_bad_request(alerts):
    a = alerts.add("kept", "127.0.0.2")
    cases = [
        (b"", "empty JSON text"),
        ('{"ids": "1", "state": "已确认"}'.encode(), 'field "ids": expected an array, got a string'),
        ('{"ids": [1, "2"], "state": "已确认"}'.encode(), 'field "ids[1]": expected an integer, got a string'),
        ('{"ids": [1], "state": 5}'.encode(), 'field "state": expected a string, got the number 5'),
        (b"[1, 2]", "expected an object, got an array"),
    ]
    for raw, msg in cases:
        assert alerts.update(raw=raw) == (400, fail(msg)), raw
    status, body = alerts.update(raw=b"ids=1&state=x")
    assert status == 400 and body["code"] == 400 and body["data"] is None
    assert body["msg"].startswith("parse error at line 1")
    assert alerts.rows(a["id"])[a["id"]] == a
