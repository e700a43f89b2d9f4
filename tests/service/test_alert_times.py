"""Every time the service stamps is in one zone, Asia/Shanghai, whatever zone the machine runs in:
an alert's start, confirmation, completion and end, a host's registration, and the times its
notifications carry, so that a webhook receiver and a real Alertmanager see an end after its start."""
import datetime
import os
import zoneinfo

import pytest
import requests

from conftest import PlatformNode, firing, query, shanghai_now, wait_until
from test_hosts import INVENTORY, TOKEN
# The receiver of the notification tests.
from test_notifications import FAST, PULL, SECRETS, Api, add_rule, outbox_statuses, receiver  # noqa: F401

# A registry of its own for every test, so that only the test's gateway is found.
pytestmark = pytest.mark.own_registry

SHANGHAI = zoneinfo.ZoneInfo("Asia/Shanghai")
STORED = "%Y-%m-%d %H:%M:%S"


class Stamp:
    """The Shanghai wall-clock seconds around an act: its stamp must lie between them."""

    def __enter__(self):
        self.before = shanghai_now()
        return self

    def __exit__(self, *exc):
        self.after = shanghai_now() + datetime.timedelta(seconds=1)

    def holds(self, text):
        return self.before <= datetime.datetime.strptime(text, STORED) <= self.after


def alert_of(node):
    _, listed = node.get("/alert/list")
    return listed["data"][0] if listed["code"] == 200 and listed["data"] else None


@pytest.mark.parametrize("zone", ["UTC", "Asia/Shanghai"])
def test_stamps_are_shanghai_time_in_any_machine_zone(zone, make_service, nacos, database, hosts_standin,
                                                      fake_monitoring, tmp_path, alertmanager, receiver):
    node = PlatformNode(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path, INVENTORY, TOKEN,
                        monitor_extra=PULL + FAST, env=dict(os.environ, TZ=zone))
    with Stamp() as registration:
        node.operate("/agent/register", [1])
        run, = node.hosts.runs()
        assert node.complete(run, 1, "安装成功\n监控组件版本: 1.5.0\n")[1]["code"] == 200
    _, hosts = node.get("/hosts/lists")
    assert registration.holds(hosts["data"][0]["registTime"]), hosts

    api = Api(node.service)
    channels = [api.add_channel(name="hook", kind="webhook", url=receiver.url + "/webhook/hook",
                                secret=SECRETS["hook"]),
                api.add_channel(name="am", kind="alertmanager", url=alertmanager.url)]
    rule = add_rule(database, "cpu", "g-zone")
    api.call("POST", "/notify/rule/channels", body={"ruleId": rule, "channelIds": channels})

    # It fired a moment ago: the monitoring server reports its start in UTC.
    began = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) - datetime.timedelta(seconds=2)
    fake_monitoring.alerts(firing("cpu", "127.0.0.2:9100", group="g-zone",
                                  active_at=began.isoformat().replace("+00:00", "Z")))
    alert = wait_until(lambda: alert_of(node), timeout=30)
    assert alert["alertTime"] == began.astimezone(SHANGHAI).strftime(STORED)
    wait_until(lambda: alertmanager.alerts() or None, timeout=30)

    stamps = {}
    for state, key in (("已确认", "confirmTime"), ("已完成", "completeTime")):
        with Stamp() as stamps[key]:
            r = requests.post(node.url + "/alert/updateState", json={"ids": [alert["id"]], "state": state},
                              headers={"authToken": TOKEN}, timeout=30)
            assert r.json()["code"] == 200, r.text
    with Stamp() as stamps["alertEndTime"]:
        fake_monitoring.alerts()
        ended = wait_until(lambda: (lambda a: a if a and a["alertEndTime"] else None)(alert_of(node)), timeout=30)
    for key, stamp in stamps.items():
        assert stamp.holds(ended[key]), (key, ended)
    assert ended["alertTime"] <= ended["confirmTime"] <= ended["completeTime"] <= ended["alertEndTime"]
    assert query(database, "SELECT alert_time, confirm_time, complete_time, alert_end_time FROM alerts") == [
        (ended["alertTime"], ended["confirmTime"], ended["completeTime"], ended["alertEndTime"])]

    # The notifications carry the same instants with the zone's offset, and Alertmanager takes the end.
    wait_until(lambda: outbox_statuses(database) == [("sent", 4)], timeout=30)
    assert alertmanager.alerts() == []
    resolved, = [m["body"] for m in receiver.received()["received"] if m["body"]["state"] == "resolved"]
    starts, ends = (datetime.datetime.fromisoformat(resolved[k]) for k in ("startsAt", "endsAt"))
    assert starts == began and starts <= ends
    assert ends.replace(tzinfo=None) == datetime.datetime.strptime(ended["alertEndTime"], STORED)
    assert ends.utcoffset() == datetime.timedelta(hours=8)
    assert node.service.stop() == 0
