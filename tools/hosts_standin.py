#!/usr/bin/env python3
"""A small stand-in for the platform's gateway and hosts service, for tests and local runs.

It registers itself in Nacos as "quor-gateway" and serves the five calls quor-plugin-monitor
makes, from an inventory file that is read again whenever it changes (so tests can edit it; a
change is noticed by the file's modification time and size, and a file changed within the last
second is always read again, since two writes may share one time stamp):

    {"hosts": [{"id": 1, "uuid": "...", "ip": "127.0.0.2", "departmentName": "ops",
                "departmentId": 7, "operatingSystem": "linux", "architecture": "x86_64",
                "version": "12", "agentStatus": "online", "osInfo": "Debian 12"}],
     "tokens": {"tok-ops": {"departmentIds": [7]}, "tok-admin": {"all": true}},
     "batches": [{"id": 3, "name": "web", "description": "", "createdAt": "...", "userName": "alice",
                  "hostIds": [1]}],
     "replies": {"/api/hosts/list": {"status": 500, "body": "<html>down</html>"}}}

"replies" overrides the answer of a path with a raw status and body. Script runs and log
updates are recorded (GET /_standin/runs, GET /_standin/logupdates). POST /_standin/complete with
{"taskId", "hostId", "stdout"} posts a result back to the service's /hosts/scriptResult the way
the hosts service does; with --auto-complete every host of a run gets a successful result.

    hosts_standin.py --port P --nacos 127.0.0.1:8848 [--nacos-user U --nacos-password W]
                     --inventory inventory.json --service-url http://127.0.0.1:8080

The Nacos password may come from QPM_NACOS_PASSWORD instead, which keeps it off the command line.
"""
import argparse
import json
import os
import re
import signal
import threading
import time
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SEARCH = re.compile(r'^@\{\((.*)\)\}$', re.S)
CLAUSE = re.compile(r'(\w+) ~ "((?:[^"\\]|\\.)*)"')
RESULT_PATH = "/api/quor-plugin-monitor/hosts/scriptResult"
SETTLED_NS = 1_000_000_000  # an inventory unchanged this long is served from memory


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.runs, self.log_updates = [], []
        self.sub_logs = {}  # subLogId -> (taskId, hostId)
        self.cached = (None, None)  # (the file's (mtime, size), its inventory)
        self.host_lists = {}  # (token, search) -> encoded reply, for the cached inventory

    def inventory(self):
        """The inventory, parsed again only when the file's modification time or size changed."""
        stat = os.stat(self.args.inventory)
        key = (stat.st_mtime_ns, stat.st_size)
        settled = time.time_ns() - stat.st_mtime_ns > SETTLED_NS
        with self.lock:
            if settled and self.cached[0] == key:
                return self.cached[1]
        with open(self.args.inventory, encoding="utf-8") as f:
            inv = json.load(f)
        with self.lock:
            self.cached = (key, inv)
            self.host_lists = {}
        return inv

    def host_list_reply(self, inv, token, search, build):
        """The encoded host list of a token and search, built once per version of the inventory."""
        with self.lock:
            if self.cached[1] is inv and (token, search) in self.host_lists:
                return self.host_lists[(token, search)]
        reply = build()
        with self.lock:
            if self.cached[1] is inv:
                self.host_lists[(token, search)] = reply
        return reply


def visible(inv, token):
    rule = inv.get("tokens", {}).get(token)
    if rule is None:
        return None
    if rule.get("all"):
        return list(inv.get("hosts", []))
    return [h for h in inv.get("hosts", []) if h.get("departmentId") in rule.get("departmentIds", [])]


def matches(host, search):
    """The filter expression: any clause whose field contains its text (an empty text matches)."""
    found = SEARCH.match(search or "")
    if not found:
        return True
    for field, text in CLAUSE.findall(found.group(1)):
        text = re.sub(r'\\(.)', r'\1', text)
        if text.lower() in str(host.get(field, "")).lower():
            return True
    return False


