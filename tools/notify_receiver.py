#!/usr/bin/env python3
"""Stand-in receivers of alert notifications, for tests and the local run.

One HTTP server on loopback plays:
  POST /webhook/<name>          a generic webhook; with a secret for <name>, it checks
                                "X-Quor-Signature: sha256=<hex HMAC-SHA256 of the body>"
  POST /wecom/send?key=K        the WeCom group robot: the key must be the robot's
  POST /dingtalk/send?access_token=T[&timestamp=&sign=]
                                the DingTalk robot; with a secret, sign must be the base64
                                HMAC-SHA256 of "<timestamp>\\n<secret>" keyed by the secret, and
                                the timestamp (ms) within an hour of now
  POST /feishu/hook/<token>     the Feishu bot; with a secret, the body's sign must be the base64
                                HMAC-SHA256 keyed by "<timestamp>\\n<secret>" over nothing
The robots answer as the real ones do: HTTP 200 with their own error code (0 when taken), and
refuse a message past their size: WeCom a text content of more than 2,048 bytes, DingTalk of more
than 20,000, Feishu a request body of more than 20 KB (taken as 20,000 bytes).
Every message taken is listed by GET /_received; POST /_fail makes the next answers fail
({"path prefix": [status, ...]}), POST /_hold holds answers to a path prefix until /_release.

  notify_receiver.py --port P [--host 127.0.0.1] [--secret NAME=SECRET]... [--token KIND=TOKEN]...

The secrets may come from NOTIFY_RECEIVER_SECRETS instead ("NAME=SECRET" pairs separated by
spaces), which keeps them off the command line that every local user can read.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import threading
import time
import urllib.parse


class State:
    def __init__(self, secrets, tokens):
        self.secrets, self.tokens = secrets, tokens
        self.received, self.refused = [], []
        self.failures = {}  # path prefix -> list of statuses to answer, in turn
        self.held = {}      # path prefix -> Event that releases the held answers
        self.holding = 0    # requests held now
        self.lock = threading.Lock()


def sign(key, message):
    return base64.b64encode(hmac.new(key.encode(), message.encode(), hashlib.sha256).digest()).decode()


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/_received":
                with state.lock:
                    return self.reply(200, {"received": state.received, "refused": state.refused,
                                            "holding": state.holding})
            self.reply(404, {})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            if url.path == "/_fail":
                with state.lock:
                    state.failures.update(json.loads(raw))
                return self.reply(200, {})
            if url.path == "/_hold":
                with state.lock:
                    state.held[json.loads(raw)["prefix"]] = threading.Event()
                return self.reply(200, {})
            if url.path == "/_release":
                with state.lock:
                    for event in state.held.values():
                        event.set()
                    state.held.clear()
                return self.reply(200, {})
            with state.lock:
                events = [e for prefix, e in state.held.items() if url.path.startswith(prefix)]
                state.holding += len(events)
            for event in events:
                event.wait(120)
            with state.lock:
                state.holding -= len(events)
            with state.lock:
                for prefix, statuses in state.failures.items():
                    if url.path.startswith(prefix) and statuses:
                        status = statuses.pop(0)
                        return self.reply(status, {"error": "told to fail"})
            try:
                body = json.loads(raw)
            except ValueError:
                return self.reply(400, {"error": "not JSON"})
            kind, refusal = self.check(url.path, query, dict(self.headers.items()), raw, body)
            entry = {"kind": kind, "path": url.path, "body": body,
                     "idempotencyKey": self.headers.get("X-Quor-Idempotency-Key", "")}
            with state.lock:
                (state.refused if refusal else state.received).append(entry)
            if kind == "webhook":
                return self.reply(401 if refusal else 200, {"error": refusal} if refusal else {})
            code_key = "code" if kind == "feishu" else "errcode"
            code = {"wecom": 93000, "dingtalk": 310000, "feishu": 19021}.get(kind, 1) if refusal else 0
            self.reply(200, {code_key: code, "errmsg" if kind != "feishu" else "msg": refusal or "ok"})

        def check(self, path, query, headers, raw, body):
            """(kind, refusal) of a message: the refusal is empty when the message is genuine."""
            kind, refusal = self.check_sender(path, query, headers, raw, body)
            return kind, refusal or self.check_size(kind, raw, body)

        def check_size(self, kind, raw, body):
            if kind in ("wecom", "dingtalk"):
                most = {"wecom": 2048, "dingtalk": 20000}[kind]
                content = str((body.get("text") or {}).get("content", "")).encode()
                return f"content exceed max length {most}" if len(content) > most else ""
            if kind == "feishu" and len(raw) > 20000:
                return "request body exceeds 20 KB"
            return ""

        def check_sender(self, path, query, headers, raw, body):
            if path.startswith("/webhook/"):
                secret = state.secrets.get(path[len("/webhook/"):])
                if secret:
                    want = "sha256=" + hmac.new(secret.encode(), raw, hashlib.sha256).hexdigest()
                    if not hmac.compare_digest(headers.get("X-Quor-Signature", ""), want):
                        return "webhook", "bad signature"
                return "webhook", ""
            if path == "/wecom/send":
                return "wecom", "" if query.get("key") == state.tokens.get("wecom") else "invalid webhook url"
            if path == "/dingtalk/send":
                if query.get("access_token") != state.tokens.get("dingtalk"):
                    return "dingtalk", "token is not exist"
                secret = state.secrets.get("dingtalk")
                if secret:
                    stamp = query.get("timestamp", "0")
                    if abs(time.time() * 1000 - int(stamp)) > 3600 * 1000:
                        return "dingtalk", "timestamp is too old"
                    if not hmac.compare_digest(query.get("sign", ""), sign(secret, f"{stamp}\n{secret}")):
                        return "dingtalk", "sign not match"
                return "dingtalk", ""
            if path.startswith("/feishu/hook/"):
                if path[len("/feishu/hook/"):] != state.tokens.get("feishu"):
                    return "feishu", "bot not found"
                secret = state.secrets.get("feishu")
                if secret:
                    stamp = str(body.get("timestamp", "0"))
                    if abs(time.time() - int(stamp)) > 3600:
                        return "feishu", "timestamp is too old"
                    want = base64.b64encode(hmac.new(f"{stamp}\n{secret}".encode(), b"", hashlib.sha256).digest())
                    if not hmac.compare_digest(str(body.get("sign", "")), want.decode()):
                        return "feishu", "sign match fail or timestamp is not within one hour from current time"
                return "feishu", ""
            return "unknown", "no such receiver"

    return Handler


def pairs(values):
    return dict(v.split("=", 1) for v in values or [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--secret", action="append", default=os.environ.get("NOTIFY_RECEIVER_SECRETS", "").split())
    parser.add_argument("--token", action="append")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.host, args.port),
                                             make_handler(State(pairs(args.secret), pairs(args.token))))
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
