"""Hostile request bodies against the real binary: each is refused with the route's failure
envelope and the service goes on serving."""
import requests

from conftest import PlatformNode, query

TOKEN = "t0k3n-hostile"
INVENTORY = {"hosts": [{"id": 1, "uuid": "u1", "ip": "127.0.0.2", "departmentName": "ops", "departmentId": 7,
                        "operatingSystem": "linux", "architecture": "x86_64", "version": "12",
                        "agentStatus": "online", "osInfo": "Debian 12"}],
             "tokens": {TOKEN: {"all": True}}, "batches": []}
TOO_DEEP = "JSON nested deeper than 64 levels"


def deep(levels):
    """A body whose host ids nest `levels` arrays deep, beside a token that must not be logged."""
    return ('{"AuthToken":"' + TOKEN + '","hostIds":' + "[" * levels + "]" * levels + "}").encode()


# (path, HTTP status, envelope code, envelope msg)
CASES = [
    ("/hosts/scriptResult", 200, 400, TOO_DEEP),
    ("/removeAgents", 200, 400, TOO_DEEP),
    ("/alert/updateState", 400, 400, TOO_DEEP),
    ("/agent/register", 400, 400, TOO_DEEP),
    ("/agent/update", 400, 400, TOO_DEEP),
    ("/alert/add", 400, 400, "parameter error"),
]


def test_deeply_nested_bodies_are_refused_and_the_service_lives(make_service, nacos, database, hosts_standin,
                                                                fake_monitoring, tmp_path):
    platform = PlatformNode(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path, INVENTORY, TOKEN)
    for levels in (65, 400_000):
        for path, http_status, code, msg in CASES:
            r = requests.post(platform.url + path, data=deep(levels), headers={"Content-Type": "application/json",
                                                                             "authToken": TOKEN,
                                                                             "user": "%7B%22departmentId%22%3A7%7D"},
                              timeout=30)
            assert (path, levels, r.status_code) == (path, levels, http_status)
            reply = r.json()
            assert (path, levels, reply["code"], reply["msg"]) == (path, levels, code, msg)
    # Still serving, and the token of the refused bodies never reached the log.
    status, reply = platform.get("/alert/metrics")
    assert (status, reply["code"]) == (200, 200)
    assert platform.service.proc.poll() is None
    assert TOKEN not in platform.service.log()


def test_a_request_naming_too_many_ids_is_refused_before_anything_is_done(make_service, nacos, database,
                                                                         hosts_standin, fake_monitoring, tmp_path):
    platform = PlatformNode(make_service, nacos, database, hosts_standin, fake_monitoring, tmp_path, INVENTORY, TOKEN)
    many = list(range(1, 10_002))
    too_many = "请求中的id过多: 10001个，最多10000个"
    targets = [{"ip": "127.0.0.2", "hostId": i} for i in many]
    user = {"user": "%7B%22userId%22%3A1%2C%22userName%22%3A%22a%22%2C%22departmentId%22%3A7%7D",
            "currentIp": "127.0.0.1:8443"}
    cases = [
        ("/agent/register", {"AuthToken": TOKEN, "webIp": "127.0.0.1:8443", "hostIds": many}),
        ("/agent/update", {"AuthToken": TOKEN, "webIp": "127.0.0.1:8443", "hostIds": many}),
        ("/agent/testRemove", {"AuthToken": TOKEN, "webIp": "127.0.0.1:8443", "hostIds": many}),
        ("/agent/remove", {"AuthToken": TOKEN, "webIp": "127.0.0.1:8443", "hostIds": many}),
        ("/removeAgents", {"hostIds": many}),
        ("/alert/updateState", {"ids": many, "state": "已确认"}),
        ("/alert/add", {"alertName": "many", "desc": "d", "metrics": "TCP连接数", "threshold": "1", "duration": "0",
                        "severity": "严重", "alertTargets": targets}),
    ]
    for path, body in cases:
        r = requests.post(platform.url + path, json=body, headers={"authToken": TOKEN, **user}, timeout=60)
        assert (path, r.status_code, r.json()) == (path, 200, {"code": 400, "data": None, "msg": too_many})
    assert platform.hosts.runs() == []  # no script was sent
    assert not platform.live.exists() or "many" not in platform.live.read_text()
    assert query(database, "SELECT id FROM rules") == []