def public(host):
    return {k: host[k] for k in ("id", "uuid", "ip", "departmentName", "departmentId", "operatingSystem",
                                 "architecture", "version", "agentStatus") if k in host}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, value, status=200):
        self.reply(status, json.dumps(value, ensure_ascii=False))

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8") if length else ""

    def route(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        inv = self.state.inventory()
        override = inv.get("replies", {}).get(url.path)
        body = self.body() if method == "POST" else ""
        if override is not None and not url.path.startswith("/_standin"):
            return self.reply(override.get("status", 200), override.get("body", ""))
        handler = {
            ("GET", "/api/hosts/list"): self.host_list,
            ("GET", "/api/batches"): self.batches,
            ("GET", "/api/batches/ipList"): self.batch_hosts,
            ("POST", "/api/hosts/runScript"): self.run_script,
            ("POST", "/api/hosts/runScript/logUpdate"): self.log_update,
            ("GET", "/_standin/runs"): lambda *a: self.reply_json(self.state.runs),
            ("GET", "/_standin/logupdates"): lambda *a: self.reply_json(self.state.log_updates),
            ("POST", "/_standin/complete"): self.complete,
        }.get((method, url.path))
        if handler is None:
            return self.reply(404, "not found", "text/plain")
        return handler(inv, query, body)

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def token_hosts(self, inv):
        hosts = visible(inv, self.headers.get("AuthToken", ""))
        if hosts is None:
            self.reply_json({"code": "401", "message": "token invalid", "data": None})
        return hosts

    def host_list(self, inv, query, body):
        token, search = self.headers.get("AuthToken", ""), query.get("search", "")

        def build():
            hosts = visible(inv, token)
            if hosts is None:
                return None
            results = [public(h) for h in hosts if matches(h, search)]
            return json.dumps({"code": "0", "message": "success",
                               "data": {"total": len(results), "results": results}}, ensure_ascii=False)

        reply = self.state.host_list_reply(inv, token, search, build)
        if reply is None:
            return self.reply_json({"code": "401", "message": "token invalid", "data": None})
        self.reply(200, reply)

    def batches(self, inv, query, body):
        hosts = self.token_hosts(inv)
        if hosts is None:
            return
        ids = {h["id"] for h in hosts}
        results = [{k: b.get(k, "") for k in ("id", "createdAt", "description", "name", "userName")}
                   for b in inv.get("batches", []) if set(b.get("hostIds", [])) & ids]
        self.reply_json({"code": "0", "message": "success", "data": {"total": len(results), "results": results}})

    def batch_hosts(self, inv, query, body):
        hosts = self.token_hosts(inv)
        if hosts is None:
            return
        by_id = {h["id"]: h for h in hosts}
        batch = next((b for b in inv.get("batches", []) if str(b.get("id")) == query.get("id")), None)
        results = []
        for host_id in (batch or {}).get("hostIds", []):
            h = by_id.get(host_id)
            if h:
                results.append({"id": h["id"], "ip": h.get("ip", ""), "operatingSystem": h.get("operatingSystem", ""),
                                "version": h.get("version", ""), "agentStatus": h.get("agentStatus", ""),
                                "installTime": h.get("installTime", "")})
        self.reply_json({"code": "0", "message": "success", "data": {"total": len(results), "results": results}})

    def run_script(self, inv, query, body):
        request = json.loads(body or "{}")
        run = {"headerToken": self.headers.get("AuthToken", ""), "body": request, "subLogIds": {}}
        with self.state.lock:
            for host_id in request.get("hostIds", []):
                sub = uuid.uuid4().hex
                run["subLogIds"][str(host_id)] = sub
                self.state.sub_logs[sub] = (request.get("taskId"), host_id)
            self.state.runs.append(run)
        self.reply_json({"code": "0", "message": "success", "data": {}})
        if self.state.args.auto_complete:
            phrase = {"1": "安装成功", "2": "卸载成功", "3": "升级成功"}.get(request.get("type"), "安装成功")
            for host_id in request.get("hostIds", []):
                threading.Thread(target=post_result, daemon=True, args=(
                    self.state, inv, run, host_id, phrase + "\n监控组件版本: 1.5.0")).start()

    def log_update(self, inv, query, body):
        with self.state.lock:
            self.state.log_updates.append({"token": self.headers.get("AuthToken", ""), "body": json.loads(body or "{}")})
        self.reply_json({"code": "0", "message": "success", "data": {"detail": "updated"}})

    def complete(self, inv, query, body):
        request = json.loads(body or "{}")
        run = next((r for r in reversed(self.state.runs) if r["body"].get("taskId") == request.get("taskId")), None)
        if run is None:
            return self.reply_json({"error": "no such task"}, 404)
        status, answer = post_result(self.state, inv, run, request.get("hostId"), request.get("stdout", ""))
        self.reply(status, answer)


def post_result(state, inv, run, host_id, stdout):
    """Posts one host's result to the service, as the hosts service does when a script ends."""
    host = next((h for h in inv.get("hosts", []) if h.get("id") == host_id), {})
    request = run["body"]
    result = {"AuthToken": request.get("AuthToken", ""), "hostId": str(host_id), "type": request.get("type", ""),
              "taskId": request.get("taskId", ""), "stdout": stdout, "uuid": host.get("uuid", ""),
              "ip": host.get("ip", ""), "deptName": host.get("departmentName", ""),
              "departmentId": str(host.get("departmentId", "")), "operatingSystem": host.get("operatingSystem", ""),
              "architecture": host.get("architecture", ""), "osVersion": host.get("version", ""),
              "subLogId": run["subLogIds"].get(str(host_id), "")}
    req = urllib.request.Request(state.args.service_url + RESULT_PATH, data=json.dumps(result).encode(),
                                 headers={"Content-Type": "application/json", "AuthToken": request.get("AuthToken", "")},
                                 method="POST")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return 502, str(e).encode()


def nacos_call(args, method, path, **params):
    if args.nacos_user:
        params.update(username=args.nacos_user, password=args.nacos_password)
    data = urllib.parse.urlencode(params)
    url = "http://%s/nacos%s" % (args.nacos, path)
    req = urllib.request.Request(url + ("?" + data if method == "DELETE" else ""),
                                 data=data.encode() if method == "POST" else None, method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--nacos", required=True, help="host:port of the Nacos server")
    parser.add_argument("--nacos-user", default="")
    parser.add_argument("--nacos-password", default=os.environ.get("QPM_NACOS_PASSWORD", ""))
    parser.add_argument("--inventory", required=True)
    parser.add_argument("--service-url", default="http://127.0.0.1:8080")
    parser.add_argument("--auto-complete", action="store_true")
    args = parser.parse_args()
    Handler.state = State(args)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    instance = dict(serviceName="quor-gateway", ip=args.host, port=str(port), ephemeral="false",
                    groupName="DEFAULT_GROUP")
    nacos_call(args, "POST", "/v1/ns/instance", weight="1.0", healthy="true", enabled="true", **instance)
    print("hosts stand-in on http://%s:%d, registered as quor-gateway" % (args.host, port), flush=True)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        try:
            nacos_call(args, "DELETE", "/v1/ns/instance", **instance)
        except OSError:
            pass


if __name__ == "__main__":
    main()
