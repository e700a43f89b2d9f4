"""The calls no user makes (the hosts service's callbacks, the peers' notice) are taken only from
trusted senders: the configured networks, or the healthy instances the registry lists under the
trusted names. Other source addresses on loopback (127.0.0.2, ...) stand for strangers."""
import http.client
import json
import time

import pytest

from conftest import remote_config

API = "/api/quor-plugin-monitor"
GUARDED = [("POST", "/hosts/scriptResult", "{}"), ("POST", "/removeAgents", "[]"), ("GET", "/alert/update", None)]


def call_from(svc, source, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30, source_address=(source, 0))
    try:
        conn.request(method, API + path, body=body, headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        return reply.status, reply.read().decode()
    finally:
        conn.close()


def refused(status, body, source):
    return status == 403 and json.loads(body) == {"code": 403, "data": None, "msg": f"sender {source} is not trusted"}


@pytest.mark.parametrize("http_extra, registered, trusted, untrusted", [
    # The loopback address itself, not all of 127.0.0.0/8.
    ("", None, ["127.0.0.1"], ["127.0.0.2"]),
    ("  trusted_networks: 127.0.0.0/30, ::1/128\n", None, ["127.0.0.1", "127.0.0.3"], ["127.0.0.4"]),
    # A healthy instance of the gateway's name, registered after the service started.
    ("", ("quor-gateway", "127.0.0.5"), ["127.0.0.5"], ["127.0.0.6"]),
    # ... or of the service's own name (another instance).
    ("", ("quor-plugin-monitor", "127.0.0.7"), ["127.0.0.7"], ["127.0.0.8"]),
    ("  check_senders: \"false\"\n", None, ["127.0.0.9"], []),
], ids=["loopback-by-default", "networks-of-the-setting", "registered-gateway", "registered-peer", "check-off"])
def test_callbacks_and_notices_come_only_from_trusted_senders(request, make_service, nacos, database, fake_monitoring,
                                                           http_extra, registered, trusted, untrusted):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, http_extra=http_extra).start().wait_serving()
    if registered:
        name, ip = registered
        status, body = nacos.call("POST", "/v1/ns/instance", serviceName=name, ip=ip, port="9000",
                                  healthy="true", ephemeral="false")
        assert status == 200, body
        # The registry outlives this test: a gateway left behind would take the later tests' calls
        # to the hosts service.
        request.addfinalizer(lambda: nacos.call("DELETE", "/v1/ns/instance", serviceName=name, ip=ip, port="9000",
                                                ephemeral="false"))
    for source in trusted:
        for method, path, body in GUARDED:
            status, text = call_from(svc, source, method, path, body)
            assert not refused(status, text, source) and status != 403, (source, path, status, text)
    for source in untrusted:
        for method, path, body in GUARDED:
            status, text = call_from(svc, source, method, path, body)
            assert refused(status, text, source), (source, path, status, text)
        # The routes users call are not checked by address.
        status, text = call_from(svc, source, "GET", "/alert/metrics")
        assert status == 200, text
    if untrusted:
        # One line for the first refusal; the others within 10 s are counted, not logged.
        time.sleep(0.5)
        lines = [l for l in svc.log().splitlines() if "not a trusted sender" in l]
        assert len(lines) == 1 and f"from {untrusted[0]}" in lines[0], lines


def test_with_a_shared_secret_the_notice_is_checked_by_it_not_by_address(make_service, nacos, database,
                                                                           fake_monitoring):
    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port, "replication:\n  peer_secret: s3cret\n").start().wait_serving()
    status, text = call_from(svc, "127.0.0.2", "GET", "/alert/update")
    assert status == 200 and json.loads(text)["msg"] == "peer secret does not match", text
    # The callbacks stay checked by address.
    status, text = call_from(svc, "127.0.0.2", "POST", "/removeAgents", "[]")
    assert refused(status, text, "127.0.0.2"), text
