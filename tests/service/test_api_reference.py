"""docs/openapi.yaml describes the router's routes, every one and no other: the routes are read
from where src/api adds them, and the running service is asked for each documented one (a path
with a trailing slash is redirected to its route without running it, and answers 404 when no
route has that path and method)."""
import re

import requests
import yaml

from conftest import ROOT, remote_config

# `api.GET("/alert/list", …)` adds a route under the prefix, `root.GET(kMetricsPath, …)` one beside it.
ADDED = re.compile(r'\b(api|root)\.(GET|POST)\(\s*(?:"([^"]+)"|(k\w+))')
CONSTANT = re.compile(r'inline constexpr const char\* (k\w+) = "([^"]*)";')


def router_routes():
    constants = dict(CONSTANT.findall((ROOT / "src" / "api" / "router.h").read_text()))
    routes = set()
    for source in sorted((ROOT / "src" / "api").glob("*.cpp")):
        for group, method, literal, constant in ADDED.findall(source.read_text()):
            path = literal or constants[constant]
            routes.add((method, (constants["kApiPrefix"] if group == "api" else "") + path))
    return routes


def documented_routes():
    reference = yaml.safe_load((ROOT / "docs" / "openapi.yaml").read_text(encoding="utf-8"))
    assert reference["openapi"].startswith("3.")
    return {(method.upper(), path) for path, operations in reference["paths"].items()
            for method in operations if method in ("get", "post", "put", "delete", "patch", "head", "options")}


def test_the_api_reference_has_every_route_of_the_router_and_no_other(make_service, nacos, database,
                                                                      fake_monitoring):
    routes, documented = router_routes(), documented_routes()
    assert len(routes) > 20  # the pattern still finds what src/api adds
    assert sorted(routes - documented) == [], "routes missing from docs/openapi.yaml"
    assert sorted(documented - routes) == [], "documented routes the router does not have"

    nacos.publish("quor-monitor", remote_config(database))
    svc = make_service(fake_monitoring.port).start().wait_serving()
    for method, path in sorted(documented):
        r = requests.request(method, f"http://127.0.0.1:{svc.port}{path}/", allow_redirects=False, timeout=10)
        assert (r.status_code, r.headers.get("Location")) == (301 if method == "GET" else 307, path), (method, path)
    unknown = requests.get(f"http://127.0.0.1:{svc.port}/api/quor-plugin-monitor/no/such/route/", timeout=10)
    assert unknown.status_code == 404
