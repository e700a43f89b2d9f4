#!/usr/bin/env python3
"""A small stand-in for a Nacos server, for tests and local runs.

It speaks the part of the Nacos HTTP Open API v1 that quor-plugin-monitor and the official
clients use: login, configuration read/publish/delete, long-polling listener, instance
register/deregister/list/beat and service list. State lives in memory.

    nacos_standin.py --port 8848 [--username nacos --password secret] [--host 127.0.0.1]

The password may come from QPM_NACOS_PASSWORD instead (the variable the service reads for its
own Nacos password), which keeps it off the command line that every local user can read.
"""
import argparse
import hashlib
import json
import os
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_GROUP = "DEFAULT_GROUP"
TOKEN_TTL = 18000


class State:
    def __init__(self, username, password):
        self.username = username
        self.password = password
        self.tokens = set()
        self.lock = threading.Condition()
        self.configs = {}  # (tenant, group, dataId) -> {"content", "type", "md5"}
        self.services = {}  # "group@@name" -> {instance id -> instance}
        self.changes = 0

    def grouped(self, service, group):
        if "@@" in service:
            return service
        return (group or DEFAULT_GROUP) + "@@" + service


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set by main

    def log_message(self, fmt, *args):  # quiet by default
        pass

    # ---- plumbing ----
    def params(self):
        url = urllib.parse.urlsplit(self.path)
        values = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            body = self.rfile.read(length).decode("utf-8")
            values.update(dict(urllib.parse.parse_qsl(body, keep_blank_values=True)))
        return url.path, values

    def reply(self, status, body, content_type="text/plain;charset=UTF-8", headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, value):
        self.reply(200, json.dumps(value, ensure_ascii=False), "application/json;charset=UTF-8")

    def authorized(self, values):
        st = self.state
        if not st.username:
            return True
        token = values.get("accessToken") or ""
        bearer = self.headers.get("Authorization", "")
        if bearer.startswith("Bearer "):
            token = token or bearer[len("Bearer "):]
        if token in st.tokens:
            return True
        return values.get("username") == st.username and values.get("password") == st.password

    def handle_any(self, method):
        path, values = self.params()
        if path == "/nacos/v1/auth/login" or path == "/nacos/v1/auth/users/login":
            return self.login(values)
        if not self.authorized(values):
            return self.reply(403, "token invalid!")
        route = {
            ("GET", "/nacos/v1/cs/configs"): self.get_config,
            ("POST", "/nacos/v1/cs/configs"): self.publish_config,
            ("DELETE", "/nacos/v1/cs/configs"): self.delete_config,
            ("POST", "/nacos/v1/cs/configs/listener"): self.listen,
            ("POST", "/nacos/v1/ns/instance"): self.register,
            ("PUT", "/nacos/v1/ns/instance"): self.register,
            ("DELETE", "/nacos/v1/ns/instance"): self.deregister,
            ("GET", "/nacos/v1/ns/instance/list"): self.list_instances,
            ("PUT", "/nacos/v1/ns/instance/beat"): self.beat,
            ("GET", "/nacos/v1/ns/service/list"): self.list_services,
            ("GET", "/nacos/v1/ns/operator/metrics"): lambda v: self.reply_json({"status": "UP"}),
            ("GET", "/nacos/v1/console/health/liveness"): lambda v: self.reply(200, "OK"),
        }.get((method, path))
        if route is None:
            return self.reply(404, "no such api: " + method + " " + path)
        return route(values)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    # ---- auth ----
    def login(self, values):
        st = self.state
        if st.username and (values.get("username") != st.username or values.get("password") != st.password):
            return self.reply(403, "user not found!")
        token = secrets.token_hex(16)
        with st.lock:
            st.tokens.add(token)
        self.reply_json({"accessToken": token, "tokenTtl": TOKEN_TTL, "globalAdmin": True,
                         "username": values.get("username", "")})

    # ---- configuration centre ----
    def config_key(self, values):
        return (values.get("tenant", ""), values.get("group") or DEFAULT_GROUP, values.get("dataId", ""))

    def get_config(self, values):
        if not values.get("dataId"):
            return self.reply(400, "Param 'dataId' is required.")
        with self.state.lock:
            entry = self.state.configs.get(self.config_key(values))
        if entry is None:
            return self.reply(404, "config data not exist\n")
        self.reply(200, entry["content"], headers={"Content-MD5": entry["md5"], "Config-Type": entry["type"]})

    def publish_config(self, values):
        content = values.get("content", "")
        if not values.get("dataId"):
            return self.reply(400, "Param 'dataId' is required.")
        if not content.strip():
            return self.reply(400, "Param 'content' is illegal, illegal characters should not appear in the param.")
        with self.state.lock:
            self.state.configs[self.config_key(values)] = {
                "content": content, "type": values.get("type") or "text", "md5": md5(content)}
            self.state.changes += 1
            self.state.lock.notify_all()
        self.reply(200, "true")

    def delete_config(self, values):
        with self.state.lock:
            if self.state.configs.pop(self.config_key(values), None) is not None:
                self.state.changes += 1
                self.state.lock.notify_all()
        self.reply(200, "true")

    def changed(self, watched):
        out = []
        for data_id, group, client_md5, tenant in watched:
            entry = self.state.configs.get((tenant, group, data_id))
            server_md5 = entry["md5"] if entry else ""
            if server_md5 != client_md5:
                out.append((data_id, group, tenant))
        return out

    def listen(self, values):
        raw = values.get("Listening-Configs", "")
        watched = []
        for record in raw.split("\x01"):
            if not record:
                continue
            parts = record.split("\x02")
            if len(parts) < 3:
                return self.reply(400, "invalid probeModify")
            watched.append((parts[0], parts[1], parts[2], parts[3] if len(parts) > 3 else ""))
        timeout = int(self.headers.get("Long-Pulling-Timeout") or 30000)
        no_hangup = self.headers.get("Long-Pulling-Timeout-No-Hangup") == "true"
        deadline = time.monotonic() + max(10000, timeout - 500) / 1000.0
        with self.state.lock:
            found = self.changed(watched)
            while not found and not no_hangup:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.state.lock.wait(left)
                found = self.changed(watched)
        body = ""
        for data_id, group, tenant in found:
            body += data_id + "\x02" + group + ("\x02" + tenant if tenant else "") + "\x01"
        self.reply(200, urllib.parse.quote(body, safe="") + "\n" if body else "")

    # ---- registry ----
    def instance_from(self, values):
        service = self.state.grouped(values.get("serviceName", ""), values.get("groupName"))
        cluster = values.get("clusterName") or "DEFAULT"
        ip, port = values.get("ip", ""), values.get("port", "")
        return service, cluster, ip, port

    def register(self, values):
        service, cluster, ip, port = self.instance_from(values)
        for name in ("serviceName", "ip", "port"):
            if not values.get(name):
                return self.reply(400, "Param '%s' is required." % name)
        try:
            metadata = json.loads(values.get("metadata") or "{}")
        except ValueError:
            return self.reply(400, "instance format invalid: metadata is not JSON")
        enabled = values.get("enabled", values.get("enable", "true")) != "false"
        instance = {
            "instanceId": "%s#%s#%s#%s" % (ip, port, cluster, service),
            "ip": ip, "port": int(port), "weight": float(values.get("weight") or 1.0),
            "healthy": values.get("healthy", "true") != "false", "enabled": enabled,
            "ephemeral": values.get("ephemeral", "true") != "false", "clusterName": cluster,
            "serviceName": service, "metadata": {k: str(v) for k, v in metadata.items()},
        }
        with self.state.lock:
            self.state.services.setdefault(service, {})[instance["instanceId"]] = instance
        self.reply(200, "ok")

    def deregister(self, values):
        service, cluster, ip, port = self.instance_from(values)
        with self.state.lock:
            self.state.services.get(service, {}).pop("%s#%s#%s#%s" % (ip, port, cluster, service), None)
        self.reply(200, "ok")

    def beat(self, values):
        self.reply_json({"clientBeatInterval": 5000, "code": 10200, "lightBeatEnabled": True})

    def list_instances(self, values):
        service = self.state.grouped(values.get("serviceName", ""), values.get("groupName"))
        healthy_only = values.get("healthyOnly") == "true"
        clusters = [c for c in values.get("clusters", "").split(",") if c]
        with self.state.lock:
            hosts = [dict(i) for i in self.state.services.get(service, {}).values()
                     if i["enabled"] and (not healthy_only or i["healthy"])
                     and (not clusters or i["clusterName"] in clusters)]
        self.reply_json({
            "name": service, "groupName": service.split("@@")[0], "clusters": ",".join(clusters),
            "cacheMillis": 10000, "hosts": hosts, "lastRefTime": int(time.time() * 1000), "checksum": "",
            "allIPs": False, "reachProtectionThreshold": False, "valid": True})

    def list_services(self, values):
        group = values.get("groupName") or DEFAULT_GROUP
        page_no = max(1, int(values.get("pageNo") or 1))
        page_size = max(1, int(values.get("pageSize") or 10))
        with self.state.lock:
            names = sorted(s.split("@@", 1)[1] for s in self.state.services if s.startswith(group + "@@"))
        start = (page_no - 1) * page_size
        self.reply_json({"count": len(names), "doms": names[start:start + page_size]})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8848)
    parser.add_argument("--username", default="")
    parser.add_argument("--password", default=os.environ.get("QPM_NACOS_PASSWORD", ""))
    args = parser.parse_args()
    Handler.state = State(args.username, args.password)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print("nacos stand-in on http://%s:%d/nacos" % (args.host, server.server_address[1]), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
